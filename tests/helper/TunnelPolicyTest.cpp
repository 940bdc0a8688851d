// What the service puts in force around a tunnel, decided as pure functions.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engines/bus/HelperBus.h"
#include "helper/TunnelPolicy.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Parses dotted IPv4 text with inet_pton and returns the raw s_addr, in the network byte order
// inet_pton writes, so it compares directly with the server and proxy fields of a FirewallPolicy.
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

// Each protocol must open exactly the UDP ports, TCP ports and IP protocol numbers its server
// needs, and nothing else. No local networks, no proxy, no device and no note are expected.
TEST(KillSwitchFor, EachProtocolLetsThroughWhatItsServerUses) {
    struct Case {
        Protocol protocol;
        quint16 port;
        std::vector<std::uint16_t> udp;
        std::vector<std::uint16_t> tcp;
        std::vector<std::uint8_t> ip;
    };
    // For the OpenVPN rows the request's port is the only port let through: 5000 and 8443 show it
    // is taken from the request, while the other protocols ignore the port and get fixed lists.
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
        // Names the protocol in any failure, so a broken row is identifiable inside the loop.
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
        // A kill switch built at connect time has no device yet. The device is added only once the
        // tunnel reports it.
        EXPECT_TRUE(policy.tunnelDevices.empty()) << "no tunnel exists yet";
        EXPECT_EQ(note, QString());
    }
}

// The local-networks option sets allowLocalNetworks. A proxy given as a literal address is stored
// in network order together with its port, and the note stays empty.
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
    // The same arguments with a host name instead: the proxy address stays 0, so no hole is opened
    // for it, and the note carries the name so the log can explain the refusal.
    policy = KillSwitchFor(arguments, note);
    EXPECT_EQ(policy.proxy, 0u);
    EXPECT_TRUE(note.contains(QStringLiteral("proxy.example"))) << note.toStdString();
}

// The state file's kill switch is read back exactly, and a record that was tampered with or
// torn is refused as a whole rather than read in part.
TEST(KillSwitchRecord, ReadsBackWhatItWroteAndRefusesAnythingElse) {
    // PPTP is used because its policy carries IP protocol numbers; the assertion below makes sure
    // the round trip covers that list as well as the ports.
    helperbus::ConnectArguments arguments = Arguments(Protocol::Pptp);
    arguments.options |= helperbus::kConnectAllowLocalNetworks;
    arguments.proxyHost = QStringLiteral("192.168.1.5");
    arguments.proxyPort = 3128;
    QString note;
    FirewallPolicy written = KillSwitchFor(arguments, note);
    ASSERT_FALSE(written.ipProtocols.empty());
    // A device is set before writing only to show that reading back leaves it out.
    written.tunnelDevices = {"ppp0"};
    const QJsonObject record = KillSwitchRecord(written);
    const std::optional<FirewallPolicy> read = KillSwitchFromRecord(record);
    ASSERT_TRUE(read);
    // The expected result is the written policy minus its devices. Every other field, proxy and
    // local-networks flag included, must come back equal.
    FirewallPolicy expected = written;
    expected.tunnelDevices.clear();  // a successor never lets a predecessor's device through
    EXPECT_EQ(*read, expected);
    // Without a server or a proxy.
    EXPECT_EQ(KillSwitchFromRecord(KillSwitchRecord(StrictestKillSwitch())),
              std::optional<FirewallPolicy>(StrictestKillSwitch()));

    // Each entry breaks one field of a good record: a missing value, the wrong JSON type, a port
    // outside 1..65535, a fraction, a protocol past 255, or a proxy port of 0 or below. Any one of
    // them must make the whole read return nullopt.
    const std::vector<std::pair<const char*, std::function<void(QJsonObject&)>>> spoiled = {
        {"no server", [](QJsonObject& r) { r.remove(QStringLiteral("server")); }},
        {"server with a leading zero",
         [](QJsonObject& r) { r[QStringLiteral("server")] = QStringLiteral("10.77.0.01"); }},
        {"server as a number", [](QJsonObject& r) { r[QStringLiteral("server")] = 16777226; }},
        {"port 0", [](QJsonObject& r) { r[QStringLiteral("tcpPorts")] = QJsonArray{0}; }},
        {"port too large",
         [](QJsonObject& r) { r[QStringLiteral("udpPorts")] = QJsonArray{65536}; }},
        {"port not whole", [](QJsonObject& r) { r[QStringLiteral("udpPorts")] = QJsonArray{1.5}; }},
        {"port as text",
         [](QJsonObject& r) { r[QStringLiteral("udpPorts")] = QJsonArray{QStringLiteral("53")}; }},
        {"protocol 256",
         [](QJsonObject& r) { r[QStringLiteral("ipProtocols")] = QJsonArray{256}; }},
        {"ports not a list", [](QJsonObject& r) { r[QStringLiteral("tcpPorts")] = 443; }},
        {"local networks as text",
         [](QJsonObject& r) { r[QStringLiteral("allowLocalNetworks")] = QStringLiteral("yes"); }},
        {"proxy without its port", [](QJsonObject& r) { r[QStringLiteral("proxyPort")] = 0; }},
        {"proxy port negative", [](QJsonObject& r) { r[QStringLiteral("proxyPort")] = -1; }},
    };
    for (const auto& [name, spoil] : spoiled) {
        SCOPED_TRACE(name);
        // A fresh copy for each entry, so that exactly one field is wrong at a time.
        QJsonObject bad = record;
        spoil(bad);
        EXPECT_FALSE(KillSwitchFromRecord(bad));
    }
}

// FilterFor takes an optional kill switch, an IPv6 block flag and a device name. The device is
// listed only when some filter is asked for and the name is not empty. Without a kill switch
// nothing outside the tunnel is blocked, as the last row shows with a device but no filter.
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
        {"a tunnel up without a filter", nullptr, false, "rideze0", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirewallPolicy policy =
            FilterFor(c.killSwitch, c.ipv6, QString::fromLatin1(c.device));
        EXPECT_EQ(policy.blockOutsideTunnel, c.blocksOutside);
        EXPECT_EQ(policy.blockIpv6, c.ipv6);
        EXPECT_EQ(policy.tunnelDevices, c.devices);
        // Ports and protocols are checked only when a kill switch was passed; they are copied from
        // it unchanged.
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

TEST(RouteProbesFor, EachModeChecksWhatItPromisesToSendThroughTheTunnel) {
    // The home probe is optional because a home list may be empty. The two foreign probes are
    // fixed constants.
    const std::uint32_t home = *Ipv4Of(QStringLiteral("1.0.1.1"));
    const std::uint32_t low = *Ipv4Of(QString::fromLatin1(kForeignProbeLow));
    const std::uint32_t high = *Ipv4Of(QString::fromLatin1(kForeignProbeHigh));
    struct Case {
        const char* name;
        int mode;
        std::optional<std::uint32_t> home;
        std::vector<std::uint32_t> probes;
    };
    // Global mode probes both foreign addresses, plus home when known. Abroad mode probes only the
    // foreign ones, specified mode only home, and specified mode with no home or an unknown mode
    // such as 7 probes nothing.
    const Case cases[] = {
        {"all", kRouteGlobal, home, {low, high, home}},
        {"all, no home list", kRouteGlobal, std::nullopt, {low, high}},
        {"abroad", kRouteAbroad, home, {low, high}},
        {"home list", kRouteSpecified, home, {home}},
        {"home list that is empty", kRouteSpecified, std::nullopt, {}},
        {"no such mode", 7, home, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> probes;
        // Only the addresses are compared, and in order, since vector equality is order-sensitive.
        for (const RouteProbe& probe : RouteProbesFor(c.mode, c.home)) {
            probes.push_back(probe.address);
        }
        EXPECT_EQ(probes, c.probes);
    }
}

TEST(FirstRouteHost, TheFirstHostOfTheFirstPrefixAdded) {
    struct Case {
        const char* name;
        const char* text;
        const char* host;  // nullptr: none
    };
    const Case cases[] = {
        {"plain", "ADD 1.0.1.0 MASK 255.255.255.0 vpn METRIC default IF default\n", "1.0.1.1"},
        {"comments and blanks first", "; list\n\n  ; more\nADD 36.0.0.0 MASK 255.0.0.0 vpn\n",
         "36.0.0.1"},
        {"host bits set in the network", "ADD 10.1.2.3 MASK 255.255.0.0 default\n", "10.1.0.1"},
        {"a single host", "ADD 8.8.4.4 MASK 255.255.255.255 vpn\n", "8.8.4.4"},
        {"deletions do not count", "DELETE 1.0.1.0 MASK 255.255.255.0 default\n", nullptr},
        {"no mask", "ADD 1.0.1.0 255.255.255.0\n", nullptr},
        {"not an address", "ADD one MASK 255.0.0.0 vpn\n", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::uint32_t> host = FirstRouteHost(QByteArray(c.text));
        if (c.host == nullptr) {
            EXPECT_FALSE(host.has_value());
        } else {
            // Compared against Ipv4Of, so both sides share one byte order.
            EXPECT_EQ(host, Ipv4Of(QString::fromLatin1(c.host)));
        }
    }
}

// The shipped lists: the home probe lies in the list the tunnel routes, and the foreign probes
// in no prefix of the list that goes around it, so that a correct tunnel always passes.
TEST(RouteProbesFor, TheProbesFitTheShippedRouteLists) {
    // Reads a shipped list from the route data directory. A file that fails to open is reported
    // here, and the checks below then fail on its missing prefixes.
    const auto read = [](const char* name) {
        QFile file(QStringLiteral(RIDEZE_ROUTE_DATA "/") + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return file.readAll();
    };
    const QByteArray home = read("china.tem");
    const QByteArray abroad = read("addroute.tem");
    // The home list must yield a host, or the home probe would have nothing to test.
    ASSERT_TRUE(FirstRouteHost(home));
    int prefixes = 0;
    for (const QByteArray& line : abroad.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // A prefix line needs at least four words starting with ADD: words[1] is the network and
        // words[3] the mask, while words[2] is not checked.
        if (words.size() < 4 || words[0] != "ADD") {
            continue;
        }
        ++prefixes;
        const std::uint32_t network = ntohl(*Ipv4Of(QString::fromLatin1(words[1])));
        const std::uint32_t mask = ntohl(*Ipv4Of(QString::fromLatin1(words[3])));
        for (const char* probe : {kForeignProbeLow, kForeignProbeHigh}) {
            // A probe lies in a prefix when its masked address equals the network. Neither foreign
            // probe may fall inside any prefix that is routed around the tunnel.
            EXPECT_NE(ntohl(*Ipv4Of(QString::fromLatin1(probe))) & mask, network)
                << probe << " lies in " << line.constData();
        }
    }
    // Guards against an empty or misread file, which would let the loop pass vacuously.
    EXPECT_GT(prefixes, 0);
    // The home probe is in the first prefix, which mode 0 sends around the tunnel.
    const QByteArray firstAbroad = abroad.mid(abroad.indexOf("\nADD"));
    EXPECT_EQ(FirstRouteHost(home), FirstRouteHost(firstAbroad));
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

// A control group is named by its path below the hierarchy's root; the service takes only one
// that exists as itself and that the caller's user owns, as the user's own service manager owns
// the scopes it makes.
TEST(CheckAppGroup, ACallerMayNameOnlyAGroupOfItsOwn) {
    // chown to another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to another user";
    }
    constexpr uint kUser = 65534;
    test::TempDir root;
    // A fake control-group tree under a temporary directory: a user manager's subtree and a system
    // service.
    QDir(root.Path()).mkpath(QStringLiteral("user.slice/user@65534.service/app.slice/run-1.scope"));
    QDir(root.Path()).mkpath(QStringLiteral("system.slice/cron.service"));
    // Only the manager and the groups below it go to kUser. user.slice and system.slice stay with
    // root, so climbing above the manager reaches groups the user does not own.
    for (const char* own :
         {"user.slice/user@65534.service", "user.slice/user@65534.service/app.slice",
          "user.slice/user@65534.service/app.slice/run-1.scope"}) {
        ASSERT_EQ(
            ::chown(QFile::encodeName(root.Path() + QLatin1String(own)).constData(), kUser, kUser),
            0);
    }
    // A link inside the user's own group to a group of the system's.
    ASSERT_TRUE(QFile::link(root.Path() + QStringLiteral("system.slice/cron.service"),
                            root.Path() + QStringLiteral("user.slice/user@65534.service/cron")));
    const QString scope = QStringLiteral("user.slice/user@65534.service/app.slice/run-1.scope");
    // way must be 1 or 2 (0 and 3 are refused). level is the number of path components: 4 for the
    // scope and 2 for the manager or cron.service.
    struct Case {
        const char* what;
        QString path;
        uint uid;
        int way;
        int level;  // 0: refused
    };
    // Root may name a system group, but not through a symbolic link, with "..", as the bare root,
    // empty, with a doubled slash, or with a quote or newline. One leading slash, as /proc shows
    // paths, is accepted.
    const std::vector<Case> cases = {
        {"the user's scope", scope, kUser, 1, 4},
        {"as /proc shows it", QLatin1Char('/') + scope, kUser, 2, 4},
        {"the user's manager, all its programs", QStringLiteral("user.slice/user@65534.service"),
         kUser, 1, 2},
        {"root names any group", QStringLiteral("system.slice/cron.service"), 0, 1, 2},
        {"a system service's group", QStringLiteral("system.slice/cron.service"), kUser, 1, 0},
        {"another user's slice", QStringLiteral("user.slice"), kUser, 1, 0},
        {"through a link", QStringLiteral("user.slice/user@65534.service/cron"), 0, 1, 0},
        {"a group that is not there", scope + QStringLiteral("/gone"), kUser, 1, 0},
        {"up and out", scope + QStringLiteral("/../../../.."), 0, 1, 0},
        {"the root", QStringLiteral("/"), 0, 1, 0},
        {"nothing", QString(), 0, 1, 0},
        {"a doubled slash", QStringLiteral("user.slice//user@65534.service"), 0, 1, 0},
        {"a quote for nft's text", QStringLiteral("user.slice\" accept"), 0, 1, 0},
        {"a new line", QStringLiteral("user.slice\nx"), 0, 1, 0},
        {"no such way", scope, kUser, 3, 0},
        {"no way at all", scope, kUser, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        const std::optional<AppGroup> group =
            CheckAppGroup(root.Path(), c.path, c.uid, c.way, error);
        // A refusal must come with a non-empty reason.
        if (c.level == 0) {
            EXPECT_FALSE(group);
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_TRUE(group) << error.toStdString();
        EXPECT_EQ(group->level, c.level);
        // The stored path is the request with one leading slash removed.
        EXPECT_EQ(QString::fromStdString(group->path), c.path.mid(c.path.startsWith(u'/') ? 1 : 0));
        EXPECT_EQ(static_cast<int>(group->way), c.way);
    }
}

// An empty string from AppGroupPathError means the path is accepted. Depth and length are bounded
// separately.
TEST(AppGroupPathError, DepthAndLengthAreBounded) {
    std::string deep;
    // 32 components "g/g/…/g" make 63 characters, far below the length bound, so only the depth
    // limit applies: 32 are accepted and 33 refused.
    for (int i = 0; i < 32; ++i) {
        deep += (i > 0 ? "/" : "") + std::string("g");
    }
    EXPECT_EQ(AppGroupPathError(deep), "");
    EXPECT_NE(AppGroupPathError(deep + "/g"), "");
    // A single 1024-character component tests length alone: 1024 is accepted and 1025 refused.
    EXPECT_EQ(AppGroupPathError(std::string(1024, 'a')), "");
    EXPECT_NE(AppGroupPathError(std::string(1025, 'a')), "");
}

}  // namespace
}  // namespace rideze
