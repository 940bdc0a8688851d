/*
 * Has the root service install an update in one blocking exchange on the given bus, handing it the
 * files as descriptors. The cheap checks run first: the number of files, whether the bus is
 * connected and whether it can pass descriptors. Then a short call asks the service for its
 * directory, which must match the caller's once both are canonicalized. Only after that does the
 * install call go out with names, descriptors, the version descriptor and the signature, waiting
 * up to five minutes. An empty text means success, and any other text says why it failed.
 */
#include "engines/remote/RemoteUpdate.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFileInfo>

#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"

namespace rideze {

namespace {

// Long enough for someone to type an administrator's password into polkit's prompt.
constexpr int kInstallTimeoutMs = 5 * 60 * 1000;
// The directory query needs no password prompt, so it gets a short timeout.
constexpr int kQuickTimeoutMs = 25 * 1000;

// canonicalFilePath resolves links but is empty for a path that does not exist, and then cleanPath
// still gives a comparable form. For example, "/opt/x/" becomes "/opt/x".
QString Canonical(const QString& dir) {
    const QString path = QFileInfo(dir).canonicalFilePath();
    return path.isEmpty() ? QDir::cleanPath(dir) : path;
}

QString Unreachable(const QString& why) {
    return QStringLiteral("the rideze service cannot be reached (%1)").arg(why);
}

}  // namespace

QString InstallUpdateThroughService(QDBusConnection bus, const QString& appDir,
                                    const std::vector<UpdateFile>& files, int versionFd,
                                    const QByteArray& signature) {
    // The bus drops a connection whose message carries more descriptors than it allows.
    if (files.size() > static_cast<std::size_t>(kMaxUpdateFiles)) {
        return QStringLiteral("%1 files in one update; at most %2")
            .arg(files.size())
            .arg(kMaxUpdateFiles);
    }
    if (!bus.isConnected()) {
        return Unreachable(bus.lastError().message());
    }
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        return QStringLiteral("the bus does not pass files");
    }
    // The service installs into its own directory: it has to be this one.
    const QDBusMessage where =
        bus.call(HelperCall(helperbus::kMethodApplicationDirectory), QDBus::Block, kQuickTimeoutMs);
    // An error reply, or a reply with no argument, counts as the service being unreachable.
    if (where.type() != QDBusMessage::ReplyMessage || where.arguments().isEmpty()) {
        return Unreachable(where.errorMessage());
    }
    const QString serviceDir = where.arguments().constFirst().toString();
    if (Canonical(serviceDir) != Canonical(appDir)) {
        return QStringLiteral("the rideze service serves %1, not %2").arg(serviceDir, appDir);
    }

    // The descriptor list has to be registered before it can be wrapped in a QVariant and
    // marshalled.
    qDBusRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
    QStringList names;
    QList<QDBusUnixFileDescriptor> descriptors;
    for (const UpdateFile& file : files) {
        names << file.name;
        // QDBusUnixFileDescriptor duplicates the descriptor, so the caller keeps ownership of
        // `file.fd`.
        descriptors << QDBusUnixFileDescriptor(file.fd);
    }
    QDBusMessage install = HelperCall(helperbus::kMethodInstallUpdate);
    // The names and descriptors are parallel lists matched by index, followed by the version
    // file's descriptor and its signature.
    install << names << QVariant::fromValue(descriptors)
            << QVariant::fromValue(QDBusUnixFileDescriptor(versionFd)) << signature;
    const QDBusMessage answer = bus.call(install, QDBus::Block, kInstallTimeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage) {
        return {};
    }
    if (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        return QStringLiteral("not allowed to install updates: ") + answer.errorMessage();
    }
    // A refusal gets its own wording, and any other error returns its message, or its name when
    // the message is empty.
    return answer.errorMessage().isEmpty() ? answer.errorName() : answer.errorMessage();
}

}  // namespace rideze
