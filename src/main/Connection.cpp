/*
 * Keeps the connection flags that the window and the engines share as function-local static
 * atomics, each created on first use and starting false, and maps protocol indexes to their names
 * and back through one table.
 */
#include "main/Connection.h"

#include <array>

namespace rideze {

namespace {

constexpr std::array<const char*, kProtocolCount> kProtocolNames = {
    "PPTP",      "L2TP",  "OVPN-UDP", "OVPN-TCP", "OVPN-UDP+",
    "OVPN-TCP+", "IPSEC", "SSH",      "SSH+",     "NULL",
};

}  // namespace

std::atomic<bool>& IsConnected() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& IsConnecting() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& UserDisconnecting() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Any index outside 0..kProtocolCount-1 yields the entry at kNoProtocol, so ProtocolName(-1) and
// ProtocolName(10) both give "NULL".
QString ProtocolName(int index) {
    if (index < 0 || index >= kProtocolCount) {
        return QString::fromLatin1(kProtocolNames[kNoProtocol]);
    }
    return QString::fromLatin1(kProtocolNames[static_cast<std::size_t>(index)]);
}

// An exact, case-sensitive match; "NULL" itself maps to 9, and only a name absent from the table
// gives -1.
int ProtocolIndex(const QString& name) {
    for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
        if (name == QLatin1String(kProtocolNames[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace rideze
