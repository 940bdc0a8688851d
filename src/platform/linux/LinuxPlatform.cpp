#include "platform/linux/LinuxPlatform.h"

#include <QDir>
#include <QStringList>

#include "platform/linux/LinuxIcmpEcho.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/linux/LinuxProfile.h"
#include "platform/linux/LinuxRegistry.h"
#include "platform/linux/LinuxServices.h"

namespace rideze {

namespace {

QString XdgDir(const char* variable, const QString& fallbackUnderHome) {
    const QString v = qEnvironmentVariable(variable);
    if (!v.isEmpty() && QDir::isAbsolutePath(v)) {
        return v;
    }
    return QDir::homePath() + u'/' + fallbackUnderHome;
}

}  // namespace

QStringList PredefinedRegistryKeys() {
    return {
        QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters"),
        QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
    };
}

PlatformServices LinuxPlatformServices() {
    // Created once and never destroyed: detached workers may still use them at exit.
    static const PlatformServices services = [] {
        PlatformServices s;
        s.paths.hostsFile = QStringLiteral("/etc/hosts");
        s.paths.stateDir =
            XdgDir("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/rideze");
        s.paths.autostartDir =
            XdgDir("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/autostart");
        s.profile = new LinuxProfile;
        s.registry = new LinuxRegistry(s.paths.stateDir + QStringLiteral("/registry.json"),
                                       PredefinedRegistryKeys());
        s.services = new LinuxServiceControl;
        s.icmp = new LinuxIcmpEcho;
        s.adapters = new LinuxNetworkAdapters;
        s.browserProxy = new LinuxBrowserProxy;
        s.os = new LinuxOsInfo;
        s.messageBox = new StderrMessageBox;
        s.restart = new SystemctlRestart;
        s.netlink = new LinuxNetlink;
        return s;
    }();
    return services;
}

}  // namespace rideze
