/*
 * Keeps the persistent TUN device for OpenVPN by running `openvpn --mktun` or `--rmtun` and then
 * confirming the result through a netlink lookup of the device. Both operations report status keys
 * through the given callback and block for at most the tool's timeout.
 */
#include "engines/drivers/TapAdapter.h"

#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Netlink.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

// Bound on each openvpn run, 30 seconds.
constexpr int kToolTimeoutMs = 30000;

// Looked up in the calling thread's network namespace, like the devices OpenVPN makes.
bool DeviceExists(const QString& device) {
    // An interface index of 0 means no device of that name exists.
    return platform::netlink().InterfaceIndex(device.toStdString()) != 0;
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
    // A timed-out run counts as a failure even if an exit code of 0 was recorded.
    return !run.timedOut && run.exitCode == 0;
}

}  // namespace

TapAdapterCheck CheckTapAdapter(const StatusReport& report, AutoResetEvent& checked,
                                const TapTools& tools) {
    if (DeviceExists(tools.device)) {
        checked.Set();
        return {true, tools.device.toLocal8Bit()};
    }
    report(QStringLiteral("str_tap_installing"));
    // The tool's success alone is not enough: the device must also be found afterwards, and the
    // lookup is skipped when the tool failed.
    const bool made = RunTunTool(tools, "--mktun") && DeviceExists(tools.device);
    report(made ? QStringLiteral("str_tap_ok") : QStringLiteral("str_tap_failed"));
    checked.Set();
    // A fresh adapter has no name recorded yet; the next check finds it.
    return {made, QByteArray()};
}

TapRemoval UninstallTapDriver(const StatusReport& report, const TapTools& tools) {
    report(QStringLiteral("str_tap_uninstalling"));
    // str_tap_uninstalling has already been reported here, so the caller sees it followed by
    // str_tap_uninstall.
    if (!DeviceExists(tools.device)) {
        report(QStringLiteral("str_tap_uninstall"));
        return TapRemoval::NothingToRemove;
    }
    // Removal counts only when the device is really gone after the tool's success.
    const bool removed = RunTunTool(tools, "--rmtun") && !DeviceExists(tools.device);
    report(removed ? QStringLiteral("str_tap_uninstallok")
                   : QStringLiteral("str_tap_uninstallfailed"));
    return removed ? TapRemoval::Removed : TapRemoval::Failed;
}

}  // namespace rideze
