/*
 * Checks that the strongSwan pieces the IKEv2 back-end needs are present and usable, and removes
 * the files it leaves behind. Nothing is installed here: the install step only reports which
 * package supplies each missing piece. Progress and outcome go to the caller as status keys
 * through `report`. Details of what failed go to the log.
 */
#include "engines/drivers/IpsecDrivers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "core/Log.h"
#include "platform/linux/LinuxFiles.h"

namespace rideze {

namespace {

// stat follows links, so a link to a readable regular file counts. access checks the process's
// real user and group.
bool IsReadableFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(native.constData(), R_OK) == 0;
}

// A folder the removal may work in: absolute and not the root itself.
bool IsRemovableFolder(const QString& dir) {
    // A relative folder is refused, and so is one that cleans to "/", such as "/usr/..".
    return QDir::isAbsolutePath(dir) && QDir::cleanPath(dir) != QLatin1String("/");
}

const QString kInstalling = QStringLiteral("str_tap_installing");

}  // namespace

// Returns one entry per unusable piece, in the table's order. The vici plugin and swanctl share a
// package, so that package can be listed twice.
std::vector<MissingIpsecPiece> MissingIpsecPieces(const IpsecPieces& pieces) {
    // What the IKEv2 back-end starts and loads, with the Debian package of each.
    const struct {
        QString path;
        bool program;
        const char* package;
    } wanted[] = {
        {pieces.charon, true, "strongswan-charon"},
        {pieces.swanctl, true, "strongswan-swanctl"},
        {pieces.pluginDir + QStringLiteral("/libstrongswan-eap-mschapv2.so"), false,
         "libcharon-extauth-plugins"},
        {pieces.pluginDir + QStringLiteral("/libstrongswan-kernel-libipsec.so"), false,
         "libcharon-extra-plugins"},
        {pieces.pluginDir + QStringLiteral("/libstrongswan-vici.so"), false, "strongswan-swanctl"},
    };
    std::vector<MissingIpsecPiece> missing;
    for (const auto& w : wanted) {
        const bool usable = w.program ? IsExecutableFile(w.path) : IsReadableFile(w.path);
        if (!usable) {
            missing.push_back({w.path, QString::fromLatin1(w.package)});
        }
    }
    return missing;
}

bool IsIpsecAdapterInstalled(const IpsecPieces& pieces) {
    return MissingIpsecPieces(pieces).empty();
}

// With every piece present the status goes from "installing" to "ok". Otherwise each missing piece
// is logged with its package and the status ends as "failed".
bool InstallIpsecDrivers(const StatusReport& report, const IpsecPieces& pieces) {
    report(kInstalling);
    const std::vector<MissingIpsecPiece> missing = MissingIpsecPieces(pieces);
    if (missing.empty()) {
        report(QStringLiteral("str_tap_ok"));
        return true;
    }
    for (const MissingIpsecPiece& piece : missing) {
        WriteLog(QStringLiteral("IPsec: %1 is missing or not usable; install the package %2")
                     .arg(Quoted(piece.path, -1), piece.package));
    }
    report(QStringLiteral("str_tap_failed"));
    return false;
}

void UninstallIpsecDrivers(const StatusReport& report, const IpsecFiles& files) {
    QStringList targets;     // what is there to remove
    QStringList unexamined;  // what could not be looked at (no right to enter the folder)
    // lstat examines a link itself. A path that is absent (ENOENT or ENOTDIR) is simply not a
    // target. Any other error leaves the path unexamined.
    const auto probe = [&](const QString& path, bool folderWithEntries) {
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                unexamined.append(path);
            }
            return;
        }
        if (folderWithEntries && S_ISDIR(st.st_mode) &&
            QDir(path)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty()) {
            return;  // an empty folder holds nothing of ours
        }
        targets.append(path);
    };
    if (IsRemovableFolder(files.caDir)) {
        probe(QDir::cleanPath(files.caDir) + u'/' + QLatin1String(kImportedCaFile), false);
    }
    if (IsRemovableFolder(files.generatedDir)) {
        probe(QDir::cleanPath(files.generatedDir), true);
    }
    // When nothing is there, only the "uninstall" key is reported, never the "uninstalling" key.
    if (targets.isEmpty() && unexamined.isEmpty()) {
        report(QStringLiteral("str_tap_uninstall"));
        return;
    }
    report(QStringLiteral("str_tap_uninstalling"));
    // A path that could not be examined makes the outcome "failed" even when every target was
    // removed.
    bool removed = unexamined.isEmpty();
    for (const QString& path : unexamined) {
        WriteLog(QStringLiteral("IPsec: could not examine %1").arg(Quoted(path, -1)));
    }
    for (const QString& target : targets) {
        const QFileInfo info(target);
        // A link is removed itself, never what it points at.
        const bool ok = info.isDir() && !info.isSymLink() ? QDir(target).removeRecursively()
                                                          : QFile::remove(target);
        // The path is checked again afterwards, which catches a reported success that left the
        // path behind. isSymLink catches a dangling link, for which exists() is false.
        if (!ok || QFileInfo(target).exists() || QFileInfo(target).isSymLink()) {
            WriteLog(QStringLiteral("IPsec: could not remove %1").arg(Quoted(target, -1)));
            removed = false;
        }
    }
    report(removed ? QStringLiteral("str_tap_uninstallok")
                   : QStringLiteral("str_tap_uninstallfailed"));
}

}  // namespace rideze
