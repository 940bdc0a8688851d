/*
 * Looks up an adapter's first IPv4 address through the platform's adapter list.
 */
#include "core/AdapterAddress.h"

#include "platform/NetworkAdapters.h"
#include "platform/Platform.h"

namespace rideze {

QString AdapterAddressByName(const QString& name) {
    return platform::adapters().FirstIpv4Address(name);
}

}  // namespace rideze
