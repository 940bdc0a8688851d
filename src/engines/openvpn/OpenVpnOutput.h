#pragma once

#include <QByteArray>
#include <optional>

namespace rideze {

// How the OpenVPN engine reads what openvpn says: its output, line by line, and the lines of
// its management socket. Free functions, so that they are tried on any text without a process.

enum class OutputLineKind {
    Other,
    Connected,   // the tunnel is complete
    Failed,      // an error, or a tunnel completed with errors: the attempt ends
    Inactivity,  // one inactivity time-out; enough of them end the attempt
};
OutputLineKind ClassifyOutputLine(const QByteArray& line);

// The text between "TUN/TAP device " and " opened", when the line has that prefix (empty when
// the suffix is missing); nullopt for a line that names no device.
std::optional<QByteArray> DeviceNamedIn(const QByteArray& line);
// Interface names as the kernel allows them; anything else in the output is not taken.
bool PlausibleDeviceName(const QByteArray& name);

// Whether a management line asks for the credentials.
bool IsCredentialQuery(const QByteArray& line);

}  // namespace rideze
