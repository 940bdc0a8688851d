#pragma once

#include <QString>

namespace rideze {

// The first IPv4 address (dotted) of the network adapter named `name`, or an empty text when
// there is no such adapter, it has no IPv4 address, or the list cannot be read.
QString AdapterAddressByName(const QString& name);

}  // namespace rideze
