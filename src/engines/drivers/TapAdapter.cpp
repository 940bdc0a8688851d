#include "engines/drivers/TapAdapter.h"

#include <net/if.h>

#include <mutex>

#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Process.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

constexpr int kToolTimeoutMs = 30000;

struct AdapterState {
    std::mutex mutex;
    bool present = false;
    QByteArray id;
};

AdapterState& State() {
    static AdapterState state;
    return state;
}

void SetState(bool present, const QByteArray& id) {
    std::lock_guard lock(State().mutex);
    State().present = present;
    State().id = id;
}

// Looked up in the calling thread's network namespace, like the devices OpenVPN makes.
bool DeviceExists(const QString& device) {
    return if_nametoindex(device.toLocal8Bit().constData()) != 0;
}

QString OpenVpnProgram(const TapTools& tools) {
    return tools.openvpn.isEmpty() ? OpenVpnDir() + QStringLiteral("openvpn") : tools.openvpn;
}

// `openvpn --mktun|--rmtun --dev DEVICE --dev-type tun`; true when it ran and ended with 0.
bool RunTunTool(const TapTools& tools, const char* action) {
    const RunResult run =
        RunProgram(OpenVpnProgram(tools),
                   {QString::fromLatin1(action), QStringLiteral("--dev"), tools.device,
                    QStringLiteral("--dev-type"), QStringLiteral("tun")},
                   kToolTimeoutMs);
    if (!run.started) {
        WriteLog(QStringLiteral("无法运行 ") + OpenVpnProgram(tools));
        return false;
    }
    if (run.exitCode != 0) {
        WriteLog(QString::fromLocal8Bit(run.output).trimmed());
    }
    return !run.timedOut && run.exitCode == 0;
}

}  // namespace

bool TapAdapterPresent() {
    std::lock_guard lock(State().mutex);
    return State().present;
}

QByteArray TapAdapterId() {
    std::lock_guard lock(State().mutex);
    return State().id;
}

void CheckTapAdapter(const StatusReport& report, AutoResetEvent& checked, const TapTools& tools) {
    if (DeviceExists(tools.device)) {
        SetState(true, tools.device.toLocal8Bit());
        checked.Set();
        return;
    }
    report(QStringLiteral("str_tap_installing"));
    const bool made = RunTunTool(tools, "--mktun") && DeviceExists(tools.device);
    // A fresh adapter has no name recorded yet; the next check finds it.
    SetState(made, QByteArray());
    report(made ? QStringLiteral("str_tap_ok") : QStringLiteral("str_tap_failed"));
    checked.Set();
}

void UninstallTapDriver(const StatusReport& report, const TapTools& tools) {
    report(QStringLiteral("str_tap_uninstalling"));
    if (!DeviceExists(tools.device)) {
        report(QStringLiteral("str_tap_uninstall"));
        return;
    }
    const bool removed = RunTunTool(tools, "--rmtun") && !DeviceExists(tools.device);
    if (removed) {
        SetState(false, QByteArray());
    }
    report(removed ? QStringLiteral("str_tap_uninstallok")
                   : QStringLiteral("str_tap_uninstallfailed"));
}

}  // namespace rideze
