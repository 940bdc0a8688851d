#pragma once

namespace rideze {

// The dial-up service's switch that lets L2TP use IPsec, kept in the registry. It travels with
// each connect, so the L2TP tunnel reads it at its next dial; nothing needs a restart. The
// client keeps its view of it here: set at start, changed by the settings window. Window
// thread only.
class IpsecPolicy {
public:
    bool Allowed() const { return allowed_; }
    void SetAllowed(bool allowed) { allowed_ = allowed; }

    // Reads the policy: true when IPsec is allowed (and when the value is absent); false when
    // the key cannot be opened.
    static bool Read();
    // Writes the policy from Allowed(); failures are ignored.
    void Write() const;

private:
    bool allowed_ = true;
};

}  // namespace rideze
