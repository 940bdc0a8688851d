#include "core/IpsecPolicy.h"

#include <QString>
#include <atomic>

#include "platform/Platform.h"
#include "platform/Registry.h"

namespace rideze {

namespace {

const QString kRasManParameters =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\");
const QString kProhibitIpSec = QStringLiteral("ProhibitIpSec");

std::atomic<bool> g_ipsecAllowed{true};

}  // namespace

bool IpsecAllowed() {
    return g_ipsecAllowed.load();
}

void SetIpsecAllowed(bool allowed) {
    g_ipsecAllowed.store(allowed);
}

bool ReadIpsecPolicy() {
    Registry& reg = platform::registry();
    if (reg.OpenKey(kRasManParameters, false) != RegStatus::Ok) {
        return false;
    }
    RegValue value;
    const RegStatus status = reg.QueryValue(kRasManParameters, kProhibitIpSec, value);
    if (status == RegStatus::NotFound) {
        return true;
    }
    // Only the first byte counts: a value of 256 reads as allowed.
    return value.data.isEmpty() || value.data[0] == '\0';
}

void WriteIpsecPolicy() {
    Registry& reg = platform::registry();
    if (reg.OpenKey(kRasManParameters, false) != RegStatus::Ok) {
        return;
    }
    reg.SetValue(kRasManParameters, kProhibitIpSec, RegValue::FromDword(IpsecAllowed() ? 0 : 1));
}

}  // namespace rideze
