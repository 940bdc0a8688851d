#pragma once

#include <QString>

namespace rideze {

class NetworkAdapters {
public:
    virtual ~NetworkAdapters() = default;
    // First IPv4 address (dotted text) of the interface named exactly `name`; empty when no
    // interface matches, it has no IPv4 address, or the list cannot be read.
    virtual QString FirstIpv4Address(const QString& name) = 0;
};

}  // namespace rideze
