#pragma once

#include <QHash>
#include <mutex>

#include "platform/Registry.h"

namespace rideze {

// An in-memory registry. Keys exist once created (by the test or by OpenKey with create);
// `SetBroken` makes every call fail as an unreadable store would.
class FakeRegistry : public Registry {
public:
    void CreateKey(const QString& key);
    void SetBroken(bool broken) { broken_ = broken; }
    void FailWrites(bool fail) { failWrites_ = fail; }
    std::optional<RegValue> Value(const QString& key, const QString& name) const;

    RegStatus OpenKey(const QString& key, bool create) override;
    RegStatus QueryValue(const QString& key, const QString& name, RegValue& out) override;
    RegStatus SetValue(const QString& key, const QString& name, const RegValue& value) override;
    RegStatus DeleteValue(const QString& key, const QString& name) override;

private:
    mutable std::mutex mutex_;
    QHash<QString, QHash<QString, RegValue>> keys_;
    bool broken_ = false;
    bool failWrites_ = false;
};

}  // namespace rideze
