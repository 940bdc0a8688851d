#pragma once

namespace rideze {

// The dial-up service's switch that lets L2TP use IPsec, kept in the registry; a change takes
// effect after the machine restarts.

// The process-wide mirror of the policy: set at start, changed by the settings window.
bool IpsecAllowed();
void SetIpsecAllowed(bool allowed);
// Reads the policy: true when IPsec is allowed (and when the value is absent); false when
// the key cannot be opened.
bool ReadIpsecPolicy();
// Writes the policy from IpsecAllowed(); failures are ignored.
void WriteIpsecPolicy();

}  // namespace rideze
