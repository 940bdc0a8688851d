// IKEv2 tunnels as the window program makes them: its engine asks rideze-helper over a private
// bus for "IPSEC", the service's IPsec engine dials the phonebook's IKEv2 entry through the
// dialler and the Linux dial-up service, whose charon meets the IKEv2 lab's server. Traffic to
// the host behind the server shows whether the tunnel carries it; the client namespace's
// addresses, routes and rules show that nothing is left after any end of a tunnel, its caller
// or the service killed included. The same service refuses PPTP and L2TP on a kernel without
// PPP support, and the connection logic of the main window walks on to IKEv2.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "TunnelFixture.h"
#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/Language.h"
#include "engines/remote/RemoteEngines.h"
#include "engines/routes/RouteTable.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/EventsUntil.h"
#include "support/Ikev2Lab.h"
#include "support/NamespaceState.h"
#include "support/NetnsFixture.h"
#include "support/OneRowView.h"
#include "support/PrivateBus.h"

namespace rideze {
namespace {

using test::EventsUntil;

constexpr Protocol kIpsec = Protocol::Ipsec;
// charon's own device for the userspace IPsec it runs without kernel ESP.
constexpr char kTunnelDevice[] = "ipsec0";

// The mount namespace of a process ("mnt:[4026531841]"); empty when it cannot be read.
std::string MountNamespaceOf(int pid) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

class Ikev2TunnelTest : public test::TunnelFixture {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!QFileInfo(QStringLiteral("/usr/lib/ipsec/charon")).isExecutable()) {
            GTEST_SKIP() << "strongSwan's charon is not installed";
        }
        const std::string other = test::OtherCharonRunning();
        if (!other.empty()) {
            GTEST_SKIP() << other;
        }
        lab_ = std::make_unique<test::Ikev2Lab>();
        ASSERT_EQ(lab_->Error(), "");

        // The application directory: the phonebook template, the lab's CA as the IPsec
        // directory's, the route tool and its files, the languages.
        QFile phonebook(QStringLiteral(RIDEZE_DIALUP_TEMPLATE));
        ASSERT_TRUE(phonebook.open(QIODevice::ReadOnly));
        dir.Write("config/template.dll", phonebook.readAll());
        ASSERT_TRUE(QDir().mkpath(dir.File("ipsec")));
        ASSERT_TRUE(QFile::copy(QString::fromStdString(lab_->CaFile()), dir.File("ipsec/ca.crt")));
        StartService(lab_->ClientNs());
        // The service's charon keeps its device between tunnels.
        state_ = std::make_unique<test::NamespaceState>(lab_->ClientNs(),
                                                        std::vector<std::string>{kTunnelDevice},
                                                        std::vector<std::string>{kTunnelDevice});
    }

    void TearDown() override {
        // The window's side first: queued reports are dropped with the drainer.
        engine_.reset();
        drainer_.reset();
        posted_.reset();
        controller_.reset();
        view_.reset();
        StopService();
        state_.reset();
        lab_.reset();
    }

    ConnectionRequest Request(Protocol protocol, int routeMode) const {
        ConnectionRequest request;
        request.address = QString::fromStdString(lab_->ServerAddress());
        request.protocol = protocol;
        request.routeMode = routeMode;
        request.user = QByteArray::fromStdString(lab_->User());
        request.password =
            password_.isNull() ? QByteArray::fromStdString(lab_->Password()) : password_;
        return request;
    }

    // Starts an attempt and waits for the tunnel or the end; true when the tunnel is up.
    bool Connect(Protocol protocol, int routeMode, int timeoutMs = 60000) {
        return TunnelFixture::Connect(Request(protocol, routeMode), QStringLiteral("connected"),
                                      timeoutMs);
    }

    bool PingsInsideSoon() { return state_->PingsSoon(lab_->InsideAddress()); }
    bool PingInside() { return state_->Pings(lab_->InsideAddress()); }

    std::unique_ptr<test::Ikev2Lab> lab_;
    std::unique_ptr<test::NamespaceState> state_;
    QByteArray password_;  // null: the lab's password
    // The main window's connection logic over the same engine (one test).
    std::unique_ptr<test::OneRowView> view_;
    std::unique_ptr<ConnectionController> controller_;
    std::unique_ptr<QObject> drainer_;
    std::unique_ptr<PostedEngineCallbacks> posted_;
};

TEST_F(Ikev2TunnelTest, EveryRouteModeCarriesTrafficAndLeavesNothingBehind) {
    const std::string before = state_->Snapshot();
    const std::size_t routesBefore = state_->MainRouteCount();
    const std::string plainDevice = state_->DeviceFor(test::kHomeAddress);
    ASSERT_FALSE(plainDevice.empty());
    ASSERT_FALSE(PingInside());

    for (const int mode : {kRouteAbroad, kRouteGlobal, kRouteSpecified}) {
        SCOPED_TRACE(testing::Message() << "route mode " << mode);
        ASSERT_TRUE(Connect(kIpsec, mode)) << Failure();
        const QStringList events = reports_.Events();
        const qsizetype calling = events.indexOf("status:str_calling");
        ASSERT_GE(calling, 0) << Failure();
        EXPECT_EQ(events.mid(events.indexOf("connected") - 1),
                  (QStringList{"status:str_connect_ok", "connected"}));
        EXPECT_EQ(reports_.TunnelAddress().toStdString(), state_->AddressOf(kTunnelDevice));
        EXPECT_TRUE(reports_.TunnelAddress().startsWith("10.18.0.")) << Failure();
        EXPECT_TRUE(PingsInsideSoon());
        if (mode == kRouteAbroad) {
            // The service's charon runs in the service's own mount namespace: its unit allows
            // charon none of its own.
            const std::vector<int> charon = state_->Processes("charon");
            ASSERT_EQ(charon.size(), 1u);
            const std::string service = MountNamespaceOf(helper_->Pid());
            EXPECT_FALSE(service.empty());
            EXPECT_EQ(MountNamespaceOf(charon[0]), service);
        }
        // The route tool applies a table before the dial (mode 0) or once it is up (mode 2).
        EXPECT_TRUE(
            test::RoutesFollowMode(*state_, mode, kTunnelDevice, plainDevice, routesBefore));

        // An end the user asked for is no drop.
        ASSERT_TRUE(Disconnect()) << Failure();
        EXPECT_EQ(reports_.Events().mid(reports_.Events().size() - 2),
                  (QStringList{"status:str_disconnecing", "ended:0"}));
        EXPECT_TRUE(state_->Becomes(before));
        EXPECT_FALSE(PingInside());
    }
    // The service's charon got the password over its socket: no file of the service holds it.
    const QByteArray password = QByteArray::fromStdString(lab_->Password());
    QDirIterator files(dir.File("run"), QDir::Files | QDir::System | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        EXPECT_FALSE(file.open(QIODevice::ReadOnly) && file.readAll().contains(password))
            << file.fileName().toStdString();
    }
}

TEST_F(Ikev2TunnelTest, AWrongPasswordOrAnAbsentServerEndsTheAttemptWithNothingLeft) {
    const std::string before = state_->Snapshot();
    password_ = "not-the-password";
    EXPECT_FALSE(Connect(kIpsec, kRouteAbroad));
    ASSERT_TRUE(WaitEnded());
    const QString failure = reports_.Events().last();
    EXPECT_TRUE(failure.startsWith(
        QStringLiteral("failed:") +
        JoinDetail(Lang(QStringLiteral("str_call_failed")), QStringLiteral("691 - "))))
        << Failure();
    EXPECT_EQ(reports_.Events().filter(QStringLiteral("reason:")),
              QStringList{QStringLiteral("reason:str_fail_password")})
        << Failure();
    EXPECT_TRUE(state_->Becomes(before));
    EXPECT_FALSE(dir.Read("helper.log").contains("not-the-password"));

    password_ = {};
    ASSERT_EQ(lab_->StopServer(), "");
    EXPECT_FALSE(Connect(kIpsec, kRouteAbroad, 120000));
    ASSERT_TRUE(WaitEnded(120000));
    EXPECT_TRUE(reports_.Events().last().startsWith(
        QStringLiteral("failed:") +
        JoinDetail(Lang(QStringLiteral("str_call_failed")), QStringLiteral("678 - "))))
        << Failure();
    EXPECT_EQ(reports_.Events().filter(QStringLiteral("reason:")),
              QStringList{QStringLiteral("reason:str_fail_noanswer")})
        << Failure();
    EXPECT_TRUE(state_->Becomes(before));
}

TEST_F(Ikev2TunnelTest, AServerKilledWhileConnectedEndsTheTunnel) {
    const std::string before = state_->Snapshot();
    ASSERT_TRUE(Connect(kIpsec, kRouteGlobal)) << Failure();
    ASSERT_TRUE(PingsInsideSoon());
    ASSERT_EQ(lab_->StopServer(), "");
    ASSERT_TRUE(WaitEnded(120000)) << Failure();
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_TRUE(state_->Becomes(before));
}

// Another network while connected in mode 0: the home routes follow the new default route,
// and charon moves the connection to the new address by itself (MOBIKE) without the tunnel
// going down.
TEST_F(Ikev2TunnelTest, ARoamToAnotherLinkMovesTheHomeRoutesAndTheTunnelFollows) {
    const std::string server = lab_->ServerAddress();
    const std::string firstLink = state_->DeviceFor(server);
    ASSERT_FALSE(firstLink.empty());
    const std::string before = state_->Snapshot();
    test::SecondLink secondLink(lab_->ClientNs(), lab_->ServerNs());
    ASSERT_EQ(secondLink.Error(), "");

    ASSERT_TRUE(Connect(kIpsec, kRouteAbroad)) << Failure();
    ASSERT_TRUE(
        EventsUntil([&] { return state_->DeviceFor(test::kHomeAddress) == firstLink; }, 15000));
    ASSERT_TRUE(PingsInsideSoon());

    ASSERT_EQ(secondLink.MoveFrom(firstLink), "");
    EXPECT_TRUE(EventsUntil(
        [&] { return state_->DeviceFor(test::kHomeAddress) == test::SecondLink::kDevice; }, 30000))
        << state_->Ip({"route", "get", test::kHomeAddress}) << Failure();
    EXPECT_TRUE(EventsUntil([&] { return state_->Pings(lab_->InsideAddress()); }, 60000))
        << Failure() << dir.Read("run/dialup/ikev2/charon.log").toStdString();
    EXPECT_FALSE(reports_.Events().last().startsWith(QLatin1String("ended"))) << Failure();

    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(secondLink.MoveBack(firstLink, server), "");
    EXPECT_TRUE(state_->Becomes(before));
}

TEST_F(Ikev2TunnelTest, AKilledCallerLeavesNothingAndTheNextConnectsAtOnce) {
    const std::string before = state_->Snapshot();
    // A window program of its own, killed without a word once its tunnel is up.
    std::string line;
    const std::shared_ptr<ChildProcess> caller = StartCaller(Request(kIpsec, kRouteAbroad), line);
    ASSERT_NE(caller, nullptr) << line << dir.Read("helper.log").data();
    ASSERT_TRUE(PingsInsideSoon());
    ASSERT_FALSE(state_->Processes("charon").empty());

    const std::vector<int> charon = state_->Processes("charon");

    caller->Terminate();
    caller->Wait(10000);
    // The tunnel goes; the service's charon stays for the next one.
    EXPECT_TRUE(state_->Becomes(before));
    EXPECT_FALSE(PingInside());
    EXPECT_EQ(state_->Processes("charon"), charon);

    ASSERT_TRUE(Connect(kIpsec, kRouteAbroad)) << Failure();
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(state_->Becomes(before));
}

TEST_F(Ikev2TunnelTest, AKilledServiceIsCleanedUpAtItsRestartAndTheNextConnectsAtOnce) {
    const std::string before = state_->Snapshot();
    ASSERT_TRUE(Connect(kIpsec, kRouteAbroad)) << Failure();
    ASSERT_TRUE(PingsInsideSoon());
    ASSERT_EQ(state_->Processes("charon").size(), 1u);

    helper_->Kill();
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    // Its charon ends with it.
    EXPECT_TRUE(EventsUntil([&] { return state_->Processes("charon").empty(); }, 30000));
    // As systemd would, the service starts again, and removes what its predecessor left:
    // the route to the server it was given, the route table of mode 0.
    StartHelper();
    EXPECT_TRUE(state_->Becomes(before));

    ASSERT_TRUE(Connect(kIpsec, kRouteAbroad)) << Failure();
    EXPECT_TRUE(PingsInsideSoon());
    ASSERT_TRUE(Disconnect());
    EXPECT_TRUE(state_->Becomes(before));
}

TEST_F(Ikev2TunnelTest, ManyCyclesLeaveNothingBehind) {
    const std::string before = state_->Snapshot();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        ASSERT_TRUE(Connect(kIpsec, kRouteGlobal)) << Failure();
        ASSERT_TRUE(Disconnect());
        ASSERT_EQ(reports_.Events().last(), "ended:0");
        ASSERT_TRUE(state_->Becomes(before));
    }
}

TEST_F(Ikev2TunnelTest, TheMainWindowsWalkEndsPppWithThePlatformsWordAndConnectsOverIkev2) {
    if (QFileInfo(QStringLiteral("/dev/ppp")).exists()) {
        GTEST_SKIP() << "this kernel has PPP support: PPTP and L2TP would be dialled for real";
    }
    ServerRow row;
    row.name = QStringLiteral("lab");
    row.ip = QString::fromStdString(lab_->ServerAddress());
    row.area = QStringLiteral("lab");
    row.allow = QStringLiteral("1");
    row.address = inet_addr(lab_->ServerAddress().c_str());
    row.connectType = QStringLiteral("PPTP=1723#L2TP=1701#IPSEC=500");
    row.offers = {{QStringLiteral("PPTP"), QStringLiteral("1723")},
                  {QStringLiteral("L2TP"), QStringLiteral("1701")},
                  {QStringLiteral("IPSEC"), QStringLiteral("500")}};
    view_ = std::make_unique<test::OneRowView>(row);
    test::OneRowView& view = *view_;
    view.user = QByteArray::fromStdString(lab_->User());
    view.password = QByteArray::fromStdString(lab_->Password());
    // The engine's reports reach the logic through the queue the window drains on its thread.
    controller_ = std::make_unique<ConnectionController>(view, ConnectionEngines{});
    drainer_ = std::make_unique<QObject>();
    posted_ = std::make_unique<PostedEngineCallbacks>(*controller_, [this] {
        QMetaObject::invokeMethod(
            drainer_.get(), [this] { posted_->Drain(); }, Qt::QueuedConnection);
    });
    controller_->SetReports(posted_.get());
    RemoteEnvironment environment;
    environment.bus = [this] { return *client_; };
    environment.language = [] { return QStringLiteral("eng"); };
    engine_ = std::make_unique<RemoteTunnelEngine>(*posted_, std::move(environment));
    controller_->SetEngines(RemoteConnectionEngines(*engine_));

    // Each PPP protocol on its own: the attempt ends with the call's failure and the
    // service's reason.
    controller_->OnServerSelected(0);
    controller_->OnManualSelectChanged(true);
    for (const char* protocol : {"PPTP", "L2TP"}) {
        SCOPED_TRACE(protocol);
        controller_->OnProtocolNotification(QString::fromLatin1(protocol),
                                            QStringLiteral("btnManual"));
        controller_->OnConnectClick();
        ASSERT_TRUE(
            EventsUntil([&] { return controller_->State() == ConnectionState::Idle; }, 30000));
        const QString shown = view.texts.value(QStringLiteral("err_lab"));
        EXPECT_TRUE(shown.startsWith(
            JoinDetail(Lang(QStringLiteral("str_call_failed")), QStringLiteral("720 - "))))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("/dev/ppp"))) << shown.toStdString();
    }

    // Automatic: PPTP and L2TP fail as above, and the walk goes on to IKEv2, which connects.
    view.log.clear();
    controller_->OnManualSelectChanged(false);
    controller_->OnConnectClick();
    ASSERT_TRUE(EventsUntil(
        [&] {
            return controller_->State() == ConnectionState::Connected ||
                   (controller_->State() == ConnectionState::Idle &&
                    !controller_->AutoAttemptActive());
        },
        90000))
        << view.log.join(" | ").toStdString();
    ASSERT_EQ(controller_->State(), ConnectionState::Connected)
        << view.log.join(" | ").toStdString() << dir.Read("helper.log").toStdString();
    EXPECT_EQ(controller_->Protocol(), kIpsec);
    EXPECT_EQ(view.texts.value(QStringLiteral("vpnstate")), Lang(QStringLiteral("str_connect_ok")));
    EXPECT_EQ(view.log.size(), 2) << view.log.join(" | ").toStdString();
    EXPECT_TRUE(PingsInsideSoon());

    controller_->Disconnect();
    ASSERT_TRUE(EventsUntil([&] { return controller_->State() == ConnectionState::Idle; }, 30000));
    controller_.reset();
    engine_.reset();
}

// The name server the server's pool hands out is the one of the service's resolv.conf (the
// test's own file, "resolv.conf" in its run folder) while the tunnel is up; the file is as
// before after its end. A pool without one changes nothing and fails nothing.
class Ikev2TunnelDnsTest : public Ikev2TunnelTest {
protected:
    static constexpr char kOriginal[] = "# the home network's\nnameserver 10.77.0.1\n";

    void SetUp() override {
        // The lab's pool as the test wants it: the inside host (the default), or none.
        if (withoutDns_) {
            ::setenv("IKEV2_LAB_DNS", "", 1);
        }
        Ikev2TunnelTest::SetUp();
        ::unsetenv("IKEV2_LAB_DNS");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        dir.Write("run/resolv.conf", kOriginal);
    }

    QByteArray ResolvConf() const { return dir.Read("run/resolv.conf"); }

    bool withoutDns_ = false;
};

TEST_F(Ikev2TunnelDnsTest, ThePoolsNameServerIsInForceWhileTheTunnelIsUp) {
    ASSERT_TRUE(Connect(kIpsec, kRouteGlobal)) << Failure();
    const QByteArray inForce =
        QByteArray("nameserver ") + QByteArray::fromStdString(lab_->InsideAddress()) + '\n';
    EXPECT_TRUE(EventsUntil([&] { return ResolvConf().contains(inForce); }, 10000))
        << ResolvConf().toStdString() << dir.Read("helper.log").toStdString();
    EXPECT_FALSE(ResolvConf().contains("10.77.0.1")) << ResolvConf().toStdString();

    ASSERT_TRUE(Disconnect()) << Failure();
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
    EXPECT_FALSE(QFile::exists(dir.File("run/resolv.conf.kept")));

    // The next tunnel reads its own servers, not those of the one before.
    ASSERT_TRUE(Connect(kIpsec, kRouteGlobal)) << Failure();
    EXPECT_TRUE(EventsUntil([&] { return ResolvConf().contains(inForce); }, 10000))
        << ResolvConf().toStdString();
    ASSERT_TRUE(Disconnect()) << Failure();
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
}

class Ikev2TunnelNoDnsTest : public Ikev2TunnelDnsTest {
protected:
    Ikev2TunnelNoDnsTest() { withoutDns_ = true; }
};

TEST_F(Ikev2TunnelNoDnsTest, APoolWithoutANameServerConnectsAndLeavesResolvConfAlone) {
    ASSERT_TRUE(Connect(kIpsec, kRouteGlobal)) << Failure();
    EXPECT_TRUE(PingsInsideSoon());
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
    ASSERT_TRUE(Disconnect()) << Failure();
    EXPECT_EQ(ResolvConf(), QByteArray(kOriginal));
}

}  // namespace
}  // namespace rideze
