#include "engines/drivers/IpsecDrivers.h"

#include "platform/Platform.h"
#include "platform/Registry.h"

namespace rideze {

namespace {

const QString kAdapterDescriptions = QStringLiteral(
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\"
    "Descriptions\\");
const QString kAdapterMarker = QStringLiteral("Shrew Soft Virtual Adapter");

}  // namespace

bool IsIpsecAdapterInstalled() {
    Registry& registry = platform::registry();
    if (registry.OpenKey(kAdapterDescriptions, false) != RegStatus::Ok) {
        return false;
    }
    RegValue value;
    // Only a value known to be absent counts as not installed.
    return registry.QueryValue(kAdapterDescriptions, kAdapterMarker, value) != RegStatus::NotFound;
}

void UninstallIpsecDrivers(const StatusReport& report) {
    if (!IsIpsecAdapterInstalled()) {
        report(QStringLiteral("str_tap_uninstall"));
        return;
    }
    report(QStringLiteral("str_tap_uninstalling"));
    platform::registry().DeleteValue(kAdapterDescriptions, kAdapterMarker);
    report(QStringLiteral("str_tap_uninstallok"));
}

}  // namespace rideze
