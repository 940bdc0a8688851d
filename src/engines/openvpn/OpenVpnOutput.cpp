#include "engines/openvpn/OpenVpnOutput.h"

namespace rideze {

namespace {

const QByteArray kConnectedMarker = QByteArrayLiteral("Initialization Sequence Completed");
const QByteArray kInactivityMarker = QByteArrayLiteral("Inactivity timeout");
const QByteArray kDevicePrefix = QByteArrayLiteral("TUN/TAP device ");
const QByteArray kDeviceSuffix = QByteArrayLiteral(" opened");
const QByteArray kPasswordQuery = QByteArrayLiteral(">PASSWORD:Need 'Auth'");

}  // namespace

OutputLineKind ClassifyOutputLine(const QByteArray& line) {
    // "Initialization Sequence Completed With Errors": openvpn could not set up all it was
    // told to (a pushed route, say); the error rule ends that tunnel.
    const bool completed = line.contains(kConnectedMarker);
    const bool withErrors = completed && line.contains("With Errors");
    if (completed && !withErrors) {
        return OutputLineKind::Connected;
    }
    if (withErrors || line.contains("error") || line.contains("Error")) {
        return OutputLineKind::Failed;
    }
    if (line.contains(kInactivityMarker)) {
        return OutputLineKind::Inactivity;
    }
    return OutputLineKind::Other;
}

std::optional<QByteArray> DeviceNamedIn(const QByteArray& line) {
    const qsizetype at = line.indexOf(kDevicePrefix);
    if (at < 0) {
        return std::nullopt;
    }
    const qsizetype start = at + kDevicePrefix.size();
    const qsizetype stop = line.indexOf(kDeviceSuffix, start);
    return stop > start ? line.mid(start, stop - start) : QByteArray();
}

bool PlausibleDeviceName(const QByteArray& name) {
    if (name.isEmpty() || name.size() > 15) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool IsCredentialQuery(const QByteArray& line) {
    return line.startsWith(kPasswordQuery);
}

}  // namespace rideze
