#pragma once

#include <QString>
#include <string>

#include "platform/Firewall.h"

namespace rideze {

// nftables through the `nft` program: the table "inet rideze", loaded with `nft -f` from a
// file written in `workDir` (a 0700 folder of the service's own).
class LinuxFirewall final : public Firewall {
public:
    explicit LinuxFirewall(QString workDir, QString nft = QStringLiteral("/usr/sbin/nft"));
    bool Apply(const FirewallPolicy& policy, std::string& error) override;
    bool Remove(std::string& error) override;
    bool Active() override;

private:
    bool Load(const std::string& ruleset, std::string& error);

    QString workDir_;
    QString nft_;
};

// The rule set Apply loads; empty with `error` when a value fails its check.
std::string FirewallRuleset(const FirewallPolicy& policy, std::string& error);

}  // namespace rideze
