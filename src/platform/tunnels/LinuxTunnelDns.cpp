/*
 * Sets a tunnel's name servers on Linux in one of two ways and undoes them: through
 * systemd-resolved's bus methods on the tunnel's link, or by replacing resolv.conf. Apply checks
 * the servers, picks the way by whether resolved is registered on the bus, and first undoes the
 * other way when its marker or kept copy shows it is still in force. The link marker, the absent
 * marker and the kept copy are written before anything changes, so Restore, also at a later start,
 * knows what to undo. Files change through a temporary beside them and a rename.
 */
#include "platform/tunnels/LinuxTunnelDns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/FileRewrite.h"

namespace rideze {

namespace {

// resolved's bus name, object path and manager interface, the target of every message ResolvedCall
// builds.
constexpr char kResolvedService[] = "org.freedesktop.resolve1";
constexpr char kResolvedPath[] = "/org/freedesktop/resolve1";
constexpr char kResolvedManager[] = "org.freedesktop.resolve1.Manager";
// The longest each blocking call to resolved waits before its reply counts as an error.
constexpr int kResolvedTimeoutMs = 5000;
// The first line of every resolv.conf written here: only a file that starts with it is
// replaced by the kept original (another program may have written its own since).
constexpr char kHeader[] = "# rideze-helper: the tunnel's name servers while it is up\n";

// resolved's (family, address bytes) and (domain, routing only) pairs.
struct ResolvedAddress {
    // Only AF_INET entries are built here, so `address` holds the four bytes of an in_addr in
    // network order.
    qint32 family = AF_INET;
    QByteArray address;
};
struct ResolvedDomain {
    QString domain;
    bool routeOnly = false;
};

// Marshals as the D-Bus structure (iay); a QList of these is the a(iay) argument of SetLinkDNS.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& value) {
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& value) {
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}
// Marshals as (sb); a QList of these is the a(sb) argument of SetLinkDomains.
QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& value) {
    argument.beginStructure();
    argument << value.domain << value.routeOnly;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& value) {
    argument.beginStructure();
    argument >> value.domain >> value.routeOnly;
    argument.endStructure();
    return argument;
}

}  // namespace
}  // namespace rideze

// Declared at global scope, as the macro needs, so QVariant::fromValue and qDBusRegisterMetaType
// accept these types.
Q_DECLARE_METATYPE(rideze::ResolvedAddress)
Q_DECLARE_METATYPE(rideze::ResolvedDomain)

namespace rideze {

namespace {

std::optional<in_addr> CanonicalIpv4(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    in_addr address{};
    if (text.size() > 15 || inet_pton(AF_INET, bytes.constData(), &address) != 1) {
        return std::nullopt;
    }
    char back[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, back, sizeof back);
    if (bytes != back) {
        return std::nullopt;
    }
    return address;
}

// Reads errno when called, so it must follow the failing call before anything else can change
// errno.
QString Errno(const QString& what) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray Encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool Exists(const QString& path) {
    struct stat st {};
    return ::lstat(Encoded(path).constData(), &st) == 0;
}

// readlink writes no NUL and returns the length. A length that fills the whole buffer may be cut
// short, so it gives nullopt, as do an empty target and a failed read, which includes a path that
// is no link.
std::optional<QByteArray> LinkTarget(const QString& path) {
    char target[4096];
    const ssize_t length = ::readlink(Encoded(path).constData(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        return std::nullopt;
    }
    return QByteArray(target, static_cast<qsizetype>(length));
}

// Writes `bytes` to a new file beside `path` and renames it over `path`: readers see the old
// file or the new one, never a part. A symbolic link at `path` is replaced, not followed.
bool ReplaceWith(const QString& path, const QByteArray& bytes, mode_t mode, QString& error) {
    // mkostemp replaces the trailing XXXXXX in `temporary` itself, so the buffer then holds the
    // real name for the rename or the unlink. For example, /etc/resolv.conf gets
    // /etc/.resolv.conf.rideze-<six characters>.
    QByteArray temporary = Encoded(QFileInfo(path).dir().filePath(
        QStringLiteral(".") + QFileInfo(path).fileName() + QStringLiteral(".rideze-XXXXXX")));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        // Under the service's sandbox only resolv.conf itself is writable, not /etc around
        // it: a regular file is then rewritten in place (its kept original puts it right after
        // a crash part-way). A link is never written through.
        const int cause = errno;
        struct stat st {};
        if ((cause == EROFS || cause == EACCES || cause == EPERM) &&
            ::lstat(Encoded(path).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (RewriteInPlace(path, bytes)) {
                return true;
            }
            error = Errno(QStringLiteral("cannot rewrite ") + path);
            return false;
        }
        // lstat may have changed errno, and Errno reads it.
        errno = cause;
        error = Errno(QStringLiteral("cannot write beside ") + path);
        return false;
    }
    // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly before any
    // byte is written.
    bool written = ::fchmod(fd, mode) == 0;
    // Loops over short writes and retries on EINTR. A write of zero or an error ends the loop with
    // `written` false.
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // fsync comes before the rename so the new bytes are on disk before the name points at them.
    // close is always called and its failure also counts, and the temporary is unlinked on any
    // failure.
    written = written && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.constData(), Encoded(path).constData()) != 0) {
        error = Errno(QStringLiteral("cannot replace ") + path);
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Puts a symbolic link to `target` at `path` in one rename.
bool ReplaceWithLink(const QString& path, const QByteArray& target, QString& error) {
    // The name is fixed, so a leftover from an earlier failed call is unlinked first; symlink
    // would fail on an existing name.
    const QByteArray temporary = Encoded(QFileInfo(path).dir().filePath(
        QStringLiteral(".") + QFileInfo(path).fileName() + QStringLiteral(".rideze-link")));
    ::unlink(temporary.constData());
    if (::symlink(target.constData(), temporary.constData()) != 0 ||
        ::rename(temporary.constData(), Encoded(path).constData()) != 0) {
        error = Errno(QStringLiteral("cannot put back the link ") + path);
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Whether `path` is a resolv.conf written here.
bool WrittenHere(const QString& path) {
    // lstat, not stat: a symbolic link is never taken as ours, even when its target starts with
    // the header. Only sizeof kHeader - 1 bytes are compared, the header without its NUL.
    struct stat st {};
    if (::lstat(Encoded(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) &&
           file.read(static_cast<qint64>(sizeof kHeader - 1)) == QByteArray(kHeader);
}

// Markers are readable by the owner alone.
bool WriteMarker(const QString& path, const QByteArray& content, QString& error) {
    return ReplaceWith(path, content, 0600, error);
}

QDBusMessage ResolvedCall(const char* method) {
    return QDBusMessage::createMethodCall(
        QString::fromLatin1(kResolvedService), QString::fromLatin1(kResolvedPath),
        QString::fromLatin1(kResolvedManager), QString::fromLatin1(method));
}

}  // namespace

QString TunnelDnsServersError(const QStringList& servers) {
    if (servers.isEmpty() || servers.size() > kMaxTunnelDnsServers) {
        return QStringLiteral("between 1 and %1 name servers, not %2")
            .arg(kMaxTunnelDnsServers)
            .arg(servers.size());
    }
    for (const QString& server : servers) {
        if (!CanonicalIpv4(server)) {
            return QStringLiteral("not a dotted IPv4 address: \"%1\"")
                .arg(server.left(40).toHtmlEscaped());
        }
        if (servers.count(server) > 1) {
            return QStringLiteral("named twice: ") + server;
        }
    }
    return {};
}

QByteArray ResolvConfText(const QStringList& servers, bool routeAll, const QByteArray& original) {
    QStringList all = servers;
    if (!routeAll) {
        for (const QByteArray& line : original.split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            if (all.size() >= kMaxTunnelDnsServers) {
                break;
            }
            if (words.size() >= 2 && words[0] == "nameserver") {
                const QString server = QString::fromLatin1(words[1]);
                if (CanonicalIpv4(server) && !all.contains(server)) {
                    all.append(server);
                }
            }
        }
    }
    QByteArray text(kHeader);
    for (const QString& server : all) {
        text += "nameserver " + server.toLatin1() + '\n';
    }
    return text;
}

LinuxTunnelDns::LinuxTunnelDns(std::optional<QDBusConnection> bus, QString resolvConf,
                               QString keptCopy)
    : bus_(std::move(bus)),
      resolvConf_(std::move(resolvConf)),
      keptCopy_(std::move(keptCopy)),
      linkMarker_(keptCopy_ + QStringLiteral(".link")),
      absentMarker_(keptCopy_ + QStringLiteral(".absent")) {
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
}

// False without a bus, when the bus is disconnected, or when the query fails; only a valid true
// reply counts.
bool LinuxTunnelDns::ResolvedRuns() const {
    if (!bus_ || !bus_->isConnected() || bus_->interface() == nullptr) {
        return false;
    }
    const QDBusReply<bool> registered =
        bus_->interface()->isServiceRegistered(QString::fromLatin1(kResolvedService));
    return registered.isValid() && registered.value();
}

bool LinuxTunnelDns::Apply(const QString& device, const QStringList& servers, bool routeAll,
                           QString& error) {
    // Checked before any folder, file or bus change.
    if (const QString refused = TunnelDnsServersError(servers); !refused.isEmpty()) {
        error = QStringLiteral("name servers: ") + refused;
        return false;
    }
    const QString keptDir = QFileInfo(keptCopy_).path();
    // The results of mkpath and chmod are not checked; a folder that cannot be used shows when a
    // marker or the kept copy is written.
    QDir().mkpath(keptDir);
    ::chmod(Encoded(keptDir).constData(), 0700);
    if (ResolvedRuns()) {
        const unsigned ifindex = ::if_nametoindex(Encoded(device).constData());
        if (ifindex == 0) {
            error = QStringLiteral("no tunnel device ") + device.left(16);
            return false;
        }
        // Only one way in force at a time.
        if (QString ignored; Exists(keptCopy_) || Exists(absentMarker_)) {
            // The result is ignored: a resolv.conf that cannot be put back does not stop the
            // resolved way.
            RestoreFile(ignored);
        }
        return ApplyResolved(static_cast<int>(ifindex), servers, routeAll, error);
    }
    // When resolved no longer runs, RevertResolved makes no call and only removes the marker.
    if (QString ignored; Exists(linkMarker_)) {
        RevertResolved(ignored);
    }
    return ApplyFile(servers, routeAll, error);
}

// Undoes both ways independently and is false when either fails. When both fail, `error` holds the
// file way's message, written last.
bool LinuxTunnelDns::Restore(QString& error) {
    bool restored = true;
    if (Exists(linkMarker_)) {
        restored = RevertResolved(error);
    }
    if (Exists(keptCopy_) || Exists(absentMarker_)) {
        QString failure;
        if (!RestoreFile(failure)) {
            error = failure;
            restored = false;
        }
    }
    return restored;
}

// ---- systemd-resolved ---------------------------------------------------------------------

bool LinuxTunnelDns::ApplyResolved(int ifindex, const QStringList& servers, bool routeAll,
                                   QString& error) {
    // Another link of an earlier Apply is reverted first; the marker is written before the
    // link changes, so a kill in between is undone at the next start.
    if (QFile marker(linkMarker_); marker.open(QIODevice::ReadOnly)) {
        // An unreadable marker reads as 0, which never equals a real ifindex, so RevertResolved
        // runs and only removes the marker.
        const int before = marker.readAll().trimmed().toInt();
        marker.close();
        if (before != ifindex) {
            QString ignored;
            RevertResolved(ignored);
        }
    }
    // Written before the first bus call, so any change to the link is on record.
    if (!WriteMarker(linkMarker_, QByteArray::number(ifindex), error)) {
        return false;
    }
    QList<ResolvedAddress> addresses;
    for (const QString& server : servers) {
        // ApplyResolved is only reached from Apply, after TunnelDnsServersError accepted every
        // server, so the optional holds a value.
        const in_addr address = *CanonicalIpv4(server);
        addresses.append({AF_INET, QByteArray(reinterpret_cast<const char*>(&address),
                                              static_cast<qsizetype>(sizeof address))});
    }
    // "~.": the root domain as a routing-only domain, so every look-up goes to this link.
    QList<ResolvedDomain> domains;
    // Without routeAll the list stays empty, and SetLinkDomains sets no domains on the link.
    if (routeAll) {
        domains.append({QStringLiteral("."), true});
    }
    // Blocks for up to kResolvedTimeoutMs. Only an error reply fails, and for an `optional` method
    // an UnknownMethod error is accepted.
    const auto call = [&](const char* method, const QVariant& value, bool optional) {
        QDBusMessage message = ResolvedCall(method);
        message << ifindex << value;
        const QDBusMessage reply = bus_->call(message, QDBus::Block, kResolvedTimeoutMs);
        if (reply.type() != QDBusMessage::ErrorMessage) {
            return true;
        }
        // An older resolved has no SetLinkDefaultRoute; its links take the routing domain.
        if (optional &&
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            return true;
        }
        error = QStringLiteral("resolved refused %1: %2")
                    .arg(QString::fromLatin1(method), reply.errorMessage().left(200));
        return false;
    };
    // The calls run in order and stop at the first failure. RevertResolved then undoes what went
    // in and removes the marker, while `error` keeps the failing call's message.
    if (!call("SetLinkDNS", QVariant::fromValue(addresses), false) ||
        !call("SetLinkDomains", QVariant::fromValue(domains), false) ||
        (routeAll && !call("SetLinkDefaultRoute", QVariant(true), true))) {
        QString ignored;
        RevertResolved(ignored);
        return false;
    }
    return true;
}

// With no marker there is nothing of ours on a link, so the result is true.
bool LinuxTunnelDns::RevertResolved(QString& error) {
    QFile marker(linkMarker_);
    if (!marker.open(QIODevice::ReadOnly)) {
        return true;
    }
    bool valid = false;
    // A marker that is not a positive number skips the call and is only removed.
    const int ifindex = marker.readAll().trimmed().toInt(&valid);
    marker.close();
    bool reverted = true;
    if (valid && ifindex > 0 && ResolvedRuns()) {
        QDBusMessage message = ResolvedCall("RevertLink");
        message << ifindex;
        const QDBusMessage reply = bus_->call(message, QDBus::Block, kResolvedTimeoutMs);
        // A link that is gone has nothing left to revert.
        if (reply.type() == QDBusMessage::ErrorMessage &&
            reply.errorName() != QLatin1String("org.freedesktop.resolve1.NoSuchLink")) {
            error =
                QStringLiteral("resolved refused RevertLink: ") + reply.errorMessage().left(200);
            reverted = false;
        }
    }
    // Without resolved its links hold nothing of ours any more.
    QFile::remove(linkMarker_);
    return reverted;
}

// ---- resolv.conf --------------------------------------------------------------------------

bool LinuxTunnelDns::KeepOriginal(QString& error) {
    // Runs before each file Apply but keeps only the first original, so a later Apply never keeps
    // a resolv.conf written here.
    if (Exists(keptCopy_) || Exists(absentMarker_)) {
        return true;  // kept at the first Apply
    }
    struct stat st {};
    // A missing resolv.conf is recorded by an empty absent marker; any other lstat failure stops
    // the Apply.
    if (::lstat(Encoded(resolvConf_).constData(), &st) != 0) {
        if (errno != ENOENT) {
            error = Errno(QStringLiteral("cannot read ") + resolvConf_);
            return false;
        }
        return WriteMarker(absentMarker_, {}, error);
    }
    // The kept copy becomes a link with the same target text, relative or absolute as it was.
    if (S_ISLNK(st.st_mode)) {
        const std::optional<QByteArray> target = LinkTarget(resolvConf_);
        if (!target) {
            error = Errno(QStringLiteral("cannot read the link ") + resolvConf_);
            return false;
        }
        return ReplaceWithLink(keptCopy_, *target, error);
    }
    if (!S_ISREG(st.st_mode)) {
        error = resolvConf_ + QStringLiteral(" is neither a file nor a link");
        return false;
    }
    QFile original(resolvConf_);
    if (!original.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + resolvConf_;
        return false;
    }
    // An empty file is a valid original; only the device's error state tells a failed read.
    const QByteArray bytes = original.readAll();
    if (original.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read ") + resolvConf_;
        return false;
    }
    // The kept copy has the original's mode, which it gets back with.
    return ReplaceWith(keptCopy_, bytes, st.st_mode & 07777, error);
}

// Reads the original from the kept copy (or its link's target), never from resolvConf_, so a
// second Apply does not carry over servers written by the first.
bool LinuxTunnelDns::ApplyFile(const QStringList& servers, bool routeAll, QString& error) {
    if (!KeepOriginal(error)) {
        return false;
    }
    QByteArray original;
    QString readFrom = keptCopy_;
    // For a kept regular file readlink fails, so reading stays on the kept copy itself.
    if (const std::optional<QByteArray> target = LinkTarget(keptCopy_)) {
        // A relative link points from resolv.conf's folder.
        const QString path = QFile::decodeName(*target);
        // QDir::filePath returns an absolute path unchanged. A relative one such as "../run/x"
        // from /etc/resolv.conf becomes "/etc/../run/x".
        readFrom = QDir(QFileInfo(resolvConf_).path()).filePath(path);
    }
    // With the absent marker the original stays empty, so only `servers` are written. At most 64
    // KiB is read.
    if (QFile file(readFrom); !Exists(absentMarker_) && file.open(QIODevice::ReadOnly)) {
        original = file.read(64 * 1024);
    }
    // Mode 0644, readable by every user.
    return ReplaceWith(resolvConf_, ResolvConfText(servers, routeAll, original), 0644, error);
}

// The absent case is handled first. In the other case the kept copy is unlinked at the end whether
// or not resolv.conf was put back, so a resolv.conf that is not ours stays and the kept one is
// dropped.
bool LinuxTunnelDns::RestoreFile(QString& error) {
    // A resolv.conf another program wrote since is newer than the kept one: it stays.
    const bool ours = WrittenHere(resolvConf_);
    if (Exists(absentMarker_)) {
        // Only a file of ours is removed; one already gone counts as removed.
        if (ours && ::unlink(Encoded(resolvConf_).constData()) != 0 && errno != ENOENT) {
            error = Errno(QStringLiteral("cannot remove ") + resolvConf_);
            return false;
        }
        QFile::remove(absentMarker_);
        return true;
    }
    if (!Exists(keptCopy_)) {
        return true;
    }
    if (ours) {
        // A kept link is put back as a link with its original target.
        if (const std::optional<QByteArray> target = LinkTarget(keptCopy_)) {
            if (!ReplaceWithLink(resolvConf_, *target, error)) {
                return false;
            }
        } else {
            struct stat st {};
            QFile kept(keptCopy_);
            // stat follows links, but the kept copy is a regular file on this path, since
            // LinkTarget failed.
            if (::stat(Encoded(keptCopy_).constData(), &st) != 0 ||
                !kept.open(QIODevice::ReadOnly)) {
                error = Errno(QStringLiteral("cannot read ") + keptCopy_);
                return false;
            }
            const QByteArray bytes = kept.readAll();
            if (kept.error() != QFileDevice::NoError ||
                !ReplaceWith(resolvConf_, bytes, st.st_mode & 07777, error)) {
                // ReplaceWith sets `error` when it fails, so an empty `error` here means the kept
                // copy could not be read.
                if (error.isEmpty()) {
                    error = QStringLiteral("cannot read ") + keptCopy_;
                }
                return false;
            }
        }
    }
    ::unlink(Encoded(keptCopy_).constData());
    return true;
}

}  // namespace rideze
