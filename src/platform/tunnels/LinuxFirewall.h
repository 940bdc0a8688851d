#pragma once

#include <string>

#include "platform/Firewall.h"

struct nft_ctx;

namespace rideze {

// One libnftables context, and so one netlink socket, for its owner's life: closing a
// netfilter socket waits for the kernel (several milliseconds), which a connect must not. It
// acts in the network namespace of the thread of its first call.
class NftSession {
public:
    NftSession() = default;
    ~NftSession();
    NftSession(const NftSession&) = delete;
    NftSession& operator=(const NftSession&) = delete;
    // Runs nft's commands (its own language, as `nft -f` reads it); false with nftables'
    // message in `error`.
    bool Run(const std::string& commands, std::string& error);
    // Commands that delete `table` ("inet name"): declared first, so they succeed also when
    // there is none. A rule set that follows them replaces it in the same transaction.
    static std::string DropTable(const char* table) {
        return std::string("table ") + table + "\ndelete table " + table + "\n";
    }

private:
    nft_ctx* context_ = nullptr;
};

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
    bool Run(const std::string& commands, std::string& error) { return nft_.Run(commands, error); }

    NftSession nft_;
};

// The rule set Apply loads; empty with `error` when a value fails its check.
std::string FirewallRuleset(const FirewallPolicy& policy, std::string& error);

}  // namespace rideze
