#include "platform/linux/LinuxRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace rideze {

LinuxRegistry::LinuxRegistry(QString storePath, QStringList predefinedKeys)
    : storePath_(std::move(storePath)) {
    for (const QString& k : predefinedKeys) {
        predefined_.append(NormaliseRegistryKey(k));
    }
}

bool LinuxRegistry::LoadLocked(QJsonObject& keys) {
    keys = {};
    QFile f(storePath_);
    if (!f.exists()) {
        return true;
    }
    if (!f.open(QIODevice::ReadOnly) || f.size() > 16 * 1024 * 1024) {
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return false;
    }
    keys = doc.object().value(QStringLiteral("keys")).toObject();
    return true;
}

bool LinuxRegistry::StoreLocked(const QJsonObject& keys) {
    QDir().mkpath(QFileInfo(storePath_).absolutePath());
    QSaveFile f(storePath_);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    QJsonObject root;
    root.insert(QStringLiteral("keys"), keys);
    const QByteArray bytes = QJsonDocument(root).toJson();
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

bool LinuxRegistry::KeyExistsLocked(const QJsonObject& keys, const QString& id) const {
    return keys.contains(id) || predefined_.contains(id);
}

RegStatus LinuxRegistry::OpenKey(const QString& key, bool create) {
    std::lock_guard lock(mutex_);
    QJsonObject keys;
    if (!LoadLocked(keys)) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    if (id.isEmpty()) {
        return RegStatus::Failed;
    }
    if (KeyExistsLocked(keys, id)) {
        return RegStatus::Ok;
    }
    if (!create) {
        return RegStatus::NotFound;
    }
    keys.insert(id, QJsonObject{});
    return StoreLocked(keys) ? RegStatus::Ok : RegStatus::Failed;
}

RegStatus LinuxRegistry::QueryValue(const QString& key, const QString& name, RegValue& out) {
    std::lock_guard lock(mutex_);
    QJsonObject keys;
    if (!LoadLocked(keys)) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    if (!KeyExistsLocked(keys, id)) {
        return RegStatus::NotFound;
    }
    const QJsonObject value = keys.value(id).toObject().value(name.toLower()).toObject();
    if (value.isEmpty()) {
        return RegStatus::NotFound;
    }
    const int type = value.value(QStringLiteral("type")).toInt();
    if (type != static_cast<int>(RegType::String) && type != static_cast<int>(RegType::Dword) &&
        type != static_cast<int>(RegType::MultiString)) {
        return RegStatus::Failed;
    }
    out.type = static_cast<RegType>(type);
    out.data = QByteArray::fromBase64(value.value(QStringLiteral("data")).toString().toLatin1());
    return RegStatus::Ok;
}

RegStatus LinuxRegistry::SetValue(const QString& key, const QString& name, const RegValue& value) {
    std::lock_guard lock(mutex_);
    QJsonObject keys;
    if (!LoadLocked(keys)) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    if (!KeyExistsLocked(keys, id)) {
        return RegStatus::NotFound;
    }
    QJsonObject values = keys.value(id).toObject();
    QJsonObject v;
    v.insert(QStringLiteral("name"), name);
    v.insert(QStringLiteral("type"), static_cast<int>(value.type));
    v.insert(QStringLiteral("data"), QString::fromLatin1(value.data.toBase64()));
    values.insert(name.toLower(), v);
    keys.insert(id, values);
    return StoreLocked(keys) ? RegStatus::Ok : RegStatus::Failed;
}

RegStatus LinuxRegistry::DeleteValue(const QString& key, const QString& name) {
    std::lock_guard lock(mutex_);
    QJsonObject keys;
    if (!LoadLocked(keys)) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    QJsonObject values = keys.value(id).toObject();
    if (!KeyExistsLocked(keys, id) || !values.contains(name.toLower())) {
        return RegStatus::NotFound;
    }
    values.remove(name.toLower());
    keys.insert(id, values);
    return StoreLocked(keys) ? RegStatus::Ok : RegStatus::Failed;
}

}  // namespace rideze
