#pragma once

// Route files of rideze-route: one route a line,
//   ADD <net> MASK <mask> <gateway> [METRIC <n>|default] [IF <n>|default]
//   DELETE <net> MASK <mask> [<gateway> [METRIC <n>|default] [IF <n>|default]]
// where <gateway> is a dotted address, "default" (the gateway of the current default route)
// or "vpn" (through the tunnel device that is up). Blank lines and lines starting with ';' or '#'
// are ignored; keywords are case-insensitive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Netlink.h"

namespace rideze::route {

// The flag that names the device "vpn" stands for: "/VPN_DEVICE:<name>". The engine that made
// the tunnel passes the device it reported; without the flag "vpn" lines are bad lines.
inline constexpr std::string_view kVpnDeviceFlag = "VPN_DEVICE:";

// What the words "default", "vpn" and "IF n" stand for on this machine right now.
struct Environment {
    std::optional<netlink::Gateway> defaultGateway;
    // When set, it replaces `defaultGateway`: asked once, at the first line that needs it
    // (reading the route table is the costly part when it holds thousands of routes).
    std::function<std::optional<netlink::Gateway>()> findDefaultGateway;
    int vpnIndex = 0;           // 0: the tunnel device does not exist
    std::uint32_t vpnPeer = 0;  // network byte order; 0: no peer, on-link through the device
    std::function<bool(int)> interfaceExists;
};

struct RouteEntry {
    int line = 0;
    bool add = true;
    netlink::Ipv4Route route;
};

struct BadLine {
    int line = 0;
    std::string reason;
};

struct RouteFile {
    std::vector<RouteEntry> entries;  // in file order
    std::vector<BadLine> bad;
};

RouteFile ParseRouteFile(std::string_view text, const Environment& environment);

// Dotted IPv4 without leading zeros, in network byte order.
std::optional<std::uint32_t> ParseAddress(std::string_view text);

// "a.b.c.d/n" of an address in network byte order.
std::string FormatPrefix(std::uint32_t address, int prefixLength);

}  // namespace rideze::route
