#pragma once

#include <QByteArray>

namespace rideze {

// The session bus address the window program and rideze-cli run with when
// DBUS_SESSION_BUS_ADDRESS is unset: the user's bus in `runtimeDir` when it is a socket of `uid`
// (where libdbus would find it too), else an address that nothing connects to ("disabled:").
// Without one, libdbus starts a bus of its own (dbus-launch --autolaunch) as soon as something asks
// for the session bus with DISPLAY set, and that bus outlives the program.
QByteArray SessionBusAddressWithoutVariable(const QByteArray& runtimeDir, unsigned uid);

// Sets DBUS_SESSION_BUS_ADDRESS as above when it is unset or empty. Before the application
// object and any thread: Qt's accessibility bridge, platform theme and tray ask for the session
// bus as the first window comes up, and each goes without when it does not connect; the keyring
// is asked for on it too.
void KeepSessionBusFromAutolaunch();

}  // namespace rideze
