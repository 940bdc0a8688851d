#pragma once

#include <QJsonObject>
#include <QStringList>
#include <mutex>

#include "platform/Registry.h"

namespace rideze {

// The registry as one JSON file (written atomically). Keys in `predefinedKeys` exist on every
// machine, as the system's own keys do on Windows; others exist once created. A store file
// that exists but cannot be read or parsed makes every call fail and is never overwritten.
class LinuxRegistry : public Registry {
public:
    LinuxRegistry(QString storePath, QStringList predefinedKeys);

    RegStatus OpenKey(const QString& key, bool create) override;
    RegStatus QueryValue(const QString& key, const QString& name, RegValue& out) override;
    RegStatus SetValue(const QString& key, const QString& name, const RegValue& value) override;
    RegStatus DeleteValue(const QString& key, const QString& name) override;

private:
    bool LoadLocked(QJsonObject& keys);
    bool StoreLocked(const QJsonObject& keys);
    bool KeyExistsLocked(const QJsonObject& keys, const QString& id) const;

    const QString storePath_;
    QStringList predefined_;  // normalised key ids
    std::mutex mutex_;
};

}  // namespace rideze
