// The route file parser, with "default", "vpn" and interface indexes resolved from a made-up
// environment; and the shipped route files, which must parse completely.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "RouteFile.h"

namespace rideze::route {
namespace {

// Parses dotted-quad text into the 32-bit value inet_pton stores, in network byte order, so every
// expected address is compared in the same form the parser produces; text that does not parse
// records a test failure that names the text.
std::uint32_t Ip(const char* text) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

// Full has both a default route and a tunnel with a peer. NoDefaultRoute leaves defaultGateway
// unset, NoVpnDevice leaves vpnIndex and vpnPeer unset, and VpnWithoutPeer has the tunnel device
// but a peer of 0.
enum class Env { Full, NoDefaultRoute, NoVpnDevice, VpnWithoutPeer };

Environment MakeEnvironment(Env kind) {
    Environment env;
    if (kind != Env::NoDefaultRoute) {
        env.defaultGateway = netlink::Gateway{Ip("10.77.0.1"), 3};
    }
    if (kind != Env::NoVpnDevice) {
        env.vpnIndex = 7;
        env.vpnPeer = kind == Env::VpnWithoutPeer ? 0 : Ip("10.8.0.5");
    }
    // Only 1, 3 and 7 exist, so "IF 1" passes as an explicit device while "IF 9" is rejected with
    // "no interface".
    env.interfaceExists = [](int index) { return index == 1 || index == 3 || index == 7; };
    return env;
}

struct GoodCase {
    const char* line;
    Env env;
    bool add;
    const char* destination;
    int prefixLength;
    const char* gateway;  // "0.0.0.0": none
    int oif;
    int metric;
};

class RouteGoodLine : public testing::TestWithParam<GoodCase> {};

TEST_P(RouteGoodLine, ResolvesToTheRoute) {
    const GoodCase& c = GetParam();
    const RouteFile file = ParseRouteFile(c.line, MakeEnvironment(c.env));
    // The streamed message is evaluated only when the assertion fails, which means bad is
    // non-empty, so reading bad[0] there is in range.
    ASSERT_TRUE(file.bad.empty()) << c.line << " -> " << file.bad[0].reason;
    ASSERT_EQ(file.entries.size(), 1u) << c.line;
    const RouteEntry& entry = file.entries[0];
    EXPECT_EQ(entry.line, 1);
    EXPECT_EQ(entry.add, c.add);
    EXPECT_EQ(entry.route.destination, Ip(c.destination));
    EXPECT_EQ(entry.route.prefixLength, c.prefixLength);
    EXPECT_EQ(entry.route.gateway, Ip(c.gateway));
    EXPECT_EQ(entry.route.oif, c.oif);
    EXPECT_EQ(entry.route.metric, c.metric);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RouteGoodLine,
    testing::Values(GoodCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1", Env::Full, true, "1.0.1.0",
                             24, "10.0.0.1", 0, -1},
                    // The shipped forms: the default route's gateway and device, the tunnel's peer.
                    GoodCase{"add 1.0.8.0 mask 255.255.248.0 Default metric DEFAULT If default",
                             Env::Full, true, "1.0.8.0", 21, "10.77.0.1", 3, -1},
                    GoodCase{"ADD 1.0.32.0 MASK 255.255.224.0 vpn METRIC default IF default",
                             Env::Full, true, "1.0.32.0", 19, "10.8.0.5", 7, -1},
                    GoodCase{"ADD 1.0.32.0 MASK 255.255.224.0 VPN", Env::VpnWithoutPeer, true,
                             "1.0.32.0", 19, "0.0.0.0", 7, -1},
                    // Limits of prefix length and metric, the options in either order, an explicit
                    // device over the one the gateway brings.
                    GoodCase{"ADD 0.0.0.0 MASK 0.0.0.0 10.0.0.1 METRIC 9999 IF 3", Env::Full, true,
                             "0.0.0.0", 0, "10.0.0.1", 3, 9999},
                    GoodCase{"ADD 10.1.2.3 MASK 255.255.255.255 default IF 1 METRIC 1", Env::Full,
                             true, "10.1.2.3", 32, "10.77.0.1", 1, 1},
                    GoodCase{"ADD 255.255.255.254 MASK 255.255.255.254 10.0.0.1", Env::Full, true,
                             "255.255.255.254", 31, "10.0.0.1", 0, -1},
                    GoodCase{" \tADD\t128.0.0.0   MASK\t128.0.0.0 10.0.0.1 \t", Env::Full, true,
                             "128.0.0.0", 1, "10.0.0.1", 0, -1},
                    // Deletions: the gateway is optional, and "default" matches any gateway, so it
                    // needs no default route.
                    GoodCase{"DELETE 1.0.1.0 MASK 255.255.255.0", Env::Full, false, "1.0.1.0", 24,
                             "0.0.0.0", 0, -1},
                    GoodCase{"delete 1.0.1.0 MASK 255.255.255.0 default METRIC default IF default",
                             Env::NoDefaultRoute, false, "1.0.1.0", 24, "0.0.0.0", 0, -1},
                    GoodCase{"DELETE 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC 5", Env::Full,
                             false, "1.0.1.0", 24, "10.0.0.1", 0, 5},
                    GoodCase{"DELETE 1.0.1.0 MASK 255.255.255.0 vpn", Env::Full, false, "1.0.1.0",
                             24, "10.8.0.5", 7, -1}));

// reason only needs to appear somewhere in the parser's message, so the wording around it can
// change freely.
struct BadCase {
    const char* line;
    Env env;
    const char* reason;  // a part of the reason given
};

class RouteBadLine : public testing::TestWithParam<BadCase> {};

// A rejected line adds nothing to entries and exactly one record to bad, numbered 1.
TEST_P(RouteBadLine, IsRejectedWithItsReason) {
    const BadCase& c = GetParam();
    const RouteFile file = ParseRouteFile(c.line, MakeEnvironment(c.env));
    EXPECT_TRUE(file.entries.empty()) << c.line;
    ASSERT_EQ(file.bad.size(), 1u) << c.line;
    EXPECT_EQ(file.bad[0].line, 1);
    EXPECT_NE(file.bad[0].reason.find(c.reason), std::string::npos)
        << c.line << " -> " << file.bad[0].reason;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RouteBadLine,
    testing::Values(
        BadCase{"CHANGE 1.0.1.0 MASK 255.255.255.0 10.0.0.1", Env::Full, "unknown command"},
        BadCase{"ADD", Env::Full, "missing network"},
        BadCase{"ADD 1.0.1 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1.0.1.0.0 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 01.0.1.0 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1.0.1.256 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1.0.-0.0 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1..1.0 MASK 255.255.255.0 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1.0.1.0/24 10.0.0.1", Env::Full, "bad network"},
        BadCase{"ADD 1.0.1.0 255.255.255.0 10.0.0.1", Env::Full, "expected MASK"},
        BadCase{"ADD 1.0.1.0 MASK", Env::Full, "missing mask"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.00 10.0.0.1", Env::Full, "bad mask"},
        BadCase{"ADD 1.0.0.0 MASK 255.0.255.0 10.0.0.1", Env::Full, "not contiguous"},
        BadCase{"ADD 1.0.0.0 MASK 0.255.255.255 10.0.0.1", Env::Full, "not contiguous"},
        BadCase{"ADD 1.0.1.1 MASK 255.255.255.0 10.0.0.1", Env::Full, "bits outside"},
        BadCase{"DELETE 1.0.1.129 MASK 255.255.255.128", Env::Full, "bits outside"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0", Env::Full, "missing gateway"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.01", Env::Full, "bad gateway"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 tunnel", Env::Full, "bad gateway"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 default", Env::NoDefaultRoute, "no default route"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 vpn", Env::NoVpnDevice, "no tunnel device"},
        BadCase{"DELETE 1.0.1.0 MASK 255.255.255.0 vpn", Env::NoVpnDevice, "no tunnel device"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC 0", Env::Full, "bad metric"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC 10000", Env::Full, "bad metric"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC -1", Env::Full, "bad metric"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC 050", Env::Full, "bad metric"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC", Env::Full, "missing value"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 METRIC 5 METRIC 6", Env::Full,
                "duplicate"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 IF 0", Env::Full, "bad interface"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 IF eth0", Env::Full, "bad interface"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 IF 9", Env::Full, "no interface"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 IF 3 IF 1", Env::Full, "duplicate"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 GATEWAY 1", Env::Full, "unexpected"},
        BadCase{"ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1 10.0.0.2", Env::Full, "unexpected"}));

TEST(RouteFileText, NumbersLinesAndSkipsCommentsBlanksAndCarriageReturns) {
    const char* text =
        "; generated\r\n"
        "\r\n"
        "# another comment\r\n"
        "ADD 1.0.1.0 MASK 255.255.255.0 10.0.0.1\r\n"
        "ADD 1.0.1.1 MASK 255.255.255.0 10.0.0.1\r\n"
        "   ; indented comment\n"
        "\t\n"
        "DELETE 2.0.0.0 MASK 255.0.0.0 default\r\n"
        "ADD 3.0.0.0 MASK 255.0.0.0 vpn METRIC 10";  // no final line break
    const RouteFile file = ParseRouteFile(text, MakeEnvironment(Env::Full));
    ASSERT_EQ(file.entries.size(), 3u);
    EXPECT_EQ(file.entries[0].line, 4);
    EXPECT_EQ(file.entries[0].route.gateway, Ip("10.0.0.1"));  // no '\r' left on the word
    EXPECT_EQ(file.entries[1].line, 8);
    EXPECT_FALSE(file.entries[1].add);
    EXPECT_EQ(file.entries[2].line, 9);
    EXPECT_EQ(file.entries[2].route.metric, 10);
    ASSERT_EQ(file.bad.size(), 1u);
    EXPECT_EQ(file.bad[0].line, 5);

    // Empty text gives no entries, and a file of only blank lines and a bare ";" gives no bad
    // lines.
    EXPECT_TRUE(ParseRouteFile("", MakeEnvironment(Env::Full)).entries.empty());
    EXPECT_TRUE(ParseRouteFile("\n\n;\n", MakeEnvironment(Env::Full)).bad.empty());
}

TEST(RouteFileText, LooksTheDefaultRouteUpOnceAndOnlyWhenALineNeedsIt) {
    int lookups = 0;
    Environment env = MakeEnvironment(Env::NoDefaultRoute);
    env.findDefaultGateway = [&lookups] {
        ++lookups;
        return std::optional<netlink::Gateway>(netlink::Gateway{Ip("10.77.0.9"), 3});
    };
    const RouteFile removals = ParseRouteFile(
        "DELETE 1.0.1.0 MASK 255.255.255.0 default\nADD 2.0.0.0 MASK 255.0.0.0 vpn\n", env);
    EXPECT_EQ(removals.entries.size(), 2u);
    EXPECT_EQ(lookups, 0);

    const RouteFile additions = ParseRouteFile(
        "ADD 1.0.1.0 MASK 255.255.255.0 default\nADD 2.0.0.0 MASK 255.0.0.0 DEFAULT\n", env);
    ASSERT_EQ(additions.entries.size(), 2u);
    EXPECT_EQ(additions.entries[1].route.gateway, Ip("10.77.0.9"));
    EXPECT_EQ(lookups, 1);

    // No default route found: every line that needs one is bad, still one look-up.
    lookups = 0;
    // A look-up that finds nothing is remembered as well: both lines fail from that one call.
    env.findDefaultGateway = [&lookups] {
        ++lookups;
        return std::optional<netlink::Gateway>();
    };
    const RouteFile none = ParseRouteFile(
        "ADD 1.0.1.0 MASK 255.255.255.0 default\nADD 2.0.0.0 MASK 255.0.0.0 default\n", env);
    EXPECT_EQ(none.bad.size(), 2u);
    EXPECT_EQ(lookups, 1);
}

// The destination is written as a dotted quad followed by "/" and the prefix length, which is the
// form the prefix list uses.
TEST(RouteFileText, FormatsPrefixes) {
    EXPECT_EQ(FormatPrefix(Ip("1.0.8.0"), 21), "1.0.8.0/21");
    EXPECT_EQ(FormatPrefix(Ip("0.0.0.0"), 0), "0.0.0.0/0");
}

// The shipped files against the prefix list they were generated from: every prefix, in
// order, once, in the form the client relies on.
std::string ReadText(const std::string& path) {
    // Opened in binary so the "\r\n" endings reach the parser unchanged. If the file cannot be
    // opened, the result is empty, and the count check or the emptiness check below catches it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values that every entry of one shipped file must resolve to in the Full environment: the
// default route's gateway and device, none at all, or the tunnel's peer and device.
struct ShippedCase {
    const char* file;
    bool add;
    const char* gateway;
    int oif;
};

class RouteShippedFile : public testing::TestWithParam<ShippedCase> {};

TEST_P(RouteShippedFile, ParsesCompletelyWithEveryPrefixOfTheList) {
    const ShippedCase& c = GetParam();
    const std::string dir = RIDEZE_ROUTE_SOURCE_DIR;
    std::vector<std::string> prefixes;
    std::istringstream list(ReadText(dir + "/china_ip_list.txt"));
    // Blank lines in the list are skipped. The fixed count of 7456 makes a truncated or missing
    // list fail here, before anything is compared against it.
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) {
            prefixes.push_back(line);
        }
    }
    ASSERT_EQ(prefixes.size(), 7456u);

    const std::string text = ReadText(dir + "/" + c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    // The note must be a ';' comment, which the parser skips without producing an entry or a bad
    // line.
    EXPECT_EQ(text[0], ';') << "the generated-file note comes first";
    const RouteFile file = ParseRouteFile(text, MakeEnvironment(Env::Full));
    // As in the line cases, bad[0] is read only when bad is non-empty.
    ASSERT_TRUE(file.bad.empty()) << c.file << ":" << file.bad[0].line << ": "
                                  << file.bad[0].reason;
    ASSERT_EQ(file.entries.size(), prefixes.size());
    // Matching the list index by index checks the order, and the set then shows that no prefix
    // appears twice.
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < file.entries.size(); ++i) {
        const RouteEntry& entry = file.entries[i];
        const std::string prefix = FormatPrefix(entry.route.destination, entry.route.prefixLength);
        ASSERT_EQ(prefix, prefixes[i]) << c.file << ":" << entry.line;
        distinct.insert(prefix);
        ASSERT_EQ(entry.add, c.add);
        ASSERT_EQ(entry.route.gateway, Ip(c.gateway));
        ASSERT_EQ(entry.route.oif, c.oif);
        // The shipped files give no metric value, so every route carries -1.
        ASSERT_EQ(entry.route.metric, -1);
    }
    EXPECT_EQ(distinct.size(), prefixes.size());
}

// delroute.tem resolves to no gateway and no device, because a deletion with "default" matches any
// gateway and needs no default route.
INSTANTIATE_TEST_SUITE_P(Files, RouteShippedFile,
                         testing::Values(ShippedCase{"addroute.tem", true, "10.77.0.1", 3},
                                         ShippedCase{"delroute.tem", false, "0.0.0.0", 0},
                                         ShippedCase{"china.tem", true, "10.8.0.5", 7}));

}  // namespace
}  // namespace rideze::route
