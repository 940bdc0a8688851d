#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/Netlink.h"

namespace rideze::tunnelroutes {

// The routes of a dial-up tunnel (IKEv2, PPTP, L2TP), all in the main table and no routing
// rule, so the route modes' own routes there keep precedence: a host route to the server the
// way it went before the tunnel, then the two halves of the address space through the
// tunnel's device. The tunnel programs install none themselves.
//
// Each route the tunnel adds is written to a record file first, so whoever ends the tunnel
// (hang-up, a drop, a failed dial, the clean-up after a killed service) removes exactly those.

// The server's host route along `toServer`, the way to it looked up before the tunnel. A
// server that is its own gateway is reached on-link.
netlink::Ipv4Route ServerRoute(std::uint32_t server, const netlink::Gateway& toServer);
// 0.0.0.0/1 and 128.0.0.0/1 through device `oif`: more specific than any default route, and
// less than the routes the route modes add.
std::vector<netlink::Ipv4Route> HalvesThrough(int oif);

// Adds `routes` to the main table of the calling thread's namespace, with `source` as their
// preferred source address (0: none), and records those it added in the file `record`. A
// route that is there already is someone else's: left alone and not recorded. False when one
// could not be added.
bool AddRecordedRoutes(const QString& record, const std::vector<netlink::Ipv4Route>& routes,
                       std::uint32_t source);
// Deletes every route recorded in `record` and the file; a route already gone (with its
// device) is fine.
void RemoveRecordedRoutes(const QString& record);

// The name of device `index` in the calling thread's namespace when it passes
// dialcheck::IsInterfaceName; empty otherwise.
QString DeviceName(int index);

}  // namespace rideze::tunnelroutes
