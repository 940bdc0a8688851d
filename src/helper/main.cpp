// rideze-helper: the root service of the client on the system bus (HelperService.h). systemd
// starts it on the first call (bus activation) and restarts it when it dies; it keeps running
// until it is stopped.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QTextStream>
#include <cstdio>

#include "core/Log.h"
#include "core/ProgramVersion.h"
#include "core/Workspace.h"
#include "helper/Authorizer.h"
#include "helper/HelperService.h"
#include "helper/StopSignals.h"
#include "helper/TunnelSupervisor.h"
#include "platform/tunnels/LinuxFirewall.h"

namespace {
// How long a stop may take to end the tunnel; systemd's own limit is longer.
constexpr int kStopTimeoutMs = 20000;
}  // namespace

int main(int argc, char** argv) {
    // Before the root check and the bus: anyone may ask which version is installed.
    if (const std::optional<QByteArray> line =
            rideze::VersionRequested(argc, argv, "rideze-helper")) {
        std::fwrite(line->constData(), 1, static_cast<size_t>(line->size()), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    rideze::LogToStandardError();
    if (geteuid() != 0) {
        err << "rideze-helper: must run as root (it is started by systemd)" << Qt::endl;
        return 1;
    }
    // The application directory holds the templates, the route tool and the languages; the
    // programs it starts run from its sub-directories.
    rideze::SetAppDir(rideze::ExecutableDir());
    QDir::setCurrent(rideze::AppDir());

    // systemd names the unit's runtime directory (RuntimeDirectory=); without it, the default.
    rideze::HelperOptions options;
    const QString runtimeDir = qEnvironmentVariable("RUNTIME_DIRECTORY");
    if (!runtimeDir.isEmpty() && QDir::isAbsolutePath(runtimeDir)) {
        options.runDir = QDir::cleanPath(runtimeDir);
    }
    // `--lift-kill-switch`: the package is being removed and its service is stopped; a kill
    // switch it left would block the machine with nobody left to lift it.
    if (QCoreApplication::arguments().mid(1) == QStringList{QStringLiteral("--lift-kill-switch")}) {
        rideze::LinuxFirewall firewall;
        QString error;
        if (!rideze::TunnelSupervisor::LiftLeftKillSwitch(options.runDir, firewall, error)) {
            err << "rideze-helper: cannot lift the kill switch: " << error << Qt::endl;
            return 1;
        }
        return 0;
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        err << "rideze-helper: no system bus: " << bus.lastError().message() << Qt::endl;
        return 1;
    }
    // The unit's state directory (StateDirectory=) keeps resolv.conf's original.
    const QString stateDir = qEnvironmentVariable("STATE_DIRECTORY");
    if (!stateDir.isEmpty() && QDir::isAbsolutePath(stateDir)) {
        options.keptResolvConf =
            QDir(QDir::cleanPath(stateDir)).filePath(QStringLiteral("resolv.conf.kept"));
        options.releaseFloor =
            QDir(QDir::cleanPath(stateDir)).filePath(QStringLiteral("update-release"));
    }
    // `--resolv-conf PATH`: the resolver file to replace while a tunnel is up, its original
    // kept beside it, for a service run on a bus of its own beside the machine's (demos,
    // benchmarks), which must leave the machine's file alone.
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--resolv-conf") && i + 1 < arguments.size() &&
            QDir::isAbsolutePath(arguments[i + 1])) {
            options.resolvConf = QDir::cleanPath(arguments[++i]);
            options.keptResolvConf = options.resolvConf + QStringLiteral(".kept");
        } else {
            err << "rideze-helper: unknown argument " << arguments[i]
                << " (only --resolv-conf ABSOLUTE-PATH, or --lift-kill-switch or --version alone)"
                << Qt::endl;
            return 2;
        }
    }
    // openvpn gives up root for the package's own user once its tunnel is set up; without
    // that user it stays root, which the journal says once.
    if (const QString why = rideze::UseTunnelAccount(options); !why.isEmpty()) {
        rideze::WriteLog(QStringLiteral("openvpn runs as root: ") + why);
    }
    rideze::PolkitAuthorizer authorizer(bus);
    rideze::HelperService service(bus, authorizer, options);
    QString error;
    if (!service.Start(error)) {
        err << "rideze-helper: " << error << Qt::endl;
        return 1;
    }
    rideze::EndOnStopSignals(service, kStopTimeoutMs);
    return app.exec();
}
