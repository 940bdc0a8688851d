#include "engines/openvpn/OpenVpnOutput.h"

#include <QList>

namespace rideze {

namespace {

const QByteArray kInactivityMarker = QByteArrayLiteral("Inactivity timeout");
const QByteArray kDevicePrefix = QByteArrayLiteral("TUN/TAP device ");
const QByteArray kDeviceSuffix = QByteArrayLiteral(" opened");
const QByteArray kPasswordQuery = QByteArrayLiteral(">PASSWORD:Need 'Auth'");
const QByteArray kStatePrefix = QByteArrayLiteral(">STATE:");

}  // namespace

OutputLineKind ClassifyOutputLine(const QByteArray& line) {
    if (line.contains("error") || line.contains("Error")) {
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

std::optional<ManagementState> ParseManagementState(const QByteArray& line) {
    QByteArray text = line;
    if (text.endsWith('\r')) {
        text.chop(1);
    }
    if (!text.startsWith(kStatePrefix)) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = text.mid(kStatePrefix.size()).split(',');
    if (fields.size() < 3 || fields[0].isEmpty()) {
        return std::nullopt;
    }
    for (const char c : fields[0]) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    if (fields[1].isEmpty()) {
        return std::nullopt;
    }
    for (const char c : fields[1]) {
        if ((c < 'A' || c > 'Z') && c != '_') {
            return std::nullopt;
        }
    }
    ManagementState state;
    state.name = fields[1];
    state.detail = fields[2];
    if (fields.size() > 3) {
        state.localAddress = fields[3];
    }
    return state;
}

}  // namespace rideze
