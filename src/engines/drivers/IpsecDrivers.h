#pragma once

#include "engines/drivers/TapAdapter.h"

namespace rideze {

// The IPsec client's virtual adapter is installed when the registry marks it so. There is no
// IPsec client on Linux yet, so normally it is not.
bool IsIpsecAdapterInstalled();

// Removes the IPsec client's drivers, reporting with the adapter's removal keys:
// str_tap_uninstall when none is installed; otherwise str_tap_uninstalling, the marker is
// cleared (the Linux client has no driver tools to run) and str_tap_uninstallok. Blocks;
// runs on a worker of the settings window.
void UninstallIpsecDrivers(const StatusReport& report);

}  // namespace rideze
