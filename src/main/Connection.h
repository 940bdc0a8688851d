#pragma once

#include <QString>
#include <atomic>

namespace rideze {

// What the main window and the tunnel engines share about the connection.

// A tunnel is up. Set and cleared by the engines only.
std::atomic<bool>& IsConnected();
// An attempt is in progress. Set by the window when it starts one; cleared when it ends.
std::atomic<bool>& IsConnecting();
// The user asked to disconnect.
std::atomic<bool>& UserDisconnecting();

inline bool IsConnectingOrConnected() {
    return IsConnecting().load() || IsConnected().load();
}

// The protocol index: 0 "PPTP", 1 "L2TP", 2 "OVPN-UDP", 3 "OVPN-TCP", 4 "OVPN-UDP+",
// 5 "OVPN-TCP+", 6 "IPSEC", 7 "SSH", 8 "SSH+", 9 "NULL" (no server selected).
inline constexpr int kProtocolCount = 10;
inline constexpr int kNoProtocol = 9;
QString ProtocolName(int index);         // "NULL" outside 0..9
int ProtocolIndex(const QString& name);  // -1 for a name that is no protocol

}  // namespace rideze
