#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "core/Connection.h"

namespace rideze {

class AutoResetEvent;

// The tunnel adapter OpenVPN uses: the persistent TUN device "rideze0", made with
// `openvpn --mktun` and removed with `openvpn --rmtun`. Present means the device exists in the
// caller's network namespace.

inline constexpr char kTunnelDevice[] = "rideze0";

// What the adapter operations run; tests point them at another program or device.
struct TapTools {
    QString openvpn;  // empty: OpenVpnDir() + "openvpn", the link set-up makes
    QString device = QString::fromLatin1(kTunnelDevice);
};

// The client runs natively on Linux; there is no 32-bit layer to ask about.
inline bool IsWow64() {
    return false;
}

// What a check found: whether the adapter is there (found or made), and the name it was
// found under (empty after a fresh installation).
struct TapAdapterCheck {
    bool present = false;
    QByteArray id;
};

// Finds the adapter, or makes it (reporting str_tap_installing, then str_tap_ok or
// str_tap_failed). `checked` is signalled whatever happens, so a waiting connect worker never
// waits for ever. Blocks; runs on the connect worker.
TapAdapterCheck CheckTapAdapter(const StatusReport& report, AutoResetEvent& checked,
                                const TapTools& tools = {});

// What the removal of the adapter did.
enum class TapRemoval { NothingToRemove, Removed, Failed };

// Removes the adapter: str_tap_uninstalling, then str_tap_uninstall when there was none,
// str_tap_uninstallok when it is gone, str_tap_uninstallfailed otherwise. Blocks; runs on a
// worker of the settings window.
TapRemoval UninstallTapDriver(const StatusReport& report, const TapTools& tools = {});

}  // namespace rideze
