#include "core/Workspace.h"

#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace rideze {

namespace {

struct Paths {
    std::mutex mutex;
    QString appDir;
};

Paths& paths() {
    static Paths* p = new Paths;  // never destroyed: workers log until the very end
    return *p;
}

QString Under(const char* sub) {
    const QString app = AppDir();
    return app.isEmpty() ? QString() : app + QLatin1String(sub);
}

}  // namespace

QString AppDir() {
    std::lock_guard lock(paths().mutex);
    return paths().appDir;
}

QString ConfigDir() {
    return Under("config/");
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

QString ErrLogPath() {
    // Before the workspace is fixed the log goes to the current directory.
    const QString app = AppDir();
    return (app.isEmpty() ? QDir::currentPath() + u'/' : app) + QStringLiteral("err.log");
}

QString ExecutableDir() {
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return exe.absolutePath() + u'/';
}

void SetAppDir(const QString& dir) {
    if (dir.isEmpty()) {
        std::lock_guard lock(paths().mutex);
        paths().appDir.clear();
        return;
    }
    QString d = QDir::cleanPath(QDir(dir).absolutePath());
    if (!d.endsWith(u'/')) {
        d += u'/';
    }
    std::lock_guard lock(paths().mutex);
    paths().appDir = d;
}

}  // namespace rideze
