// rideze-helper as the window program meets it: a private bus, the service with a test's own
// authorizer inside a network namespace of the test's own, and the window program's engine
// asking it over the bus. OpenVPN is a scripted stand-in; the tunnel device is real (made by
// the real openvpn --mktun), so the clean-up after each end is checked on real addresses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "Updater.h"
#include "core/Connection.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/VersionFile.h"
#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"
#include "engines/remote/RemoteEngines.h"
#include "engines/remote/RemoteTools.h"
#include "engines/remote/RemoteUpdate.h"
#include "platform/IcmpEcho.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/EventsUntil.h"
#include "support/Eventually.h"
#include "support/FileServer.h"
#include "support/NamespaceState.h"
#include "support/NetnsFixture.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

using test::EventsUntil;
using test::RunCommand;

const QByteArray kTunnelUp =
    "listen\n"
    "ask\n"
    "print TUN/TAP device rideze0 opened\n"
    "run ip addr add 10.8.0.6/24 dev rideze0 && ip link set rideze0 up\n"
    // What openvpn's redirect-gateway def1 puts through the device.
    "run ip route add 0.0.0.0/1 dev rideze0 && ip route add 128.0.0.0/1 dev rideze0\n"
    "print Initialization Sequence Completed\n"
    "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n";

class HelperServiceTest : public test::AppFixture {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        tapOpenVpn_ = QStandardPaths::findExecutable(
            QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (tapOpenVpn_.isEmpty()) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        // Unprivileged callers reach the bus's socket below the workspace.
        QFile::setPermissions(dir.Path(),
                              QFile::permissions(dir.Path()) | QFile::ExeGroup | QFile::ExeOther);
        ns_ = "rideze-helper-" + std::to_string(::getpid());
        RunCommand({"ip", "netns", "del", ns_});
        ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        made_ = true;
        ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lo", "up"}).exitCode, 0);

        QFile templateFile(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        ASSERT_TRUE(templateFile.open(QIODevice::ReadOnly));
        dir.Write("openvpn/template.ovpn", templateFile.readAll());
        ASSERT_TRUE(QFile::link(RIDEZE_FAKE_OPENVPN, dir.File("openvpn/openvpn")));
        dir.Write("route/rideze-route", "#!/bin/sh\necho \"$3\" >> ../route-calls.txt\n");
        QFile::setPermissions(dir.File("route/rideze-route"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        dir.Write("route/china.tem", "; routes\n");
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        ASSERT_TRUE(bus_.Start(dir.File("bus"))) << bus_.Error();
        StartHelper();
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("client")));
        ASSERT_TRUE(client_->isConnected());
    }

    void TearDown() override {
        engine_.reset();
        client_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        helper_.reset();
        if (made_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    void StartHelper(const QString& authorization = QStringLiteral("allow"),
                     const QString& flushDns = {}) {
        helper_ = std::make_unique<test::HelperProcess>();
        test::HelperProcess::Options options;
        options.busAddress = bus_.Address();
        options.appDir = dir.Path();
        options.runDir = dir.File("run");
        options.tapOpenVpn = tapOpenVpn_;
        options.netns = ns_;
        options.authorization = authorization;
        options.logPath = dir.File("helper.log");
        options.flushDns = flushDns;
        ASSERT_TRUE(helper_->Start(options)) << helper_->Error() << dir.Read("helper.log").data();
    }

    RemoteTunnelEngine& Engine() {
        if (!engine_) {
            RemoteEnvironment environment;
            environment.bus = [this] { return *client_; };
            environment.showBox = [this](const EngineBox& box) { boxes_.append(box.key); };
            environment.log = [this](const QByteArray& data, bool fresh) {
                log_ = fresh ? data : log_ + data;
            };
            environment.language = [] { return QStringLiteral("eng"); };
            environment.details = [this](const TunnelDetails& details) {
                details_.push_back(details);
            };
            engine_ = std::make_unique<RemoteTunnelEngine>(reports_, std::move(environment));
        }
        return *engine_;
    }

    static ConnectionRequest Request() {
        ConnectionRequest request;
        request.address = QStringLiteral("10.77.0.1");
        request.port = QStringLiteral("1194");
        request.protocol = Protocol::OvpnUdp;
        request.routeMode = kRouteGlobal;
        request.user = "demo";
        request.password = "pa\"ss";
        return request;
    }

    void Script(const QByteArray& lines) { dir.Write("openvpn/fake-openvpn.script", lines); }
    pid_t StandInPid() { return dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt(); }
    bool StateFileExists() { return QFile::exists(dir.File("run/helper-state.json")); }
    std::string Device() { return test::IpQuery({"-n", ns_, "addr", "show", "dev", "rideze0"}); }
    // The service's packet filter table in its namespace; empty when there is none.
    std::string FilterTable() {
        return RunCommand({"ip", "netns", "exec", ns_, "nft", "list", "table", "inet", "rideze"})
            .standardOutput;
    }

    bool ConnectAndWait() {
        Engine().Start(Request());
        return EventsUntil([this] { return reports_.Has("connected") || reports_.Ended(); },
                           20000) &&
               reports_.Has("connected");
    }
    bool WaitEnded(int timeoutMs = 20000) {
        return EventsUntil([this] { return reports_.Ended(); }, timeoutMs);
    }

    // Calls `method` of the service as the user `uid` (through dbus-send); the output.
    test::CommandResult CallAs(uid_t uid, const std::vector<std::string>& call) {
        return test::CallHelperAs(bus_.Address(), uid, call);
    }

    test::PrivateBus bus_;
    std::unique_ptr<test::HelperProcess> helper_;
    std::unique_ptr<QDBusConnection> client_;
    test::EngineRecorder reports_;
    std::unique_ptr<RemoteTunnelEngine> engine_;
    QStringList boxes_;
    std::vector<TunnelDetails> details_;
    QByteArray log_;
    QString tapOpenVpn_;
    std::string ns_;
    bool made_ = false;
};

constexpr uid_t kNobody = 65534;

TEST_F(HelperServiceTest, AConnectionThroughTheServiceReportsInOrderAndStopsCleanly) {
    Script(kTunnelUp + "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString()
                                  << dir.Read("helper.log").data();
    EXPECT_EQ(reports_.TunnelAddress(), QByteArray("10.8.0.6"));
    // OpenVPN runs from the service's own folder, with the credentials on its socket only.
    const QByteArray runDir = QFile::encodeName(dir.File("run/openvpn/"));
    EXPECT_EQ(dir.Read("openvpn/fake-openvpn.argv"),
              "--config\n" + runDir + "client.ovpn\n--management\n" + runDir +
                  "rideze_exit_event\nunix\n--management-client\n--management-query-passwords\n");
    EXPECT_EQ(dir.Read("openvpn/fake-openvpn.answers"),
              "username \"Auth\" \"demo\"\r\npassword \"Auth\" \"pa\\\"ss\"\r\n");
    EXPECT_EQ(QFile::permissions(dir.File("run/openvpn")) & 0x0077, 0);
    EXPECT_TRUE(StateFileExists());
    // The log comes in batches, and its last lines may follow the report.
    EXPECT_TRUE(
        EventsUntil([this] { return log_.contains("Initialization Sequence Completed"); }, 5000))
        << log_.toStdString();

    QDBusMessage state = QDBusMessage::createMethodCall(
        QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
        QString::fromLatin1(helperbus::kInterface), QStringLiteral("State"));
    const QDBusMessage answer = client_->call(state);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    EXPECT_EQ(answer.arguments().value(0).toInt(),
              static_cast<int>(helperbus::TunnelState::Connected));
    EXPECT_EQ(answer.arguments().value(1).toString(), QStringLiteral("10.8.0.6"));
    EXPECT_EQ(answer.arguments().value(2).toUInt(), 0u) << "root's tunnel";
    EXPECT_EQ(answer.arguments().value(3).toBool(), false) << "no kill switch asked for";
    // What it was asked with, as the typed reading takes it.
    const HelperStateReply typed = HelperStateOf(answer);
    ASSERT_TRUE(typed.tunnel) << answer.arguments().size();
    EXPECT_EQ(typed.tunnel->asked,
              (TunnelAsked{Request().protocol, Request().routeMode, Request().address, {}}));
    // Another user hears that a tunnel is up, and nothing of whose it is, its address or what
    // it was asked with.
    const test::CommandResult other =
        test::CallHelperAs(bus_.Address(), 65534, {"net.rideze.Helper1.State"});
    ASSERT_EQ(other.exitCode, 0) << other.output;
    EXPECT_NE(other.output.find("int32 2"), std::string::npos) << other.output;
    EXPECT_EQ(other.output.find("10.8.0.6"), std::string::npos) << other.output;
    EXPECT_EQ(other.output.find("10.77.0.1"), std::string::npos) << other.output;
    EXPECT_NE(other.output.find("int32 9\n   int32 -1"), std::string::npos) << other.output;
    // Nor may it close the owner's boxes.
    const test::CommandResult box =
        test::CallHelperAs(bus_.Address(), 65534, {"net.rideze.Helper1.AnswerBox", "uint32:1"});
    EXPECT_NE(box.output.find(helperbus::kErrorNotOwner), std::string::npos) << box.output;

    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    const QStringList events = reports_.Events();
    const qsizetype connecting = events.indexOf("status:str_connecting");
    ASSERT_GE(connecting, 0) << events.join(" | ").toStdString();
    EXPECT_EQ(events.mid(connecting),
              (QStringList{"status:str_connecting", "connected", "status:str_connect_ok",
                           "status:str_disconnecing", "ended:0"}));
    EXPECT_FALSE(StateFileExists());
    // The device stays, down and without addresses.
    const std::string device = Device();
    EXPECT_EQ(device.find("inet"), std::string::npos) << device;
    EXPECT_EQ(device.find(",UP"), std::string::npos) << device;
}

TEST_F(HelperServiceTest, EveryUncleanValueIsRefusedByNameAndStartsNothing) {
    struct Case {
        const char* what;
        const char* name;  // what the error names
        QString address = QStringLiteral("10.77.0.1");
        quint16 port = 1194;
        int protocol = 2;
        int routeMode = 1;
        QByteArray user = "demo";
        QByteArray password = "secret";
        QString proxyHost;
        quint16 proxyPort = 0;
        QString language = QStringLiteral("eng");
        uint options = 0;
        QStringList dnsServers;
    };
    std::vector<Case> cases;
    auto add = [&cases](const char* what, const char* name, auto edit) {
        Case c;
        c.what = what;
        c.name = name;
        edit(c);
        cases.push_back(c);
    };
    add("a line break in the address", "address", [](Case& c) { c.address = "10.77.0.1\nup x"; });
    add("a second word", "address", [](Case& c) { c.address = "10.77.0.1 --up x"; });
    add("a path", "address", [](Case& c) { c.address = "/etc/passwd"; });
    add("a host name", "address", [](Case& c) { c.address = "vpn.example"; });
    add("octal spelling", "address", [](Case& c) { c.address = "010.77.0.1"; });
    add("port 0", "port", [](Case& c) { c.port = 0; });
    add("protocol out of range", "protocol", [](Case& c) { c.protocol = 42; });
    add("a protocol without engine", "protocol", [](Case& c) { c.protocol = 7; });
    add("a negative protocol", "protocol", [](Case& c) { c.protocol = -1; });
    add("route mode 3", "routeMode", [](Case& c) { c.routeMode = 3; });
    add("a line break in the user", "user", [](Case& c) { c.user = "demo\nauth-user-pass x"; });
    add("a NUL in the password", "password", [](Case& c) { c.password = QByteArray("a\0b", 3); });
    add("an over-long user", "user", [](Case& c) { c.user = QByteArray(300, 'u'); });
    add("a proxy with a blank", "proxy", [](Case& c) {
        c.proxyHost = "proxy 3128";
        c.proxyPort = 8080;
    });
    add("a proxy host without port", "proxy", [](Case& c) { c.proxyHost = "proxy"; });
    add("a proxy path", "proxyHost", [](Case& c) {
        c.proxyHost = "/tmp/x";
        c.proxyPort = 8080;
    });
    add("an unknown language", "language", [](Case& c) { c.language = "../../etc"; });
    add("an unknown option", "options", [](Case& c) { c.options = 0x80; });
    add("a name server with a second line", "dnsServers",
        [](Case& c) { c.dnsServers = {"10.0.0.1\nnameserver 6.6.6.6"}; });
    add("a name server by name", "dnsServers", [](Case& c) { c.dnsServers = {"ns.example"}; });
    add("a name server in octal spelling", "dnsServers",
        [](Case& c) { c.dnsServers = {"010.0.0.1"}; });
    add("an IPv6 name server", "dnsServers", [](Case& c) { c.dnsServers = {"fd00::1"}; });
    add("four name servers", "dnsServers", [](Case& c) {
        c.dnsServers = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    });
    add("a name server twice", "dnsServers", [](Case& c) {
        c.dnsServers = {"10.0.0.1", "10.0.0.1"};
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface), QStringLiteral("Connect"));
        call << c.address << QVariant::fromValue(c.port) << c.protocol << c.routeMode << c.user
             << c.password << c.proxyHost << QVariant::fromValue(c.proxyPort) << c.language
             << c.options << c.dnsServers;
        const QDBusMessage reply = client_->call(call);
        ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QLatin1String(helperbus::kErrorInvalidArgument));
        EXPECT_TRUE(reply.errorMessage().startsWith(QString::fromLatin1(c.name)))
            << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.errorMessage().contains("secret"));
    }
    EXPECT_FALSE(QFile::exists(dir.File("openvpn/fake-openvpn.argv")));
    EXPECT_FALSE(QFile::exists(dir.File("run/openvpn/client.ovpn")));
    EXPECT_FALSE(StateFileExists());
}

// A server whose pushed gateway lies outside the tunnel (here an address of the client's own
// network): openvpn puts the routes through that network, so nothing would go through the
// tunnel. The attempt never counts as connected, and its routes go with it.
TEST_F(HelperServiceTest, AServerWhoseRoutesGoAroundTheTunnelIsRefusedAndNothingStays) {
    ASSERT_EQ(
        RunCommand({"ip", "-n", ns_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"})
            .exitCode,
        0);
    ASSERT_EQ(
        RunCommand({"ip", "-n", ns_, "addr", "add", "192.168.77.2/24", "dev", "lan0"}).exitCode, 0);
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lan0", "up"}).exitCode, 0);
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lan1", "up"}).exitCode, 0);
    test::NamespaceState lab(ns_, {}, {"rideze0"});
    const std::string before = lab.Snapshot();

    Script(
        "listen\nask\nprint TUN/TAP device rideze0 opened\n"
        "run ip addr add 10.8.0.6/24 dev rideze0 && ip link set rideze0 up\n"
        "print 2026-12-14 10:00:00 net_route_v4_add: 0.0.0.0/1 via 192.168.77.1 dev [NULL] "
        "table 0 metric -1\n"
        "print 2026-12-14 10:00:00 net_route_v4_add: 128.0.0.0/1 via 192.168.77.1 dev [NULL] "
        "table 0 metric -1\n"
        "run ip route add 0.0.0.0/1 via 192.168.77.1 && ip route add 128.0.0.0/1 via "
        "192.168.77.1\n"
        "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n"
        "wait-stop\n");
    EXPECT_FALSE(ConnectAndWait());
    EXPECT_TRUE(WaitEnded());
    const QStringList events = reports_.Events();
    EXPECT_TRUE(events.contains(QStringLiteral("reason:str_fail_bypass")))
        << events.join(" | ").toStdString();
    EXPECT_FALSE(events.contains(QStringLiteral("connected"))) << events.join(" | ").toStdString();
    EXPECT_TRUE(EventsUntil([this] { return !StateFileExists(); }, 5000));
    EXPECT_TRUE(lab.Becomes(before));
}

// openvpn's own restart (the server stopped answering): the owner hears "reconnecting" at
// once, and "connected" again only once openvpn is up and its routes are back.
TEST_F(HelperServiceTest, OpenVpnsOwnRestartIsReconnectingUntilItAndItsRoutesAreBack) {
    Script(kTunnelUp +
           "wait-file go-on\n"
           "state RECONNECTING,ping-restart,,,,\n"
           "run ip route del 0.0.0.0/1 dev rideze0 && ip route del 128.0.0.0/1 dev rideze0\n"
           "state WAIT,,,,\n"
           "state AUTH,,,,\n"
           "state GET_CONFIG,,,,\n"
           "run ip route add 0.0.0.0/1 dev rideze0 && ip route add 128.0.0.0/1 dev rideze0\n"
           "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n"
           "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    dir.Write("openvpn/go-on", "");
    const auto upAgain = [this] {
        const QStringList events = reports_.Events();
        const qsizetype at = events.indexOf(QStringLiteral("reconnecting:str_reconnect_silent"));
        return at >= 0 && events.indexOf(QStringLiteral("connected"), at) > at;
    };
    ASSERT_TRUE(EventsUntil(upAgain, 10000)) << reports_.Events().join(" | ").toStdString();
    QDBusMessage state = QDBusMessage::createMethodCall(
        QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
        QString::fromLatin1(helperbus::kInterface), QStringLiteral("State"));
    const QDBusMessage answer = client_->call(state);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(answer.arguments().value(0).toInt(),
              static_cast<int>(helperbus::TunnelState::Connected));

    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(reports_.Has(QStringLiteral("ended:0"))) << "the user's end is no drop";
}

TEST_F(HelperServiceTest, PushedNameServersThatPassTheCheckAreInForceWhileTheTunnelIsUp) {
    const QByteArray original = "nameserver 192.0.2.53\n";
    dir.Write("run/resolv.conf", original);
    // A reply in two parts, with a server that is no address, one named twice and an IPv6
    // one; the timestamp openvpn puts first.
    Script(
        "listen\nask\nprint TUN/TAP device rideze0 opened\n"
        "print 2026-12-13 20:00:00 PUSH: Received control message: 'PUSH_REPLY,route-gateway "
        "10.8.0.1,dhcp-option DNS 10.8.0.1,dhcp-option DNS 999.0.0.1,dhcp-option DNS "
        "10.8.0.1,push-continuation 2'\n"
        "print 2026-12-13 20:00:00 PUSH: Received control message: 'PUSH_REPLY,dhcp-option "
        "DNS6 fd00::1,dhcp-option DNS 10.8.0.2,push-continuation 1'\n"
        "run ip addr add 10.8.0.6/24 dev rideze0 && ip link set rideze0 up\n"
        "run ip route add 0.0.0.0/1 dev rideze0 && ip route add 128.0.0.0/1 dev rideze0\n"
        "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n"
        "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    const QByteArray applied = "nameserver 10.8.0.1\nnameserver 10.8.0.2\n";
    EXPECT_TRUE(EventsUntil([&] { return dir.Read("run/resolv.conf").endsWith(applied); }, 5000))
        << dir.Read("run/resolv.conf").toStdString();
    EXPECT_FALSE(dir.Read("run/resolv.conf").contains("192.0.2.53"));
    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(dir.Read("run/resolv.conf"), original);
}

TEST_F(HelperServiceTest, AnUnauthorizedCallerIsRefusedAndRootIsNot) {
    helper_.reset();
    StartHelper(QStringLiteral("net.rideze.helper.connect:deny,net.rideze.helper.tools:deny"));
    Script(kTunnelUp + "wait-stop\n");
    const test::CommandResult refused =
        CallAs(kNobody, {"net.rideze.Helper1.Connect", "string:10.77.0.1", "uint16:1194", "int32:2",
                         "int32:1", "array:byte:100,101,109,111", "array:byte:120",
                         "string:", "uint16:0", "string:eng", "uint32:0", "array:string:"});
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    EXPECT_NE(refused.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << refused.output;
    const test::CommandResult tools = CallAs(kNobody, {"net.rideze.Helper1.RepairRoutes"});
    EXPECT_NE(tools.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << tools.output;
    EXPECT_FALSE(QFile::exists(dir.File("openvpn/fake-openvpn.argv")));
    // Anyone may read the state.
    const test::CommandResult state = CallAs(kNobody, {"net.rideze.Helper1.State"});
    EXPECT_EQ(state.exitCode, 0) << state.output;

    // Root is allowed whatever polkit says.
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
}

TEST_F(HelperServiceTest, AnotherUserCannotEndTheTunnel) {
    Script(kTunnelUp + "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    const test::CommandResult other = CallAs(kNobody, {"net.rideze.Helper1.Disconnect"});
    EXPECT_NE(other.output.find(helperbus::kErrorNotOwner), std::string::npos) << other.output;
    // Nor start a second one meanwhile.
    const test::CommandResult second =
        CallAs(kNobody, {"net.rideze.Helper1.Connect", "string:10.77.0.2", "uint16:1194", "int32:2",
                         "int32:1", "array:byte:100", "array:byte:120", "string:", "uint16:0",
                         "string:eng", "uint32:0", "array:string:"});
    EXPECT_NE(second.output.find(helperbus::kErrorBusy), std::string::npos) << second.output;
    EventsUntil([] { return false; }, 200);
    EXPECT_FALSE(reports_.Ended());
    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:0");
}

TEST_F(HelperServiceTest, TheTunnelEndsWhenItsOwnerLeavesTheBus) {
    Script(kTunnelUp + "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait());
    const pid_t standIn = StandInPid();
    ASSERT_GT(standIn, 0);
    // The window program goes away without a word (as after kill -9).
    engine_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    EXPECT_TRUE(EventsUntil([&] { return ::kill(standIn, 0) != 0 && !StateFileExists(); }, 20000))
        << dir.Read("helper.log").data();
    const std::string device = Device();
    EXPECT_EQ(device.find("inet"), std::string::npos) << device;
    EXPECT_EQ(device.find(",UP"), std::string::npos) << device;
    // The service has no user's state folder: its log lines go to its standard error.
    EXPECT_TRUE(dir.Read("helper.log").contains("the caller that owns the tunnel left the bus"))
        << dir.Read("helper.log").data();
}

// The service's Details answer on `bus`: the details, or the error's name.
std::variant<TunnelDetails, QString> AskDetails(const QDBusConnection& bus) {
    const QDBusMessage answer = bus.call(HelperCall(helperbus::kMethodDetails));
    if (answer.type() == QDBusMessage::ErrorMessage) {
        return answer.errorName();
    }
    const std::optional<TunnelDetails> details = TunnelDetailsOf(answer.arguments());
    return details ? std::variant<TunnelDetails, QString>(*details)
                   : std::variant<TunnelDetails, QString>(QStringLiteral("unreadable"));
}

QDBusMessage Watch(const QDBusConnection& bus, bool on) {
    QDBusMessage call = HelperCall(helperbus::kMethodWatchDetails);
    call << on;
    return bus.call(call);
}

TEST_F(HelperServiceTest, TheDetailsGoToTheOwnerWhileItWatchesAndStopWithTheWatcher) {
    const QString notOwner = QString::fromLatin1(helperbus::kErrorNotOwner);
    // Without a tunnel there is nothing to read, for root too.
    EXPECT_EQ(std::get<QString>(AskDetails(*client_)), notOwner);
    EXPECT_EQ(Watch(*client_, true).errorName(), notOwner);

    Script(kTunnelUp + "wait-stop\n");
    Engine().WatchDetails(true);
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    // The first reading has no rate; those a second apart have.
    ASSERT_TRUE(EventsUntil(
        [this] { return !details_.empty() && details_.back().receivedPerSecond.has_value(); },
        10000))
        << details_.size();
    EXPECT_FALSE(details_.front().receivedPerSecond.has_value());
    EXPECT_GT(details_.front().connectedSinceMs, 0);
    EXPECT_EQ(details_.back().connectedSinceMs, details_.front().connectedSinceMs);

    // Another user reads and watches nothing of it.
    const test::CommandResult otherRead = CallAs(kNobody, {"net.rideze.Helper1.Details"});
    EXPECT_NE(otherRead.output.find(helperbus::kErrorNotOwner), std::string::npos)
        << otherRead.output;
    const test::CommandResult otherWatch =
        CallAs(kNobody, {"net.rideze.Helper1.WatchDetails", "boolean:true"});
    EXPECT_NE(otherWatch.output.find(helperbus::kErrorNotOwner), std::string::npos)
        << otherWatch.output;

    // Unwatched, nothing more comes.
    Engine().WatchDetails(false);
    EventsUntil([] { return false; }, 300);
    const std::size_t heard = details_.size();
    EventsUntil([] { return false; }, 2500);
    EXPECT_EQ(details_.size(), heard);
    // A reading of its own while nobody watches has no rate.
    const auto once = AskDetails(*client_);
    ASSERT_TRUE(std::holds_alternative<TunnelDetails>(once))
        << std::get<QString>(once).toStdString();
    EXPECT_FALSE(std::get<TunnelDetails>(once).receivedPerSecond.has_value());
    EXPECT_EQ(std::get<TunnelDetails>(once).connectedSinceMs, details_.front().connectedSinceMs);

    // A watcher that leaves the bus without a word stops its watch.
    {
        QDBusConnection watcher =
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("watcher"));
        ASSERT_TRUE(watcher.isConnected());
        ASSERT_EQ(Watch(watcher, true).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(EventsUntil(
            [this] {
                const auto read = AskDetails(*client_);
                return std::holds_alternative<TunnelDetails>(read) &&
                       std::get<TunnelDetails>(read).receivedPerSecond.has_value();
            },
            10000))
            << "a watch keeps the meter going";
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    EXPECT_TRUE(EventsUntil(
        [this] {
            return dir.Read("helper.log")
                .contains("a watcher of the tunnel's details left the bus");
        },
        10000))
        << dir.Read("helper.log").data();
    const auto after = AskDetails(*client_);
    ASSERT_TRUE(std::holds_alternative<TunnelDetails>(after));
    EXPECT_FALSE(std::get<TunnelDetails>(after).receivedPerSecond.has_value());

    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(std::get<QString>(AskDetails(*client_)), notOwner);
}

bool HasNft() {
    return !QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin")})
                .isEmpty();
}

// The kill switch lives from the attempt's start until the owner's disconnect, through a drop;
// IPv6 is blocked outside the tunnel while a tunnel of route mode 1 is up. The service's table
// is read in its namespace.
TEST_F(HelperServiceTest, TheKillSwitchHoldsThroughADropWhileItsOwnerIsThere) {
    if (!HasNft()) {
        GTEST_SKIP() << "nft is not installed";
    }
    // Without the switch, route mode 1 blocks IPv6 while connected, and nothing else.
    Script(kTunnelUp + "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait()) << dir.Read("helper.log").data();
    std::string rules = FilterTable();
    EXPECT_NE(rules.find("meta nfproto ipv6 drop"), std::string::npos) << rules;
    EXPECT_NE(rules.find("policy accept"), std::string::npos) << rules;
    // The device the engine reported passes, while the tunnel is up.
    EXPECT_NE(rules.find("\"rideze0\""), std::string::npos) << rules;
    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(FilterTable(), "");

    // With it: in force before the tunnel is up, kept when the tunnel drops.
    reports_.Clear();
    ConnectionRequest request = Request();
    request.blockOutsideTunnel = true;
    request.routeMode = kRouteAbroad;
    Script(kTunnelUp + "hang\n");
    Engine().Start(request);
    ASSERT_TRUE(
        EventsUntil([this] { return reports_.Has("connected") || reports_.Ended(); }, 20000));
    ASSERT_TRUE(reports_.Has("connected")) << reports_.Events().join(" | ").toStdString();
    // openvpn ends without a word: the tunnel drops.
    ::kill(StandInPid(), SIGKILL);
    ASSERT_TRUE(WaitEnded()) << reports_.Events().join(" | ").toStdString();
    rules = FilterTable();
    EXPECT_NE(rules.find("policy drop"), std::string::npos) << rules;
    EXPECT_NE(rules.find("ip daddr 10.77.0.1 udp dport 1194 accept"), std::string::npos) << rules;
    // The tunnel is gone: nothing passes through its device any more.
    EXPECT_EQ(rules.find("\"rideze0\""), std::string::npos) << rules;
    EXPECT_EQ(rules.find("192.168.0.0/16"), std::string::npos) << "local networks not asked for";

    // It stays while its owner is there (the window's reconnect comes back to it), and also
    // when it leaves: only its owner or root lifts it.
    EXPECT_NE(FilterTable(), "");
    engine_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    client_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("client")));
    const HelperStateReply state = QueryHelperState(*client_, 10000);
    ASSERT_TRUE(state.tunnel) << state.error.message().toStdString();
    EXPECT_EQ(state.tunnel->state, helperbus::TunnelState::Idle);
    EXPECT_TRUE(state.tunnel->killSwitch);
    EXPECT_NE(FilterTable(), "");
    EXPECT_FALSE(RequestDisconnect(*client_, 10000).isValid());
    EXPECT_TRUE(EventsUntil([&] { return FilterTable().empty(); }, 10000)) << FilterTable();
}

// The kill switch outlives the service: a killed one's successor puts it back before anything
// else, and the owner's window at its next start is offered to lift it.
TEST_F(HelperServiceTest, AKillSwitchOutlivesAKilledServiceAndItsWindowOffersToLiftIt) {
    if (!HasNft()) {
        GTEST_SKIP() << "nft is not installed";
    }
    ConnectionRequest request = Request();
    request.blockOutsideTunnel = true;
    request.allowLocalNetworks = true;
    Script(kTunnelUp + "hang\n");
    Engine().Start(request);
    ASSERT_TRUE(EventsUntil([this] { return reports_.Has("connected"); }, 20000));
    const std::string held = FilterTable();
    EXPECT_NE(held.find("192.168.0.0/16"), std::string::npos) << held;
    helper_->Kill();
    // The table of a killed service stays; its successor finds it recorded and keeps it.
    ASSERT_NE(FilterTable(), "");
    RunCommand({"ip", "netns", "exec", ns_, "nft", "delete", "table", "inet", "rideze"});
    StartHelper();
    const std::string again = FilterTable();
    EXPECT_NE(again.find("policy drop"), std::string::npos) << again;
    EXPECT_NE(again.find("192.168.0.0/16"), std::string::npos) << again;
    EXPECT_EQ(again.find("\"rideze0\""), std::string::npos) << "no device of a tunnel gone";
    EXPECT_TRUE(dir.Read("helper.log").contains("holds again")) << dir.Read("helper.log").data();
    EXPECT_TRUE(StateFileExists());

    // The window of its owner comes up: it hears that the kill switch holds, and lifts it.
    engine_.reset();
    int offered = 0;
    RemoteEnvironment environment;
    environment.bus = [this] { return *client_; };
    environment.foreignTunnelUp = [](const QByteArray&, const TunnelAsked&) {};
    environment.killSwitchHeld = [&offered] { ++offered; };
    engine_ = std::make_unique<RemoteTunnelEngine>(reports_, std::move(environment));
    engine_->Prepare();
    ASSERT_TRUE(EventsUntil([&] { return offered > 0; }, 10000));
    EXPECT_NE(FilterTable(), "");
    engine_->LiftKillSwitch();
    EXPECT_TRUE(EventsUntil([&] { return FilterTable().empty(); }, 10000)) << FilterTable();
    EXPECT_TRUE(EventsUntil([&] { return !StateFileExists(); }, 10000));
    EXPECT_EQ(offered, 1);
}

TEST_F(HelperServiceTest, AKilledServiceIsCleanedUpAfterAtItsNextStart) {
    Script(kTunnelUp + "hang\n");
    ASSERT_TRUE(ConnectAndWait());
    const pid_t standIn = StandInPid();
    ASSERT_GT(standIn, 0);
    EXPECT_NE(Device().find("inet 10.8.0.6"), std::string::npos);
    helper_->Kill();
    // Nothing ended the tunnel: OpenVPN runs on, the device keeps its address.
    EXPECT_EQ(::kill(standIn, 0), 0);
    EXPECT_TRUE(StateFileExists());

    StartHelper();
    EXPECT_TRUE(EventsUntil([&] { return ::kill(standIn, 0) != 0; }, 15000));
    EXPECT_FALSE(StateFileExists());
    const std::string device = Device();
    EXPECT_EQ(device.find("inet"), std::string::npos) << device;
    EXPECT_EQ(device.find(",UP"), std::string::npos) << device;
}

// A stand-in of the service that reports a tunnel of `uid` from the moment it is on the bus,
// as a service from before the request was told (four values).
class ServiceReportingATunnel final : public QDBusVirtualObject {
public:
    explicit ServiceReportingATunnel(uint uid) : uid_(uid) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String(helperbus::kMethodState)) {
            return false;
        }
        connection.send(message.createReply({static_cast<int>(helperbus::TunnelState::Connected),
                                             QStringLiteral("10.8.0.9"), uid_, false}));
        return true;
    }

private:
    uint uid_;
};

// A stand-in of the service's probes that sends a batch's results and its end before the
// answer that names the batch, the order a caller may also see them in from the real one.
class ProbesAnsweredLate final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String(helperbus::kMethodProbeBatch)) {
            return false;
        }
        const QList<uint> addresses = qdbus_cast<QList<uint>>(message.arguments().value(0));
        uint batch = 0;
        {
            std::lock_guard lock(mutex_);
            batch = static_cast<uint>(batches_.size()) + 1;
            batches_.append(addresses);
        }
        const auto send = [&](const char* name, const QList<QVariant>& arguments) {
            QDBusMessage signal = QDBusMessage::createTargetedSignal(
                message.service(), QString::fromLatin1(helperbus::kPath),
                QString::fromLatin1(helperbus::kInterface), QString::fromLatin1(name));
            signal.setArguments(arguments);
            connection.send(signal);
        };
        for (qsizetype i = 0; i < addresses.size(); ++i) {
            send(helperbus::kSignalProbeResult,
                 {batch, static_cast<uint>(i), addresses[i], 0U, 7U + static_cast<uint>(i)});
        }
        send(helperbus::kSignalProbeDone, {batch});
        connection.send(message.createReply(batch));
        return true;
    }
    QList<QList<uint>> Batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    mutable std::mutex mutex_;
    QList<QList<uint>> batches_;
};

// The window's probes through the service: each host once, one batch after the other, and
// results that come before the batch's number are not lost.
TEST_F(HelperServiceTest, TheWindowsProbesSendEachHostOnceOneBatchAtATimeAndLoseNoResult) {
    helper_->Kill();
    const QString standInName = QStringLiteral("probe-stand-in");
    ProbesAnsweredLate standIn;
    {
        QDBusConnection service = QDBusConnection::connectToBus(bus_.Address(), standInName);
        ASSERT_TRUE(service.registerVirtualObject(QString::fromLatin1(helperbus::kPath), &standIn));
        ASSERT_TRUE(service.registerService(QString::fromLatin1(helperbus::kService)))
            << service.lastError().message().toStdString();
    }
    RemoteProbes probes([this] { return *client_; });
    const uint a = htonl(0x0a050001);
    const uint b = htonl(0x0a050002);
    const uint c = htonl(0x0a050003);
    std::map<std::pair<int, std::size_t>, EchoResult> results;
    int done = 0;
    const auto record = [&](int request) {
        return [&results, request](const EchoResult& result, std::size_t index) {
            EXPECT_TRUE(results.emplace(std::make_pair(request, index), result).second)
                << "entry " << index << " of request " << request << " twice";
        };
    };
    probes.Start({a, b, a}, record(1), [&done] { ++done; });
    probes.Start({c}, record(2), [&done] { ++done; });
    ASSERT_TRUE(EventsUntil([&] { return done == 2; }, 10000)) << results.size();
    EXPECT_EQ(standIn.Batches(), (QList<QList<uint>>{{a, b}, {c}}));
    ASSERT_EQ(results.size(), 4U);
    // The entry that named a host again gets that host's result.
    for (const auto& [entry, address, roundTrip] :
         std::vector<std::tuple<std::pair<int, std::size_t>, uint, uint>>{
             {{1, 0}, a, 7}, {{1, 1}, b, 8}, {{1, 2}, a, 7}, {{2, 0}, c, 7}}) {
        const EchoResult& result = results[entry];
        EXPECT_EQ(result.address, address);
        EXPECT_EQ(result.status, 0U);
        EXPECT_EQ(result.roundTripMs, roundTrip);
    }
    QDBusConnection::disconnectFromBus(standInName);
}

// A window whose service is killed says so at once, before the end it explains; when the
// service is back the window hears it, and a tunnel of this user that the service reports as it
// comes back is followed, never shown as none.
TEST_F(HelperServiceTest, AWindowWhoseServiceLeavesSaysSoAndShowsItsStateWhenItIsBack) {
    QStringList told;  // what the window hears beside the engine's reports
    RemoteEnvironment environment;
    environment.bus = [this] { return *client_; };
    environment.language = [] { return QStringLiteral("eng"); };
    environment.foreignTunnelUp = [&told](const QByteArray& address, const TunnelAsked& asked) {
        told.append("up:" + QString::fromLatin1(address) +
                    (asked.Known() ? QStringLiteral(" told") : QString()));
    };
    environment.foreignTunnelGone = [&told](bool serviceGone) {
        told.append(serviceGone ? QStringLiteral("gone:service") : QStringLiteral("gone"));
    };
    environment.serviceBack = [&told] { told.append(QStringLiteral("back")); };
    engine_ = std::make_unique<RemoteTunnelEngine>(reports_, std::move(environment));
    engine_->Prepare();

    // The window's own tunnel: the service is killed under it.
    Script(kTunnelUp + "hang\n");
    ASSERT_TRUE(ConnectAndWait()) << reports_.Events().join(" | ").toStdString();
    helper_->Kill();
    ASSERT_TRUE(WaitEnded()) << reports_.Events().join(" | ").toStdString();
    QStringList events = reports_.Events();
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events.mid(events.size() - 2),
              (QStringList{QStringLiteral("reason:str_service_gone"), QStringLiteral("ended:1")}));
    EXPECT_FALSE(engine_->Active());

    // Its successor cleans up and is idle: the window hears that it is back.
    StartHelper();
    ASSERT_TRUE(EventsUntil([&] { return !told.isEmpty(); }, 20000));
    EXPECT_EQ(told, QStringList{QStringLiteral("back")});

    // Nothing of the window's under way: its leaving ends nothing.
    reports_.Clear();
    helper_->Kill();
    // A service that comes back with a tunnel of this user: followed at once, and its
    // leaving said.
    told.clear();
    const QString standInName = QStringLiteral("service-stand-in");
    ServiceReportingATunnel standIn(::geteuid());
    {
        QDBusConnection service = QDBusConnection::connectToBus(bus_.Address(), standInName);
        ASSERT_TRUE(service.registerVirtualObject(QString::fromLatin1(helperbus::kPath), &standIn));
        ASSERT_TRUE(service.registerService(QString::fromLatin1(helperbus::kService)))
            << service.lastError().message().toStdString();
    }
    ASSERT_TRUE(EventsUntil([&] { return !told.isEmpty(); }, 20000));
    EXPECT_EQ(told, QStringList{QStringLiteral("up:10.8.0.9")});
    EXPECT_TRUE(engine_->FollowingForeignTunnel());
    QDBusConnection::disconnectFromBus(standInName);
    ASSERT_TRUE(EventsUntil([&] { return told.size() == 2; }, 20000));
    EXPECT_EQ(told.last(), QStringLiteral("gone:service"));
    EXPECT_FALSE(engine_->FollowingForeignTunnel());
    EXPECT_TRUE(reports_.Events().isEmpty()) << reports_.Events().join(" | ").toStdString();
    engine_.reset();
}

TEST_F(HelperServiceTest, AStoppedServiceEndsItsTunnelFirst) {
    Script(kTunnelUp + "wait-stop\n");
    ASSERT_TRUE(ConnectAndWait());
    const pid_t standIn = StandInPid();
    ASSERT_GT(standIn, 0);
    EXPECT_TRUE(helper_->Stop(30000)) << dir.Read("helper.log").data();
    EXPECT_NE(::kill(standIn, 0), 0) << "OpenVPN outlived the service";
    EXPECT_FALSE(StateFileExists());
    const std::string device = Device();
    EXPECT_EQ(device.find("inet"), std::string::npos) << device;
    EXPECT_EQ(device.find(",UP"), std::string::npos) << device;
    EXPECT_TRUE(WaitEnded()) << reports_.Events().join(" | ").toStdString();
}

TEST_F(HelperServiceTest, ProbesRunInTheServiceForAProgramWithoutAnIcmpSocket) {
    // 10.200.0.1 answers inside the service's namespace: an address of its loopback device.
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "addr", "add", "10.200.0.1/32", "dev", "lo"}).exitCode,
              0);
    RemoteProbes probes([this] { return *client_; });
    const std::vector<std::uint32_t> addresses = {
        htonl(0x0ac80001),  // 10.200.0.1
        htonl(0x0a636363),  // 10.99.99.99 has no route there
        htonl(0x0ac80001),
    };
    std::vector<EchoResult> results(addresses.size());
    std::vector<int> seen(addresses.size(), 0);
    bool done = false;
    probes.Start(
        addresses,
        [&](const EchoResult& result, std::size_t index) {
            ASSERT_LT(index, results.size());
            results[index] = result;
            ++seen[index];
        },
        [&] { done = true; });
    ASSERT_TRUE(EventsUntil([&] { return done; }, 20000));
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(results[0].status, kIpSuccess);
    EXPECT_EQ(results[0].address, addresses[0]);
    EXPECT_EQ(results[1].status, kIpReqTimedOut);
    EXPECT_EQ(results[2].status, kIpSuccess);

    // Nothing to probe, or more than a batch takes, is refused by name.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
        QString::fromLatin1(helperbus::kInterface), QStringLiteral("ProbeBatch"));
    call << QVariant::fromValue(QList<uint>());
    const QDBusMessage refused = client_->call(call);
    EXPECT_EQ(refused.errorName(), QLatin1String(helperbus::kErrorInvalidArgument));
    EXPECT_TRUE(refused.errorMessage().startsWith(QStringLiteral("addresses")));

    // Nor is an echo sent to this machine, a broadcast or a multicast group.
    for (const auto& [address, shown] :
         std::vector<std::pair<uint, const char*>>{{0x7f000001, "127.0.0.1"},
                                                   {0xffffffff, "255.255.255.255"},
                                                   {0xe0000001, "224.0.0.1"},
                                                   {0x00000000, "0.0.0.0"}}) {
        SCOPED_TRACE(shown);
        QDBusMessage batch = QDBusMessage::createMethodCall(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface), QStringLiteral("ProbeBatch"));
        batch << QVariant::fromValue(QList<uint>{htonl(0x0ac80001), htonl(address)});
        const QDBusMessage answer = client_->call(batch);
        EXPECT_EQ(answer.errorName(), QLatin1String(helperbus::kErrorInvalidArgument));
        EXPECT_TRUE(answer.errorMessage().endsWith(QLatin1String(shown)))
            << answer.errorMessage().toStdString();
    }
}

// The service's threads and resident memory, from /proc.
std::pair<int, long> ThreadsAndKilobytes(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    int threads = -1;
    long kilobytes = -1;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() >= 2 && words[0] == "Threads:") {
                threads = words[1].toInt();
            } else if (words.size() >= 2 && words[0] == "VmRSS:") {
                kilobytes = words[1].toLong();
            }
        }
    }
    return {threads, kilobytes};
}

// Local users flood the probes while another user's tunnel is up: each user gets one batch at a
// time, all users together a few, a list that names a host twice none; the service stays up
// with its threads and memory bounded, and the tunnel is untouched.
TEST_F(HelperServiceTest, ProbeBatchesAreBoundedPerUserAndInAllAndTheTunnelStays) {
    Script(kTunnelUp + "hang\n");
    ASSERT_TRUE(ConnectAndWait()) << dir.Read("helper.log").data();
    // Hosts that never answer (the stand-in openvpn reads nothing from the tunnel): a batch of
    // them runs its five one-second rounds to the end.
    ASSERT_EQ(
        RunCommand({"ip", "-n", ns_, "route", "add", "10.201.0.0/16", "dev", "rideze0"}).exitCode,
        0);
    // As many silent hosts as dbus-send takes on one argument, each once; `duplicate` names
    // the first one again at the end.
    const auto batch = [](bool duplicate) {
        std::string list = "array:uint32:";
        for (int i = 0; i < 5000; ++i) {
            // 10.201.x.y in network byte order, read as a little-endian number.
            const std::uint32_t value = 10U | (201U << 8) |
                                        (static_cast<std::uint32_t>(i / 250) << 16) |
                                        (static_cast<std::uint32_t>(i % 250 + 1) << 24);
            list += (i == 0 ? "" : ",") + std::to_string(value);
        }
        if (duplicate) {
            list += "," + std::to_string(10U | (201U << 8) | (1U << 24));
        }
        return list;
    };
    const pid_t service = helper_->Pid();
    const auto [threadsBefore, kilobytesBefore] = ThreadsAndKilobytes(service);
    ASSERT_GT(threadsBefore, 0);

    enum class Answer { Batch, BusyUser, BusyAll, Refused };
    struct Call {
        uid_t uid;
        bool duplicate;
        Answer answer;
    };
    // In order: the cap for all users is four batches.
    const Call calls[] = {
        {65534, true, Answer::Refused},   {65534, false, Answer::Batch},
        {65534, false, Answer::BusyUser}, {1, false, Answer::Batch},
        {1, true, Answer::Refused},       {1, false, Answer::BusyUser},
        {2, false, Answer::Batch},        {3, false, Answer::Batch},
        {4, false, Answer::BusyAll},      {5, true, Answer::Refused},
        {5, false, Answer::BusyAll},      {65534, false, Answer::BusyUser},
    };
    const std::string distinct = batch(false);
    const std::string twice = batch(true);
    for (const Call& call : calls) {
        SCOPED_TRACE("uid " + std::to_string(call.uid) +
                     (call.duplicate ? " with a duplicate" : ""));
        const test::CommandResult result = test::CallHelperAs(
            bus_.Address(), call.uid,
            {"net.rideze.Helper1.ProbeBatch", call.duplicate ? twice : distinct});
        switch (call.answer) {
            case Answer::Batch:
                EXPECT_EQ(result.exitCode, 0) << result.output;
                EXPECT_NE(result.output.find("uint32"), std::string::npos) << result.output;
                break;
            case Answer::BusyUser:
                EXPECT_NE(result.output.find(helperbus::kErrorBusy), std::string::npos)
                    << result.output;
                EXPECT_NE(result.output.find("of this user"), std::string::npos) << result.output;
                break;
            case Answer::BusyAll:
                EXPECT_NE(result.output.find(helperbus::kErrorBusy), std::string::npos)
                    << result.output;
                EXPECT_NE(result.output.find("4 probe batches are running"), std::string::npos)
                    << result.output;
                break;
            case Answer::Refused:
                EXPECT_NE(result.output.find(helperbus::kErrorInvalidArgument), std::string::npos)
                    << result.output;
                EXPECT_NE(result.output.find("named twice: 10.201.0.1"), std::string::npos)
                    << result.output;
                break;
        }
    }
    // While the four batches run: a thread each, and their tables.
    const auto [threadsDuring, kilobytesDuring] = ThreadsAndKilobytes(service);
    EXPECT_LE(threadsDuring, threadsBefore + 4);
    EXPECT_LE(kilobytesDuring, kilobytesBefore + 32 * 1024);

    // Once they are done, a user may probe again; the service and the tunnel went on.
    EXPECT_TRUE(test::Eventually(
        [&] {
            return test::CallHelperAs(bus_.Address(), 65534,
                                      {"net.rideze.Helper1.ProbeBatch", "array:uint32:16828426"})
                       .exitCode == 0;
        },
        30000));
    EXPECT_TRUE(helper_->Running());
    EXPECT_FALSE(reports_.Ended()) << reports_.Events().join(" | ").toStdString();
    const HelperStateReply state = QueryHelperState(*client_, 10000);
    ASSERT_TRUE(state.tunnel);
    EXPECT_EQ(state.tunnel->state, helperbus::TunnelState::Connected);
}

TEST_F(HelperServiceTest, WithoutABusAnAttemptFailsAtOnce) {
    RemoteEnvironment environment;
    // No such connection: QtDBus would never answer a call on it.
    environment.bus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
    environment.showBox = [](const EngineBox&) {};
    environment.log = [](const QByteArray&, bool) {};
    RemoteTunnelEngine engine(reports_, std::move(environment));
    engine.Start(Request());
    ASSERT_TRUE(WaitEnded(5000)) << reports_.Events().join(" | ").toStdString();
    const QStringList events = reports_.Events();
    ASSERT_EQ(events.size(), 1) << events.join(" | ").toStdString();
    EXPECT_TRUE(events[0].startsWith("failed:" +
                                     Lang("msg_helper_unavailable").section(u'#', 0, 0).trimmed()))
        << events[0].toStdString();
    EXPECT_FALSE(engine.Active());
}

// What a tool of the service answered, and the status keys it sent before.
struct ToolResult {
    bool answered = false;
    bool ok = false;
    QString failure;
    QStringList statuses;
    DeviceRemoval removal;  // RemoveTunnelDevice's answer
};

// RemoveTunnelDevice's answer into `result`.
DeviceRemovalAnswer RemovalAnswer(ToolResult& result) {
    return [&result](const DeviceRemoval& removal) {
        result.answered = true;
        result.removal = removal;
        result.failure = removal.failure;
    };
}

TEST_F(HelperServiceTest, TheSettingsToolsRunInTheServiceForTheirCaller) {
    const auto wait = [](ToolResult& result) {
        return EventsUntil([&] { return result.answered; }, 20000);
    };
    const auto answer = [](ToolResult& result) {
        return [&result](bool ok, const QString& failure) {
            result.answered = true;
            result.ok = ok;
            result.failure = failure;
        };
    };
    RemoteTools tools([this] { return *client_; });

    ToolResult flush;
    tools.FlushDns(answer(flush));
    ASSERT_TRUE(wait(flush));
    EXPECT_TRUE(flush.ok) << flush.failure.toStdString();

    ToolResult repair;
    tools.RepairRoutes(answer(repair));
    ASSERT_TRUE(wait(repair));
    EXPECT_TRUE(repair.ok) << repair.failure.toStdString();
    EXPECT_TRUE(EventsUntil([&] { return dir.Read("route-calls.txt") == "delroute.tem\n"; }, 10000))
        << dir.Read("route-calls.txt").data();

    // The device the engine would use, made as openvpn makes it; the removal takes it away.
    ASSERT_EQ(RunCommand({"ip", "netns", "exec", ns_, tapOpenVpn_.toStdString(), "--mktun", "--dev",
                          "rideze0", "--dev-type", "tun"})
                  .exitCode,
              0);
    // The answer names the device removed, and then that there was nothing to remove.
    ToolResult removal;
    tools.RemoveTunnelDevice([&](const QString& key) { removal.statuses.append(key); },
                             RemovalAnswer(removal));
    ASSERT_TRUE(wait(removal));
    EXPECT_EQ(removal.removal.outcome, DeviceRemoval::Outcome::Removed)
        << removal.failure.toStdString();
    EXPECT_EQ(removal.removal.device, QStringLiteral("rideze0"));
    EXPECT_EQ(removal.statuses, (QStringList{"str_tap_uninstalling", "str_tap_uninstallok"}));
    const std::string links = test::IpQuery({"-n", ns_, "link", "show"});
    EXPECT_EQ(links.find("rideze0"), std::string::npos) << links;
    ToolResult again;
    tools.RemoveTunnelDevice([&](const QString& key) { again.statuses.append(key); },
                             RemovalAnswer(again));
    ASSERT_TRUE(wait(again));
    EXPECT_EQ(again.removal.outcome, DeviceRemoval::Outcome::NothingToRemove)
        << again.failure.toStdString();
    EXPECT_TRUE(again.removal.device.isEmpty());
    EXPECT_EQ(again.statuses, (QStringList{"str_tap_uninstalling", "str_tap_uninstall"}));

    // The hosts entry: a dotted address only, and a refusal names the value.
    const auto hosts = [this](const QString& address) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface), QStringLiteral("WriteHostsEntry"));
        call << address;
        return client_->call(call, QDBus::Block, 20000);
    };
    const QDBusMessage written = hosts(QStringLiteral("203.0.113.5"));
    ASSERT_EQ(written.type(), QDBusMessage::ReplyMessage) << written.errorMessage().toStdString();
    EXPECT_TRUE(written.arguments().value(0).toBool());
    EXPECT_TRUE(dir.Read("run/hosts").startsWith("203.0.113.5 ")) << dir.Read("run/hosts").data();
    for (const QString& bad :
         {QStringLiteral("203.0.113.5\nevil 1.2.3.4"), QStringLiteral("203.0.113.5 evil"),
          QStringLiteral("../hosts"), QStringLiteral("203.0.113.256"), QString(300, u'1')}) {
        SCOPED_TRACE(bad.left(40).toStdString());
        const QDBusMessage refused = hosts(bad);
        EXPECT_EQ(refused.errorName(), QLatin1String(helperbus::kErrorInvalidArgument));
        EXPECT_TRUE(refused.errorMessage().contains(Quoted(bad)))
            << refused.errorMessage().toStdString();
    }
    EXPECT_TRUE(dir.Read("run/hosts").startsWith("203.0.113.5 ")) << dir.Read("run/hosts").data();
}

TEST_F(HelperServiceTest, AToolOfAnAbsentServiceOrOneThatCannotStartSaysSo) {
    // Refusals of unauthorized callers are shown above with a caller of another user; here
    // the service is not on the bus at all.
    helper_.reset();
    RemoteTools absentTools([this] { return *client_; });
    for (const char* tool : {"FlushDns", "RepairRoutes", "RemoveTunnelDevice"}) {
        SCOPED_TRACE(tool);
        ToolResult result;
        const ToolAnswer done = [&result](bool ok, const QString& failure) {
            result.answered = true;
            result.ok = ok;
            result.failure = failure;
        };
        if (std::string(tool) == "FlushDns") {
            absentTools.FlushDns(done);
        } else if (std::string(tool) == "RepairRoutes") {
            absentTools.RepairRoutes(done);
        } else {
            absentTools.RemoveTunnelDevice([&](const QString& key) { result.statuses.append(key); },
                                           RemovalAnswer(result));
        }
        ASSERT_TRUE(EventsUntil([&] { return result.answered; }, 20000));
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(
            result.failure.startsWith(Lang("msg_helper_unavailable").section(u'#', 0, 0).trimmed()))
            << result.failure.toStdString();
        EXPECT_TRUE(result.statuses.isEmpty());
    }
    EXPECT_FALSE(QFile::exists(dir.File("route-calls.txt")));

    // A flush program that cannot start: the service answers, and says no.
    helper_.reset();
    StartHelper(QStringLiteral("allow"), dir.File("no-such-program"));
    RemoteTools tools([this] { return *client_; });
    ToolResult flush;
    tools.FlushDns([&flush](bool ok, const QString& failure) {
        flush.answered = true;
        flush.ok = ok;
        flush.failure = failure;
    });
    ASSERT_TRUE(EventsUntil([&] { return flush.answered; }, 20000));
    EXPECT_FALSE(flush.ok);
    EXPECT_EQ(flush.failure, QString());

    // A device the removal's tool fails to take away: the service says it failed (Failed),
    // never that it removed it.
    ASSERT_EQ(RunCommand({"ip", "netns", "exec", ns_, tapOpenVpn_.toStdString(), "--mktun", "--dev",
                          "rideze0", "--dev-type", "tun"})
                  .exitCode,
              0);
    helper_.reset();
    const QString openVpn = std::exchange(tapOpenVpn_, QStringLiteral("/bin/false"));
    StartHelper();
    tapOpenVpn_ = openVpn;
    ToolResult removal;
    tools.RemoveTunnelDevice([&](const QString& key) { removal.statuses.append(key); },
                             RemovalAnswer(removal));
    ASSERT_TRUE(EventsUntil([&] { return removal.answered; }, 20000));
    EXPECT_EQ(removal.removal.outcome, DeviceRemoval::Outcome::Failed);
    EXPECT_EQ(removal.failure, QString()) << "tried: the window says it could not be removed";
    EXPECT_EQ(removal.statuses, (QStringList{"str_tap_uninstalling", "str_tap_uninstallfailed"}));
    EXPECT_NE(test::IpQuery({"-n", ns_, "link", "show"}).find("rideze0"), std::string::npos);
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

// The new files of an update as the updater hands them over: open descriptors of files in
// its own folder. Closed when it goes.
class StagedUpdate {
public:
    explicit StagedUpdate(test::TempDir& dir) : dir_(dir) {}
    ~StagedUpdate() {
        for (const UpdateFile& file : files_) {
            ::close(file.fd);
        }
        if (versionFd_ >= 0) {
            ::close(versionFd_);
        }
    }
    StagedUpdate(const StagedUpdate&) = delete;
    StagedUpdate& operator=(const StagedUpdate&) = delete;

    void Add(const QString& name, const QByteArray& content) {
        files_.push_back({name, Stage(QStringLiteral("f%1").arg(files_.size()), content)});
        contents_[name] = content;
    }
    // The version file: `content` and the digests of the files added so far, signed by the
    // demo key as the service signs it.
    void Version(const QByteArray& content) {
        versionText_ = content + test::ReleaseSections(contents_);
        signature_ = test::SignedByDemoKey(versionText_);
        versionFd_ = Stage(QStringLiteral("v"), versionText_);
    }
    const std::vector<UpdateFile>& Files() const { return files_; }
    int VersionFd() const { return versionFd_; }
    const QByteArray& VersionText() const { return versionText_; }
    const QByteArray& Signature() const { return signature_; }

private:
    int Stage(const QString& name, const QByteArray& content) {
        const QString path = QStringLiteral("staged/") + name;
        dir_.Write(path, content);
        return ::open(QFile::encodeName(dir_.File(path)).constData(), O_RDONLY | O_CLOEXEC);
    }

    test::TempDir& dir_;
    std::vector<UpdateFile> files_;
    std::map<QString, QByteArray> contents_;
    int versionFd_ = -1;
    QByteArray versionText_;
    QByteArray signature_;
};

QStringList Leftovers(const QString& path) {
    return QDir(path).entryList({QStringLiteral(".rideze-update.*")},
                                QDir::Files | QDir::Hidden | QDir::System);
}

TEST_F(HelperServiceTest, TheServiceInstallsAnUpdateFromTheCallersFiles) {
    dir.Write("rideze", "old client");
    ASSERT_TRUE(QFile::setPermissions(dir.File("rideze"), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ReadGroup));
    dir.Write("config/version.ini", "[UPDATE]\nrideze.exe=1\n");
    StagedUpdate update(dir);
    update.Add(QStringLiteral("rideze"), "new client");
    update.Add(QStringLiteral("skin.dll"), "new skin");
    update.Version("[UPDATE]\nrideze.exe=2\nskin.dll=2\n");
    // The descriptor's offset does not matter: the service reads from the start.
    ASSERT_EQ(::lseek(update.Files()[0].fd, 4, SEEK_SET), 4);

    const QString failure = InstallUpdateThroughService(*client_, dir.Path(), update.Files(),
                                                        update.VersionFd(), update.Signature());
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << dir.Read("helper.log").data();
    EXPECT_EQ(dir.Read("rideze"), "new client");
    EXPECT_EQ(dir.Mode("rideze"), 0751);  // the old bits, and executable for everyone
    EXPECT_EQ(dir.Read("skin.dll"), "new skin");
    EXPECT_EQ(dir.Mode("skin.dll"), 0644);
    EXPECT_EQ(dir.Read("config/version.ini"), update.VersionText());
    EXPECT_EQ(Leftovers(dir.Path()), QStringList());
    EXPECT_EQ(Leftovers(dir.File("config")), QStringList());

    // No going back: the same release again is refused, also once the directory's version
    // file is an older one (the service keeps the last release it installed), and so is an
    // older release.
    dir.Write("config/version.ini", "[UPDATE]\nrideze.exe=1\n");
    const QString again = InstallUpdateThroughService(*client_, dir.Path(), update.Files(),
                                                      update.VersionFd(), update.Signature());
    EXPECT_TRUE(
        again.contains(QStringLiteral("release 1 is not newer than the installed release 1")))
        << again.toStdString();
    EXPECT_EQ(dir.Read("config/version.ini"), "[UPDATE]\nrideze.exe=1\n");
}

TEST_F(HelperServiceTest, AnUpdateTheServiceMustNotInstallChangesNothing) {
    dir.Write("rideze", "old client");
    dir.Write("config/version.ini", "old version");
    ASSERT_TRUE(QDir().mkpath(dir.File("language")));
    qDBusRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    StagedUpdate update(dir);
    update.Add(QStringLiteral("rideze"), "new client");
    update.Version("[UPDATE]\nrideze.exe=2\n");
    // Handed over after the version file was signed: it lists no digest for them. As long as
    // the listed file, so that the digest is what tells them apart.
    update.Add(QStringLiteral("evil"), "evil clint");
    const QDBusUnixFileDescriptor good(update.Files()[0].fd);
    const QDBusUnixFileDescriptor evil(update.Files()[1].fd);
    const QDBusUnixFileDescriptor version(update.VersionFd());
    const QByteArray signature = update.Signature();
    QByteArray flipped = signature;
    flipped[63] = static_cast<char>(flipped[63] ^ 0x01);
    const QDBusUnixFileDescriptor pipe(pipeFds[0]);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    struct Case {
        const char* what;
        QStringList names;
        QList<QDBusUnixFileDescriptor> files;
        QDBusUnixFileDescriptor version;
        const char* error;
        const char* mentions;
        std::optional<QByteArray> signature = std::nullopt;  // the version file's by default
    };
    const Case cases[] = {
        {"outside the directory",
         {"../rideze"},
         {good},
         version,
         helperbus::kErrorInvalidArgument,
         "not a plain file name"},
        {"in a folder",
         {"route/rideze-route"},
         {good},
         version,
         helperbus::kErrorInvalidArgument,
         "not a plain file name"},
        {"a line break",
         {"rideze\nx"},
         {good},
         version,
         helperbus::kErrorInvalidArgument,
         "not a plain file name"},
        {"twice",
         {"rideze", "rideze"},
         {good, good},
         version,
         helperbus::kErrorInvalidArgument,
         "named twice"},
        {"names and files differ",
         {"rideze", "skin.dll"},
         {good},
         version,
         helperbus::kErrorInvalidArgument,
         "2 names for 1 files"},
        {"a pipe for a file",
         {"rideze"},
         {pipe},
         version,
         helperbus::kErrorInvalidArgument,
         "not a file"},
        {"a pipe for the version",
         {"rideze"},
         {good},
         pipe,
         helperbus::kErrorInvalidArgument,
         "version file is not a file"},
        {"a folder of the directory",
         {"language"},
         {good},
         version,
         helperbus::kErrorFailed,
         "exists and is not a file"},
        {"a signature that is not one",
         {"rideze"},
         {good},
         version,
         helperbus::kErrorInvalidArgument,
         "signature is not 64 bytes",
         QByteArray("sig")},
        {"a signature of other bytes",
         {"rideze"},
         {good},
         version,
         helperbus::kErrorFailed,
         "signature does not match",
         flipped},
        {"a file that is not the one listed",
         {"rideze"},
         {evil},
         version,
         helperbus::kErrorFailed,
         "is not the file the version file lists"},
        {"a file the version file lists no digest for",
         {"rideze", "skin.dll"},
         {good, evil},
         version,
         helperbus::kErrorFailed,
         "lists no SHA-256 for skin.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface), QStringLiteral("InstallUpdate"));
        call << c.names << QVariant::fromValue(c.files) << QVariant::fromValue(c.version)
             << c.signature.value_or(signature);
        const QDBusMessage reply = client_->call(call, QDBus::Block, 20000);
        EXPECT_EQ(reply.errorName().toStdString(), c.error) << reply.errorMessage().toStdString();
        EXPECT_TRUE(reply.errorMessage().contains(QLatin1String(c.mentions)))
            << reply.errorMessage().toStdString();
    }
    // Too many files for one update.
    std::vector<UpdateFile> many(kMaxUpdateFiles + 1, update.Files()[0]);
    for (int i = 0; i < kMaxUpdateFiles + 1; ++i) {
        many[static_cast<std::size_t>(i)].name = QStringLiteral("file%1").arg(i);
    }
    const QString tooMany =
        InstallUpdateThroughService(*client_, dir.Path(), many, update.VersionFd(), signature);
    EXPECT_TRUE(tooMany.contains(QStringLiteral("at most 15"))) << tooMany.toStdString();
    // A directory the service does not serve.
    const QString elsewhere = InstallUpdateThroughService(
        *client_, dir.File("staged"), update.Files(), update.VersionFd(), signature);
    EXPECT_TRUE(elsewhere.contains(QStringLiteral("serves"))) << elsewhere.toStdString();
    EXPECT_EQ(dir.Read("rideze"), "old client");
    EXPECT_EQ(dir.Read("config/version.ini"), "old version");
    EXPECT_FALSE(QFile::exists(dir.File("file0")));
    EXPECT_FALSE(QFile::exists(dir.File("skin.dll")));
    EXPECT_EQ(Leftovers(dir.Path()), QStringList());
    EXPECT_EQ(Leftovers(dir.File("config")), QStringList());
}

// The real rideze-update as an unprivileged user, in an installed client's directory (the
// service's, root's own): it downloads into the user's state folder and has the service put
// the files in place, when polkit lets the user.
TEST_F(HelperServiceTest, TheUpdaterOfAnUnprivilegedUserInstallsThroughTheService) {
    const QByteArray oldVersion = "[UPDATE]\nrideze.exe=1.0\ndata.bin=1.0\n";
    const auto client = [](const char* which) {
        return QByteArray("#!/bin/sh\necho ") + which + " > \"$XDG_STATE_HOME/client-started\"\n";
    };
    const QByteArray newVersion =
        "[UPDATE]\nrideze.exe=2.0\ndata.bin=2.0\n" +
        test::ReleaseSections({{"rideze.exe", client("new")}, {"data.bin", "new data"}});
    ASSERT_TRUE(QFile::copy(RIDEZE_UPDATE_BINARY, dir.File("rideze-update")));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.File("rideze-update")).constData(), 0755), 0);
    dir.Write("rideze", client("old"));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.File("rideze")).constData(), 0755), 0);
    dir.Write("data.bin", "old data");
    dir.Write("config/version.ini", oldVersion);
    test::FileServer server;
    ASSERT_TRUE(test::Eventually([&server] { return server.Running(); }, 10000));
    server.Serve("rideze.exe", client("new").toStdString());
    server.Serve("data.bin", "new data");

    // The user's state folder, the user's own.
    test::TempDir home;
    ASSERT_EQ(::chmod(QFile::encodeName(home.Path()).constData(), 0755), 0);
    const auto stageWorkList = [&] {
        home.Write("state/rideze/temp_version.ini", newVersion);
        home.Write("state/rideze/temp_version.ini.sig", test::SignedByDemoKey(newVersion));
        home.Write("state/rideze/update.ini",
                   "[URL]\ndownloadURL=" + EncodeUrlValue(server.Base()).toLatin1() +
                       "\n[UPDATE]\ndata.bin=2.0\nrideze.exe=2.0\n");
        QFile::remove(home.File("state/client-started"));
        ASSERT_EQ(
            RunCommand({"chown", "-R", "65534:65534", home.File("state").toStdString()}).exitCode,
            0);
    };
    const auto runUpdater = [&] {
        return RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                           "XDG_STATE_HOME=" + home.File("state").toStdString(),
                           "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.Address().toStdString(),
                           dir.File("rideze-update").toStdString(), "eng"},
                          60000);
    };
    const auto clientStarted = [&] {
        EventsUntil([&] { return home.Read("state/client-started").endsWith('\n'); }, 10000);
        return home.Read("state/client-started").trimmed();
    };

    // polkit says no: nothing changes, and the user gets the old client back.
    helper_.reset();
    StartHelper(QStringLiteral("net.rideze.helper.update:deny"));
    stageWorkList();
    const test::CommandResult refused = runUpdater();
    EXPECT_EQ(refused.exitCode, kUpdateInstallFailed) << refused.output;
    EXPECT_NE(refused.output.find("not allowed to install updates"), std::string::npos)
        << refused.output;
    EXPECT_EQ(clientStarted(), "old");
    EXPECT_EQ(dir.Read("data.bin"), "old data");
    EXPECT_EQ(dir.Read("config/version.ini"), oldVersion);
    EXPECT_EQ(home.Read("state/rideze/temp_version.ini"), newVersion);

    // polkit says yes.
    helper_.reset();
    StartHelper(QStringLiteral("net.rideze.helper.update:allow"));
    stageWorkList();
    const test::CommandResult updated = runUpdater();
    EXPECT_EQ(updated.exitCode, kUpdateDone) << updated.output << dir.Read("helper.log").data();
    EXPECT_EQ(clientStarted(), "new");
    EXPECT_EQ(dir.Read("rideze"), client("new"));
    EXPECT_EQ(dir.Mode("rideze"), 0755);
    EXPECT_EQ(dir.Read("data.bin"), "new data");
    EXPECT_EQ(dir.Read("config/version.ini"), newVersion);
    struct stat installed {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.File("data.bin")).constData(), &installed), 0);
    EXPECT_EQ(installed.st_uid, 0U);  // root's, like the rest of the directory
    EXPECT_FALSE(QFile::exists(home.File("state/rideze/update.ini")));
    EXPECT_EQ(Leftovers(dir.Path()), QStringList());
}

}  // namespace
}  // namespace rideze
