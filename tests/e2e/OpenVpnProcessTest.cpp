// The OpenVPN engine against a scripted stand-in for openvpn, inside a network namespace of
// the test's own: the tunnel device is real (made by the real openvpn --mktun), so the
// clean-up after each end is checked on real addresses and routes, and the stand-in decides
// exactly what OpenVPN says and when.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "core/SessionKick.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "engines/routes/RouteTable.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"

namespace rideze {
namespace {

using test::Eventually;
using test::RunCommand;

class OpenVpnProcessTest : public test::AppFixture {
protected:
    void SetUp() override {
        // An empty reason means namespaces can be made here; any other text skips the test with
        // that text.
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        environment_.tapTools.openvpn = QStandardPaths::findExecutable(
            QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (environment_.tapTools.openvpn.isEmpty()) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        // The process id keeps test processes that run at once from sharing a namespace.
        ns_ = "rideze-ovpnproc-" + std::to_string(::getpid());
        // This clears one left by an earlier run under the same pid; its failure is ignored
        // because usually there is none.
        RunCommand({"ip", "netns", "del", ns_});
        ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        // Set only after the add succeeded, so TearDown deletes a namespace only when this fixture
        // made it.
        made_ = true;
        ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lo", "up"}).exitCode, 0);
        inside_ = std::make_unique<test::ScopedNetns>(ns_);
        ASSERT_EQ(inside_->Error(), "");

        dir.Write("openvpn/template.ovpn", TemplateText());
        ASSERT_TRUE(QFile::link(RIDEZE_FAKE_OPENVPN, dir.File("openvpn/openvpn")));
        // The route tool writes down which file it was given.
        dir.Write("route/rideze-route", "#!/bin/sh\necho \"$3\" >> ../route-calls.txt\n");
        // Owner execute is what lets the engine run the script.
        QFile::setPermissions(dir.File("route/rideze-route"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The file the specified route mode applies; one test deletes it to see the missing-file
        // message.
        dir.Write("route/china.tem", "; routes\n");

        // Global mode is the default because it applies no route file.
        Request(kRouteGlobal);
        // The fixture keeps the same RouteTables, so it can wait for the route tool the engine
        // started.
        environment_.routes = routes_;
        // Records each modal as "key|value" under a lock, since the engine may call this from
        // another thread.
        environment_.showModal = [this](const EngineBox& box) {
            std::lock_guard lock(modalMutex_);
            modals_.append(box.key + u'|' + box.value);
        };
    }

    // The engine goes first, so its stop and clean-up run while the test is still in the
    // namespace; the namespace is left before it is deleted.
    void TearDown() override {
        engine_.reset();
        routes_->WaitForTool(5000);
        inside_.reset();
        if (made_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    static QByteArray TemplateText() {
        QFile file(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        // A missing template yields an empty template rather than a failure here.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void Request(int routeMode, const QString& address = QStringLiteral("10.77.0.1"),
                 const QString& port = QStringLiteral("1194")) {
        ConnectionRequest request;
        request.address = address;
        request.port = port;
        request.protocol = Protocol::OvpnUdp;
        request.routeMode = routeMode;
        request.user = "demo";
        // The quote and backslash in the password check the escaping of the credential answers.
        request.password = "pa\"ss\\word";
        request_ = request;
    }

    pid_t StandInPid() { return dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt(); }

    void Script(const QByteArray& lines) { dir.Write("openvpn/fake-openvpn.script", lines); }

    // Callers that reset engine_ get a fresh engine with the current environment on the next call.
    OpenVpnProcess& Engine() {
        if (!engine_) {
            engine_ = std::make_unique<OpenVpnProcess>(reports_, environment_);
        }
        return *engine_;
    }

    bool WaitEnded(int timeoutMs = 10000) {
        // Both must hold: the end is reported and the attempt no longer runs, so clean-up is over
        // before anything is checked.
        return Eventually([this] { return reports_.Ended() && !Engine().AttemptRunning(); },
                          timeoutMs);
    }

    QByteArray Ip(const std::vector<std::string>& words) {
        return QByteArray::fromStdString(test::IpQuery(words));
    }

    // Addresses and routes of the namespace, to compare before and after a run.
    QByteArray NetworkState() {
        // "table all" also lists the local table, so a host route added on lo shows up in the
        // comparison.
        return Ip({"-4", "addr", "show"}) + Ip({"-4", "route", "show", "table", "all"});
    }

    QStringList RouteCalls() {
        // Waiting first makes sure a route call started at the end is already in the file.
        routes_->WaitForTool(5000);
        return QString::fromLatin1(dir.Read("route-calls.txt")).split('\n', Qt::SkipEmptyParts);
    }

    test::EngineRecorder reports_;
    ConnectionRequest request_;
    OpenVpnEnvironment environment_;
    std::shared_ptr<RouteTables> routes_ = std::make_shared<RouteTables>();
    std::unique_ptr<OpenVpnProcess> engine_;
    std::unique_ptr<test::ScopedNetns> inside_;
    std::string ns_;
    bool made_ = false;
    // Guards modals_, which the showModal callback fills.
    std::mutex modalMutex_;
    QStringList modals_;
};

// What the stand-in does for a tunnel that comes up: it names the device, asks for the
// credentials, puts an address, a route and a host route to the server in place as OpenVPN
// would, and says it is ready.
const QByteArray kTunnelUp =
    "print TUN/TAP device rideze0 opened\n"
    "listen\n"
    "ask\n"
    "run ip addr add 10.8.0.6/24 dev rideze0 && ip link set rideze0 up && "
    "ip route add 10.99.0.0/16 dev rideze0 && ip route add 10.77.0.1/32 dev lo\n"
    "print Initialization Sequence Completed\n"
    "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n";

TEST_F(OpenVpnProcessTest, ComesUpAnswersOnceAndStopsThroughTheSocket) {
    Script(kTunnelUp + "wait-stop\n");
    Engine();
    const QByteArray before = NetworkState();
    Engine().Start(request_);
    ASSERT_TRUE(Eventually([this] { return reports_.Has("status:str_connect_ok"); }))
        << reports_.Events().join(" | ").toStdString();

    EXPECT_EQ(reports_.TunnelAddress(), QByteArray("10.8.0.6"));
    EXPECT_EQ(Engine().TunnelAdapterName(), QByteArray("rideze0"));
    const QByteArray openVpnDir = QFile::encodeName(dir.File("openvpn/"));
    // The argv file holds one argument per line; the management socket is a unix socket named
    // rideze_exit_event in the openvpn directory.
    EXPECT_EQ(dir.Read("openvpn/fake-openvpn.argv"),
              "--config\n" + openVpnDir + "client.ovpn\n--management\n" + openVpnDir +
                  "rideze_exit_event\nunix\n--management-client\n--management-query-passwords\n");
    // User name first, password second, each quoted for the management parser.
    EXPECT_EQ(dir.Read("openvpn/fake-openvpn.answers"),
              "username \"Auth\" \"demo\"\r\npassword \"Auth\" \"pa\\\"ss\\\\word\"\r\n");
    // 0x0077 covers the group and other bits of Qt's permission flags, so the directory must be
    // open to its owner alone.
    EXPECT_EQ(QFile::permissions(dir.File("openvpn")) & 0x0077, 0);

    Engine().Stop();
    ASSERT_TRUE(WaitEnded());
    // Across this file's tests, "ended:1" follows each attempt that reported "connected" and
    // "ended:0" each one that did not.
    EXPECT_EQ(
        reports_.Events(),
        (QStringList{"status:str_tap_installing", "status:str_tap_ok", "status:str_connecting",
                     "connected", "status:str_connect_ok", "status:str_disconnecing", "ended:1"}));

    const QByteArray log = dir.Read("state/openvpn.log");
    EXPECT_TRUE(log.startsWith("Openvpn Connect...")) << log.toStdString();
    EXPECT_TRUE(log.contains("Initialization Sequence Completed"));
    // "word" is part of the password, so any trace of it in the log fails here.
    EXPECT_FALSE(log.contains("word"));
    // The device stays, with nothing of the tunnel on it; the rest is as it was.
    EXPECT_EQ(NetworkState(), before);
}

TEST_F(OpenVpnProcessTest, AKilledOpenVpnLeavesNothingBehind) {
    Script(kTunnelUp + "hang\n");
    Engine();
    const QByteArray before = NetworkState();
    Engine().Start(request_);
    ASSERT_TRUE(Eventually([this] { return reports_.Has("connected"); }));
    // The script must have changed the network, or the final equality would prove nothing.
    ASSERT_NE(NetworkState(), before);

    // SIGKILL leaves openvpn no chance to undo anything, so the engine alone must remove the
    // address and routes.
    ASSERT_EQ(::kill(StandInPid(), SIGKILL), 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_EQ(NetworkState(), before);
}

TEST_F(OpenVpnProcessTest, OutputMarkersDecideTheEnd) {
    struct Case {
        const char* name;
        QByteArray script;
        QString lastEvent;
        bool connected;
    };
    // Only a CONNECTED,SUCCESS state from the management socket counts as a tunnel; the same words
    // in printed output do not. The split case sends "Inactivity tim", then "eout
    // (--ping-restart)" 200 ms later, then two whole lines: the ending shows the split line was
    // counted, since two alone are tolerated.
    const std::vector<Case> cases{
        {"error before any tunnel stops it through the socket",
         "listen\nprint 2026-12-12 TLS Error: TLS handshake failed\nwait-stop\n", "ended:0", false},
        {"lower-case error counts too", "listen\nprint read UDPv4: some error here\nwait-stop\n",
         "ended:0", false},
        {"an error line after the tunnel came up ends it as a drop",
         "listen\nstate CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nraw Initialization Sequence "
         "Completed\\nTLS Error: x\\n\nwait-stop\n",
         "ended:1", true},
        {"a marker split across two reads is found",
         "listen\nstate CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nraw Inactivity tim\nsleep "
         "200\nraw eout (--ping-restart)\\n\nsleep 200\n"
         "print Inactivity timeout (--ping-restart)\nprint Inactivity timeout (--ping-restart)\n"
         "wait-stop\n",
         "ended:1", true},
        {"a success marker in the output is not a tunnel",
         "listen\nprint PUSH: Received control message: 'PUSH_REPLY,echo Initialization "
         "Sequence Completed'\nprint Initialization Sequence Completed\nsleep 300\nexit 0\n",
         "ended:0", false},
        {"a state line in the output is not a tunnel",
         "listen\nprint >STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n"
         "sleep 300\nexit 0\n",
         "ended:0", false},
        {"connected with errors ends the tunnel and never shows it",
         "listen\nstate CONNECTED,ERROR,10.8.0.6,192.0.2.1,1194,,\nwait-stop\n", "ended:0", false},
        {"openvpn ending by itself ends the attempt", "listen\nprint AUTH_FAILED\nexit 1\n",
         "ended:0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine and cleared reports per case keep one case's end from counting for the
        // next.
        engine_.reset();
        reports_.Clear();
        Script(c.script);
        Engine().Start(request_);
        // 15 s leaves room for the cases that sleep before they exit.
        ASSERT_TRUE(WaitEnded(15000)) << reports_.Events().join(" | ").toStdString();
        EXPECT_EQ(reports_.Events().last(), c.lastEvent);
        EXPECT_EQ(reports_.Has("connected"), c.connected);
        // The stop went through the socket: the stand-in said goodbye rather than die.
        if (c.script.contains("wait-stop")) {
            EXPECT_TRUE(dir.Read("state/openvpn.log").contains("SIGTERM[hard,] received"));
        }
    }
}

TEST_F(OpenVpnProcessTest, TwoInactivityTimeoutsAreTolerated) {
    Script(
        "listen\nstate CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n"
        "print Inactivity timeout (--ping-restart), restarting\n"
        "print Inactivity timeout (--ping-restart), restarting\nsleep 500\n"
        "print still here\nwait-stop\n");
    Engine().Start(request_);
    ASSERT_TRUE(Eventually([this] { return reports_.Has("connected"); }));
    EXPECT_FALSE(WaitEnded(1500));  // the stand-in waits for ever for a stop that never comes
    EXPECT_TRUE(dir.Read("state/openvpn.log").contains("still here"));
    Engine().StopOpenVpn();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:1");
}

TEST_F(OpenVpnProcessTest, ASecondCredentialQueryGetsNoAnswer) {
    // The second ask must go unanswered; the answers file below holds exactly one pair.
    Script("listen\nask\nask\nprint AUTH_FAILED\nexit 1\n");
    Engine().Start(request_);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(dir.Read("openvpn/fake-openvpn.answers"),
              "username \"Auth\" \"demo\"\r\npassword \"Auth\" \"pa\\\"ss\\\\word\"\r\n");
    EXPECT_EQ(reports_.Events().last(), "ended:0");
}

TEST_F(OpenVpnProcessTest, AStopBeforeTheSocketExistsEndsTheProcess) {
    // No listen, so the management socket never exists and the stop must reach the process some
    // other way.
    Script("print starting\nhang\n");
    Engine().Start(request_);
    ASSERT_TRUE(Eventually([this] { return dir.Read("state/openvpn.log").contains("starting"); }));
    Engine().StopOpenVpn();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:0");
    const pid_t pid = StandInPid();
    ASSERT_GT(pid, 0);
    // kill with signal 0 only checks that the pid exists; it fails once the process is gone.
    EXPECT_TRUE(Eventually([pid] { return ::kill(pid, 0) != 0; }));
}

TEST_F(OpenVpnProcessTest, RouteTablesFollowTheRouteMode) {
    struct Case {
        int mode;
        bool tunnelComesUp;
        QStringList atStart;  // route files applied before openvpn started
        QStringList atEnd;    // all route files applied, in order
    };
    // Abroad applies addroute.tem before openvpn starts and delroute.tem at the end, tunnel or
    // not; global applies nothing; specified applies china.tem only once the tunnel is up.
    const std::vector<Case> cases{
        {kRouteAbroad, true, {"addroute.tem"}, {"addroute.tem", "delroute.tem"}},
        {kRouteAbroad, false, {"addroute.tem"}, {"addroute.tem", "delroute.tem"}},
        {kRouteGlobal, true, {}, {}},
        {kRouteSpecified, true, {}, {"china.tem"}},
        {kRouteSpecified, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " up " << c.tunnelComesUp);
        engine_.reset();
        reports_.Clear();
        // Removed per case, so each case sees only its own route calls.
        QFile::remove(dir.File("route-calls.txt"));
        Request(c.mode);
        // The stand-in notes which route files it saw applied when it started.
        Script(
            QByteArray("sleep 300\nrun cat ../route-calls.txt > seen-at-start 2>/dev/null; true\n"
                       "listen\n") +
            (c.tunnelComesUp ? "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nsleep 300\n"
                             : "print TLS Error: handshake failed\n") +
            "wait-stop\n");
        Engine().Start(request_);
        // Without a tunnel the TLS error line ends the attempt by itself, so there is nothing to
        // stop.
        if (c.tunnelComesUp) {
            ASSERT_TRUE(Eventually([this] { return reports_.Has("connected"); }));
            Engine().StopOpenVpn();
        }
        ASSERT_TRUE(WaitEnded());
        EXPECT_EQ(
            QString::fromLatin1(dir.Read("openvpn/seen-at-start")).split('\n', Qt::SkipEmptyParts),
            c.atStart);
        EXPECT_EQ(RouteCalls(), c.atEnd);
    }
}

TEST_F(OpenVpnProcessTest, MissingRouteFileOfModeTwoIsShownAndTheTunnelStays) {
    // With china.tem gone, the specified mode has no file to apply.
    QFile::remove(dir.File("route/china.tem"));
    Request(kRouteSpecified);
    Script("listen\nstate CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nwait-stop\n");
    Engine().Start(request_);
    ASSERT_TRUE(Eventually([this] { return reports_.Has("status:str_connect_ok"); }));
    {
        std::lock_guard lock(modalMutex_);
        // The modal carries the message key and the missing file's name.
        EXPECT_EQ(modals_, QStringList{QStringLiteral("msg_no_route_file|china.tem")});
    }
    // No route call is made, yet the tunnel stays up until the explicit stop.
    EXPECT_TRUE(RouteCalls().isEmpty());
    Engine().StopOpenVpn();
    ASSERT_TRUE(WaitEnded());
}

TEST_F(OpenVpnProcessTest, UncleanServerValuesNeverReachTheConfiguration) {
    struct Case {
        QString address;
        QString port;
    };
    // A newline or space could smuggle a directive into the configuration; these cases, including
    // a host name, are refused before any file is written.
    const std::vector<Case> cases{
        {QStringLiteral("10.77.0.1\nup /bin/sh"), QStringLiteral("1194")},
        {QStringLiteral("10.77.0.1"), QStringLiteral("1194 up /bin/sh")},
        {QStringLiteral("server.example"), QStringLiteral("1194")},
    };
    // The script is written once; in these cases it is never read.
    Script("listen\nwait-stop\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString() + " " + c.port.toStdString());
        engine_.reset();
        reports_.Clear();
        QFile::remove(dir.File("route-calls.txt"));
        Request(kRouteAbroad, c.address, c.port);
        Engine().Start(request_);
        ASSERT_TRUE(WaitEnded());
        ASSERT_TRUE(reports_.Events().last().startsWith("failed:"));
        // No configuration and no argv file mean openvpn was never started.
        EXPECT_FALSE(QFile::exists(dir.File("openvpn/client.ovpn")));
        EXPECT_FALSE(QFile::exists(dir.File("openvpn/fake-openvpn.argv")));
        // The table applied for the attempt comes off again.
        EXPECT_EQ(RouteCalls(), (QStringList{"addroute.tem", "delroute.tem"}));
    }
}

TEST_F(OpenVpnProcessTest, AMissingProgramEndsTheAttemptWithAMessage) {
    ASSERT_TRUE(QFile::remove(dir.File("openvpn/openvpn")));
    ASSERT_FALSE(QFileInfo::exists(dir.File("openvpn/openvpn")));
    Engine().Start(request_);
    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(reports_.Events().last().startsWith("failed:"))
        << reports_.Events().join(" | ").toStdString() << modals_.join(" | ").toStdString();
    // err.log must hold the engine's process-creation error message.
    EXPECT_TRUE(dir.Read("state/err.log").contains("创建进程出错"));
}

TEST(OpenVpnCredentialTest, AnswersAreQuotedForTheManagementParser) {
    EXPECT_EQ(OpenVpnProcess::UsernameCommand("a b"), "username \"Auth\" \"a b\"\r\n");
    // A quote or backslash gets a backslash in front.
    EXPECT_EQ(OpenVpnProcess::PasswordCommand("x\"y\\z"), "password \"Auth\" \"x\\\"y\\\\z\"\r\n");
    // At most 125 bytes of each, as the answer buffer holds.
    EXPECT_EQ(OpenVpnProcess::PasswordCommand(QByteArray(200, 'p')),
              "password \"Auth\" \"" + QByteArray(125, 'p') + "\"\r\n");
}

}  // namespace
}  // namespace rideze
