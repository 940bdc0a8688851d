/*
 * Builds the per-user folder set from the XDG variables and the home folder, lists the registry
 * keys treated as always present, and assembles the process-wide set of Linux service objects.
 * LinuxPlatformServices fills the paths first because the registry's store file is placed under
 * stateDir. The whole set is a function-local static, built on the first call and returned by
 * value on every call.
 */
#include "platform/linux/LinuxPlatform.h"

#include <unistd.h>

#include <QDir>
#include <QStringList>

#include "platform/SecretStore.h"
#include "platform/linux/LinuxIcmpEcho.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/linux/LinuxProfile.h"
#include "platform/linux/LinuxRegistry.h"
#include "platform/linux/LinuxServices.h"

namespace rideze {

SystemPaths UserPaths(const std::function<QString(const char*)>& getenv, const QString& home,
                      uid_t uid) {
    // A variable counts only when it is non-empty and absolute, and its cleaned form is used:
    // "/home/u/cfg/" becomes "/home/u/cfg", while "cfg" yields an empty string so that the default
    // applies.
    const auto xdg = [&getenv](const char* variable) {
        const QString v = getenv(variable);
        return !v.isEmpty() && QDir::isAbsolutePath(v) ? QDir::cleanPath(v) : QString();
    };
    const QString base = QDir::cleanPath(home);
    // A home of "/" drops the base so the result is "/.config" rather than "//.config"; a home of
    // "/home/u" gives "/home/u/.config".
    const auto under = [&base](const char* sub) {
        return (base == u'/' ? QString() : base) + u'/' + QLatin1String(sub);
    };
    QString config = xdg("XDG_CONFIG_HOME");
    if (config.isEmpty()) {
        config = under(".config");
    }
    QString state = xdg("XDG_STATE_HOME");
    if (state.isEmpty()) {
        state = under(".local/state");
    }
    const QString runtime = xdg("XDG_RUNTIME_DIR");

    SystemPaths paths;
    paths.configDir = config + QStringLiteral("/rideze");
    paths.stateDir = state + QStringLiteral("/rideze");
    // With no runtime variable, uid 1000 gives "/tmp/rideze-1000"; with it set to "/run/user/1000"
    // the folder is "/run/user/1000/rideze".
    paths.runtimeDir = runtime.isEmpty() ? QStringLiteral("/tmp/rideze-") + QString::number(uid)
                                         : runtime + QStringLiteral("/rideze");
    // The autostart folder sits directly in the config base, beside the rideze folder, where the
    // XDG autostart rules look for desktop entries.
    paths.autostartDir = config + QStringLiteral("/autostart");
    return paths;
}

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
        // The effective uid names the /tmp fallback of the runtime folder.
        s.paths = UserPaths([](const char* name) { return qEnvironmentVariable(name); },
                            QDir::homePath(), ::geteuid());
        s.paths.hostsFile = QStringLiteral("/etc/hosts");
        s.profile = new LinuxProfile;
        // This needs s.paths filled above, since the store file lives in the state folder.
        s.registry = new LinuxRegistry(s.paths.stateDir + QStringLiteral("/registry.json"),
                                       PredefinedRegistryKeys());
        s.services = new LinuxServiceControl;
        s.icmp = new LinuxIcmpEcho;
        s.adapters = new LinuxNetworkAdapters;
        s.browserProxy = new LinuxBrowserProxy;
        s.os = new LinuxOsInfo;
        s.messageBox = new StderrMessageBox;
        s.restart = new LogindRestart;
        s.netlink = new LinuxNetlink;
        s.secrets = new NoSecretStore;
        return s;
    }();
    return services;
}

}  // namespace rideze
