#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rideze {

namespace netlink {

struct Ipv4Route {
    std::uint32_t destination = 0;  // network byte order
    int prefixLength = 32;
    std::uint32_t gateway = 0;  // 0: none (on-link through `oif`)
    int oif = 0;                // 0: let the kernel choose from the gateway
    int metric = -1;            // -1: none
};

struct Gateway {
    std::uint32_t address = 0;  // network byte order; 0 for a default route without gateway
    int oif = 0;
};

// A device's byte counters as the kernel keeps them (IFLA_STATS64).
struct LinkCounters {
    int index = 0;  // the device's index: another device of the same name counts from 0 again
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
};

// A network device name as the kernel takes it: 1-15 of [A-Za-z0-9_.-], not "." or "..". The
// one check every device name from a program, a file or a caller passes.
bool IsInterfaceName(std::string_view name);

}  // namespace netlink

// The IPv4 routes and addresses the engines and the route tool change. Implementations act
// in the network namespace of the calling thread and may be called from any thread.
class Netlink {
public:
    virtual ~Netlink() = default;

    // Adds (or deletes) every route in the main table as one batch. `errors[i]` gets 0 or the
    // errno of route i; deleting an absent route gives ESRCH, adding an existing one EEXIST
    // (the caller decides what they mean). False with `error` only when nothing could be sent.
    virtual bool ApplyRoutes(bool add, const std::vector<netlink::Ipv4Route>& routes,
                             std::vector<int>& errors, std::string& error) = 0;

    // The main table's default route (0.0.0.0/0) of the lowest metric, or nullopt.
    virtual std::optional<netlink::Gateway> DefaultGateway() = 0;

    // The IPv4 peer of a point-to-point device, 0 when it has none; nullopt when the device
    // does not exist.
    virtual std::optional<std::uint32_t> DevicePeer(const std::string& ifname) = 0;

    // The index of `ifname`, or 0 when there is no such device.
    virtual int InterfaceIndex(const std::string& ifname) = 0;

    // The byte counters of `ifname`; nullopt when there is no such device or the kernel did not
    // tell them.
    virtual std::optional<netlink::LinkCounters> DeviceCounters(const std::string& ifname) = 0;

    // Whether a device of that index exists.
    virtual bool InterfaceExists(int index) = 0;

    // Removes every IPv4 address of `ifname` and every IPv4 route through it in any table but
    // local. True when none is left afterwards; a missing device counts as clean.
    virtual bool FlushDevice(const std::string& ifname, std::string& error) = 0;

    // Whether the main table holds exactly `destination`/`prefixLength` (network byte order).
    virtual bool HasRoute(std::uint32_t destination, int prefixLength) = 0;

    // The destination (network byte order) and prefix length of each route in the main table;
    // nullopt when it cannot be read.
    virtual std::optional<std::vector<std::pair<std::uint32_t, int>>> MainTableRoutes() = 0;

    // Removes `destination`/`prefixLength` from the main table; an absent route is success.
    virtual bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error) = 0;

    // Takes `ifname` administratively down, which also drops its IPv6 addresses and routes; a
    // missing device counts as down.
    virtual bool SetLinkDown(const std::string& ifname, std::string& error) = 0;
};

}  // namespace rideze
