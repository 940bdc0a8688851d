#include "engines/openvpn/OpenVpnOutput.h"

#include <arpa/inet.h>

#include <QList>

#include "core/Allowlists.h"
#include "core/FailureReason.h"

namespace rideze {

namespace {

const QByteArray kInactivityMarker = QByteArrayLiteral("Inactivity timeout");
const QByteArray kDevicePrefix = QByteArrayLiteral("TUN/TAP device ");
const QByteArray kDeviceSuffix = QByteArrayLiteral(" opened");
const QByteArray kPasswordQuery = QByteArrayLiteral(">PASSWORD:Need 'Auth'");
const QByteArray kStatePrefix = QByteArrayLiteral(">STATE:");
const QByteArray kRouteAdded = QByteArrayLiteral("net_route_v4_add: ");

// Openvpn's lines that name a cause, by how they begin; `also`, when set, must follow before
// the next ": ", where the line's own words end and quoted text (a certificate's name) starts.
struct ReasonMarker {
    const char* start;
    const char* also;
    const char* reason;
};
const ReasonMarker kOutputReasons[] = {
    {"AUTH: Received control message: AUTH_FAILED", nullptr, kFailPassword},
    // "VERIFY ERROR: depth=…", "VERIFY KU ERROR", "VERIFY X509NAME ERROR: …", …
    {"VERIFY ", "ERROR", kFailCertificate},
    {"OpenSSL: ", "certificate verify failed", kFailCertificate},
    {"TLS Error: TLS key negotiation failed to occur within", nullptr, kFailNoAnswer},
    {"TCP: connect to ", " failed", kFailNoAnswer},
    {"RESOLVE: Cannot resolve host address", nullptr, kFailNoAnswer},
    {"ERROR: Linux route add command failed", nullptr, kFailRoutes},
};

// What openvpn writes before its own text: nothing, or a time stamp ("2026-12-13 21:05:03",
// older versions "Sun Dec 13 21:05:03 2026"), never a word followed by a colon and a blank.
bool IsTimeStamp(const QByteArray& prefix) {
    if (prefix.size() > 32 || prefix.contains(": ")) {
        return false;
    }
    for (const char c : prefix) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == ':' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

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

bool IsRouteAlreadyGoneLine(const QByteArray& line) {
    // "sitnl_send: rtnl: generic error (-3): No such process" (ESRCH) is what the kernel answers
    // a delete of an absent route; openvpn follows it with "ERROR: Linux route delete command
    // failed".
    return line.contains("ERROR: Linux route delete command failed") ||
           (line.contains("sitnl_send: ") && line.trimmed().endsWith("(-3): No such process"));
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
    return IsDeviceName(QString::fromLatin1(name));
}

std::optional<AddedRoute> RouteAddedIn(const QByteArray& line) {
    const qsizetype at = line.indexOf(kRouteAdded);
    if (at < 0 || !IsTimeStamp(line.left(at))) {
        return std::nullopt;
    }
    const qsizetype start = at + kRouteAdded.size();
    const qsizetype end = line.indexOf(' ', start);
    const QByteArray route = line.mid(start, end < 0 ? -1 : end - start);
    const qsizetype slash = route.indexOf('/');
    const QByteArray length = route.mid(slash + 1);
    if (slash < 0 || length.isEmpty() || length.size() > 2) {
        return std::nullopt;
    }
    AddedRoute added;
    for (const char c : length) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        added.prefixLength = added.prefixLength * 10 + (c - '0');
    }
    in_addr address{};
    if (added.prefixLength > 32 ||
        inet_pton(AF_INET, route.left(slash).constData(), &address) != 1) {
        return std::nullopt;
    }
    added.destination = address.s_addr;
    return added;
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

const char* FailureReasonOfOutputLine(const QByteArray& line) {
    for (const ReasonMarker& marker : kOutputReasons) {
        const qsizetype at = line.indexOf(marker.start);
        if (at < 0 || !IsTimeStamp(line.left(at))) {
            continue;
        }
        if (marker.also == nullptr) {
            return marker.reason;
        }
        const qsizetype after = at + static_cast<qsizetype>(qstrlen(marker.start));
        const qsizetype colon = line.indexOf(": ", after);
        const QByteArray words = line.mid(after, colon < 0 ? -1 : colon - after);
        if (words.contains(marker.also)) {
            return marker.reason;
        }
    }
    return nullptr;
}

const char* FailureReasonOfManagementLine(const QByteArray& line) {
    if (line.startsWith(">PASSWORD:Verification Failed:")) {
        return kFailPassword;
    }
    if (const std::optional<ManagementState> state = ParseManagementState(line)) {
        // openvpn leaving on a refused login; or up "with errors", which here means a route
        // it was told to add was refused.
        if (state->detail == "auth-failure") {
            return kFailPassword;
        }
        if (state->name == "CONNECTED" && state->detail != "SUCCESS") {
            return kFailRoutes;
        }
    }
    return nullptr;
}

}  // namespace rideze
