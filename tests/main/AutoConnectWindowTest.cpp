// The main window connecting without a click: the start choice after the login, and networks
// the user does not trust, with a fake network monitor and a fake OpenVPN engine.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <memory>

#include "core/AutoConnect.h"
#include "core/Connection.h"
#include "core/Language.h"
#include "core/Login.h"
#include "core/VersionFile.h"
#include "platform/fake/FakeNetworkMonitor.h"
#include "support/AppFixture.h"
#include "ui/main/MainWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UITray.h"

namespace rideze {
namespace {

// Two fixed network identifiers: the tests make the first one trusted and leave the second one
// untrusted.
const QString kHome = QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-1d2e3f4a5b6c");
const QString kCafe = QStringLiteral("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");

// Three servers, each offering OpenVPN over UDP alone.
const char* const kAnswer =
    "yes|0000srvtype,vip|days,30_"
    "area,日本东京|nasname,Tokyo 1|IP,10.1.0.1|info,|allow,1|onlineusers,10|maxusers,100|"
    "connect_type,OVPN-UDP=1194;"
    "area,美国|nasname,LA|IP,10.1.0.2|info,|allow,1|onlineusers,10|maxusers,100|"
    "connect_type,OVPN-UDP=1194;"
    "area,香港|nasname,HK|IP,10.1.0.3|info,|allow,1|onlineusers,10|maxusers,100|"
    "connect_type,OVPN-UDP=1194";

// inet_addr gives the address in network byte order, which is the form the scripted ICMP answers
// are keyed by.
std::uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

// Five passes drain queued signals and zero-delay timers that trigger one another a few levels
// deep, without waiting on real time.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Records each start request instead of opening a tunnel. Stop and Abort both add to the same
// counter, so a zero count means no tunnel was ended by either path.
class RecordingOpenVpn : public TunnelEngine {
public:
    void Start(const ConnectionRequest& request) override { requests.append(request); }
    void Stop() override { ++stops; }
    void Abort() override { ++stops; }
    QList<ConnectionRequest> requests;
    int stops = 0;
};

class AutoConnectWindowTest : public test::AppFixture {
protected:
    AutoConnectWindowTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        settings.username = "demo";
        settings.password = "secret";
        context.login->SetActiveUrl(QStringLiteral("http://127.0.0.1:9/windows/login.php"));
        dir.Write(
            "config/version.ini",
            "[URL]\nsite=" + EncodeUrlValue(QStringLiteral("site.example/")).toLatin1() + "\n");
        test::ModalResponder::Reset();
        // The tray is forced available so the window does not depend on the test host; the
        // destructor restores the default with nullopt.
        TrayIcon::OverrideAvailability(true);
        icmp.ScriptMulti(Ip("10.1.0.1"), {40});
        icmp.ScriptMulti(Ip("10.1.0.2"), {5});
        icmp.ScriptMulti(Ip("10.1.0.3"), {20});
    }
    ~AutoConnectWindowTest() override {
        // Probes are drained before the window is deleted, so no measurement is still running when
        // the window goes; the Settle after the delete flushes deferred deletions.
        WaitForProbes();
        delete frame;
        Settle();
        test::ModalResponder::Reset();
        TrayIcon::OverrideAvailability(std::nullopt);
    }

    // The hooks replace every outside effect: URLs, quitting, catalogue refresh, kicks and the
    // helper bus. The settings hook only opens a window when a test has set whileSettingsOpen. The
    // clock is fixed at 1000.
    void OpenFrame() {
        MainWindow::Hooks hooks;
        hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
        hooks.quit = [] {};
        hooks.openSettings = [this](MainWindow& main) {
            if (whileSettingsOpen) {
                OpenSettingsAnd(main, whileSettingsOpen);
            }
        };
        hooks.refresh = [](CatalogueRefreshRequest, std::function<void(QString)>) {};
        hooks.kick = [](KickRequest, KickShow) {};
        hooks.engines.engineFor = [this](EngineKind kind) -> TunnelEngine* {
            // Only the OpenVPN kind gets the recorder, and every server in kAnswer offers OpenVPN
            // alone.
            return kind == EngineKind::OpenVpn ? &engine : nullptr;
        };
        hooks.helperBus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
        hooks.makeTunnel = [](EngineCallbacks&) { return std::unique_ptr<RemoteTunnelEngine>(); };
        hooks.now = [] { return std::int64_t{1000}; };
        frame = new MainWindow(context, QString::fromUtf8(kAnswer), QStringLiteral("home.example"),
                               hooks);
        // The counters are taken before Open, so WaitForProbes can follow the measurement that
        // Open starts.
        probes = frame->Probes();
        ASSERT_TRUE(frame->Open());
        frame->ShowWindow(true);
        Settle();
        // Waiting here lets the fastest-server start choice finish measuring before a test asserts
        // on what started.
        WaitForProbes();
    }

    // Polls until the probes are idle or 15 seconds pass. With no counters it only settles.
    void WaitForProbes() {
        QElapsedTimer t;
        t.start();
        while (probes != nullptr && !probes->Idle() && t.elapsed() < 15000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        Settle();
    }

    // Server addresses in the order the engine was asked to start them.
    QStringList Started() const {
        QStringList addresses;
        for (const ConnectionRequest& r : engine.requests) {
            addresses.append(r.address);
        }
        return addresses;
    }

    // The engine's attempt comes to `up` (a tunnel) or to a failure.
    void Report(bool up) {
        if (up) {
            // The results go through the window's report interface, the same way the engine would
            // deliver them.
            frame->Reports().OnConnected("10.8.0.6", {});
        } else {
            frame->Reports().OnConnectFailed(QStringLiteral("no answer"));
        }
        Settle();
    }

    // Runs the settings window modally over `main`; `during` runs inside its loop, then the
    // window closes.
    void OpenSettingsAnd(MainWindow& main, const std::function<void()>& during) {
        SettingsWindow::Hooks hooks;
        hooks.flushDns = [](ToolAnswer) {};
        hooks.repairRoutes = [](ToolAnswer) {};
        hooks.removeTunnelDevice = [](ToolStatus, DeviceRemovalAnswer) {};
        hooks.removeIpsecFiles = [](ToolStatus, ToolAnswer) {};
        hooks.writeHostsEntry = [](const QString&, ToolAnswer) {};
        hooks.liftKillSwitch = [] {};
        auto* settingsWindow = new SettingsWindow(context, hooks);
        // The zero-delay timer is queued before RunModal, so it fires inside the modal loop. Close
        // then ends that loop, and RunModal returns.
        QTimer::singleShot(0, [settingsWindow, during] {
            during();
            settingsWindow->Close(1);
        });
        settingsWindow->RunModal(&main);
    }

    // The window's web panes record where they would go and make no engine view.
    test::WebNavigationRecorder web;
    RecordingOpenVpn engine;
    // Left empty unless a test sets it, so opening the settings from the window otherwise does
    // nothing.
    std::function<void()> whileSettingsOpen;
    MainWindow* frame = nullptr;
    // Held as a shared pointer so the counters stay valid for the destructor's wait even after the
    // window is deleted.
    std::shared_ptr<ProbeCounters> probes;
};

TEST_F(AutoConnectWindowTest, AfterTheLoginTheStartChoiceConnectsAsTheButtonWould) {
    struct Case {
        const char* what;
        QByteArray mode;
        QByteArray lastServer;
        QStringList started;
    };
    const Case cases[] = {
        {"off", "0", "10.1.0.3", {}},
        {"not one of the choices", "5", "10.1.0.3", {}},
        {"the last server", "1", "10.1.0.3", {"10.1.0.3"}},
        {"the last server is gone from the list", "1", "10.9.9.9", {}},
        {"the last server written oddly", "1", "010.1.0.3", {}},
        {"no last server yet", "1", "", {}},
        {"the fastest server, once measured", "2", "10.1.0.3", {"10.1.0.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.connect_at_start = c.mode;
        settings.last_server = c.lastServer;
        engine.requests.clear();
        OpenFrame();
        EXPECT_EQ(Started(), c.started);
        if (!c.started.isEmpty()) {
            const ConnectionRequest& r = engine.requests.first();
            // Protocol and port come from the first entry of the server's connect_type,
            // OVPN-UDP=1194.
            EXPECT_EQ(r.protocol, Protocol::OvpnUdp) << "the automatic walk's first offer";
            EXPECT_EQ(r.port, QStringLiteral("1194"));
            EXPECT_EQ(r.routeMode, frame->RouteModeIndex());
            EXPECT_EQ(frame->Controller().State(), ConnectionState::Connecting);
        }
        WaitForProbes();
        // Each case gets a fresh window. Setting frame to null keeps the fixture destructor from
        // deleting it a second time.
        delete frame;
        frame = nullptr;
        Settle();
    }
}

TEST_F(AutoConnectWindowTest, ATunnelThatCameUpIsTheLastServer) {
    settings.connect_at_start = "2";
    OpenFrame();
    ASSERT_EQ(Started(), QStringList{QStringLiteral("10.1.0.2")});
    // Starting an attempt alone does not write last_server.
    EXPECT_TRUE(settings.last_server.isEmpty()) << "only a tunnel that came up counts";
    Report(true);
    EXPECT_EQ(settings.last_server, "10.1.0.2");
}

TEST_F(AutoConnectWindowTest, UntrustedNetworksConnectOnceAndTrustedOnesLeaveTunnelsAlone) {
    auto networks = std::make_shared<FakeNetworkMonitor>();
    context.networks = networks;
    settings.connect_untrusted = "1";
    settings.trusted_networks = FormatTrustedNetworks({{kHome, QStringLiteral("Home")}});
    networks->SetPrimary({kCafe, QStringLiteral("Café")});
    OpenFrame();
    ASSERT_EQ(Started().size(), 1) << "started on a network it does not trust";
    // The failure is reported while still on the café network. The café is then announced again to
    // check that the repeat does not retry.
    Report(false);
    networks->SetPrimary({kCafe, QStringLiteral("Café")});
    Settle();
    EXPECT_EQ(Started().size(), 1) << "a failed attempt is not retried on the same network";

    // Home is trusted: nothing starts.
    networks->SetPrimary({kHome, QStringLiteral("Home")});
    Settle();
    EXPECT_EQ(Started().size(), 1);

    // Back on the café: one attempt, which comes up.
    networks->SetPrimary({kCafe, QStringLiteral("Café")});
    Settle();
    ASSERT_EQ(Started().size(), 2);
    Report(true);

    // A tunnel that is up is never ended by a move, to a trusted network or another.
    for (const QString& uuid : {kHome, kCafe, QString()}) {
        networks->SetPrimary({uuid, uuid.isEmpty() ? QString() : QStringLiteral("n")});
        Settle();
    }
    EXPECT_EQ(engine.stops, 0);
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Connected);
    EXPECT_EQ(Started().size(), 2);
}

// The first window opens with connect_untrusted unset. The setting is turned on only after that,
// right before the manual click.
TEST_F(AutoConnectWindowTest, NoNetworkRuleWithoutTheSettingOrDuringAnAttempt) {
    auto networks = std::make_shared<FakeNetworkMonitor>();
    context.networks = networks;
    networks->SetPrimary({kCafe, QStringLiteral("Café")});
    OpenFrame();
    EXPECT_TRUE(Started().isEmpty()) << "the user did not ask";

    // The user connects by hand; a move while the attempt runs starts nothing more.
    settings.connect_untrusted = "1";
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("btn_connect")));
    Settle();
    ASSERT_EQ(Started().size(), 1);
    networks->SetPrimary({kHome, QStringLiteral("Home")});
    Settle();
    EXPECT_EQ(Started().size(), 1);
    EXPECT_EQ(engine.stops, 0) << "the user's attempt goes on";
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Connecting);
}

TEST_F(AutoConnectWindowTest, ANetworkChangeWhileTheSettingsAreOpenWaitsForThemToClose) {
    auto networks = std::make_shared<FakeNetworkMonitor>();
    context.networks = networks;
    settings.connect_untrusted = "1";
    networks->SetPrimary({kHome, QStringLiteral("Home")});
    settings.trusted_networks = FormatTrustedNetworks({{kHome, QStringLiteral("Home")}});
    OpenFrame();
    ASSERT_TRUE(Started().isEmpty());

    // The value -1 tells a hook that never ran apart from a hook that saw zero starts.
    qsizetype startedWhileOpen = -1;
    whileSettingsOpen = [&] {
        networks->SetPrimary({kCafe, QStringLiteral("Café")});
        Settle();
        startedWhileOpen = Started().size();
    };
    // The click runs the settings modally, and the change made inside the hook is handled only
    // after the window closes and Click returns.
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("settingBtn")));
    Settle();
    EXPECT_EQ(startedWhileOpen, 0) << "nothing starts while the user is asked something";
    EXPECT_EQ(Started().size(), 1) << "the attempt follows once the window closed";
}

}  // namespace
}  // namespace rideze
