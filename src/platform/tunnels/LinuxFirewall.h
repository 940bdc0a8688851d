#pragma once

#include <string>

#include "platform/Firewall.h"

namespace rideze {

// nftables through libnftables, in the calling thread's network namespace: the table
// "inet rideze", replaced in one transaction. No program is started and no file written, so a
// change costs the kernel's work and little more.
class LinuxFirewall final : public Firewall {
public:
    LinuxFirewall();
    bool Apply(const FirewallPolicy& policy, std::string& error) override;
    bool Remove(std::string& error) override;
    bool Active() override;

private:
    // Runs nft's commands (its own language, as `nft -f` reads it); false with nftables'
    // message in `error`.
    static bool Run(const std::string& commands, std::string& error);
};

// The rule set Apply loads; empty with `error` when a value fails its check.
std::string FirewallRuleset(const FirewallPolicy& policy, std::string& error);

}  // namespace rideze
