#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rideze {

// What may pass while the service's own packet filter is in force. Addresses in network byte
// order.
struct FirewallPolicy {
    // Drop every packet that is not loopback, through a tunnel device, to or from the VPN
    // server (on its ports), DHCP, or (when allowed) to and from the local networks.
    bool blockOutsideTunnel = false;
    bool allowLocalNetworks = false;
    // Drop IPv6 that does not go through a tunnel device: the tunnels carry IPv4 only, so
    // IPv6 would go around them.
    bool blockIpv6 = false;

    std::uint32_t server = 0;  // 0: no server yet (only loopback, tunnels, DHCP pass)
    std::vector<std::uint16_t> udpPorts;
    std::vector<std::uint16_t> tcpPorts;
    // IP protocols to and from the server whatever the port (47 GRE for PPTP, 50 ESP).
    std::vector<std::uint8_t> ipProtocols;
    // An HTTP proxy the tunnel goes through (TCP to it); 0: none.
    std::uint32_t proxy = 0;
    std::uint16_t proxyPort = 0;
    std::vector<std::string> tunnelDevices;
    // Packets of these firewall marks (and what answers them, by their connection's mark) pass
    // whatever else holds: the programs the user routes around the tunnel or through it. A
    // mark that moves a packet to another device does not change the device this filter sees
    // (the first route's), so marks alone tell such packets apart.
    std::vector<std::uint32_t> passMarks;
    // Packets of this mark are dropped while traffic outside the tunnel is blocked: what a mark
    // sent around the tunnel although its first route went through it. 0: none.
    std::uint32_t blockMark = 0;

    bool BlocksAnything() const { return blockOutsideTunnel || blockIpv6; }
    bool operator==(const FirewallPolicy& other) const = default;
};

// The service's packet filter: one table of its own, put in force and replaced as a whole.
//
// Contract: Apply replaces whatever table of ours was there in one transaction, so there is
// no moment without it; a policy that blocks nothing removes it. A policy with a value that
// fails its check (a device name that is no interface name) is refused with a message and
// nothing changes. Calls act in the network namespace of the calling thread; one at a time.
class Firewall {
public:
    virtual ~Firewall() = default;
    virtual bool Apply(const FirewallPolicy& policy, std::string& error) = 0;
    // Removes our table; true when none is left (also when there was none).
    virtual bool Remove(std::string& error) = 0;
    // Whether a table of ours is in force (the service's start asks, after a crash).
    virtual bool Active() = 0;
};

}  // namespace rideze
