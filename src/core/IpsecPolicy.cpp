/*
 * Maps the dial-up service's ProhibitIpSec registry value to and from an allowed flag through the
 * platform registry. Each direction opens the parameters key first and gives up quietly when it
 * cannot be opened.
 */
#include "core/IpsecPolicy.h"

#include <QString>

#include "platform/Platform.h"
#include "platform/Registry.h"

namespace rideze {

namespace {

const QString kRasManParameters =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\");
const QString kProhibitIpSec = QStringLiteral("ProhibitIpSec");

}  // namespace

bool IpsecPolicy::Read() {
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

void IpsecPolicy::Write() const {
    Registry& reg = platform::registry();
    if (reg.OpenKey(kRasManParameters, false) != RegStatus::Ok) {
        return;
    }
    // The flag is stored inverted: allowed writes 0 and prohibited writes 1.
    reg.SetValue(kRasManParameters, kProhibitIpSec, RegValue::FromDword(allowed_ ? 0 : 1));
}

}  // namespace rideze
