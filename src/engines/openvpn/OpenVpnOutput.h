#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

namespace rideze {

// How the OpenVPN engine reads what openvpn says: its output, line by line, and the lines of
// its management socket. Free functions, so that they are tried on any text without a process.

// The output carries text a server sends (pushed options, refusal reasons), so no line of it
// ever says that the tunnel is up: that comes from the management interface's state.
enum class OutputLineKind {
    Other,
    Failed,      // an error ("Completed With Errors" too): the attempt ends
    Inactivity,  // one inactivity time-out; enough of them end the attempt
};
OutputLineKind ClassifyOutputLine(const QByteArray& line);
// An error line of openvpn taking down a route the kernel no longer has: one through a link
// that went away with the network it led to.
bool IsRouteAlreadyGoneLine(const QByteArray& line);

// The text between "TUN/TAP device " and " opened", when the line has that prefix (empty when
// the suffix is missing); nullopt for a line that names no device.
std::optional<QByteArray> DeviceNamedIn(const QByteArray& line);
// Interface names as the kernel allows them; anything else in the output is not taken.
bool PlausibleDeviceName(const QByteArray& name);

// An IPv4 route openvpn says it added ("net_route_v4_add: 10.66.0.0/16 via 192.0.2.1 dev ...").
// Only a line that openvpn's text opens (after its time stamp) counts, so a server's text
// echoed in the output names none.
struct AddedRoute {
    std::uint32_t destination = 0;  // network byte order
    int prefixLength = 0;
};
std::optional<AddedRoute> RouteAddedIn(const QByteArray& line);

// Whether a management line asks for the credentials.
bool IsCredentialQuery(const QByteArray& line);

// One real-time state notification of openvpn's management interface
// (">STATE:time,NAME,DETAIL,local address,..."). Only openvpn writes these lines: unlike its
// printed output they never carry text a server sent.
struct ManagementState {
    QByteArray name;          // "CONNECTED", "RECONNECTING", "EXITING", ...
    QByteArray detail;        // for CONNECTED: "SUCCESS" or "ERROR"
    QByteArray localAddress;  // the tunnel's own address, when given
};
// Parses one management line; nothing when it is not a well-formed state notification.
std::optional<ManagementState> ParseManagementState(const QByteArray& line);

// Why an attempt is failing, as a key of core/FailureReason.h, when the line says: a refused
// password, a server that does not answer, its certificate refused, a route refused. nullptr
// for any other line. An output line counts only when openvpn's text opens it (after its
// time stamp), so text a server sends, which openvpn prints after its own words, names no
// reason but the one openvpn printed it for.
const char* FailureReasonOfOutputLine(const QByteArray& line);
// The same for a line of the management interface.
const char* FailureReasonOfManagementLine(const QByteArray& line);

}  // namespace rideze
