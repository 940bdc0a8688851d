#pragma once

// IPv4 routes and addresses over rtnetlink, and the few IPv6 and IPsec settings the tunnels
// need. Every call opens its own socket, so it acts in the network namespace of the calling
// thread and needs no locking.

#include "platform/Netlink.h"

namespace rideze {

namespace netlink {

// The functions behind LinuxNetlink, for programs that use no other seam (the route tool).
// Each does what the Netlink member of the same name promises. ApplyRoutes sends the requests
// in one or a few sendmsg calls; after each it reads the refusals and one acknowledgement,
// that of the send's last request.
bool ApplyRoutes(bool add, const std::vector<Ipv4Route>& routes, std::vector<int>& errors,
                 std::string& error);
// ApplyRoutes, the routes it adds preferring `source` (network byte order; 0: none) as the
// address of what leaves through them.
bool ApplyRoutesFrom(bool add, const std::vector<Ipv4Route>& routes, std::uint32_t source,
                     std::vector<int>& errors, std::string& error);
std::optional<Gateway> DefaultGateway();
// The gateway (0: on-link) and device the kernel routes `destination` through now; nullopt
// when it has no unicast route there (none, local, unreachable).
std::optional<Gateway> RouteTo(std::uint32_t destination);
// The index of the device holding IPv4 address `address`, 0 when none does.
int AddressOwner(std::uint32_t address);
// IFA_ADDRESS differing from IFA_LOCAL is the peer.
std::optional<std::uint32_t> DevicePeer(const std::string& ifname);
int InterfaceIndex(const std::string& ifname);
// One RTM_GETLINK of the device, its IFLA_STATS64.
std::optional<LinkCounters> DeviceCounters(const std::string& ifname);
// Whether the device exists and is administratively up.
bool InterfaceUp(const std::string& ifname);
bool InterfaceExists(int index);
// Whether the device holds an IPv4 address.
bool HasIpv4Address(const std::string& ifname);
bool FlushDevice(const std::string& ifname, std::string& error);
bool HasRoute(std::uint32_t destination, int prefixLength);
std::optional<std::vector<std::pair<std::uint32_t, int>>> MainTableRoutes();
bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error);
bool SetLinkDown(const std::string& ifname, std::string& error);

// A policy rule: packets whose firewall mark is (with `invert`: is not) `mark` look up
// `table`, at `priority`.
struct MarkRule {
    std::uint32_t mark = 0;
    bool invert = false;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
};
// Adds or deletes the rule; a rule already there (already gone) counts as done.
bool ApplyMarkRule(bool add, const MarkRule& rule, std::string& error);
// Table `table` holds exactly `routes` afterwards (none: it is emptied). Its routes are
// replaced by one batch of requests after one dump.
bool ReplaceTableRoutes(std::uint32_t table, const std::vector<Ipv4Route>& routes,
                        std::string& error);
// The main table's routes of the networks on device `oif` itself (scope link, no gateway).
std::vector<Ipv4Route> LinkRoutesOf(int oif);

// No IPv6 on a device, without /proc/sys (read-only in the service's sandbox): its IPv6
// address generation mode becomes "none", so no link-local address comes with its next start,
// and every IPv6 address it has goes. A device without IPv6 (none in the kernel, or none on
// it) is left as it is. False with `error` set when an address stayed or the kernel refused.
bool DisableIpv6(const std::string& ifname, std::string& error);

// Whether the kernel takes an ESP state: one in transport mode from 127.0.0.1 to itself
// (random SPI of a block of the probe's own, no policy, so no packet ever meets it) is added
// over xfrm netlink and deleted again at once, whatever the answer to the addition. False
// with `error` set when the kernel refused it or could not be asked; `error` also names a
// state that could not be deleted. Needs CAP_NET_ADMIN.
bool ProbeEspState(std::string& error);

// Hears the kernel's changes of IPv4 routes, rules, addresses and links in the network
// namespace of the thread that opens it. Its descriptor becomes readable after a change; Drain
// reads every waiting message without blocking. A flood that overflows the socket's buffer
// counts as a change too: the listener looks again whatever changed.
class RouteMonitor {
public:
    RouteMonitor() = default;
    ~RouteMonitor();
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    bool Open(std::string& error);
    int Fd() const { return fd_; }
    // True when at least one change (or an overflow) was waiting. `wayOut`, when given, is set
    // when the way out of the machine may have changed with them: a default route came or went,
    // a link went down or away or an address went (the kernel drops the routes through them
    // without a word of each), or changes were lost. Neither the thousands of routes of a route
    // list nor a tunnel's device and address coming up are.
    bool Drain(bool* wayOut = nullptr);

private:
    int fd_ = -1;
};

}  // namespace netlink

class LinuxNetlink final : public Netlink {
public:
    bool ApplyRoutes(bool add, const std::vector<netlink::Ipv4Route>& routes,
                     std::vector<int>& errors, std::string& error) override {
        return netlink::ApplyRoutes(add, routes, errors, error);
    }
    std::optional<netlink::Gateway> DefaultGateway() override { return netlink::DefaultGateway(); }
    std::optional<std::uint32_t> DevicePeer(const std::string& ifname) override {
        return netlink::DevicePeer(ifname);
    }
    int InterfaceIndex(const std::string& ifname) override {
        return netlink::InterfaceIndex(ifname);
    }
    std::optional<netlink::LinkCounters> DeviceCounters(const std::string& ifname) override {
        return netlink::DeviceCounters(ifname);
    }
    bool InterfaceExists(int index) override { return netlink::InterfaceExists(index); }
    bool FlushDevice(const std::string& ifname, std::string& error) override {
        return netlink::FlushDevice(ifname, error);
    }
    bool HasRoute(std::uint32_t destination, int prefixLength) override {
        return netlink::HasRoute(destination, prefixLength);
    }
    std::optional<std::vector<std::pair<std::uint32_t, int>>> MainTableRoutes() override {
        return netlink::MainTableRoutes();
    }
    bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error) override {
        return netlink::DeleteRoute(destination, prefixLength, error);
    }
    bool SetLinkDown(const std::string& ifname, std::string& error) override {
        return netlink::SetLinkDown(ifname, error);
    }
};

}  // namespace rideze
