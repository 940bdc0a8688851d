#pragma once

#include <QByteArray>
#include <mutex>
#include <optional>

#include "platform/Profile.h"

namespace rideze {

// A Profile over whole-file loads and stores: the rules live here, the storage in subclasses.
// Read-modify-write cycles are serialised, so writers on different threads never lose each
// other's keys.
class DocumentProfile : public Profile {
public:
    int ReadString(const QString& section, const QString& key, const QString& defaultValue,
                   QString& out, int bufferChars, const QString& path) override;
    QString ReadSection(const QString& section, int bufferChars, int& count,
                        const QString& path) override;
    bool WriteString(const QString& section, const QString& key, const QString& value,
                     const QString& path) override;
    bool WriteStrings(const QString& section, const QList<std::pair<QString, QString>>& keyValues,
                      const QString& path) override;
    bool WriteSection(const QString& section, const QStringList& lines,
                      const QString& path) override;

protected:
    enum class LoadStatus { Ok, Missing, Failed };
    // The file's bytes. Missing: no such file (a write creates it). Failed: it exists but
    // cannot be read (a write must not replace it).
    virtual LoadStatus Load(const QString& path, QByteArray& bytes) = 0;
    // Replaces the file's content as one step; false leaves the old content.
    virtual bool Store(const QString& path, const QByteArray& bytes) = 0;

private:
    template <typename Change>
    bool Modify(const QString& path, Change change);

    std::mutex writeMutex_;
};

}  // namespace rideze
