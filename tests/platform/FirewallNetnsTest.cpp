// The service's packet filter (nftables) in network namespaces of the test's own: a client
// joined to an "outside" namespace by two veth pairs, one of them standing in for a tunnel
// device. What leaves the client is counted on the far side. Needs root and nft; skipped
// otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tunnels/LinuxFirewall.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using test::CommandResult;
using test::RunCommand;
using test::ScopedNetns;

std::uint32_t Ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

constexpr char kHost[] = "198.51.100.2";       // outside, not a local network
constexpr char kServer[] = "198.51.100.3";     // the VPN server, outside
// This address is on a 192.168.x.x private range, unlike kHost. That lets allowLocalNetworks be
// tested against it.
constexpr char kLocalHost[] = "192.168.77.2";  // outside, on a local network
constexpr char kTunnelPeer[] = "203.0.113.2";  // beyond the stand-in tunnel device
constexpr char kHost6[] = "fd00:51::2";

// Builds two namespaces per instance and tears them down again. The process id goes into their
// names so that parallel test runs do not collide. Any set-up failure is left in error_ rather
// than thrown, so SetUp can assert on it.
class FirewallLab {
public:
    FirewallLab()
        : client_("rz-fw-c-" + std::to_string(::getpid())),
          outside_("rz-fw-o-" + std::to_string(::getpid())) {
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", client_},
            {"ip", "netns", "add", outside_},
            {"ip", "-n", client_, "link", "set", "lo", "up"},
            {"ip", "-n", outside_, "link", "set", "lo", "up"},
            {"ip", "-n", client_, "link", "add", "uplink", "type", "veth", "peer", "name", "far0",
             "netns", outside_},
            {"ip", "-n", client_, "link", "add", "tunx0", "type", "veth", "peer", "name", "far1",
             "netns", outside_},
            {"ip", "-n", client_, "addr", "add", "198.51.100.1/24", "dev", "uplink"},
            {"ip", "-n", client_, "addr", "add", "192.168.77.1/24", "dev", "uplink"},
            {"ip", "-n", client_, "addr", "add", "fd00:51::1/64", "dev", "uplink", "nodad"},
            {"ip", "-n", client_, "addr", "add", "203.0.113.1/24", "dev", "tunx0"},
            {"ip", "-n", outside_, "addr", "add", "198.51.100.2/24", "dev", "far0"},
            {"ip", "-n", outside_, "addr", "add", "198.51.100.3/24", "dev", "far0"},
            {"ip", "-n", outside_, "addr", "add", "192.168.77.2/24", "dev", "far0"},
            {"ip", "-n", outside_, "addr", "add", "fd00:51::2/64", "dev", "far0", "nodad"},
            {"ip", "-n", outside_, "addr", "add", "203.0.113.2/24", "dev", "far1"},
            {"ip", "-n", client_, "link", "set", "uplink", "up"},
            {"ip", "-n", client_, "link", "set", "tunx0", "up"},
            {"ip", "-n", outside_, "link", "set", "far0", "up"},
            {"ip", "-n", outside_, "link", "set", "far1", "up"},
        };
        // Set-up stops at the first failing step. The destructor still removes whatever namespaces
        // were made.
        for (const auto& step : steps) {
            const CommandResult run = RunCommand(step);
            if (run.exitCode != 0) {
                error_ = "set-up failed: " + run.output;
                return;
            }
        }
        // The far side counts what reaches it from the client, by kind.
        const std::string counters =
            "table inet count {\n"
            "    counter echo4 {}\n"
            "    counter echo6 {}\n"
            "    counter port1194 {}\n"
            "    counter port1195 {}\n"
            "    chain in {\n"
            "        type filter hook input priority 0;\n"
            "        iifname \"far0\" ip protocol icmp counter name echo4\n"
            "        iifname \"far0\" meta l4proto ipv6-icmp icmpv6 type echo-request counter "
            "name echo6\n"
            "        iifname \"far0\" udp dport 1194 counter name port1194\n"
            "        iifname \"far0\" udp dport 1195 counter name port1195\n"
            "    }\n"
            "}\n";
        const std::string file =
            dir_.Write(QStringLiteral("count.nft"), QByteArray::fromStdString(counters))
                .toStdString();
        // The table is loaded inside the outside namespace, so it cannot interfere with the
        // client's tables.
        const CommandResult loaded =
            RunCommand({"ip", "netns", "exec", outside_, "nft", "-f", file});
        if (loaded.exitCode != 0) {
            error_ = "cannot count on the far side: " + loaded.output;
        }
    }

    // Exit codes are ignored here, because set-up may have stopped before either namespace
    // existed. Deleting a namespace also removes its veth ends and its nft tables.
    ~FirewallLab() {
        RunCommand({"ip", "netns", "del", client_});
        RunCommand({"ip", "netns", "del", outside_});
    }

    const std::string& Error() const { return error_; }
    const std::string& Client() const { return client_; }

    // Packets the far side counted under `name` since the lab began.
    long Counted(const std::string& name) const {
        // This reads the number after the first "packets " in the listing. For example, "counter
        // echo4 { packets 3 bytes 252 }" gives 3, because stol stops at the space; 8 is the length
        // of "packets ". It returns -1 when the counter cannot be listed.
        const CommandResult list = RunCommand(
            {"ip", "netns", "exec", outside_, "nft", "list", "counter", "inet", "count", name});
        const std::size_t at = list.standardOutput.find("packets ");
        return at == std::string::npos ? -1 : std::stol(list.standardOutput.substr(at + 8));
    }

    // Counted() once it reaches `expected` (a packet that left is counted a moment later), or
    // what it is after a bound.
    long CountedSoon(const std::string& name, long expected) const {
        // The loop polls up to 100 times, 20 ms apart, and returns as soon as the count reaches
        // expected. A value above expected is returned as is, so callers comparing for equality
        // also catch extra packets.
        long now = Counted(name);
        for (int i = 0; i < 100 && now < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = Counted(name);
        }
        return now;
    }

    // Sends one echo with a 500 ms timeout. Success means a reply came back, not merely that the
    // packet left.
    bool Pings(const std::string& address) const {
        return RunCommand(
                   {"ip", "netns", "exec", client_, "fping", "-c", "1", "-t", "500", address})
                   .exitCode == 0;
    }

    // The links take a moment to carry IPv6 (and the first packets) after they come up.
    bool PingsSoon(const std::string& address) const {
        // There is no sleep between tries; each attempt's own timeout spaces them out.
        for (int i = 0; i < 20; ++i) {
            if (Pings(address)) {
                return true;
            }
        }
        return false;
    }

    // One UDP datagram from the client to `address`:`port`.
    void SendUdp(const std::string& address, int port) const {
        // Uses bash's /dev/udp redirection to send "x" plus a newline. The exit code is ignored
        // because the filter may reject the send; tests check the far side's counters instead.
        RunCommand({"ip", "netns", "exec", client_, "bash", "-c",
                    "echo x > /dev/udp/" + address + "/" + std::to_string(port)});
    }

    int RideTables() const {
        const CommandResult list =
            RunCommand({"ip", "netns", "exec", client_, "nft", "list", "tables"});
        int tables = 0;
        // Advancing at past each match keeps the same occurrence from being counted twice.
        for (std::size_t at = 0;
             (at = list.standardOutput.find("table inet rideze", at)) != std::string::npos; ++at) {
            ++tables;
        }
        return tables;
    }

    // Public so that a test can inspect the directory's files after a failed Apply.
    test::TempDir dir_;

private:
    std::string client_;
    std::string outside_;
    std::string error_;
};

class FirewallNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests are skipped, not failed, when namespaces or nft are unavailable.
        const std::string reason = test::NetnsUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (!QFileInfo(QStringLiteral("/usr/sbin/nft")).isExecutable()) {
            GTEST_SKIP() << "nft is not installed";
        }
        lab_ = std::make_unique<FirewallLab>();
        ASSERT_EQ(lab_->Error(), "");
        // Reachability over IPv4 and IPv6 is confirmed before any policy is applied. A later
        // failed ping is then due to the firewall and not to a slow link.
        ASSERT_TRUE(lab_->PingsSoon(kHost));
        ASSERT_TRUE(lab_->PingsSoon(kHost6));
        // The firewall is created only after this succeeds, and TearDown destroys the three in
        // reverse order.
        netns_ = std::make_unique<ScopedNetns>(lab_->Client());
        ASSERT_EQ(netns_->Error(), "");
        firewall_ = std::make_unique<LinuxFirewall>();
    }

    void TearDown() override {
        firewall_.reset();
        netns_.reset();
        lab_.reset();
    }

    // Allows only UDP 1194 to the server, with tunx0 as the tunnel. The tests rely on exactly this
    // port and address.
    static FirewallPolicy KillSwitch() {
        FirewallPolicy policy;
        policy.blockOutsideTunnel = true;
        policy.server = Ip(kServer);
        policy.udpPorts = {1194};
        policy.tunnelDevices = {"tunx0"};
        return policy;
    }

    std::unique_ptr<FirewallLab> lab_;
    std::unique_ptr<ScopedNetns> netns_;
    std::unique_ptr<LinuxFirewall> firewall_;
};

TEST_F(FirewallNetnsTest, TheKillSwitchLetsOnlyLoopbackTheTunnelAndTheServersPortThrough) {
    std::string error;
    ASSERT_TRUE(firewall_->Apply(KillSwitch(), error)) << error;
    EXPECT_TRUE(firewall_->Active());

    // A failed ping alone does not prove the echo never left, since a reply could be dropped
    // instead. The far-side counter must stay unchanged as well.
    const long icmpBefore = lab_->Counted("echo4");
    EXPECT_FALSE(lab_->Pings(kHost));
    EXPECT_FALSE(lab_->Pings(kServer));  // the server only on its port
    EXPECT_FALSE(lab_->Pings(kLocalHost));
    EXPECT_EQ(lab_->Counted("echo4"), icmpBefore) << "a packet left outside the tunnel";
    lab_->SendUdp(kServer, 1194);
    lab_->SendUdp(kServer, 1195);
    // This datagram goes to port 1194 but not to the server, so port1194 should count exactly one
    // packet: the one sent to kServer.
    lab_->SendUdp(kHost, 1194);
    EXPECT_EQ(lab_->CountedSoon("port1194", 1), 1);
    EXPECT_EQ(lab_->Counted("port1195"), 0);
    // The tunnel peer is reached through tunx0, which the kill switch lets through.
    EXPECT_TRUE(lab_->Pings(kTunnelPeer));
    EXPECT_TRUE(lab_->Pings("127.0.0.1"));

    ASSERT_TRUE(firewall_->Remove(error)) << error;
    EXPECT_FALSE(firewall_->Active());
    // Remove must leave no rideze table behind, not just an inactive one.
    EXPECT_EQ(lab_->RideTables(), 0);
    EXPECT_TRUE(lab_->Pings(kHost));
    // Removing what is not there is no error.
    EXPECT_TRUE(firewall_->Remove(error)) << error;
}

TEST_F(FirewallNetnsTest, LocalNetworksPassOnlyWhenAllowed) {
    FirewallPolicy policy = KillSwitch();
    policy.allowLocalNetworks = true;
    std::string error;
    ASSERT_TRUE(firewall_->Apply(policy, error)) << error;
    // Only the private subnet opens; the non-local host stays blocked.
    EXPECT_TRUE(lab_->Pings(kLocalHost));
    EXPECT_FALSE(lab_->Pings(kHost));
}

TEST_F(FirewallNetnsTest, IpvSixAloneIsBlockedOutsideTheTunnel) {
    // IPv6 blocking is applied alone here, without blockOutsideTunnel, so IPv4 to kHost is
    // expected to pass.
    FirewallPolicy policy;
    policy.blockIpv6 = true;
    policy.tunnelDevices = {"tunx0"};
    std::string error;
    ASSERT_TRUE(firewall_->Apply(policy, error)) << error;
    // The echo6 counter confirms that no IPv6 echo left through the uplink.
    const long before = lab_->Counted("echo6");
    EXPECT_FALSE(lab_->Pings(kHost6));
    EXPECT_EQ(lab_->Counted("echo6"), before);
    EXPECT_TRUE(lab_->Pings(kHost));
    EXPECT_TRUE(lab_->Pings("::1"));
    // A policy that blocks nothing takes the table away.
    ASSERT_TRUE(firewall_->Apply(FirewallPolicy(), error)) << error;
    EXPECT_EQ(lab_->RideTables(), 0);
    EXPECT_TRUE(lab_->Pings(kHost6));
}

TEST_F(FirewallNetnsTest, ANewPolicyReplacesTheOldAndABadOneChangesNothing) {
    std::string error;
    ASSERT_TRUE(firewall_->Apply(KillSwitch(), error)) << error;
    FirewallPolicy next = KillSwitch();
    next.udpPorts = {1195};
    ASSERT_TRUE(firewall_->Apply(next, error)) << error;
    // Applying a second policy replaces the table rather than adding another beside it.
    EXPECT_EQ(lab_->RideTables(), 1);
    lab_->SendUdp(kServer, 1194);
    lab_->SendUdp(kServer, 1195);
    // The second Apply switched the allowed port from 1194 to 1195. Only the 1195 datagram should
    // arrive now, and port1194 stays at zero.
    EXPECT_EQ(lab_->CountedSoon("port1195", 1), 1);
    EXPECT_EQ(lab_->Counted("port1194"), 0);

    FirewallPolicy bad = KillSwitch();
    // The name contains a quote and nft commands, and Apply must refuse it.
    bad.tunnelDevices = {"tunx0\"; flush ruleset; \""};
    EXPECT_FALSE(firewall_->Apply(bad, error));
    EXPECT_NE(error.find("not a device name"), std::string::npos) << error;
    // Still the previous one.
    lab_->SendUdp(kServer, 1195);
    // The count reaches 2 (one from before, one now) only if the 1195 policy is still in force.
    EXPECT_EQ(lab_->CountedSoon("port1195", 2), 2);
    EXPECT_FALSE(lab_->Pings(kHost));
    // The rejected policy must leave no firewall files in the lab's directory.
    EXPECT_TRUE(QDir(lab_->dir_.Path()).entryList({QStringLiteral("firewall*")}).isEmpty());
}

}  // namespace
}  // namespace rideze
