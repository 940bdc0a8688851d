// rideze-route and the rtnetlink helpers against a real route table: a network namespace of
// the test's own with an uplink (a veth pair, default route via 10.77.0.1) and the tunnel
// device rideze0 (TUN, 10.8.0.6 peer 10.8.0.5). Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>

#include "platform/linux/LinuxNetlink.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze::test {
namespace {

constexpr int kPrefixCount = 7456;

std::uint32_t Ip(const char* text) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

int CountLines(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

int CountLinesStarting(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The namespace and its devices; everything goes with the namespace, whatever state the
// test left it in.
class RouteLab {
public:
    RouteLab() : ns_("rz-route-" + std::to_string(::getpid())) {
        Remove();  // left over by a run that died with our pid
        Run({"ip", "netns", "add", ns_}) && In({"link", "set", "lo", "up"}) &&
            In({"link", "add", "rzr0", "type", "veth", "peer", "name", "rzr1"}) &&
            In({"addr", "add", "10.77.0.2/24", "dev", "rzr0"}) &&
            In({"link", "set", "rzr0", "up"}) && In({"link", "set", "rzr1", "up"}) &&
            In({"route", "add", "default", "via", "10.77.0.1"}) &&
            In({"tuntap", "add", "dev", "rideze0", "mode", "tun"}) &&
            In({"addr", "add", "10.8.0.6", "peer", "10.8.0.5", "dev", "rideze0"}) &&
            In({"link", "set", "rideze0", "up"});
    }
    ~RouteLab() { Remove(); }
    RouteLab(const RouteLab&) = delete;
    RouteLab& operator=(const RouteLab&) = delete;

    const std::string& Error() const { return error_; }
    const std::string& Ns() const { return ns_; }

    // `ip -n NS ARGS…`; false (with Error) when it fails.
    bool In(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "-n", ns_});
        return Run(args);
    }

    // The output of `ip -n NS -4 ARGS…`.
    std::string Show(std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns_, "-4"});
        return IpQuery(args);
    }

    std::string Table() { return Show({"route", "show", "table", "all"}); }

    // rideze-route inside the namespace, started from `dir`.
    CommandResult Tool(const std::string& dir, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip",  "netns", "exec", ns_,
                                         "env", "-C",    dir,    RIDEZE_ROUTE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, 30000);
    }

    // `vpnDevice`: the device the tunnel's engine reported, as the client passes it.
    CommandResult SetRoutes(const std::string& dir, const std::string& file,
                            const std::string& vpnDevice = {}) {
        std::vector<std::string> args = {"SetRoutes", "/STATIC_FILE_NAME", file,
                                         "/DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK"};
        if (!vpnDevice.empty()) {
            args.push_back("/VPN_DEVICE:" + vpnDevice);
        }
        return Tool(dir, args);
    }

private:
    bool Run(const std::vector<std::string>& argv) {
        const CommandResult result = RunCommand(argv);
        if (result.started && !result.timedOut && result.exitCode == 0) {
            return true;
        }
        std::string line;
        for (const std::string& arg : argv) {
            line += arg + " ";
        }
        error_ = "`" + line + "` failed: " + result.output;
        return false;
    }

    void Remove() {
        // A persistent TUN device is deleted outright rather than left to the namespace's end.
        RunCommand({"ip", "-n", ns_, "link", "del", "rideze0"});
        RunCommand({"ip", "netns", "del", ns_});
    }

    std::string ns_;
    std::string error_;
};

class RouteNetns : public testing::Test {
protected:
    void SetUp() override {
        const std::string reason = NetnsUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        lab_ = std::make_unique<RouteLab>();
        ASSERT_EQ(lab_->Error(), "");
    }

    std::string Write(const char* name, const char* text) {
        QFile::remove(dir_.File(name));
        dir_.Write(name, text);
        return dir_.Path().toStdString();
    }

    std::unique_ptr<RouteLab> lab_;
    TempDir dir_;
    const std::string shipped_ = RIDEZE_ROUTE_SOURCE_DIR;
};

TEST_F(RouteNetns, ShippedFilesAddEveryPrefixViaTheGatewayAndRemoveThemAgain) {
    const std::string before = lab_->Table();

    CommandResult run = lab_->SetRoutes(shipped_, "addroute.tem");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("7456 applied, 0 failed"), std::string::npos) << run.output;
    const std::string main = lab_->Show({"route", "show", "table", "main"});
    EXPECT_EQ(CountLines(main, " via 10.77.0.1 dev rzr0 proto static"), kPrefixCount);
    EXPECT_EQ(CountLinesStarting(main, "1.0.1.0/24 via 10.77.0.1 dev rzr0"), 1);
    EXPECT_EQ(CountLinesStarting(main, "1.0.8.0/21 via 10.77.0.1 dev rzr0"), 1);

    // A second run finds them all there: nothing to do, nothing failed.
    run = lab_->SetRoutes(shipped_, "addroute.tem");
    EXPECT_EQ(run.exitCode, 0) << run.output;

    run = lab_->SetRoutes(shipped_, "delroute.tem");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("7456 applied, 0 failed"), std::string::npos) << run.output;
    EXPECT_EQ(lab_->Table(), before);

    run = lab_->SetRoutes(shipped_, "delroute.tem");
    EXPECT_EQ(run.exitCode, 0) << "already gone counts as removed: " << run.output;
    EXPECT_EQ(lab_->Table(), before);
}

TEST_F(RouteNetns, TunnelFileRoutesEveryPrefixThroughTheTunnelPeer) {
    const std::string before = lab_->Table();
    CommandResult run = lab_->SetRoutes(shipped_, "china.tem", "rideze0");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string tunnel = lab_->Show({"route", "show", "table", "main", "dev", "rideze0"});
    EXPECT_EQ(CountLines(tunnel, " via 10.8.0.5 proto static"), kPrefixCount);
    EXPECT_EQ(
        CountLines(lab_->Show({"route", "show", "table", "main", "dev", "rzr0"}), "proto static"),
        0);

    // The removal file takes them away whatever their gateway.
    run = lab_->SetRoutes(shipped_, "delroute.tem");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(lab_->Table(), before);
}

TEST_F(RouteNetns, VpnIsTheDeviceTheEngineNamed) {
    // Two tunnel devices up with addresses: "vpn" is the one the client names, whichever.
    ASSERT_TRUE(lab_->In({"tuntap", "add", "dev", "ppp3", "mode", "tun"}));
    ASSERT_TRUE(lab_->In({"addr", "add", "10.18.0.1/32", "dev", "ppp3"}));
    ASSERT_TRUE(lab_->In({"link", "set", "ppp3", "up"}));
    const std::string dir = Write("vpn.tem", "ADD 10.51.0.0 MASK 255.255.0.0 vpn\n");
    CommandResult run = lab_->SetRoutes(dir, "vpn.tem", "ppp3");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(
        CountLines(lab_->Show({"route", "show", "table", "main", "dev", "ppp3"}), "10.51.0.0/16"),
        1);
    EXPECT_EQ(CountLines(lab_->Show({"route", "show", "table", "main", "dev", "rideze0"}),
                         "10.51.0.0/16"),
              0);

    // Without a name "vpn" stands for nothing, whatever devices are up.
    ASSERT_TRUE(lab_->In({"route", "del", "10.51.0.0/16", "dev", "ppp3"}));
    run = lab_->SetRoutes(dir, "vpn.tem");
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_EQ(lab_->Show({"route", "show", "table", "main", "dev", "ppp3"}), "");
    ASSERT_TRUE(lab_->In({"link", "del", "ppp3"}));
}

TEST_F(RouteNetns, ANamedDeviceThatIsDownOrBareIsNoTunnel) {
    // charon's device stays up between IKEv2 tunnels, bare; OpenVPN's stays, down.
    ASSERT_TRUE(lab_->In({"tuntap", "add", "dev", "ipsec0", "mode", "tun"}));
    ASSERT_TRUE(lab_->In({"link", "set", "ipsec0", "up"}));
    ASSERT_TRUE(lab_->In({"link", "set", "rideze0", "down"}));
    const std::string dir = Write("vpn.tem", "ADD 10.51.0.0 MASK 255.255.0.0 vpn\n");
    for (const char* device : {"ipsec0", "rideze0"}) {
        const CommandResult none = lab_->SetRoutes(dir, "vpn.tem", device);
        EXPECT_NE(none.exitCode, 0) << device << "\n" << none.output;
        EXPECT_EQ(lab_->Show({"route", "show", "table", "main", "dev", device}), "") << device;
    }

    ASSERT_TRUE(lab_->In({"link", "set", "rideze0", "up"}));
    const CommandResult run = lab_->SetRoutes(dir, "vpn.tem", "rideze0");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(CountLines(lab_->Show({"route", "show", "table", "main", "dev", "rideze0"}),
                         "10.51.0.0/16"),
              1);
    ASSERT_TRUE(lab_->In({"link", "del", "ipsec0"}));
}

TEST_F(RouteNetns, BadLinesAndRefusalsAreNamedWhileTheGoodLinesApply) {
    ASSERT_TRUE(lab_->In({"route", "add", "10.51.0.0/16", "via", "10.77.0.1"}));
    const std::string dir = Write("mixed.tem",
                                  "; a file with mistakes\n"
                                  "ADD 10.50.0.0 MASK 255.255.0.0 10.77.0.1\n"
                                  "ADD 10.52.0.1 MASK 255.255.0.0 10.77.0.1\n"
                                  "DELETE 10.60.0.0 MASK 255.255.0.0\n"
                                  "ADD 10.53.0.0 MASK 255.255.0.0 192.0.2.1\n"
                                  "ADD 10.51.0.0 MASK 255.255.0.0 10.77.0.9 METRIC 7\n"
                                  "DELETE 10.51.0.0 MASK 255.255.0.0 10.77.0.1\n"
                                  "ADD 10.54.0.0 MASK 255.0.255.0 10.77.0.1\n");
    const CommandResult run = lab_->SetRoutes(dir, "mixed.tem");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("mixed.tem:3: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("mixed.tem:8: "), std::string::npos) << run.output;
    // The kernel's refusal, with the line and its reason (no route to that gateway).
    EXPECT_NE(run.output.find("mixed.tem:5: ADD 10.53.0.0/16: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("4 applied, 3 failed"), std::string::npos) << run.output;
    for (const char* line : {"mixed.tem:2:", "mixed.tem:4:", "mixed.tem:6:", "mixed.tem:7:"}) {
        EXPECT_EQ(run.output.find(line), std::string::npos) << line << " is good\n" << run.output;
    }

    const std::string main = lab_->Show({"route", "show", "table", "main"});
    EXPECT_EQ(CountLines(main, "10.50.0.0/16 via 10.77.0.1"), 1) << main;
    EXPECT_EQ(CountLines(main, "10.52.0.0/16"), 0) << main;
    EXPECT_EQ(CountLines(main, "10.53.0.0/16"), 0) << main;
    // Deletions go first, so the prefix moved to its new gateway.
    EXPECT_EQ(CountLines(main, "10.51.0.0/16 via 10.77.0.9 dev rzr0 proto static metric 7"), 1)
        << main;
    EXPECT_EQ(CountLines(main, "10.51.0.0/16 via 10.77.0.1"), 0) << main;
}

TEST_F(RouteNetns, WordsThatCannotBeResolvedMakeTheirLinesBad) {
    ASSERT_TRUE(lab_->In({"route", "del", "default"}));
    ASSERT_TRUE(lab_->In({"link", "del", "rideze0"}));
    const std::string dir = Write("unresolved.tem",
                                  "ADD 10.50.0.0 MASK 255.255.0.0 default\n"
                                  "ADD 10.51.0.0 MASK 255.255.0.0 vpn\n"
                                  "ADD 10.52.0.0 MASK 255.255.0.0 10.77.0.1\n"
                                  "ADD 10.53.0.0 MASK 255.255.0.0 default METRIC 5\n"
                                  "ADD 10.54.0.0 MASK 255.255.0.0 10.77.0.1 IF 999\n");
    const CommandResult run = lab_->SetRoutes(dir, "unresolved.tem");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("unresolved.tem:1: gateway 'default' but there is no default route"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("unresolved.tem:2: gateway 'vpn' but no tunnel device is up"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("unresolved.tem:4: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("unresolved.tem:5: no interface of index 999"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 applied, 4 failed"), std::string::npos) << run.output;
    EXPECT_EQ(CountLines(lab_->Show({"route", "show", "table", "main"}), "10.5"), 1);
}

struct UsageCase {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

TEST_F(RouteNetns, UsageAndFileErrorsChangeNothing) {
    const std::string dir = Write("empty.tem", "; nothing\n");
    const std::string before = lab_->Table();
    const UsageCase cases[] = {
        {{}, 2, "usage"},
        {{"SetRoutes", "/STATIC_FILE_NAME"}, 2, "usage"},
        {{"AddRoutes", "/STATIC_FILE_NAME", "empty.tem"}, 2, "SetRoutes"},
        {{"SetRoutes", "/FILE", "empty.tem"}, 2, "/STATIC_FILE_NAME"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "../empty.tem"}, 2, "plain file name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", dir + "empty.tem"}, 2, "plain file name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", ".."}, 2, "plain file name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "empty.tem", "DONT_REQUIRE_URL"}, 2, "usage"},
        // The device is one kernel name, nothing more.
        {{"SetRoutes", "/STATIC_FILE_NAME", "empty.tem", "/VPN_DEVICE:"}, 2, "not a device name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "empty.tem", "/VPN_DEVICE:ppp0 lo"},
         2,
         "not a device name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "empty.tem", "/VPN_DEVICE:a-name-too-long-0"},
         2,
         "not a device name"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "missing.tem", "/DONT_REQUIRE_URL"},
         1,
         "cannot read missing.tem"},
        // Flags are case-blind, separate or joined; unknown ones are only mentioned.
        {{"setroutes", "/static_file_name", "empty.tem", "/DONT_REQUIRE_URL",
          "/iphlpapi_access_denied_ok"},
         0,
         "0 applied, 0 failed"},
        {{"SetRoutes", "/STATIC_FILE_NAME", "empty.tem", "/DONT_REQUIRE_URL/NEW_FLAG"},
         0,
         "ignoring unknown flag '/NEW_FLAG'"},
    };
    for (const UsageCase& c : cases) {
        const CommandResult run = lab_->Tool(dir, c.args);
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        EXPECT_EQ(run.exitCode, c.exitCode) << line << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(lab_->Table(), before);
}

// The helpers the tunnel engine calls, run in the namespace by this thread.
class RouteNetlinkNetns : public RouteNetns {};

TEST_F(RouteNetlinkNetns, ReadsTheDefaultGatewayAndTheTunnelPeer) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    const int uplink = netlink::InterfaceIndex("rzr0");
    ASSERT_GT(uplink, 0);

    std::optional<netlink::Gateway> gateway = netlink::DefaultGateway();
    ASSERT_TRUE(gateway.has_value());
    EXPECT_EQ(gateway->address, Ip("10.77.0.1"));
    EXPECT_EQ(gateway->oif, uplink);

    // The lower metric wins, whichever came first.
    ASSERT_TRUE(lab_->In({"route", "add", "default", "via", "10.77.0.3", "metric", "5"}));
    ASSERT_TRUE(lab_->In({"route", "replace", "default", "via", "10.77.0.4", "metric", "0"}));
    gateway = netlink::DefaultGateway();
    ASSERT_TRUE(gateway.has_value());
    EXPECT_EQ(gateway->address, Ip("10.77.0.4"));

    EXPECT_EQ(netlink::DevicePeer("rideze0"), std::optional<std::uint32_t>(Ip("10.8.0.5")));
    EXPECT_EQ(netlink::DevicePeer("rzr0"), std::optional<std::uint32_t>(0));
    EXPECT_EQ(netlink::DevicePeer("rz-missing"), std::nullopt);

    ASSERT_TRUE(lab_->In({"route", "flush", "table", "main", "0/0"}));
    EXPECT_EQ(netlink::DefaultGateway(), std::nullopt);
}

// The byte counters of a device, as the service reads them for the tunnel's details: what
// leaves one end of the veth pair arrives at the other.
TEST_F(RouteNetlinkNetns, DeviceCountersFollowTheTrafficOfTheirDevice) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    EXPECT_EQ(netlink::DeviceCounters("rz-missing"), std::nullopt);
    const std::optional<netlink::LinkCounters> out = netlink::DeviceCounters("rzr0");
    const std::optional<netlink::LinkCounters> in = netlink::DeviceCounters("rzr1");
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->index, netlink::InterfaceIndex("rzr0"));
    EXPECT_EQ(in->index, netlink::InterfaceIndex("rzr1"));

    // A datagram to a neighbour nobody answers: its ARP requests cross the pair.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = Ip("10.77.0.9");
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);
    EXPECT_TRUE(Eventually([&] {
        const std::optional<netlink::LinkCounters> outNow = netlink::DeviceCounters("rzr0");
        const std::optional<netlink::LinkCounters> inNow = netlink::DeviceCounters("rzr1");
        return outNow && inNow && outNow->txBytes > out->txBytes && inNow->rxBytes > in->rxBytes;
    }));
}

TEST_F(RouteNetlinkNetns, BatchReportsEachRouteOnItsOwn) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    ASSERT_TRUE(lab_->In({"route", "add", "10.51.0.0/16", "via", "10.77.0.1"}));
    const std::vector<netlink::Ipv4Route> routes = {
        {Ip("10.50.0.0"), 16, Ip("10.77.0.1"), 0, -1},
        {Ip("10.51.0.0"), 16, Ip("10.77.0.1"), 0, -1},                     // already there
        {Ip("10.52.0.0"), 16, Ip("192.0.2.1"), 0, -1},                     // gateway out of reach
        {Ip("10.53.0.0"), 16, 0, netlink::InterfaceIndex("rideze0"), 20},  // on-link
    };
    std::vector<int> errors;
    std::string error;
    ASSERT_TRUE(netlink::ApplyRoutes(true, routes, errors, error)) << error;
    ASSERT_EQ(errors.size(), routes.size());
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], EEXIST);
    EXPECT_NE(errors[2], 0);
    EXPECT_EQ(errors[3], 0);
    EXPECT_EQ(CountLines(lab_->Show({"route", "show", "10.53.0.0/16"}),
                         "dev rideze0 proto static scope link metric 20"),
              1);

    ASSERT_TRUE(netlink::ApplyRoutes(false, routes, errors, error)) << error;
    EXPECT_EQ(errors, (std::vector<int>{0, 0, ESRCH, 0}));
    EXPECT_EQ(CountLines(lab_->Show({"route", "show", "table", "main"}), "10.5"), 0);
}

// Only the last request of a send is acknowledged; a refusal anywhere, that last one
// included, must still land on its own route and leave the others to be applied.
struct RefusalCase {
    const char* where;
    std::vector<std::size_t> present;  // routes of the batch the table holds already
    bool lastUnreachable;              // the last route's gateway is out of reach
};

TEST_F(RouteNetlinkNetns, RefusalsAnywhereInABatchLandOnTheirRoutes) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    const std::string before = lab_->Table();
    constexpr std::size_t kCount = 6;
    const RefusalCase cases[] = {
        {"none", {}, false},
        {"first", {0}, false},
        {"middle", {2, 3}, false},
        {"last", {5}, false},
        {"every one", {0, 1, 2, 3, 4, 5}, false},
        {"last unreachable", {1}, true},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<netlink::Ipv4Route> routes;
        for (std::size_t i = 0; i < kCount; ++i) {
            const std::string prefix = "10.90." + std::to_string(i) + ".0";
            routes.push_back({Ip(prefix.c_str()), 24, Ip("10.77.0.1"), 0, -1});
        }
        if (c.lastUnreachable) {
            routes.back().gateway = Ip("192.0.2.1");
        }
        for (const std::size_t i : c.present) {
            ASSERT_TRUE(lab_->In(
                {"route", "add", "10.90." + std::to_string(i) + ".0/24", "via", "10.77.0.1"}));
        }

        std::vector<int> errors;
        std::string error;
        ASSERT_TRUE(netlink::ApplyRoutes(true, routes, errors, error)) << error;
        ASSERT_EQ(errors.size(), kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            const bool present =
                std::find(c.present.begin(), c.present.end(), i) != c.present.end();
            if (present) {
                EXPECT_EQ(errors[i], EEXIST) << "route " << i;
            } else if (c.lastUnreachable && i == kCount - 1) {
                EXPECT_EQ(errors[i], ENETUNREACH) << "route " << i;
            } else {
                EXPECT_EQ(errors[i], 0) << "route " << i;
            }
        }
        const std::size_t added = c.lastUnreachable ? kCount - 1 : kCount;
        EXPECT_EQ(CountLines(lab_->Show({"route", "show", "table", "main"}), "10.90."),
                  static_cast<int>(added));

        // Out again; then every one is refused as absent.
        ASSERT_TRUE(netlink::ApplyRoutes(false, routes, errors, error)) << error;
        std::vector<int> expected(kCount, 0);
        if (c.lastUnreachable) {
            expected.back() = ESRCH;
        }
        EXPECT_EQ(errors, expected);
        ASSERT_TRUE(netlink::ApplyRoutes(false, routes, errors, error)) << error;
        EXPECT_EQ(errors, std::vector<int>(kCount, ESRCH));
        EXPECT_EQ(lab_->Table(), before);
    }
}

// More routes than one send carries: the batch goes out in several, and each answer must
// still be matched to its route across them.
TEST_F(RouteNetlinkNetns, BatchLargerThanTheSocketBuffersGoesOutInPieces) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    const std::string before = lab_->Table();
    constexpr std::size_t kCount = 20000;
    std::vector<netlink::Ipv4Route> routes;
    routes.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        routes.push_back({htonl(ntohl(Ip("10.100.0.0")) + static_cast<std::uint32_t>(i)), 32,
                          Ip("10.77.0.1"), 0, -1});
    }
    // Refusals at both ends and around where the pieces meet, whatever their size.
    const std::vector<std::size_t> present = {0, 4095, 4096, 8191, 8192, 12345, kCount - 1};
    for (const std::size_t i : present) {
        char prefix[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &routes[i].destination, prefix, sizeof prefix);
        ASSERT_TRUE(lab_->In({"route", "add", std::string(prefix) + "/32", "via", "10.77.0.1"}));
    }

    std::vector<int> errors;
    std::string error;
    ASSERT_TRUE(netlink::ApplyRoutes(true, routes, errors, error)) << error;
    ASSERT_EQ(errors.size(), kCount);
    std::vector<int> expected(kCount, 0);
    for (const std::size_t i : present) {
        expected[i] = EEXIST;
    }
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(CountLinesStarting(lab_->Show({"route", "show", "table", "main"}), "10.100."),
              static_cast<int>(kCount));

    ASSERT_TRUE(netlink::ApplyRoutes(false, routes, errors, error)) << error;
    EXPECT_EQ(errors, std::vector<int>(kCount, 0));
    EXPECT_EQ(lab_->Table(), before);
    // Every request refused: all those answers fit in the receive buffer.
    ASSERT_TRUE(netlink::ApplyRoutes(false, routes, errors, error)) << error;
    EXPECT_EQ(errors, std::vector<int>(kCount, ESRCH));
}

TEST_F(RouteNetlinkNetns, FindsAndDeletesSingleRoutes) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    ASSERT_TRUE(lab_->In({"route", "add", "10.60.0.0/16", "via", "10.77.0.1", "metric", "9"}));
    EXPECT_TRUE(netlink::HasRoute(Ip("10.60.0.0"), 16));
    EXPECT_FALSE(netlink::HasRoute(Ip("10.60.0.0"), 17));
    EXPECT_FALSE(netlink::HasRoute(Ip("10.61.0.0"), 16));
    // Only the main table counts.
    ASSERT_TRUE(lab_->In({"route", "add", "10.62.0.0/16", "via", "10.77.0.1", "table", "100"}));
    EXPECT_FALSE(netlink::HasRoute(Ip("10.62.0.0"), 16));

    std::string error;
    EXPECT_TRUE(netlink::DeleteRoute(Ip("10.60.0.0"), 16, error)) << error;
    EXPECT_FALSE(netlink::HasRoute(Ip("10.60.0.0"), 16));
    EXPECT_TRUE(netlink::DeleteRoute(Ip("10.60.0.0"), 16, error)) << "absent is success: " << error;
}

TEST_F(RouteNetlinkNetns, FlushDeviceLeavesTheDeviceBareAndOthersAlone) {
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    ASSERT_TRUE(lab_->In({"addr", "add", "10.9.0.1/24", "dev", "rideze0"}));
    ASSERT_TRUE(lab_->In({"route", "add", "10.70.0.0/16", "via", "10.8.0.5"}));
    ASSERT_TRUE(lab_->In({"route", "add", "10.71.0.0/16", "dev", "rideze0", "metric", "3"}));
    ASSERT_TRUE(lab_->In({"route", "add", "default", "dev", "rideze0", "table", "100"}));
    ASSERT_TRUE(lab_->In({"route", "add", "10.72.0.0/16", "via", "10.8.0.5", "table", "3000"}));
    ASSERT_TRUE(lab_->In({"route", "add", "10.73.0.0/16", "via", "10.77.0.1"}));

    std::string error;
    EXPECT_TRUE(netlink::FlushDevice("rideze0", error)) << error;
    EXPECT_EQ(lab_->Show({"addr", "show", "dev", "rideze0"}).find("inet "), std::string::npos);
    const std::string table = lab_->Table();
    EXPECT_EQ(CountLines(table, "rideze0"), 0) << table;
    EXPECT_EQ(CountLines(table, "10.73.0.0/16 via 10.77.0.1 dev rzr0"), 1) << table;
    EXPECT_EQ(CountLines(table, "default via 10.77.0.1 dev rzr0"), 1) << table;

    EXPECT_TRUE(netlink::FlushDevice("rideze0", error)) << error;
    EXPECT_TRUE(netlink::FlushDevice("rz-missing", error)) << error;

    // Down, the device keeps no IPv6 address either. A tun device nothing holds open has no
    // carrier and so no link-local address: the test gives it one, as it has while openvpn runs.
    ASSERT_TRUE(lab_->In({"-6", "addr", "add", "fd00:8::6/64", "dev", "rideze0", "nodad"}));
    EXPECT_NE(lab_->Show({"-6", "addr", "show", "dev", "rideze0"}).find("inet6 "),
              std::string::npos);
    EXPECT_TRUE(netlink::SetLinkDown("rideze0", error)) << error;
    const std::string link = lab_->Show({"link", "show", "dev", "rideze0"});
    EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
    EXPECT_EQ(lab_->Show({"-6", "addr", "show", "dev", "rideze0"}).find("inet6 "),
              std::string::npos);
    EXPECT_TRUE(netlink::SetLinkDown("rz-missing", error)) << error;
}

// charon's TUN device between tunnels carries no IPv6: set through netlink, since /proc/sys is
// read-only in the service's sandbox. rzr1 is a veth end with carrier, so the kernel gives it
// a link-local address at each start unless told otherwise.
TEST_F(RouteNetlinkNetns, DisableIpv6TakesEveryAddressAndNoneComesBack) {
    const auto ipv6 = [this](const std::string& device) {
        return lab_->Show({"-6", "addr", "show", "dev", device});
    };
    ASSERT_TRUE(Eventually([&] { return ipv6("rzr1").find("inet6 fe80:") != std::string::npos; }))
        << ipv6("rzr1");
    ASSERT_TRUE(lab_->In({"-6", "addr", "add", "fd00:8::7/64", "dev", "rzr1", "nodad"}));
    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");

    std::string error;
    EXPECT_TRUE(netlink::DisableIpv6("rzr1", error)) << error;
    EXPECT_EQ(ipv6("rzr1").find("inet6"), std::string::npos) << ipv6("rzr1");
    const std::string link = lab_->Show({"-d", "link", "show", "dev", "rzr1"});
    EXPECT_NE(link.find("addrgenmode none"), std::string::npos) << link;
    // The other end is untouched.
    EXPECT_NE(ipv6("rzr0").find("inet6 fe80:"), std::string::npos) << ipv6("rzr0");

    // A new start of the link gives the other end its link-local address again, rzr1 none.
    for (const char* device : {"rzr0", "rzr1"}) {
        ASSERT_TRUE(lab_->In({"link", "set", device, "down"}));
    }
    for (const char* device : {"rzr0", "rzr1"}) {
        ASSERT_TRUE(lab_->In({"link", "set", device, "up"}));
    }
    ASSERT_TRUE(Eventually([&] { return ipv6("rzr0").find("inet6 fe80:") != std::string::npos; }))
        << ipv6("rzr0");
    EXPECT_EQ(ipv6("rzr1").find("inet6"), std::string::npos) << ipv6("rzr1");

    // Once more changes nothing; a device without IPv6 (its MTU is below IPv6's minimum) is
    // fine as it is; a device that is not there is an error.
    EXPECT_TRUE(netlink::DisableIpv6("rzr1", error)) << error;
    ASSERT_TRUE(lab_->In({"link", "set", "rideze0", "mtu", "1000"}));
    EXPECT_TRUE(netlink::DisableIpv6("rideze0", error)) << error;
    error.clear();
    EXPECT_FALSE(netlink::DisableIpv6("rz-missing", error));
    EXPECT_NE(error.find("rz-missing"), std::string::npos) << error;
}

// The probe's answer is iproute2's for the same kind of state, and it leaves the state table as
// it found it: empty, or with a state of someone else's in it.
TEST_F(RouteNetlinkNetns, EspProbeLeavesTheStateTableAsItWas) {
    const std::vector<std::string> state = {
        "xfrm",
        "state",
        "add",
        "src",
        "127.0.0.1",
        "dst",
        "127.0.0.1",
        "proto",
        "esp",
        "spi",
        "0x100",
        "mode",
        "transport",
        "enc",
        "cbc(aes)",
        "0x00112233445566778899aabbccddeeff",
        "auth",
        "hmac(sha256)",
        "0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
    const bool iproute2 = lab_->In(state);
    const std::string before = IpQuery({"-n", lab_->Ns(), "xfrm", "state"});
    EXPECT_EQ(before.empty(), !iproute2) << before;

    ScopedNetns inside(lab_->Ns());
    ASSERT_EQ(inside.Error(), "");
    std::string error;
    const bool esp = netlink::ProbeEspState(error);
    EXPECT_EQ(esp, iproute2) << error;
    EXPECT_EQ(error.empty(), esp) << error;
    EXPECT_EQ(IpQuery({"-n", lab_->Ns(), "xfrm", "state"}), before);
}

}  // namespace
}  // namespace rideze::test
