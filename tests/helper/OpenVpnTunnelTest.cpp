// Tunnels as the window program makes them: its engine asks rideze-helper over a private bus,
// the service runs the real openvpn and route tool in the lab's client namespace, and the lab's
// server namespace runs a UDP and a TCP server. Traffic to the host behind the servers shows
// whether the tunnel carries it; the client namespace's addresses, routes and rules show that
// nothing is left after any end of a tunnel, its caller or the service killed included.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TunnelFixture.h"
#include "core/Connection.h"
#include "core/ProxySetting.h"
#include "engines/bus/HelperBus.h"
#include "engines/drivers/TapAdapter.h"
#include "engines/remote/HelperCalls.h"
#include "engines/remote/RemoteEngines.h"
#include "engines/routes/RouteTable.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"
#include "support/DnsResponder.h"
#include "support/EngineRecorder.h"
#include "support/EventsUntil.h"
#include "support/NamespaceState.h"
#include "support/NetnsFixture.h"
#include "support/OpenVpnLab.h"
#include "support/PrivateBus.h"

namespace rideze {
namespace {

using test::EventsUntil;
using test::RunCommand;

// Names resolve from files of the test's own until the scope ends: the calling thread moves
// into a mount namespace of its own, in which `hosts` and `resolvConf` cover the machine's
// /etc/hosts and /etc/resolv.conf. Programs the thread starts meanwhile see the same.
class ScopedPrivateNames {
public:
    ScopedPrivateNames(const QString& hosts, const QString& resolvConf)
        : saved_(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (saved_ < 0 || unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare: ") + strerror(errno);
            return;
        }
        entered_ = true;
        // Private first, so nothing mounted here reaches the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(QFile::encodeName(hosts).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) !=
                0 ||
            mount(QFile::encodeName(resolvConf).constData(), "/etc/resolv.conf", nullptr, MS_BIND,
                  nullptr) != 0) {
            error_ = std::string("mount: ") + strerror(errno);
        }
    }
    ~ScopedPrivateNames() {
        if (entered_) {
            setns(saved_, CLONE_NEWNS);
        }
        if (saved_ >= 0) {
            close(saved_);
        }
    }
    ScopedPrivateNames(const ScopedPrivateNames&) = delete;
    ScopedPrivateNames& operator=(const ScopedPrivateNames&) = delete;

    const std::string& Error() const { return error_; }

private:
    int saved_;
    bool entered_ = false;
    std::string error_;
};

class OpenVpnTunnelTest : public test::TunnelFixture {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        openvpn_ = QStandardPaths::findExecutable(
            QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (openvpn_.isEmpty()) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        lab_ = std::make_unique<test::OpenVpnLab>();
        ASSERT_EQ(lab_->Error(), "");

        QFile templateFile(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        ASSERT_TRUE(templateFile.open(QIODevice::ReadOnly));
        dir.Write("openvpn/template.ovpn", templateFile.readAll());
        ASSERT_TRUE(
            QFile::copy(QString::fromStdString(lab_->CaFile()), dir.File("openvpn/ca.crt")));
        ASSERT_TRUE(QFile::link(openvpn_, dir.File("openvpn/openvpn")));
        // The tunnel device is installed once and stays (down) between tunnels: the state to
        // come back to has it.
        ASSERT_EQ(RunCommand({"ip", "netns", "exec", lab_->ClientNs(), openvpn_.toStdString(),
                              "--mktun", "--dev", kTunnelDevice, "--dev-type", "tun"})
                      .exitCode,
                  0);
        StartService(lab_->ClientNs(), openvpn_);

        inside_ = std::make_unique<test::ScopedNetns>(lab_->ClientNs());
        ASSERT_EQ(inside_->Error(), "");
    }

    void TearDown() override {
        StopService();
        inside_.reset();
        state_.reset();
        lab_.reset();
    }

    // The process id of the service's running openvpn, from its state file.
    int OpenVpnPid() {
        const QJsonObject state =
            QJsonDocument::fromJson(dir.Read("run/helper-state.json")).object();
        return state.value(QStringLiteral("openVpnPid")).toInt();
    }

    void Request(const QString& protocol, int routeMode) {
        ConnectionRequest request;
        request.address = QString::fromStdString(lab_->ServerAddress());
        request.protocol = ProtocolFromName(protocol).value_or(Protocol::None);
        const bool udp = protocol.startsWith(QLatin1String("OVPN-UDP"));
        request.port = QString::number(udp ? lab_->UdpPort() : lab_->TcpPort());
        request.routeMode = routeMode;
        request.user = QByteArray::fromStdString(lab_->User());
        request.password =
            password_.isNull() ? QByteArray::fromStdString(lab_->Password()) : password_;
        request.proxyHost = proxy_.host;
        request.proxyPort = proxy_.port;
        request.dnsServers = dnsServers_;
        request_ = request;
    }

    // Starts an attempt and waits for the tunnel or the end; true when the tunnel is up.
    bool Connect(const QString& protocol, int routeMode, int timeoutMs = 30000) {
        Request(protocol, routeMode);
        return TunnelFixture::Connect(request_, QStringLiteral("status:str_connect_ok"), timeoutMs);
    }

    // The client namespace's state; the route tool removes a route table after the tunnel's
    // end, so a comparison waits for it.
    std::string NetworkState() { return State().Snapshot(); }
    ::testing::AssertionResult NetworkStateBecomes(const std::string& expected) {
        return State().Becomes(expected);
    }
    test::NamespaceState& State() {
        if (!state_) {
            state_ = std::make_unique<test::NamespaceState>(
                lab_->ClientNs(), std::vector<std::string>{kTunnelDevice});
        }
        return *state_;
    }
    std::string TunnelAddress() { return State().AddressOf(kTunnelDevice); }
    bool PingsInsideSoon() { return State().PingsSoon(lab_->InsideAddress()); }
    // The service's packet filter in the client's namespace; empty when there is none.
    std::string FilterTable() const {
        return test::RunCommand({"ip", "netns", "exec", lab_->ClientNs(), "nft", "list", "table",
                                 "inet", "rideze"})
            .standardOutput;
    }
    bool PingInside() { return State().Pings(lab_->InsideAddress()); }
    std::string DeviceFor(const std::string& address) { return State().DeviceFor(address); }
    size_t MainRouteCount() { return State().MainRouteCount(); }
    std::string Ip(const std::vector<std::string>& words) { return State().Ip(words); }

    std::unique_ptr<test::OpenVpnLab> lab_;
    std::unique_ptr<test::ScopedNetns> inside_;
    QString openvpn_;
    ConnectionRequest request_;
    QByteArray password_;  // null: the lab's password
    ProxyEndpoint proxy_;
    QStringList dnsServers_;  // the user's own name servers
    std::unique_ptr<test::NamespaceState> state_;
};

TEST_F(OpenVpnTunnelTest, EveryVariantCarriesTrafficAndLeavesNothingBehind) {
    const std::string before = NetworkState();
    ASSERT_FALSE(PingInside());
    for (const char* protocol : {"OVPN-UDP", "OVPN-TCP", "OVPN-UDP+", "OVPN-TCP+"}) {
        SCOPED_TRACE(protocol);
        ASSERT_TRUE(Connect(QString::fromLatin1(protocol), kRouteGlobal))
            << reports_.Events().join(" | ").toStdString() << "\n"
            << dir.Read("openvpn.log").toStdString();
        const QStringList events = reports_.Events();
        const qsizetype connecting = events.indexOf("status:str_connecting");
        ASSERT_GE(connecting, 0);
        EXPECT_EQ(events.mid(connecting),
                  (QStringList{"status:str_connecting", "connected", "status:str_connect_ok"}));
        EXPECT_FALSE(reports_.TunnelAddress().isEmpty());
        EXPECT_EQ(reports_.TunnelAddress().toStdString(), TunnelAddress());
        EXPECT_TRUE(PingsInsideSoon());

        // An end the user asked for is no drop.
        ASSERT_TRUE(Disconnect());
        EXPECT_EQ(reports_.Events().mid(reports_.Events().size() - 2),
                  (QStringList{"status:str_disconnecing", "ended:0"}));
        EXPECT_TRUE(NetworkStateBecomes(before));
        EXPECT_FALSE(PingInside());
    }
    // The log holds what openvpn printed, never the password.
    const QByteArray log = dir.Read("openvpn.log");
    EXPECT_TRUE(log.contains("Initialization Sequence Completed"));
    EXPECT_FALSE(log.contains(QByteArray::fromStdString(lab_->Password())));
}

TEST_F(OpenVpnTunnelTest, RouteModesPlaceTheHomeNetworkAsChosen) {
    const std::string before = NetworkState();
    const size_t routesBefore = MainRouteCount();
    const std::string plainDevice = DeviceFor(test::kHomeAddress);
    ASSERT_FALSE(plainDevice.empty());

    for (const int mode : {kRouteAbroad, kRouteGlobal, kRouteSpecified}) {
        SCOPED_TRACE(testing::Message() << "route mode " << mode);
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), mode))
            << reports_.Events().join(" | ").toStdString();
        // The route tool applies a table while the tunnel comes up, or just after.
        EXPECT_TRUE(
            test::RoutesFollowMode(State(), mode, kTunnelDevice, plainDevice, routesBefore));
        ASSERT_TRUE(Disconnect());
        // Mode 2's routes run through the tunnel device, so they go with the tunnel.
        EXPECT_TRUE(NetworkStateBecomes(before));
    }
}

// The user moves to another network while connected in mode 0: a second link out of the
// client's namespace takes the default route and the first goes down. The home routes and
// the route to the server follow the new way out, openvpn makes the tunnel again from there,
// and nothing of either network's routes is left after the disconnect.
TEST_F(OpenVpnTunnelTest, ARoamToAnotherLinkMovesTheRoutesAroundTheTunnelAndItComesBack) {
    const std::string server = lab_->ServerAddress();
    const std::string firstLink = DeviceFor(server);
    ASSERT_FALSE(firstLink.empty());
    const std::string before = NetworkState();
    test::SecondLink secondLink(lab_->ClientNs(), lab_->ServerNs());
    ASSERT_EQ(secondLink.Error(), "");

    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad)) << Failure();
    ASSERT_TRUE(EventsUntil([&] { return DeviceFor(test::kHomeAddress) == firstLink; }, 15000));
    ASSERT_TRUE(PingsInsideSoon());
    const qsizetype upEvents = reports_.Events().size();

    ASSERT_EQ(secondLink.MoveFrom(firstLink), "");
    EXPECT_TRUE(EventsUntil(
        [&] { return DeviceFor(test::kHomeAddress) == test::SecondLink::kDevice; }, 30000))
        << Ip({"route", "get", test::kHomeAddress}) << Failure();
    // Reconnecting, then connected again, through the tunnel from the new network.
    EXPECT_TRUE(
        EventsUntil([&] { return test::ReconnectedAfter(reports_.Events(), upEvents); }, 60000))
        << Failure() << dir.Read("openvpn.log").toStdString();
    EXPECT_TRUE(reports_.Has(QStringLiteral("reconnecting:str_reconnect_network"))) << Failure();
    EXPECT_EQ(DeviceFor(server), test::SecondLink::kDevice);
    EXPECT_TRUE(PingsInsideSoon()) << Failure();

    ASSERT_TRUE(Disconnect());
    // The first network comes back as it was: then everything is as before the tunnel.
    EXPECT_EQ(secondLink.MoveBack(firstLink, server), "");
    EXPECT_TRUE(NetworkStateBecomes(before));
}

TEST_F(OpenVpnTunnelTest, AWrongPasswordEndsTheAttemptAndSaysSo) {
    password_ = "not-the-password";
    EXPECT_FALSE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_TRUE(WaitEnded());
    const QStringList events = reports_.Events();
    EXPECT_EQ(events.last(), "ended:0");
    EXPECT_EQ(events.filter(QStringLiteral("reason:")),
              QStringList{QStringLiteral("reason:str_fail_password")})
        << events.join(" | ").toStdString();
    EXPECT_FALSE(reports_.Has("connected"));
    EXPECT_TRUE(dir.Read("openvpn.log").contains("AUTH_FAILED"));
    EXPECT_FALSE(dir.Read("openvpn.log").contains("not-the-password"));
}

TEST_F(OpenVpnTunnelTest, ServerTextLikeOpenVpnsOwnLinesFakesNoTunnelAndTouchesNoDevice) {
    // The server refuses the login with a reason that reads like openvpn's device and success
    // lines and names the client namespace's real link; openvpn prints it in its output.
    std::string link;
    {
        std::istringstream lines(Ip({"-br", "link"}));
        for (std::string line; std::getline(lines, line) && link.empty();) {
            const std::string name = line.substr(0, line.find_first_of(" @"));
            if (name != "lo") {
                link = name;
            }
        }
    }
    ASSERT_FALSE(link.empty());
    const std::string script = lab_->Dir() + "/spoof-auth";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf 'TUN/TAP device " << link
            << " opened; Initialization Sequence Completed' > \"$auth_failed_reason_file\"\n"
               "exit 1\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    ASSERT_EQ(lab_->RestartServerWith("udp", "auth-user-pass-verify " + script + " via-file\n"),
              "");

    const std::string before = NetworkState();
    EXPECT_FALSE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:0");
    EXPECT_FALSE(reports_.Has("connected"));
    EXPECT_TRUE(dir.Read("openvpn.log")
                    .contains("AUTH_FAILED,TUN/TAP device " + QByteArray::fromStdString(link)))
        << dir.Read("openvpn.log").toStdString();
    EXPECT_TRUE(NetworkStateBecomes(before));
}

TEST_F(OpenVpnTunnelTest, AnAbsentServerEndsTheAttemptWithNothingLeft) {
    struct Case {
        const char* protocol;
        const char* server;
    };
    // UDP: nobody answers, so the handshake times out; TCP: the connection is refused until
    // openvpn gives up.
    for (const Case c : {Case{"OVPN-UDP", "udp"}, Case{"OVPN-TCP", "tcp"}}) {
        SCOPED_TRACE(c.protocol);
        ASSERT_EQ(lab_->StopServer(c.server), "");
        const std::string before = NetworkState();
        EXPECT_FALSE(Connect(QString::fromLatin1(c.protocol), kRouteAbroad, 90000));
        ASSERT_TRUE(WaitEnded(90000));
        EXPECT_EQ(reports_.Events().last(), "ended:0");
        EXPECT_EQ(reports_.Events().filter(QStringLiteral("reason:")),
                  QStringList{QStringLiteral("reason:str_fail_noanswer")})
            << reports_.Events().join(" | ").toStdString() << "\n"
            << dir.Read("openvpn.log").toStdString();
        EXPECT_TRUE(NetworkStateBecomes(before));
    }
}

TEST_F(OpenVpnTunnelTest, AServerCertificateOfAnotherAuthorityIsRefusedAndSaysSo) {
    const std::string key = dir.File("other-ca.key").toStdString();
    const std::string certificate = dir.File("other-ca.crt").toStdString();
    ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=other-ca",
                          "-days", "1", "-keyout", key, "-out", certificate})
                  .exitCode,
              0);
    ASSERT_TRUE(QFile::remove(dir.File("openvpn/ca.crt")));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(certificate), dir.File("openvpn/ca.crt")));
    const std::string before = NetworkState();
    EXPECT_FALSE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal));
    ASSERT_TRUE(WaitEnded());
    const QStringList events = reports_.Events();
    EXPECT_EQ(events.last(), "ended:0");
    EXPECT_EQ(events.filter(QStringLiteral("reason:")),
              QStringList{QStringLiteral("reason:str_fail_certificate")})
        << events.join(" | ").toStdString() << "\n"
        << dir.Read("openvpn.log").toStdString();
    EXPECT_TRUE(NetworkStateBecomes(before));
}

TEST_F(OpenVpnTunnelTest, AMissingOpenVpnFailsTheAttemptAndSaysSo) {
    ASSERT_TRUE(QFile::remove(dir.File("openvpn/openvpn")));
    EXPECT_FALSE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal));
    ASSERT_TRUE(WaitEnded());
    const QStringList events = reports_.Events();
    ASSERT_GE(events.size(), 2) << events.join(" | ").toStdString();
    EXPECT_EQ(events[events.size() - 2], "reason:str_fail_openvpn_missing")
        << events.join(" | ").toStdString();
    EXPECT_TRUE(events.last().startsWith(QStringLiteral("failed:")))
        << events.join(" | ").toStdString();
}

TEST_F(OpenVpnTunnelTest, AKilledOpenVpnLeavesNothingBehind) {
    const std::string before = NetworkState();
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_TRUE(PingsInsideSoon());
    ASSERT_GT(OpenVpnPid(), 0);
    ASSERT_EQ(::kill(OpenVpnPid(), SIGKILL), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_TRUE(NetworkStateBecomes(before));
}

// openvpn as the service runs it where the package made its user: root while it sets the
// tunnel up, that user from then on. nobody and nogroup stand for _rideze.
class OpenVpnTunnelAsUserTest : public OpenVpnTunnelTest {
protected:
    void SetUp() override {
        const passwd* user = getpwnam("nobody");
        const group* userGroup = getgrnam("nogroup");
        if (user == nullptr || userGroup == nullptr) {
            GTEST_SKIP() << "the system has no user nobody or no group nogroup";
        }
        uid_ = user->pw_uid;
        gid_ = userGroup->gr_gid;
        tunnelUser_ = QStringLiteral("nobody");
        tunnelGroup_ = QStringLiteral("nogroup");
        OpenVpnTunnelTest::SetUp();
    }

    // The ids of `pid` on the "Uid:" or "Gid:" line of its status: real, effective, saved and
    // file system.
    static QList<QByteArray> Ids(int pid, const QByteArray& line) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const QByteArray& each : status.readAll().split('\n')) {
            if (each.startsWith(line)) {
                return each.mid(line.size()).simplified().split(' ');
            }
        }
        return {};
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(OpenVpnTunnelAsUserTest, CarriesTrafficAsThatUserAndLeavesNothingAfterAStopOrAKill) {
    // A route the server pushes through the old gateway lies beside the tunnel: it does not
    // go with the device, and a killed openvpn leaves it.
    ASSERT_EQ(lab_->RestartServerWith("udp", "push \"route 10.66.0.0 255.255.0.0 net_gateway\"\n"),
              "");
    const std::string before = NetworkState();
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal)) << Failure();
        const int pid = OpenVpnPid();
        ASSERT_GT(pid, 0);
        const QByteArray uid = QByteArray::number(uid_);
        const QByteArray gid = QByteArray::number(gid_);
        EXPECT_EQ(Ids(pid, "Uid:"), QList<QByteArray>({uid, uid, uid, uid}));
        EXPECT_EQ(Ids(pid, "Gid:"), QList<QByteArray>({gid, gid, gid, gid}));
        EXPECT_TRUE(PingsInsideSoon());
        EXPECT_NE(Ip({"route", "show", "10.66.0.0/16"}), "");

        if (kill) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            ASSERT_TRUE(WaitEnded());
        } else {
            ASSERT_TRUE(Disconnect());
        }
        EXPECT_EQ(reports_.Events().last(), kill ? "ended:1" : "ended:0");
        EXPECT_TRUE(NetworkStateBecomes(before));
        EXPECT_FALSE(PingInside());
    }
}

TEST_F(OpenVpnTunnelTest, ADeadServerEndsTheTunnel) {
    // The server goes without a word: the client's pings go unanswered, openvpn restarts on
    // the inactivity time-out and gives up when the new handshake fails. The engine ends the
    // tunnel at the first error line (or the third inactivity time-out) and cleans up.
    const std::string before = NetworkState();
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_EQ(lab_->StopServer("udp"), "");
    ASSERT_TRUE(WaitEnded(120000)) << reports_.Events().join(" | ").toStdString();
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_TRUE(dir.Read("openvpn.log").contains("Inactivity timeout"));
    EXPECT_TRUE(NetworkStateBecomes(before));
}

// Packets from the client's link that reach the server namespace other than the tunnel's own
// (UDP or TCP to the servers' port) and IPv6 neighbour discovery, counted there, on the far
// side of the client's packet filter.
class OutsideCounter {
public:
    explicit OutsideCounter(std::string netns) : netns_(std::move(netns)) {
        const test::CommandResult made = RunCommand(
            {"ip", "netns", "exec", netns_, "nft",
             "add table inet rztest; "
             "add chain inet rztest pre { type filter hook prerouting priority -300; }; "
             "add rule inet rztest pre iifname != \"rzsc-*\" accept; "
             "add rule inet rztest pre udp dport 1194 accept; "
             "add rule inet rztest pre tcp dport 1194 accept; "
             "add rule inet rztest pre icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
             "nd-neighbor-advert } accept; "
             "add rule inet rztest pre counter"});
        error_ = made.exitCode == 0 ? "" : made.standardError + made.standardOutput;
    }
    const std::string& Error() const { return error_; }
    std::string Table() const {
        return RunCommand({"ip", "netns", "exec", netns_, "nft", "list", "table", "inet", "rztest"})
            .standardOutput;
    }
    // -1 when the counter cannot be read.
    long long Packets() const {
        const std::string rules = Table();
        long long total = -1;
        auto matches = QRegularExpression(QStringLiteral("counter packets (\\d+)"))
                           .globalMatch(QString::fromStdString(rules));
        while (matches.hasNext()) {
            total = std::max(total, 0LL) + matches.next().captured(1).toLongLong();
        }
        return total;
    }

private:
    std::string netns_;
    std::string error_;
};

bool HasNft() {
    return !QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin")})
                .isEmpty();
}

// One datagram from the calling thread's namespace; whether the kernel took it.
bool SendDatagram(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool sent = sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    close(fd);
    return sent;
}

// The kill switch end to end: while the server is gone and the tunnel with it, nothing from
// the client reaches the outside but the attempts to reach the server's port; the tunnel comes
// back through it, and the user's disconnect lifts it.
TEST_F(OpenVpnTunnelTest, WithTheKillSwitchNothingLeavesWhileTheTunnelIsDown) {
    if (!HasNft()) {
        GTEST_SKIP() << "nft is not installed";
    }
    const OutsideCounter outside(lab_->ServerNs());
    ASSERT_EQ(outside.Error(), "");
    const std::string server = lab_->ServerAddress();
    // Without the switch, the counter sees the client's echo requests to the server.
    ASSERT_TRUE(State().Pings(server));
    ASSERT_GT(outside.Packets(), 0);

    Request(QStringLiteral("OVPN-UDP"), kRouteGlobal);
    request_.blockOutsideTunnel = true;
    ASSERT_TRUE(TunnelFixture::Connect(request_, QStringLiteral("status:str_connect_ok"), 30000))
        << Failure();
    ASSERT_TRUE(PingsInsideSoon());

    // The server goes, and the tunnel with it.
    ASSERT_EQ(lab_->StopServer("udp"), "");
    ASSERT_GT(OpenVpnPid(), 0);
    ASSERT_EQ(::kill(OpenVpnPid(), SIGKILL), 0);
    ASSERT_TRUE(WaitEnded()) << Failure();
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    ASSERT_NE(FilterTable(), "") << "the kill switch holds after the drop";

    const long long before = outside.Packets();
    ASSERT_GE(before, 0);
    EXPECT_FALSE(State().Pings(server));
    EXPECT_FALSE(State().Pings(lab_->InsideAddress()));
    EXPECT_FALSE(SendDatagram(server, 53));
    EXPECT_FALSE(SendDatagram(lab_->InsideAddress(), 7));
    // The server's own port stays open for the reconnect.
    EXPECT_TRUE(SendDatagram(server, lab_->UdpPort()));
    EXPECT_EQ(outside.Packets(), before) << outside.Table();

    // The tunnel comes back inside the switch, and the user's disconnect lifts it.
    ASSERT_EQ(lab_->StartServer("udp"), "");
    reports_.Clear();
    ASSERT_TRUE(TunnelFixture::Connect(request_, QStringLiteral("status:str_connect_ok"), 30000))
        << Failure();
    EXPECT_TRUE(PingsInsideSoon());
    EXPECT_EQ(outside.Packets(), before);
    ASSERT_TRUE(Disconnect()) << Failure();
    EXPECT_TRUE(EventsUntil([&] { return FilterTable().empty(); }, 10000)) << FilterTable();
    EXPECT_TRUE(State().Pings(server));
    EXPECT_GT(outside.Packets(), before);
}

// The kill switch fails closed. Each row: a desktop user's attempt with the kill switch, whose
// program then ends (a dbus-send), leaves the block; then something happens, and the traffic
// that reaches the outside tells whether the block still holds.
TEST_F(OpenVpnTunnelTest, AKillSwitchHoldsUntilItsOwnerOrRootLiftsIt) {
    if (!HasNft()) {
        GTEST_SKIP() << "nft is not installed";
    }
    const OutsideCounter outside(lab_->ServerNs());
    ASSERT_EQ(outside.Error(), "");
    const std::string server = lab_->ServerAddress();
    constexpr uid_t kOwner = 65534;
    constexpr uid_t kOther = 1;
    const auto connectAs = [&](uid_t uid, bool killSwitch) {
        return test::CallHelperAs(
            bus_.Address(), uid,
            {"net.rideze.Helper1.Connect", "string:" + server,
             "uint16:" + std::to_string(lab_->UdpPort()),
             "int32:" + std::to_string(WireValue(Protocol::OvpnUdp)), "int32:1",
             "array:byte:100,101,109,111", "array:byte:120", "string:", "uint16:0", "string:eng",
             "uint32:" + std::to_string(killSwitch ? helperbus::kConnectBlockOutside : 0),
             "array:string:"});
    };
    const auto idle = [&] {
        const HelperStateReply state = QueryHelperState(*client_, 10000);
        return state.tunnel && state.tunnel->state == helperbus::TunnelState::Idle;
    };
    // Whether nothing gets out: echo requests and datagrams to the server's other ports and to
    // the inside, with the outside's counter unchanged.
    const auto blocked = [&] {
        const long long before = outside.Packets();
        const bool pinged = State().Pings(server);
        SendDatagram(server, 53);
        SendDatagram(lab_->InsideAddress(), 7);
        return !pinged && before >= 0 && outside.Packets() == before;
    };
    struct Row {
        const char* trigger;
        std::function<void()> act;
        bool holds;
    };
    const std::vector<Row> rows = {
        {"its owner's program ended", [] {}, true},
        {"the service was killed and started again",
         [&] {
             helper_->Kill();
             StartHelper();
         },
         true},
        {"the service was stopped and started again",
         [&] {
             EXPECT_TRUE(helper_->Stop(30000));
             StartHelper();
         },
         true},
        {"another user's connect",
         [&] {
             const test::CommandResult refused = connectAs(kOther, false);
             EXPECT_NE(refused.output.find(helperbus::kErrorNotOwner), std::string::npos)
                 << refused.output;
         },
         true},
        {"another user's disconnect",
         [&] { test::CallHelperAs(bus_.Address(), kOther, {"net.rideze.Helper1.Disconnect"}); },
         true},
        {"its owner's disconnect",
         [&] {
             const test::CommandResult lifted =
                 test::CallHelperAs(bus_.Address(), kOwner, {"net.rideze.Helper1.Disconnect"});
             EXPECT_EQ(lifted.exitCode, 0) << lifted.output;
         },
         false},
        {"root's disconnect", [&] { EXPECT_FALSE(RequestDisconnect(*client_, 10000).isValid()); },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trigger);
        ASSERT_EQ(FilterTable(), "");
        const test::CommandResult started = connectAs(kOwner, true);
        ASSERT_EQ(started.exitCode, 0) << started.output;
        // The caller is gone at once: its attempt ends, its block stays.
        ASSERT_TRUE(EventsUntil(idle, 20000)) << Failure();
        ASSERT_NE(FilterTable(), "");
        EXPECT_TRUE(blocked()) << outside.Table();

        row.act();
        EXPECT_EQ(EventsUntil([&] { return FilterTable().empty(); }, row.holds ? 1000 : 10000),
                  !row.holds)
            << FilterTable();
        if (row.holds) {
            EXPECT_TRUE(blocked()) << outside.Table();
            // Lifted for the next row, as its owner would.
            test::CallHelperAs(bus_.Address(), kOwner, {"net.rideze.Helper1.Disconnect"});
            ASSERT_TRUE(EventsUntil([&] { return FilterTable().empty(); }, 10000));
        }
        const long long before = outside.Packets();
        EXPECT_TRUE(State().Pings(server));
        EXPECT_GT(outside.Packets(), before);
    }
}

TEST_F(OpenVpnTunnelTest, AManualProxyCarriesTheTunnelUntilItIsRemoved) {
    // The proxy is named as the settings window lets the user name it: one host label.
    dir.Write("names/hosts", "127.0.0.1 localhost\n127.0.0.1 rideze-proxy\n");
    dir.Write("names/resolv.conf", "nameserver 127.0.0.1\n");
    ScopedPrivateNames names(dir.File("names/hosts"), dir.File("names/resolv.conf"));
    ASSERT_EQ(names.Error(), "");
    // The service and its openvpn resolve names as this thread does.
    helper_.reset();
    StartHelper();

    // The proxy runs in the client namespace (this thread's) on its loopback.
    const int log = open(QFile::encodeName(dir.File("proxy.log")).constData(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    SpawnRequest start;
    start.program = QStringLiteral(RIDEZE_CONNECT_PROXY);
    start.arguments = {QStringLiteral("3128")};
    start.stdoutFd = log;
    std::shared_ptr<ChildProcess> proxy = SpawnProcess(start);
    close(log);
    ASSERT_NE(proxy, nullptr);
    struct Stop {
        std::shared_ptr<ChildProcess> child;
        ~Stop() {
            child->Terminate();
            child->Wait(-1);
        }
    } stop{proxy};
    ASSERT_TRUE(EventsUntil([this] { return dir.Read("proxy.log").contains("listening"); }));

    proxy_ = {QStringLiteral("rideze-proxy"), QStringLiteral("3128")};
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteGlobal))
        << reports_.Events().join(" | ").toStdString() << dir.Read("openvpn.log").toStdString();
    const QByteArray through = "CONNECT " + QByteArray::fromStdString(lab_->ServerAddress()) + ":" +
                               QByteArray::number(lab_->TcpPort());
    EXPECT_TRUE(dir.Read("proxy.log").contains(through));
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());

    // Without a proxy the next tunnel goes straight to the server.
    proxy_ = {};
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteGlobal));
    EXPECT_EQ(dir.Read("proxy.log").count("CONNECT "), 1);
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());
}

TEST_F(OpenVpnTunnelTest, ManyCyclesLeaveNothingBehind) {
    const std::string before = NetworkState();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteAbroad))
            << reports_.Events().join(" | ").toStdString();
        ASSERT_TRUE(Disconnect());
        ASSERT_EQ(reports_.Events().last(), "ended:0");
        ASSERT_TRUE(NetworkStateBecomes(before));
    }
}

TEST_F(OpenVpnTunnelTest, AKilledCallerLeavesNothingAndTheNextConnectsAtOnce) {
    const std::string before = NetworkState();
    // A window program of its own, killed without a word once its tunnel is up.
    Request(QStringLiteral("OVPN-UDP"), kRouteAbroad);
    std::string line;
    const std::shared_ptr<ChildProcess> caller = StartCaller(request_, line);
    ASSERT_NE(caller, nullptr) << line << dir.Read("helper.log").data();
    ASSERT_TRUE(PingsInsideSoon());
    ASSERT_FALSE(State().Processes("openvpn").empty());

    caller->Terminate();
    caller->Wait(10000);
    EXPECT_TRUE(EventsUntil([&] { return State().Processes("openvpn").empty(); }, 20000));
    EXPECT_TRUE(NetworkStateBecomes(before));
    EXPECT_FALSE(PingInside());

    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad))
        << reports_.Events().join(" | ").toStdString();
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(NetworkStateBecomes(before));
}

TEST_F(OpenVpnTunnelTest, AKilledServiceIsCleanedUpAtItsRestartAndTheNextConnectsAtOnce) {
    const std::string before = NetworkState();
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteAbroad))
        << reports_.Events().join(" | ").toStdString();
    ASSERT_TRUE(PingsInsideSoon());
    const std::vector<int> running = State().Processes("openvpn");
    ASSERT_EQ(running.size(), 1u);

    helper_->Kill();
    // The window program hears the service go: its tunnel counts as dropped.
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    // openvpn does not outlive the service that watched it: its management connection
    // closed, and it ended by itself, before anything started again.
    EXPECT_TRUE(EventsUntil([&] { return State().Processes("openvpn").empty(); }, 20000));
    // As systemd would, the service starts again, and removes what its predecessor left.
    StartHelper();
    EXPECT_TRUE(EventsUntil([&] { return State().Processes("openvpn").empty(); }, 20000));
    EXPECT_TRUE(NetworkStateBecomes(before));

    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteAbroad))
        << reports_.Events().join(" | ").toStdString();
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(NetworkStateBecomes(before));
}

// The name servers the server pushes, or the user's own, are those of the service's
// resolv.conf (the test's own file, "resolv.conf" in its run folder) while the tunnel is up;
// the file is as before after every end, a kill of the service included.
class TunnelDnsTest : public OpenVpnTunnelTest {
protected:
    static constexpr char kName[] = "only-through-the-tunnel.example";
    static constexpr char kAnswer[] = "10.79.0.99";
    static constexpr char kInside[] = "10.79.0.2";  // the lab's inside host
    static constexpr char kOriginal[] = "# the home network's\nnameserver 10.77.0.1\n";

    void SetUp() override {
        // The servers push the inside host as the tunnel's name server from their start.
        const QString conf =
            dir.Write("push-dns.conf", QByteArray("push \"dhcp-option DNS ") + kInside + "\"\n");
        ::setenv("OVPN_LAB_SERVER_OPTS", ("--config " + conf.toStdString()).c_str(), 1);
        OpenVpnTunnelTest::SetUp();
        ::unsetenv("OVPN_LAB_SERVER_OPTS");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(lab_->InsideAddress(), kInside);
        ASSERT_EQ(responder_.Start(lab_->InsideNs(), lab_->InsideAddress(), {{kName, kAnswer}}),
                  "");
        dir.Write("run/resolv.conf", kOriginal);
    }
    void TearDown() override {
        responder_.Stop();
        OpenVpnTunnelTest::TearDown();
    }

    QByteArray ResolvConf() const { return dir.Read("run/resolv.conf"); }
    // The name servers the service's resolv.conf names, in order.
    std::vector<std::string> NameServers() const {
        std::vector<std::string> servers;
        std::istringstream lines(ResolvConf().toStdString());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("nameserver ", 0) == 0) {
                servers.push_back(line.substr(11));
            }
        }
        return servers;
    }

    // Waits until resolv.conf names `servers`: openvpn's output and its socket are read in
    // turn, so the push reply may be read just after the tunnel came up.
    ::testing::AssertionResult NameServersBecome(const std::vector<std::string>& servers) {
        if (EventsUntil([&] { return NameServers() == servers; }, 10000)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << ResolvConf().toStdString();
    }

    test::DnsResponder responder_;
};

TEST_F(TunnelDnsTest, LookUpsGoThroughTheTunnelInModeOneAndResolvConfComesBack) {
    // The inside host answers only through a tunnel.
    EXPECT_EQ(test::LookUpAddress(lab_->InsideAddress(), kName, 1000), "");

    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal))
        << reports_.Events().join(" | ").toStdString();
    ASSERT_TRUE(NameServersBecome({lab_->InsideAddress()}));
    EXPECT_EQ(test::LookUpAddress(NameServers().front(), kName, 5000), kAnswer);
    EXPECT_GE(responder_.Answered(), 1);

    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
    EXPECT_FALSE(QFile::exists(dir.File("run/resolv.conf.kept")));
}

TEST_F(TunnelDnsTest, AKilledServicePutsResolvConfBackAtItsNextStart) {
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal))
        << reports_.Events().join(" | ").toStdString();
    ASSERT_TRUE(NameServersBecome({lab_->InsideAddress()}));

    helper_->Kill();
    ASSERT_TRUE(WaitEnded());
    // Nobody was left to put it back.
    EXPECT_NE(ResolvConf(), QByteArray(kOriginal));
    // As systemd would, the service starts again; it has put the original back before it
    // owns its name.
    StartHelper();
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
    EXPECT_FALSE(QFile::exists(dir.File("run/resolv.conf.kept")));
}

TEST_F(TunnelDnsTest, TheUsersOwnServersWinOverThePushedOnes) {
    dnsServers_ = {QStringLiteral("10.79.0.53"), QStringLiteral("10.79.0.54")};
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad))
        << reports_.Events().join(" | ").toStdString();
    // Outside mode 1 the home network's server follows them.
    const std::vector<std::string> own{"10.79.0.53", "10.79.0.54", "10.77.0.1"};
    ASSERT_TRUE(NameServersBecome(own));
    // They stay once the push reply has been read.
    ASSERT_TRUE(EventsUntil(
        [&] { return dir.Read("run/openvpn.log").contains("dhcp-option DNS 10.79.0.2"); }, 10000));
    EXPECT_EQ(NameServers(), own);
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

// Programs routed by their control group through the service (rideze-cli run --in-group):
// the service and the programs see the unified hierarchy at /sys/fs/cgroup, each in a mount
// namespace of its own, and the groups the test makes there (named per run) go when it ends.
// Two addresses on the server namespace's loopback answer both by the home link and through
// the tunnel; a counter in the client's namespace tells which way each echo request left.
class OpenVpnAppRoutesTest : public OpenVpnTunnelTest {
protected:
    // Answered through the tunnel in route modes 0 and 1, and in mode 2 (on the home list).
    static constexpr char kAbroadTarget[] = "8.8.8.8";
    static constexpr char kListedTarget[] = "1.0.1.1";

    void SetUp() override {
        if (!HasNft()) {
            GTEST_SKIP() << "nft is not installed";
        }
        cgroup2_ = true;
        OpenVpnTunnelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        groupPrefix_ = "rzapp-" + std::to_string(::getpid()) + "-";
        for (const char* target : {kAbroadTarget, kListedTarget}) {
            ASSERT_EQ(RunCommand({"ip", "netns", "exec", lab_->ServerNs(), "ip", "address", "add",
                                  std::string(target) + "/32", "dev", "lo"})
                          .exitCode,
                      0);
        }
        const std::string targets = std::string("{ ") + kAbroadTarget + ", " + kListedTarget + " }";
        const std::string tunnel = std::string("\"") + kTunnelDevice + "\"";
        const test::CommandResult made = RunCommand(
            {"nft",
             "add table inet rztest; "
             "add chain inet rztest post { type filter hook postrouting priority 300; }; "
             "add rule inet rztest post icmp type echo-request ip daddr " +
                 targets + " oifname " + tunnel +
                 " counter; "
                 "add rule inet rztest post icmp type echo-request ip daddr " +
                 targets + " oifname != " + tunnel + " counter"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    void TearDown() override {
        // Groups a failed test left (empty once their programs ended).
        RunCommand({"unshare", "-m", "sh", "-c",
                    "mount -t cgroup2 cgroup2 /sys/fs/cgroup && rmdir /sys/fs/cgroup/" +
                        groupPrefix_ + "* 2>/dev/null; exit 0"});
        OpenVpnTunnelTest::TearDown();
    }

    // The echo requests that left through the tunnel and by the home link so far.
    std::pair<long long, long long> Counts() {
        const std::string table =
            RunCommand({"nft", "list", "table", "inet", "rztest"}).standardOutput;
        const QRegularExpression tunnel(QStringLiteral("oifname \"%1\" counter packets (\\d+)")
                                            .arg(QLatin1String(kTunnelDevice)));
        const QRegularExpression home(QStringLiteral("oifname != \"%1\" counter packets (\\d+)")
                                          .arg(QLatin1String(kTunnelDevice)));
        const QString text = QString::fromStdString(table);
        return {tunnel.match(text).captured(1).toLongLong(),
                home.match(text).captured(1).toLongLong()};
    }

    enum class Left { Tunnel, Home, Nowhere };

    // Three echo requests to `target` from a program of a group of its own that `way` routes
    // (0: an ordinary program, no group): which way they left, and whether it was answered.
    // Empty `error` unless the program could not be run as asked.
    struct Outcome {
        Left left = Left::Nowhere;
        bool answered = false;
        std::string error;
    };
    Outcome PingFrom(int way, const std::string& target) {
        const std::vector<std::string> ping = {"fping", "-q", "-c",   "3",   "-p",
                                               "200",   "-t", "2000", target};
        const auto before = Counts();
        test::CommandResult ran;
        if (way == 0) {
            ran = RunCommand(ping, 20000);
        } else {
            const std::string group = groupPrefix_ + std::to_string(++groups_);
            std::string command =
                "mount -t cgroup2 cgroup2 /sys/fs/cgroup || exit 90\n"
                "g=/sys/fs/cgroup/" +
                group +
                "\n"
                "mkdir \"$g\" || exit 91\n"
                "DBUS_SYSTEM_BUS_ADDRESS='" +
                bus_.Address().toStdString() +
                "' "
                "sh -c 'echo $$ >\"$0/cgroup.procs\" && exec \"$@\"' \"$g\" " RIDEZE_CLI
                " run --in-group " +
                (way == helperbus::kWayBypass ? "--bypass" : "--through") + " --";
            for (const std::string& word : ping) {
                command += " " + word;
            }
            command += "\nrc=$?\nrmdir \"$g\"\nexit $rc\n";
            ran = RunCommand({"unshare", "-m", "sh", "-c", command}, 30000);
        }
        Outcome outcome;
        // fping: 0 answered, 1 sent but not answered; anything else did not run.
        if (ran.exitCode != 0 && ran.exitCode != 1) {
            outcome.error = "exit " + std::to_string(ran.exitCode) + ": " + ran.output;
        }
        outcome.answered = ran.exitCode == 0;
        const auto after = Counts();
        const long long tunnel = after.first - before.first;
        const long long home = after.second - before.second;
        outcome.left = tunnel >= 3 && home == 0   ? Left::Tunnel
                       : home >= 3 && tunnel == 0 ? Left::Home
                                                  : Left::Nowhere;
        if (outcome.left == Left::Nowhere && outcome.error.empty()) {
            outcome.error = "through the tunnel " + std::to_string(tunnel) + ", home " +
                            std::to_string(home) + "; " + ran.output;
        }
        return outcome;
    }

    std::string AppTable() {
        return RunCommand({"nft", "list", "table", "inet", "rideze_apps"}).standardOutput;
    }

    std::string groupPrefix_;
    int groups_ = 0;
};

const char* Name(int way) {
    return way == 0 ? "an ordinary program" : way == 1 ? "a bypassed program" : "a program through";
}

// In each route mode: an ordinary program's packets take the tunnel, a bypassed one's the home
// link; once a group goes through, it alone takes the tunnel and everything else the home
// link. Each is answered. After the disconnect nothing of it is left.
TEST_F(OpenVpnAppRoutesTest, EachProgramTakesItsGroupsWayInEveryRouteMode) {
    const std::string before = NetworkState();
    for (const int mode : {kRouteAbroad, kRouteGlobal, kRouteSpecified}) {
        SCOPED_TRACE(testing::Message() << "route mode " << mode);
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), mode)) << Failure();
        ASSERT_TRUE(PingsInsideSoon());
        const std::string target = mode == kRouteSpecified ? kListedTarget : kAbroadTarget;
        // The route tool may still be putting the mode's routes in.
        ASSERT_TRUE(EventsUntil([&] { return DeviceFor(target) == kTunnelDevice; }, 15000));
        struct Row {
            int way;
            Left left;
        };
        // In order: the through group changes the way of everything after it.
        const std::vector<Row> rows = {{0, Left::Tunnel},
                                       {helperbus::kWayBypass, Left::Home},
                                       {helperbus::kWayThrough, Left::Tunnel},
                                       {0, Left::Home},
                                       {helperbus::kWayBypass, Left::Home}};
        for (const Row& row : rows) {
            SCOPED_TRACE(Name(row.way));
            const Outcome outcome = PingFrom(row.way, target);
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.left, row.left);
            EXPECT_TRUE(outcome.answered);
        }
        ASSERT_TRUE(Disconnect());
        EXPECT_TRUE(EventsUntil([&] { return AppTable().empty(); }, 10000)) << AppTable();
        EXPECT_TRUE(NetworkStateBecomes(before));
    }
}

// The kill switch still blocks everything but the tunnel and the bypassed programs: what goes
// around the tunnel because a group goes through it stays in.
TEST_F(OpenVpnAppRoutesTest, WithTheKillSwitchOnlyBypassedProgramsGetAround) {
    Request(QStringLiteral("OVPN-UDP"), kRouteGlobal);
    request_.blockOutsideTunnel = true;
    ASSERT_TRUE(TunnelFixture::Connect(request_, QStringLiteral("status:str_connect_ok"), 30000))
        << Failure();
    ASSERT_TRUE(PingsInsideSoon());
    const Outcome bypassed = PingFrom(helperbus::kWayBypass, kAbroadTarget);
    EXPECT_EQ(bypassed.error, "");
    EXPECT_EQ(bypassed.left, Left::Home);
    EXPECT_TRUE(bypassed.answered);

    const Outcome through = PingFrom(helperbus::kWayThrough, kAbroadTarget);
    EXPECT_EQ(through.error, "");
    EXPECT_EQ(through.left, Left::Tunnel);
    EXPECT_TRUE(through.answered);
    // An ordinary program's requests are sent the home way, and the filter drops them there.
    const Outcome ordinary = PingFrom(0, kAbroadTarget);
    EXPECT_FALSE(ordinary.answered);
    EXPECT_EQ(Counts().second, 3) << "only the bypassed program's requests left by the home link\n"
                                  << FilterTable() << AppTable() << ordinary.error;

    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(EventsUntil([&] { return AppTable().empty() && FilterTable().empty(); }, 10000));
}

// Who may route which group: only the tunnel's owner's user or root, only a group its user
// owns, only while a tunnel is up.
TEST_F(OpenVpnAppRoutesTest, OnlyTheTunnelsOwnerRoutesAndOnlyItsOwnGroups) {
    const auto routeAs = [&](uid_t uid, const std::string& group) {
        return test::CallHelperAs(bus_.Address(), uid,
                                  {"net.rideze.Helper1.RouteGroup", "string:" + group, "int32:1"});
    };
    // Groups of the test's own, one given to the user; each outlives this call and goes with
    // the test's clean-up.
    const std::string rootsGroup = groupPrefix_ + "root";
    const std::string usersGroup = groupPrefix_ + "user";
    ASSERT_EQ(RunCommand({"unshare", "-m", "sh", "-c",
                          "mount -t cgroup2 cgroup2 /sys/fs/cgroup && mkdir /sys/fs/cgroup/" +
                              rootsGroup + " /sys/fs/cgroup/" + usersGroup +
                              " && chown 65534 /sys/fs/cgroup/" + usersGroup})
                  .exitCode,
              0);
    test::CommandResult answer = routeAs(0, rootsGroup);
    EXPECT_NE(answer.exitCode, 0);
    EXPECT_NE(answer.output.find("no tunnel"), std::string::npos) << answer.output;

    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteGlobal)) << Failure();
    answer = routeAs(65534, rootsGroup);
    EXPECT_NE(answer.output.find("not the caller's own"), std::string::npos) << answer.output;
    // The user's own group, but root's tunnel.
    answer = routeAs(65534, usersGroup);
    EXPECT_NE(answer.output.find("NotOwner"), std::string::npos) << answer.output;
    answer = routeAs(0, "../" + rootsGroup);
    EXPECT_NE(answer.output.find("InvalidArgument"), std::string::npos) << answer.output;
    EXPECT_EQ(AppTable(), "");
    answer = routeAs(0, usersGroup);
    EXPECT_EQ(answer.exitCode, 0) << answer.output;
    EXPECT_NE(AppTable().find(usersGroup), std::string::npos);
    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(EventsUntil([&] { return AppTable().empty(); }, 10000));
}

}  // namespace
}  // namespace rideze
