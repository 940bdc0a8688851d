#include <QFileInfo>

#include "platform/Process.h"
#include "platform/linux/LinuxServices.h"

namespace rideze {

namespace {

constexpr int kSystemctlTimeoutMs = 30000;

bool SystemdRunning() {
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
}

RunResult Systemctl(const QStringList& args) {
    return RunProgram(QStringLiteral("/usr/bin/systemctl"), args, kSystemctlTimeoutMs);
}

QString ShowProperty(const QString& unit, const QString& property, bool& ok) {
    const RunResult r = Systemctl({QStringLiteral("show"), QStringLiteral("--property=") + property,
                                   QStringLiteral("--value"), QStringLiteral("--"), unit});
    ok = r.started && !r.timedOut && r.exitCode == 0;
    return QString::fromUtf8(r.output).trimmed();
}

}  // namespace

QString LinuxServiceControl::UnitFor(const QString& windowsName) {
    // The IPsec keying services of the dial-up tunnels are strongSwan's on Linux. The rest of
    // the dial-up services (automatic dialling, network connections, telephony) have no
    // counterpart: the tunnel programs are started directly.
    static const struct {
        const char* windows;
        const char* unit;
    } kUnits[] = {
        {"PolicyAgent", "strongswan-starter.service"},
        {"IKEEXT", "strongswan-starter.service"},
    };
    for (const auto& u : kUnits) {
        if (windowsName.compare(QLatin1String(u.windows), Qt::CaseInsensitive) == 0) {
            return QString::fromLatin1(u.unit);
        }
    }
    return {};
}

bool LinuxServiceControl::Open(const QString& name) {
    const QString unit = UnitFor(name);
    if (unit.isEmpty()) {
        return true;
    }
    if (!SystemdRunning()) {
        return false;
    }
    bool ok = false;
    const QString load = ShowProperty(unit, QStringLiteral("LoadState"), ok);
    return ok && load == QLatin1String("loaded");
}

std::optional<ServiceState> LinuxServiceControl::QueryState(const QString& name) {
    const QString unit = UnitFor(name);
    if (unit.isEmpty()) {
        return ServiceState::Running;
    }
    bool ok = false;
    const QString state = ShowProperty(unit, QStringLiteral("ActiveState"), ok);
    if (!ok) {
        return std::nullopt;
    }
    if (state == QLatin1String("active") || state == QLatin1String("reloading")) {
        return ServiceState::Running;
    }
    if (state == QLatin1String("activating")) {
        return ServiceState::StartPending;
    }
    if (state == QLatin1String("deactivating")) {
        return ServiceState::StopPending;
    }
    if (state == QLatin1String("inactive") || state == QLatin1String("failed")) {
        return ServiceState::Stopped;
    }
    return ServiceState::Other;
}

bool LinuxServiceControl::SetAutomaticStart(const QString& name) {
    const QString unit = UnitFor(name);
    if (unit.isEmpty()) {
        return true;
    }
    const RunResult r = Systemctl({QStringLiteral("enable"), QStringLiteral("--"), unit});
    return r.started && !r.timedOut && r.exitCode == 0;
}

bool LinuxServiceControl::Start(const QString& name) {
    const QString unit = UnitFor(name);
    if (unit.isEmpty()) {
        return true;
    }
    const RunResult r = Systemctl(
        {QStringLiteral("start"), QStringLiteral("--no-block"), QStringLiteral("--"), unit});
    return r.started && !r.timedOut && r.exitCode == 0;
}

}  // namespace rideze
