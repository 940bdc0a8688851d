// What the service puts in force around a tunnel, decided as pure functions.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "engines/bus/HelperBus.h"
#include "helper/TunnelPolicy.h"

namespace rideze {
namespace {

std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

helperbus::ConnectArguments Arguments(Protocol protocol, quint16 port = 0) {
    helperbus::ConnectArguments arguments;
    arguments.address = QStringLiteral("10.77.0.1");
    arguments.port = port;
    arguments.protocol = WireValue(protocol);
    arguments.options = helperbus::kConnectBlockOutside;
    return arguments;
}

TEST(KillSwitchFor, EachProtocolLetsThroughWhatItsServerUses) {
    struct Case {
        Protocol protocol;
        quint16 port;
        std::vector<std::uint16_t> udp;
        std::vector<std::uint16_t> tcp;
        std::vector<std::uint8_t> ip;
    };
    const Case cases[] = {
        {Protocol::Pptp, 0, {}, {1723}, {47}},
        {Protocol::L2tp, 0, {500, 1701, 4500}, {}, {50}},
        {Protocol::OvpnUdp, 1194, {1194}, {}, {}},
        {Protocol::OvpnUdpPlus, 5000, {5000}, {}, {}},
        {Protocol::OvpnTcp, 443, {}, {443}, {}},
        {Protocol::OvpnTcpPlus, 8443, {}, {8443}, {}},
        {Protocol::Ipsec, 0, {500, 4500}, {}, {50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ProtocolName(c.protocol).toStdString());
        QString note;
        const FirewallPolicy policy = KillSwitchFor(Arguments(c.protocol, c.port), note);
        EXPECT_TRUE(policy.blockOutsideTunnel);
        EXPECT_FALSE(policy.allowLocalNetworks);
        EXPECT_EQ(policy.server, Ip("10.77.0.1"));
        EXPECT_EQ(policy.udpPorts, c.udp);
        EXPECT_EQ(policy.tcpPorts, c.tcp);
        EXPECT_EQ(policy.ipProtocols, c.ip);
        EXPECT_EQ(policy.proxy, 0u);
        EXPECT_TRUE(policy.tunnelDevices.empty()) << "no tunnel exists yet";
        EXPECT_EQ(note, QString());
    }
}

TEST(KillSwitchFor, TheLocalNetworksAndAProxyByAddressPassAProxyByNameDoesNot) {
    helperbus::ConnectArguments arguments = Arguments(Protocol::OvpnTcp, 443);
    arguments.options |= helperbus::kConnectAllowLocalNetworks;
    arguments.proxyHost = QStringLiteral("192.168.1.5");
    arguments.proxyPort = 3128;
    QString note;
    FirewallPolicy policy = KillSwitchFor(arguments, note);
    EXPECT_TRUE(policy.allowLocalNetworks);
    EXPECT_EQ(policy.proxy, Ip("192.168.1.5"));
    EXPECT_EQ(policy.proxyPort, 3128);
    EXPECT_EQ(note, QString());

    // The service never looks a name up: the proxy stays out, and the log says why.
    arguments.proxyHost = QStringLiteral("proxy.example");
    policy = KillSwitchFor(arguments, note);
    EXPECT_EQ(policy.proxy, 0u);
    EXPECT_TRUE(note.contains(QStringLiteral("proxy.example"))) << note.toStdString();
}

TEST(FilterFor, OnlyTheDeviceOfTheTunnelThatIsUpPasses) {
    QString note;
    const FirewallPolicy killSwitch = KillSwitchFor(Arguments(Protocol::Pptp), note);
    struct Case {
        const char* name;
        const FirewallPolicy* killSwitch;
        bool ipv6;
        const char* device;
        bool blocksOutside;
        std::vector<std::string> devices;
    };
    const Case cases[] = {
        {"nothing asked", nullptr, false, "", false, {}},
        {"IPv6 block while up", nullptr, true, "rideze0", false, {"rideze0"}},
        {"kill switch while dialling", &killSwitch, false, "", true, {}},
        {"kill switch while up", &killSwitch, true, "ppp1", true, {"ppp1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirewallPolicy policy =
            FilterFor(c.killSwitch, c.ipv6, QString::fromLatin1(c.device));
        EXPECT_EQ(policy.blockOutsideTunnel, c.blocksOutside);
        EXPECT_EQ(policy.blockIpv6, c.ipv6);
        EXPECT_EQ(policy.tunnelDevices, c.devices);
        if (c.killSwitch != nullptr) {
            EXPECT_EQ(policy.tcpPorts, killSwitch.tcpPorts);
            EXPECT_EQ(policy.ipProtocols, killSwitch.ipProtocols);
        }
    }
}

TEST(TunnelDnsFor, TheUsersOwnWinOtherwiseThePushedOnesThatPass) {
    struct Case {
        const char* name;
        QStringList user;
        QStringList pushed;
        QStringList expected;
        QStringList dropped;
    };
    const Case cases[] = {
        {"the user's own", {"1.1.1.1"}, {"10.9.0.1"}, {"1.1.1.1"}, {}},
        {"pushed", {}, {"10.9.0.1", "10.9.0.2"}, {"10.9.0.1", "10.9.0.2"}, {}},
        {"none", {}, {}, {}, {}},
        {"a repeat counts once", {}, {"10.9.0.1", "10.9.0.1"}, {"10.9.0.1"}, {}},
        {"leading zeros and words are left out",
         {},
         {"010.9.0.1", "dns.example", "10.9.0.3\n", "10.9.0.4"},
         {"10.9.0.4"},
         {"010.9.0.1", "dns.example", "10.9.0.3\n"}},
        {"at most three",
         {},
         {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"},
         {"10.9.0.1", "10.9.0.2", "10.9.0.3"},
         {"10.9.0.4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList dropped;
        EXPECT_EQ(TunnelDnsFor(c.user, c.pushed, dropped), c.expected);
        EXPECT_EQ(dropped, c.dropped);
    }
}

}  // namespace
}  // namespace rideze
