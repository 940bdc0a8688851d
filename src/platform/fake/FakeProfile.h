#pragma once

#include <QHash>
#include <QSet>

#include "platform/DocumentProfile.h"

namespace rideze {

// INI files held in memory, with the same rules as the real ones. Tests seed files, read
// what was written, and make chosen paths fail to read or write.
class FakeProfile : public DocumentProfile {
public:
    void SetFile(const QString& path, const QByteArray& bytes);
    std::optional<QByteArray> File(const QString& path) const;
    void FailReads(const QString& path) { unreadable_.insert(path); }
    void FailWrites(const QString& path) { unwritable_.insert(path); }
    int writes() const { return writes_; }

protected:
    LoadStatus Load(const QString& path, QByteArray& bytes) override;
    bool Store(const QString& path, const QByteArray& bytes) override;

private:
    mutable std::mutex mutex_;
    QHash<QString, QByteArray> files_;
    QSet<QString> unreadable_;
    QSet<QString> unwritable_;
    int writes_ = 0;
};

}  // namespace rideze
