#pragma once

#include <QString>

namespace rideze {

// The checks a value from the service, a file or the user passes before it reaches a
// configuration, a command line or a file path.

// Whether `text` is a dotted IPv4 address: four decimal numbers 0-255, nothing else.
bool IsDottedIpv4(const QString& text);
// Whether `text` is a port 1-65535 in plain decimal: digits only, no leading zero, nothing
// else (no sign, blank or line break).
bool IsPortNumber(const QString& text);

}  // namespace rideze
