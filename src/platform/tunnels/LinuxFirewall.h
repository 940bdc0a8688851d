#pragma once

#include <string>

#include "platform/Firewall.h"

struct nft_ctx;

namespace rideze {

// nftables through libnftables: the table "inet rideze", replaced in one transaction. No
// program is started and no file written, so a change costs the kernel's work and little more.
// It acts in the network namespace of the thread of its first call, where its netlink socket
// is opened and kept.
class LinuxFirewall final : public Firewall {
public:
    LinuxFirewall();
    ~LinuxFirewall() override;
    LinuxFirewall(const LinuxFirewall&) = delete;
    LinuxFirewall& operator=(const LinuxFirewall&) = delete;
    bool Apply(const FirewallPolicy& policy, std::string& error) override;
    bool Remove(std::string& error) override;
    bool Active() override;

private:
    // Runs nft's commands (its own language, as `nft -f` reads it); false with nftables'
    // message in `error`.
    bool Run(const std::string& commands, std::string& error);

    nft_ctx* context_ = nullptr;
};

// The rule set Apply loads; empty with `error` when a value fails its check.
std::string FirewallRuleset(const FirewallPolicy& policy, std::string& error);

}  // namespace rideze
