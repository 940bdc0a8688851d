/*
 * Works out where the client's files live and prepares the user's files so that only their owner
 * can reach them. The application folder is one process-wide value: SetAppDir stores it under a
 * mutex, and AppDir and the Under helpers read it. The user folders come from platform::paths()
 * with a final "/" added. MakePrivateDir, then PreparePrivateFile, give a file a 0700 folder and a
 * 0600 mode before anything writes to it; AppendOpenVpnLog calls them in that order.
 */
#include "core/Workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <mutex>

#include "platform/Platform.h"

namespace rideze {

namespace {

// Shared by every thread that asks for a path; the mutex guards appDir, which SetAppDir may
// replace while others read it.
struct Paths {
    std::mutex mutex;
    QString appDir;
};

Paths& paths() {
    static Paths* p = new Paths;  // never destroyed: workers log until the very end
    return *p;
}

// appDir already ends in "/", so joining gives, for example, "/opt/rideze/" + "openvpn/" =
// "/opt/rideze/openvpn/". While no folder is set the result is empty, never a relative "openvpn/".
QString Under(const char* sub) {
    const QString app = AppDir();
    return app.isEmpty() ? QString() : app + QLatin1String(sub);
}

// "a/b" becomes "a/b/", "a/b/" is unchanged, and empty stays empty.
QString AsFolder(const QString& dir) {
    return dir.isEmpty() || dir.endsWith(u'/') ? dir : dir + u'/';
}

}  // namespace

QString AppDir() {
    std::lock_guard lock(paths().mutex);
    return paths().appDir;
}

QString OpenVpnDir() {
    return Under("openvpn/");
}
QString RouteDir() {
    return Under("route/");
}
QString LanguageDir() {
    return Under("language/");
}
QString IpsecDir() {
    return Under("ipsec/");
}
QString SshDir() {
    return Under("ssh/");
}
QString InstalledVersionIni() {
    return Under("config/version.ini");
}
QString DeploymentCaFile() {
    return Under("config/ca.pem");
}

QString UserConfigDir() {
    return AsFolder(platform::paths().configDir);
}
QString UserStateDir() {
    return AsFolder(platform::paths().stateDir);
}
QString UserRuntimeDir() {
    return AsFolder(platform::paths().runtimeDir);
}

QString ConfigIniPath() {
    return UserConfigDir() + QStringLiteral("config.ini");
}
QString ErrLogPath() {
    return UserStateDir() + QStringLiteral("err.log");
}
QString OpenVpnLogPath() {
    return UserStateDir() + QStringLiteral("openvpn.log");
}
QString UserVersionIni() {
    return UserStateDir() + QStringLiteral("version.ini");
}
QString TempVersionIni() {
    return UserStateDir() + QStringLiteral("temp_version.ini");
}
QString UpdateIni() {
    return UserStateDir() + QStringLiteral("update.ini");
}
QString UpdateLogPath() {
    return UserStateDir() + QStringLiteral("update.log");
}

QString ExecutableDir() {
    // QFileInfo::absolutePath drops the file name: "/opt/rideze/rideze" gives "/opt/rideze", and
    // the "/" is added back.
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return exe.absolutePath() + u'/';
}

void SetAppDir(const QString& dir) {
    if (dir.isEmpty()) {
        std::lock_guard lock(paths().mutex);
        paths().appDir.clear();
        return;
    }
    // A relative text is resolved against the current directory, then ".." and doubled or trailing
    // slashes are removed, so "tree/../app/" becomes "<cwd>/app/". The lock is held only for the
    // store.
    QString d = QDir::cleanPath(QDir(dir).absolutePath());
    if (!d.endsWith(u'/')) {
        d += u'/';
    }
    std::lock_guard lock(paths().mutex);
    paths().appDir = d;
}

bool MakePrivateDir(const QString& dir) {
    const QString clean = QDir::cleanPath(dir);
    // The walk below starts at the root, so a relative path would create folders under the current
    // directory.
    if (clean.isEmpty() || !QDir::isAbsolutePath(clean)) {
        return false;
    }
    // Each missing folder on the way is made 0700 too, as the XDG rules ask of their bases.
    qsizetype at = 0;
    // For "/a/b": at becomes 2, so "/a" is made; then -1, so "/a/b" is made and the loop ends.
    // EEXIST is accepted for every part that is already there.
    while (at >= 0) {
        at = clean.indexOf(u'/', at + 1);
        const QByteArray part = QFile::encodeName(at < 0 ? clean : clean.left(at));
        if (::mkdir(part.constData(), S_IRWXU) != 0 && errno != EEXIST) {
            return false;
        }
    }
    const QByteArray path = QFile::encodeName(clean);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // chmod runs only when group or other bits are set, and it keeps only the owner bits, so 0755
    // becomes 0700.
    return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 ||
           ::chmod(path.constData(), st.st_mode & S_IRWXU) == 0;
}

bool PreparePrivateFile(const QString& path) {
    if (!MakePrivateDir(QFileInfo(path).absolutePath())) {
        return false;
    }
    // Non-blocking, so that a FIFO in the file's place cannot hold the client up.
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // fstat checks the object that was actually opened, not whatever the path names later. Only a
    // regular file passes, and a 0644 file is narrowed to 0600.
    const bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0 || ::fchmod(fd, st.st_mode & S_IRWXU) == 0);
    ::close(fd);
    return ok;
}

void AppendOpenVpnLog(const QByteArray& data, bool fresh) {
    const QString path = OpenVpnLogPath();
    // Only a fresh log sets up its folder and mode. Later appends rely on that and simply fail
    // quietly if the file is gone.
    if (fresh && !PreparePrivateFile(path)) {
        return;
    }
    QFile file(path);
    if (!file.open(fresh ? (QIODevice::WriteOnly | QIODevice::Truncate)
                         : (QIODevice::WriteOnly | QIODevice::Append))) {
        return;
    }
    file.write(data);
}

}  // namespace rideze
