/*
 * Keeps a registry-like store of keys and values in one JSON file. Its shape is {"keys": {key id:
 * {lowercased value name: {name, type, base64 data}}}}. Each public call takes the mutex, reloads
 * the whole file, changes the object and writes it back through QSaveFile, so no copy of the data
 * is kept in memory between calls. Predefined keys exist without being stored. Values set or
 * deleted under the Run key also write or remove a desktop entry in the autostart folder before
 * the store changes.
 */
#include "platform/linux/LinuxRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>

#include "platform/Platform.h"

namespace rideze {

namespace {

// Values of the "Run" key start programs with the session: each is also an XDG autostart
// entry, "rideze.exe" becoming "rideze.desktop" in the autostart folder.
QString RunKey() {
    // Passed through NormaliseRegistryKey so it compares equal to the ids the public calls derive.
    return NormaliseRegistryKey(
        QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
}

QString AutostartFile(const QString& valueName) {
    // The name is lowercased and ".exe" is dropped: "RideZe.exe" becomes "rideze.desktop".
    QString base = valueName.toLower();
    if (base.endsWith(QLatin1String(".exe"))) {
        base.chop(4);
    }
    // Relies on platform::paths() having the autostart folder filled in.
    return platform::paths().autostartDir + u'/' + base + QStringLiteral(".desktop");
}

// Quoted for the Exec key of a desktop entry.
QString ExecArgument(const QString& path) {
    QString quoted;
    for (const QChar c : path) {
        // One level of escaping for the quotes, one for the string value itself.
        if (c == u'\\') {
            // One backslash becomes four in the file.
            quoted += QStringLiteral("\\\\\\\\");
            continue;
        }
        if (c == u'"' || c == u'`' || c == u'$') {
            // A quote, backtick or dollar sign gets two backslashes before it: a$b is written as
            // "a\\$b".
            quoted += QStringLiteral("\\\\");
        }
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

// The entry's file is named after the value, so only a plain name makes one.
bool PlainValueName(const QString& valueName) {
    // A leading dot is refused, which also rules out "." and "..". The character set has no slash,
    // so the file always stays in the autostart folder.
    if (valueName.isEmpty() || valueName.startsWith(u'.')) {
        return false;
    }
    return std::all_of(valueName.begin(), valueName.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'.' || c == u'-' || c == u'_';
    });
}

bool WriteAutostartEntry(const QString& valueName, const QString& command) {
    // A line break or NUL in the command would end the single-line Exec key and could start a new
    // key.
    if (!PlainValueName(valueName) || command.isEmpty() || command.contains(u'\n') ||
        command.contains(u'\r') || command.contains(QChar(0))) {
        return false;
    }
    const QString path = AutostartFile(valueName);
    // The autostart folder is created if it is missing.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    const QByteArray bytes = QStringLiteral(
                                 "[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                 "X-GNOME-Autostart-enabled=true\n")
                                 .arg(QFileInfo(path).completeBaseName(), ExecArgument(command))
                                 .toUtf8();
    // commit() does not see a buffered write that fails to reach the disk: flushed here.
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

bool RemoveAutostartEntry(const QString& valueName) {
    if (!PlainValueName(valueName)) {
        return false;
    }
    QFile f(AutostartFile(valueName));
    // A missing entry counts as removed.
    return !f.exists() || f.remove();
}

}  // namespace

LinuxRegistry::LinuxRegistry(QString storePath, QStringList predefinedKeys)
    : storePath_(std::move(storePath)) {
    for (const QString& k : predefinedKeys) {
        // Normalised once here, so KeyExistsLocked can compare ids directly.
        predefined_.append(NormaliseRegistryKey(k));
    }
}

bool LinuxRegistry::LoadLocked(QJsonObject& keys) {
    keys = {};
    QFile f(storePath_);
    if (!f.exists()) {
        // A missing store is an empty registry, not a failure.
        return true;
    }
    // A file larger than 16 MiB is refused.
    if (!f.open(QIODevice::ReadOnly) || f.size() > 16 * 1024 * 1024) {
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return false;
    }
    // A missing or non-object "keys" gives an empty set of keys.
    keys = doc.object().value(QStringLiteral("keys")).toObject();
    return true;
}

bool LinuxRegistry::StoreLocked(const QJsonObject& keys) {
    // The store lives in the user's state folder, which is the user's alone.
    const QString dir = QFileInfo(storePath_).absolutePath();
    // Owner-only permissions are set only when the folder is created; a folder that already exists
    // is left as it is.
    if (!QFileInfo(dir).isDir() &&
        (!QDir().mkpath(dir) ||
         !QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))) {
        return false;
    }
    QSaveFile f(storePath_);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    QJsonObject root;
    root.insert(QStringLiteral("keys"), keys);
    const QByteArray bytes = QJsonDocument(root).toJson();
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        f.cancelWriting();
        return false;
    }
    // After the rename, the file is limited to owner read and write.
    return f.commit() && QFile::setPermissions(storePath_, QFile::ReadOwner | QFile::WriteOwner);
}

bool LinuxRegistry::KeyExistsLocked(const QJsonObject& keys, const QString& id) const {
    // A predefined key exists even when the file lacks it; it is first written when a value is set
    // under it.
    return keys.contains(id) || predefined_.contains(id);
}

RegStatus LinuxRegistry::OpenKey(const QString& key, bool create) {
    std::lock_guard lock(mutex_);
    QJsonObject keys;
    if (!LoadLocked(keys)) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    // A key that normalises to empty fails rather than reporting NotFound.
    if (id.isEmpty()) {
        return RegStatus::Failed;
    }
    if (KeyExistsLocked(keys, id)) {
        return RegStatus::Ok;
    }
    if (!create) {
        return RegStatus::NotFound;
    }
    // A new key is stored as an empty object with no values.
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
    // Value names are matched case-insensitively through their lowercased entry; a missing key or
    // value gives an empty object and so NotFound.
    const QJsonObject value = keys.value(id).toObject().value(name.toLower()).toObject();
    if (value.isEmpty()) {
        return RegStatus::NotFound;
    }
    const int type = value.value(QStringLiteral("type")).toInt();
    // Any other type number found in the file is Failed rather than passed on.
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
    // The desktop entry is written before the store, so a refused name or command leaves the store
    // unchanged.
    if (id == RunKey() && !WriteAutostartEntry(name, value.AsString())) {
        return RegStatus::Failed;
    }
    QJsonObject values = keys.value(id).toObject();
    QJsonObject v;
    // The caller's spelling of the name is kept beside the lowercased entry key.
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
    // A predefined key that the file lacks has no values, so deleting from it gives NotFound.
    QJsonObject values = keys.value(id).toObject();
    if (!KeyExistsLocked(keys, id) || !values.contains(name.toLower())) {
        return RegStatus::NotFound;
    }
    // The desktop entry is removed first; if that fails, the stored value stays.
    if (id == RunKey() && !RemoveAutostartEntry(name)) {
        return RegStatus::Failed;
    }
    values.remove(name.toLower());
    keys.insert(id, values);
    return StoreLocked(keys) ? RegStatus::Ok : RegStatus::Failed;
}

}  // namespace rideze
