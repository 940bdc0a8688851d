#pragma once

// IPv4 routes and addresses over rtnetlink. Every call opens its own socket, so it acts in the
// network namespace of the calling thread and needs no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rideze::netlink {

struct Ipv4Route {
    std::uint32_t destination = 0;  // network byte order
    int prefixLength = 32;
    std::uint32_t gateway = 0;  // 0: none (on-link through `oif`)
    int oif = 0;                // 0: let the kernel choose from the gateway
    int metric = -1;            // -1: none
};

// Adds (or deletes) all routes in the main table as one batch: the requests go out in one or a
// few sendmsg calls and the acknowledgements are read after each. `errors[i]` gets 0 or the
// errno of route i; deleting an absent route gives ESRCH, adding an existing one EEXIST (the
// caller decides what they mean). False with `error` only when nothing could be sent.
bool ApplyRoutes(bool add, const std::vector<Ipv4Route>& routes, std::vector<int>& errors,
                 std::string& error);

struct Gateway {
    std::uint32_t address = 0;  // network byte order; 0 for a default route without gateway
    int oif = 0;
};

// The main table's default route (0.0.0.0/0) of the lowest metric, or nullopt.
std::optional<Gateway> DefaultGateway();

// The IPv4 peer of a point-to-point device (IFA_ADDRESS differing from IFA_LOCAL), 0 when it
// has none; nullopt when the device does not exist.
std::optional<std::uint32_t> DevicePeer(const std::string& ifname);

// The index of `ifname`, or 0 when there is no such device.
int InterfaceIndex(const std::string& ifname);

// Whether a device of that index exists.
bool InterfaceExists(int index);

// Removes every IPv4 address of `ifname` and every IPv4 route through it in any table but
// local. True when none is left afterwards; a missing device counts as clean.
bool FlushDevice(const std::string& ifname, std::string& error);

// Whether the main table holds exactly `destination`/`prefixLength` (network byte order).
bool HasRoute(std::uint32_t destination, int prefixLength);

// Removes `destination`/`prefixLength` from the main table; an absent route is success.
bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error);

}  // namespace rideze::netlink
