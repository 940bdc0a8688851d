#pragma once

#include <string>

#include "platform/AppRoutes.h"
#include "platform/tunnels/LinuxFirewall.h"

namespace rideze {

// Programs' routes on Linux: the nftables table "inet rideze_apps" marks the sockets of the
// groups (`socket cgroupv2`, which resolves a group's path below /sys/fs/cgroup, so the
// unified hierarchy must be mounted there), policy rules send the marks to the route tables
// kAppHomeTable (the way out without the tunnel) and kAppTunnelTable (the tunnel's device),
// and a marked packet that leaves by another device than its route first chose gets that
// device's address as its source.
class LinuxAppRoutes final : public AppRoutes {
public:
    bool Apply(const AppRoutePolicy& policy, std::string& error) override;
    bool Remove(std::string& error) override;
    bool GroupExists(const std::string& path) override;

private:
    NftSession nft_;
};

// The rule set Apply loads; empty with `error` when a value fails its check.
std::string AppRoutesRuleset(const AppRoutePolicy& policy, std::string& error);

}  // namespace rideze
