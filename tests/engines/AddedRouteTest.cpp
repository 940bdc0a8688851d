// The routes openvpn says it added, read from its output: only its own lines name one, never
// text a server sent that it echoes after words of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include "engines/openvpn/OpenVpnOutput.h"

namespace rideze {
namespace {

TEST(AddedRouteTest, OnlyOpenVpnsOwnRouteLinesNameARoute) {
    struct Case {
        const char* line;
        const char* destination;  // nullptr: no route
        int prefixLength;
    };
    const std::vector<Case> cases{
        {"2026-12-14 02:11:59 net_route_v4_add: 10.66.0.0/16 via 10.77.0.1 dev [NULL] table 0 "
         "metric -1",
         "10.66.0.0", 16},
        {"2026-12-14 02:11:59 net_route_v4_add: 10.77.0.1/32 via 10.77.0.1 dev rzc-1 table 0 "
         "metric -1",
         "10.77.0.1", 32},
        {"Sun Dec 14 02:11:59 2026 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL]", "0.0.0.0",
         1},
        {"net_route_v4_add: 192.0.2.0/24 via 10.8.0.1", "192.0.2.0", 24},
        // Removals and IPv6 are no additions of an IPv4 route.
        {"2026-12-14 02:12:13 net_route_v4_del: 10.66.0.0/16 via 10.77.0.1 dev [NULL]", nullptr, 0},
        {"2026-12-14 02:12:13 net_route_v6_add: 2000::/3 via :: dev rideze0", nullptr, 0},
        // A server's text, echoed after openvpn's own words.
        {"2026-12-14 02:11:59 PUSH: Received control message: 'PUSH_REPLY,net_route_v4_add: "
         "10.1.0.0/16 via 10.8.0.1'",
         nullptr, 0},
        {"2026-12-14 02:11:59 AUTH: net_route_v4_add: 10.1.0.0/16", nullptr, 0},
        // Malformed: no prefix, a prefix out of range or with a sign, an address that is none.
        {"net_route_v4_add: 10.66.0.0 via 10.77.0.1", nullptr, 0},
        {"net_route_v4_add: 10.66.0.0/33 via 10.77.0.1", nullptr, 0},
        {"net_route_v4_add: 10.66.0.0/+8 via 10.77.0.1", nullptr, 0},
        {"net_route_v4_add: 10.66.0.0/ via 10.77.0.1", nullptr, 0},
        {"net_route_v4_add: 10.666.0.0/16 via 10.77.0.1", nullptr, 0},
        {"net_route_v4_add: /16 via 10.77.0.1", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<AddedRoute> route = RouteAddedIn(QByteArray(c.line));
        ASSERT_EQ(route.has_value(), c.destination != nullptr);
        if (route) {
            char text[INET_ADDRSTRLEN] = {};
            const in_addr address{route->destination};
            ASSERT_NE(inet_ntop(AF_INET, &address, text, sizeof text), nullptr);
            EXPECT_EQ(std::string(text), c.destination);
            EXPECT_EQ(route->prefixLength, c.prefixLength);
        }
    }
}

}  // namespace
}  // namespace rideze
