#pragma once

#include <QString>

namespace rideze {

// Makes the hosts file map the service's host name to `address`: every line naming the host
// is dropped and "address host" appended. The file is replaced atomically. An address that
// is not a dotted IPv4 address is refused and logged. Returns whether the file was written.
bool WriteHostsEntry(const QString& address);

}  // namespace rideze
