#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <ostream>
#include <thread>

#include "core/Connection.h"
#include "core/Language.h"
#include "core/Login.h"
#include "core/ServerOrder.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "core/WebLink.h"
#include "core/Workspace.h"
#include "engines/bus/HelperBus.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "support/PrivateSessionBus.h"
#include "ui/common/ShadowWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UILayered.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UITray.h"
#include "ui/toolkit/UIWeb.h"

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

std::uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

struct Server {
    const char* area;
    const char* name;
    const char* ip;
    const char* info = "";
    const char* online = "10";
    const char* max = "100";
    const char* offers = "OVPN-UDP=1194#PPTP=1723";
    const char* allow = "1";
};

QString Record(const Server& s) {
    return S("area,%1|nasname,%2|IP,%3|info,%4|allow,%5|onlineusers,%6|maxusers,%7|connect_type,%8")
        .arg(S(s.area), S(s.name), S(s.ip), S(s.info), S(s.allow), S(s.online), S(s.max),
             S(s.offers));
}

QString Answer(const QList<Server>& servers, const char* type = "vip") {
    QStringList records;
    for (const Server& s : servers) {
        records.append(Record(s));
    }
    return S("yes|0000srvtype,%1|days,30_").arg(S(type)) + records.join(u';');
}

void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// An OpenVPN engine whose work a test plays on its own thread.
class FakeOpenVpn : public TunnelEngine {
public:
    void Start(const ConnectionRequest&) override { ++starts; }
    void Stop() override { ++stops; }
    void Abort() override { ++stops; }
    // The controller's engines with this one for the OpenVPN protocols alone.
    ConnectionEngines Engines() {
        ConnectionEngines engines;
        engines.engineFor = [this](EngineKind kind) -> TunnelEngine* {
            return kind == EngineKind::OpenVpn ? this : nullptr;
        };
        return engines;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// The window over a temporary client directory: the built skin and the real language files,
// fakes for echo and boxes, web panes that only record, and hooks that record what the
// window would open, refresh or kick.
class MainWindowTest : public test::AppFixture {
protected:
    MainWindowTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        settings.username = "demo";
        settings.password = "secret";
        context.login->SetActiveUrl(QStringLiteral("http://127.0.0.1:9/windows/login.php"));
        test::ModalResponder::Reset();
        // A desktop with a notification area, unless a test takes it away.
        TrayIcon::OverrideAvailability(true);
    }

    ~MainWindowTest() override {
        // Probe workers use the fixture's fake: let them end before it goes.
        WaitForProbes();
        delete frame;
        Settle();
        test::ModalResponder::Reset();
        TrayIcon::OverrideAvailability(std::nullopt);
    }

    // The installed version file.
    void WriteVersionIni(const QByteArray& body) { dir.Write("config/version.ini", body); }

    static QByteArray Enc(const char* url) {
        return EncodeUrlValue(QString::fromLatin1(url)).toLatin1();
    }

    void WriteLinks() {
        WriteVersionIni(
            "[URL]\nsite=" + Enc("site.example/") + "\nadURL=" + Enc("portal.example/right.php") +
            "\nqexDaily=" + Enc("news.example/") + "\nqexNav=" + Enc("nav.example/") + "\n");
    }

    // `serviceBus`, when given, names the connection on which the window meets the root
    // service (a stand-in's bus); without it the window has no service.
    MainWindow* OpenFrame(const QString& answer, const QString& serviceBus = {}) {
        MainWindow::Hooks hooks;
        hooks.openUrl = [this](const QString& url) {
            opened.append(url);
            return openResult;
        };
        hooks.quit = [this] { ++quits; };
        hooks.openSettings = [this](MainWindow&) { ++settingsOpened; };
        hooks.refresh = [this](CatalogueRefreshRequest request, std::function<void(QString)> post) {
            refreshRequests.append(request);
            refreshPost = std::move(post);
        };
        hooks.kick = [this](KickRequest request, KickShow show) {
            kickRequests.append(request);
            kickShow = std::move(show);
        };
        hooks.engines = engines;
        hooks.helperBus = [this, serviceBus] {
            ++helperBusAsked;
            // No such connection: every call fails at once, as with an absent service.
            return QDBusConnection(serviceBus.isEmpty() ? QStringLiteral("rideze-no-bus")
                                                        : serviceBus);
        };
        if (serviceBus.isEmpty()) {
            hooks.makeTunnel = [](EngineCallbacks&) {
                return std::unique_ptr<RemoteTunnelEngine>();
            };
        }
        hooks.now = [this] { return clockSeconds; };
        hooks.watchDetails = [this](bool on) { detailWatches.append(on); };
        frame = new MainWindow(context, answer, QStringLiteral("home.example"), hooks);
        probes = frame->Probes();
        EXPECT_TRUE(frame->Open());
        frame->ShowWindow(true);
        Settle();
        WaitForRows();
        return frame;
    }

    void WaitForRows() {
        for (int i = 0; i < 10000 && !frame->RowsComplete(); ++i) {
            QApplication::processEvents();
        }
        Settle();
    }

    void WaitForProbes(int timeoutMs = 15000) {
        QElapsedTimer t;
        t.start();
        while (probes != nullptr && !probes->Idle() && t.elapsed() < timeoutMs) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        Settle();
    }

    // Connects to the selected server of an open window (its first offer must be an OpenVPN
    // one) through `lateEngine`, which takes the place of the window's OpenVPN engine: the
    // click starts it, and its report brings the window into the connected state.
    const FakeOpenVpn& ConnectFirstServer() {
        frame->Controller().SetEngines(lateEngine.Engines());
        Click("btn_connect");
        EXPECT_EQ(lateEngine.starts.load(), 1);
        frame->Reports().OnConnected("10.8.0.6", {});
        Settle();
        EXPECT_EQ(frame->Controller().State(), ConnectionState::Connected);
        return lateEngine;
    }

    CListUI* List() { return dynamic_cast<CListUI*>(frame->Find(QStringLiteral("serverlist"))); }
    int Rows() { return List()->GetCount(); }
    QString Text(const char* name) {
        CControlUI* c = frame->Find(QString::fromLatin1(name));
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    CControlUI* Cell(int row, const char* name) {
        CControlUI* r = List()->GetItemAt(row);
        return r != nullptr ? frame->Manager().FindSubControlByName(r, QString::fromLatin1(name))
                            : nullptr;
    }
    QString CellText(int row, const char* name) {
        CControlUI* c = Cell(row, name);
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    bool Enabled(const char* name) { return frame->Find(QString::fromLatin1(name))->IsEnabled(); }
    void Click(const char* name) {
        ASSERT_TRUE(test::Click(frame->Manager(), QString::fromLatin1(name))) << name;
        Settle();
        WaitForRows();
    }

    test::WebNavigationRecorder web;
    ConnectionEngines engines;  // none unless a test gives some
    MainWindow* frame = nullptr;
    // The window's probe batches, watched also after the window has gone.
    std::shared_ptr<ProbeCounters> probes;
    int helperBusAsked = 0;
    QList<bool> detailWatches;         // each start (true) and stop of the tunnel's details
    std::int64_t clockSeconds = 1000;  // the window's steady clock
    FakeOpenVpn lateEngine;
    QStringList opened;
    OpenResult openResult = OpenResult::Opened;  // what opening a link comes to
    int settingsOpened = 0;
    int quits = 0;
    QList<CatalogueRefreshRequest> refreshRequests;
    std::function<void(QString)> refreshPost;
    QList<KickRequest> kickRequests;
    KickShow kickShow;
};

const QList<Server> kDemo = {
    {"日本东京", "Tokyo 1", "10.1.0.1", "Low latency", "43", "200"},
    {"美国", "LA FREE", "10.1.0.2", "Free line", "22", "100"},
    {"香港", "HK", "10.1.0.3", "", "82", "100"},
};

// ---- Initialisation ----------------------------------------------------------------------

TEST_F(MainWindowTest, OpensWithLinksPortalTextsAndTheFirstRegion) {
    WriteLinks();
    for (const Server& s : kDemo) {
        icmp.ScriptMulti(Ip(s.ip), {5});
    }
    OpenFrame(Answer(kDemo));

    EXPECT_EQ(frame->Links().home, QStringLiteral("site.example/"));
    EXPECT_EQ(frame->Links().news, QStringLiteral("news.example/"));
    // Portal: blank first, then the configured address; plain http, so without the key.
    const QStringList portal = web.Navigations(QStringLiteral("ie"));
    ASSERT_EQ(portal.size(), 2);
    EXPECT_EQ(portal[0], QStringLiteral("about:blank"));
    EXPECT_EQ(portal[1], QStringLiteral("portal.example/right.php"));
    EXPECT_EQ(frame->KickBase(), QStringLiteral("http://127.0.0.1:9/windows"));

    // Language texts and tool tips.
    EXPECT_EQ(Text("accelerateopt"), QStringLiteral("Accelerate"));
    EXPECT_EQ(Text("line"), Lang(QStringLiteral("line_lab")));
    EXPECT_EQ(frame->Find(QStringLiteral("global_lab"))->GetToolTip(),
              Lang(QStringLiteral("global-tip")));
    EXPECT_EQ(Text("btn_connect"), Lang(QStringLiteral("btn_connect")));
    EXPECT_EQ(Text("vpnstate"), Lang(QStringLiteral("str_un_connected")));

    // All servers shown, the first selected and highlighted, its protocol and mode shown.
    EXPECT_EQ(frame->CurrentRegion(), QStringLiteral("allopt"));
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(frame->SelectedRowIndex(), 0);
    EXPECT_EQ(Text("curnode"), QStringLiteral("Tokyo 1"));
    EXPECT_EQ(Text("curtype"), Lang(QStringLiteral("OVPN-UDP")));
    EXPECT_EQ(frame->Protocol(), Protocol::OvpnUdp);
    EXPECT_EQ(Text("curmode"), Lang(QStringLiteral("abroad_lab")));
    EXPECT_EQ(dynamic_cast<CLabelUI*>(Cell(0, "serv_name"))->TextColor(), QColor(0x69, 0x94, 0x00));
    EXPECT_EQ(dynamic_cast<CLabelUI*>(Cell(1, "serv_name"))->TextColor(), QColor(0x66, 0x66, 0x66));
    WaitForProbes();
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("5ms"));
}

TEST_F(MainWindowTest, MissingVersionFileShowsItsBoxAndKeepsTheBuiltInPortal) {
    test::ModalResponder::Answer(1);
    OpenFrame(Answer({}));
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].description, QStringLiteral("ok|") + Lang(QStringLiteral("msg_no_version")));
    const QStringList portal = web.Navigations(QStringLiteral("ie"));
    ASSERT_EQ(portal.size(), 2);
    // The built-in portal is the service's own: it gets the key when it is https.
    const QString key =
        QStringLiteral("?key=") + QString::fromLatin1(PortalKey("demo", "secret", "eng"));
    EXPECT_EQ(portal[1], BuiltInPortalAddress().startsWith(QLatin1String("https://"))
                             ? BuiltInPortalAddress() + key
                             : BuiltInPortalAddress());
    EXPECT_EQ(frame->Links().home, QStringLiteral("home.example"));
}

TEST_F(MainWindowTest, DefaultTextInVersionFileLeavesThePortalAlone) {
    WriteVersionIni(QByteArray("[URL]\nadURL=adURL未知\n"));
    OpenFrame(Answer({}));
    EXPECT_TRUE(test::ModalResponder::Seen_().isEmpty());
    EXPECT_EQ(frame->Links().portal, BuiltInPortalAddress());
}

// ---- Regions and rows --------------------------------------------------------------------

TEST_F(MainWindowTest, RegionOptionsShowTheirBuckets) {
    WriteLinks();
    const QList<Server> servers = {
        {"日本", "Osaka", "10.2.0.1", "美国 backbone"},  // "美国" in info only: America
        {"日本", "Tokyo", "10.2.0.2", "中国 route"},     // Japan before China
        {"中国电信", "Shanghai", "10.2.0.3"},
    };
    OpenFrame(Answer(servers));
    const struct {
        const char* option;
        QStringList names;
    } cases[] = {
        {"americaopt", {QStringLiteral("Osaka")}},
        {"japopt", {QStringLiteral("Tokyo")}},
        {"Chinaopt", {QStringLiteral("Shanghai")}},
        {"allopt", {QStringLiteral("Osaka"), QStringLiteral("Tokyo"), QStringLiteral("Shanghai")}},
    };
    for (const auto& c : cases) {
        Click(c.option);
        QStringList shown;
        for (int i = 0; i < Rows(); ++i) {
            shown.append(CellText(i, "serv_name"));
        }
        EXPECT_EQ(shown, c.names) << c.option;
        EXPECT_EQ(frame->CurrentRegion(), QString::fromLatin1(c.option));
    }
}

TEST_F(MainWindowTest, EmptyRegionShowsNoServerAndStartsNoProbe) {
    WriteLinks();
    OpenFrame(Answer(kDemo));
    WaitForProbes(10000);
    const int opens = icmp.multiOpened();
    Click("Europeopt");
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Text("curnode"), Lang(QStringLiteral("str_no")));
    EXPECT_EQ(Text("curtype"), Lang(QStringLiteral("NULL")));
    EXPECT_EQ(frame->Protocol(), Protocol::None);
    EXPECT_EQ(frame->SelectedRowIndex(), -1);
    EXPECT_TRUE(frame->RowIndex().empty());
    WaitForProbes();
    EXPECT_EQ(icmp.multiOpened(), opens);
}

TEST_F(MainWindowTest, RowsCarryLoadFlagAndHiddenValues) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "a", "10.3.0.1", "", "43", "200"},                       // 21
        {"香港", "b", "10.3.0.2", "", "22", "100"},                       // 22
        {"新加坡", "c", "10.3.0.3", "", "82", "100"},                     // 82
        {"火星", "d", "10.3.0.4", "", "300", "100", "OVPN-TCP=443-450"},  // 300
        {"", "e", "not-an-ip", "", "-5", "0"},
    };
    for (const Server& s : servers) {
        icmp.ScriptMulti(Ip(s.ip), {1});
    }
    OpenFrame(Answer(servers));
    ASSERT_EQ(Rows(), 5);
    const struct {
        const char* percent;
        const char* image;
        int value;
    } expected[] = {
        {" 21%", "jdt0.gif", 21},  {" 22%", "jdt1.gif", 22}, {" 82%", "jdt4.gif", 82},
        {"300%", "jdt4.gif", 300}, {"  0%", "jdt0.gif", 0},
    };
    for (int i = 0; i < 5; ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(CellText(i, "percent"), QString::fromLatin1(e.percent)) << i;
        auto* bar = dynamic_cast<CProgressUI*>(Cell(i, "serv_playload"));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->GetForeImage(), QString::fromLatin1(e.image)) << i;
        EXPECT_EQ(bar->GetValue(), e.value) << i;
        auto* body = dynamic_cast<CContainerUI*>(
            dynamic_cast<CContainerUI*>(List()->GetItemAt(i))->GetItemAt(0));
        auto* first = dynamic_cast<CContainerUI*>(body->GetItemAt(0));
        EXPECT_EQ(first->GetName(), QStringLiteral("first_area"));
        EXPECT_EQ(first->GetItemAt(0)->GetClass(), QStringLiteral("ControlUI"));
        EXPECT_FALSE(Cell(i, "serv_ip")->IsVisible());
    }
    EXPECT_EQ(CellText(3, "OVPN-TCP"), QStringLiteral("443-450"));
    EXPECT_EQ(CellText(3, "area"), S("火星"));
    EXPECT_EQ(CellText(4, "serv_ip"), QStringLiteral("not-an-ip"));
    WaitForProbes();
    // The row without an address shows a timeout and is never probed or indexed.
    EXPECT_EQ(CellText(4, "serv_delay"), Lang(QStringLiteral("str_ping_timeout")));
    EXPECT_EQ(frame->RowIndex().size(), 4u);
    EXPECT_EQ(icmp.multiSent(), 4 * 5);
}

TEST_F(MainWindowTest, EchoesGoOnlyToHostsElsewhereAndEachOnce) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "a", "10.6.0.1", "", "1", "10"},
        {"美国", "a again", "10.6.0.1", "", "1", "10"},
        {"美国", "b", "10.6.0.2", "", "1", "10"},
        {"美国", "self", "127.0.0.1", "", "1", "10"},
        {"美国", "nowhere", "0.0.0.0", "", "1", "10"},
        {"美国", "group", "224.0.0.251", "", "1", "10"},
        {"美国", "everyone", "255.255.255.255", "", "1", "10"},
    };
    icmp.ScriptMulti(Ip("10.6.0.1"), {1});
    icmp.ScriptMulti(Ip("10.6.0.2"), {1});
    OpenFrame(Answer(servers));
    ASSERT_EQ(Rows(), 7);
    WaitForProbes();
    EXPECT_EQ(icmp.multiSent(), 2 * 5);
    for (int row = 3; row < 7; ++row) {
        EXPECT_EQ(CellText(row, "serv_delay"), Lang(QStringLiteral("str_ping_timeout"))) << row;
    }
    EXPECT_EQ(CellText(2, "serv_delay"), QStringLiteral("1ms"));
}

TEST_F(MainWindowTest, SelectingARowMovesTheHighlightAndRouteModes) {
    WriteLinks();
    const QList<Server> servers = {
        {"日本", "Tokyo", "10.4.0.1", "", "1", "10", "PPTP=1723#L2TP=1701"},
        {"中国电信", "Shanghai", "10.4.0.2", "", "1", "10", "OVPN-UDP=1194"},
    };
    OpenFrame(Answer(servers));
    ASSERT_TRUE(List()->SelectItem(1));
    Settle();
    EXPECT_EQ(frame->SelectedRowIndex(), 1);
    EXPECT_EQ(dynamic_cast<CLabelUI*>(Cell(0, "serv_delay"))->TextColor(),
              QColor(0x66, 0x66, 0x66));
    EXPECT_EQ(dynamic_cast<CLabelUI*>(Cell(1, "percent"))->TextColor(), QColor(0x69, 0x94, 0x00));
    EXPECT_EQ(Text("curnode"), QStringLiteral("Shanghai"));
    // A Chinese server: abroad mode becomes global, abroad is off and specified on.
    EXPECT_EQ(frame->RouteModeIndex(), 1);
    EXPECT_FALSE(Enabled("radio_route_abroad"));
    EXPECT_FALSE(Enabled("abroad_lab"));
    EXPECT_TRUE(Enabled("radio_route_specified"));
    EXPECT_EQ(Text("curmode"), Lang(QStringLiteral("global_lab")));
    EXPECT_EQ(Text("curtype"), Lang(QStringLiteral("OVPN-UDP")));
}

TEST_F(MainWindowTest, LongListsAreWholeAtOnceAndProbedOnce) {
    WriteLinks();
    QList<Server> servers;
    for (int i = 0; i < 300; ++i) {
        servers.append({"美国", "bulk", "10.9.0.1"});
    }
    servers.append({"日本", "Tokyo", "10.9.0.2"});
    icmp.ScriptMulti(Ip("10.9.0.1"), {1});
    icmp.ScriptMulti(Ip("10.9.0.2"), {1});
    MainWindow::Hooks hooks;
    hooks.quit = [] {};
    frame = new MainWindow(context, Answer(servers), QString(), hooks);
    probes = frame->Probes();
    frame->Open();
    frame->ShowWindow(true);
    QApplication::processEvents();
    // Every row is in the list at once and the first is selected; one probe batch for the
    // list, with each address once.
    EXPECT_TRUE(frame->RowsComplete());
    EXPECT_EQ(Rows(), 301);
    EXPECT_EQ(frame->SelectedRowIndex(), 0);
    EXPECT_EQ(CellText(300, "serv_name"), QStringLiteral("Tokyo"));
    WaitForProbes();  // the batch opens its socket on its own thread
    EXPECT_EQ(icmp.multiOpened(), 1);
    EXPECT_TRUE(test::WaitUntil([this] { return CellText(300, "serv_delay") == "1ms"; }, 10000));

    // Another region replaces the rows.
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("japopt")));
    EXPECT_TRUE(frame->RowsComplete());
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(CellText(0, "serv_name"), QStringLiteral("Tokyo"));
}

// ---- Latency -----------------------------------------------------------------------------

TEST_F(MainWindowTest, FreeServersShowTheirPenaltyButStoreTheMeasuredDelay) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "US FREE", "10.5.0.1"},
        {"美国", "免费线路", "10.5.0.2"},
        {"美国", "Paid", "10.5.0.3"},
        {"美国", "free lower case", "10.5.0.4"},
    };
    icmp.ScriptMulti(Ip("10.5.0.1"), {40});
    icmp.ScriptMulti(Ip("10.5.0.2"), {30});
    icmp.ScriptMulti(Ip("10.5.0.3"), {40});
    icmp.ScriptMulti(Ip("10.5.0.4"), {20});
    // Answers this quick may all be in before the window is up; the button off while a batch
    // runs is RegionSwitchDuringProbesKeepsTestDisabledUntilTheEarlierBatchEnds's.
    OpenFrame(Answer(servers));
    WaitForProbes();
    EXPECT_TRUE(Enabled("btn_test"));
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("140ms"));
    EXPECT_EQ(CellText(2, "serv_delay"), QStringLiteral("40ms"));
    EXPECT_EQ(CellText(3, "serv_delay"), QStringLiteral("20ms"));
    EXPECT_EQ(frame->Delays().Lookup(Ip("10.5.0.1")), 40u);
    EXPECT_EQ(frame->Delays().Lookup(Ip("10.5.0.2")), 30u);
}

TEST_F(MainWindowTest, WithoutAnIcmpSocketTheServiceProbesAndOneOutOfReachTimesOut) {
    WriteLinks();
    icmp.FailOpen(true);
    icmp.ScriptMulti(Ip("10.5.0.1"), {40});
    OpenFrame(Answer({{"美国", "A", "10.5.0.1"}, {"美国", "B", "10.5.0.2"}}));
    WaitForProbes();
    EXPECT_TRUE(probes->Idle());
    EXPECT_EQ(helperBusAsked, 1) << "the batch went to the service";
    EXPECT_EQ(CellText(0, "serv_delay"), Lang("str_ping_timeout"));
    EXPECT_EQ(CellText(1, "serv_delay"), Lang("str_ping_timeout"));
    EXPECT_TRUE(Enabled("btn_test"));

    // The next test goes to the service again, over the same connection.
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("btn_test")));
    WaitForProbes();
    EXPECT_TRUE(probes->Idle());
    EXPECT_EQ(helperBusAsked, 1);
    EXPECT_EQ(icmp.multiSent(), 0);
}

TEST_F(MainWindowTest, TestingWhileConnectedRedrawsStoredDelaysWithoutEchoes) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "A", "10.6.0.1"},
        {"美国", "B FREE", "10.6.0.2"},
        {"美国", "C", "10.6.0.3"},
    };
    icmp.ScriptMulti(Ip("10.6.0.1"), {12});
    icmp.ScriptMulti(Ip("10.6.0.2"), {40});
    icmp.ScriptMulti(Ip("10.6.0.3"), {-1});  // never answers
    OpenFrame(Answer(servers));
    WaitForProbes();
    EXPECT_EQ(CellText(1, "serv_delay"), QStringLiteral("140ms"));
    const int sent = icmp.multiSent();

    // While connected the test button is off; showing a region again is what probes then.
    ConnectFirstServer();
    EXPECT_FALSE(Enabled("btn_test"));
    Click("americaopt");
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(icmp.multiSent(), sent);
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("12ms"));
    EXPECT_EQ(CellText(1, "serv_delay"), QStringLiteral("40ms"));
    EXPECT_EQ(CellText(2, "serv_delay"), Lang(QStringLiteral("str_ping_timeout")));
    EXPECT_FALSE(Enabled("btn_test"));
}

TEST_F(MainWindowTest, RegionSwitchDuringProbesKeepsTestDisabledUntilTheEarlierBatchEnds) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "Slow", "10.7.0.1"},
        {"日本", "Fast", "10.7.0.2"},
    };
    icmp.ScriptMulti(Ip("10.7.0.1"), {400});
    icmp.ScriptMulti(Ip("10.7.0.2"), {1});
    OpenFrame(Answer(servers));
    Click("japopt");
    ASSERT_EQ(Rows(), 1);
    // The Japan batch ends quickly; the earlier batch still waits for the slow server.
    EXPECT_TRUE(test::WaitUntil([this] { return CellText(0, "serv_delay") == "1ms"; }, 10000))
        << CellText(0, "serv_delay").toStdString();
    EXPECT_GT(probes->pending.load(), 0);
    EXPECT_FALSE(Enabled("btn_test"));
    WaitForProbes();
    EXPECT_TRUE(Enabled("btn_test"));
    // The slow result reached no row of the Japan list, and was not stored.
    EXPECT_EQ(frame->Delays().Lookup(Ip("10.7.0.1")), 0u);
}

TEST_F(MainWindowTest, AResultFillsEveryRowOfItsServerInEveryRegion) {
    WriteLinks();
    // The same server listed under two regions, so "All" shows it twice, and a second server
    // listed twice in one region.
    const QList<Server> servers = {
        {"美国", "US 1", "10.13.0.1"},
        {"日本", "JP 1", "10.13.0.1"},
        {"日本", "JP 2", "10.13.0.2"},
        {"日本", "JP 2 again", "10.13.0.2"},
    };
    icmp.ScriptMulti(Ip("10.13.0.1"), {7});
    icmp.ScriptMulti(Ip("10.13.0.2"), {9});
    OpenFrame(Answer(servers));
    ASSERT_EQ(frame->CurrentRegion(), QStringLiteral("allopt"));
    WaitForProbes();
    EXPECT_EQ(icmp.multiSent(), 2 * 5) << "each server once";
    const char* const all[] = {"7ms", "7ms", "9ms", "9ms"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(CellText(row, "serv_delay"), QString::fromLatin1(all[row])) << row;
    }
    Click("japopt");
    WaitForProbes();
    ASSERT_EQ(Rows(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(CellText(row, "serv_delay"), QString::fromLatin1(all[row + 1])) << row;
    }
}

TEST_F(MainWindowTest, TheTestButtonCountsTheResultsWhileABatchRuns) {
    WriteLinks();
    icmp.ScriptMulti(Ip("10.14.0.1"), {1});
    icmp.ScriptMulti(Ip("10.14.0.2"), {400});
    OpenFrame(Answer({{"美国", "Fast", "10.14.0.1"}, {"美国", "Slow", "10.14.0.2"}}));
    ASSERT_TRUE(test::WaitUntil([this] { return CellText(0, "serv_delay") == "1ms"; }, 10000));
    ASSERT_GT(probes->pending.load(), 0) << "the slow server has not answered yet";
    EXPECT_EQ(Text("btn_test"), FillPlaceholder(Lang(QStringLiteral("str_testing")), "1/2"));
    EXPECT_EQ(Text("btn_test"), QString::fromUtf8("Testing… 1/2"));
    EXPECT_FALSE(Enabled("btn_test"));
    // In the language the user switches to meanwhile.
    frame->ApplyLanguage(QStringLiteral("chs"));
    EXPECT_EQ(Text("btn_test"), QString::fromUtf8("正在测速… 1/2"));
    WaitForProbes();
    EXPECT_EQ(Text("btn_test"), Lang(QStringLiteral("btn_test")));
    EXPECT_TRUE(Enabled("btn_test"));

    // The next batch counts from its own start.
    frame->ApplyLanguage(QStringLiteral("eng"));
    Click("btn_test");
    ASSERT_TRUE(test::WaitUntil(
        [this] { return Text("btn_test") == QString::fromUtf8("Testing… 1/2"); }, 10000))
        << Text("btn_test").toStdString();
    WaitForProbes();
    EXPECT_EQ(Text("btn_test"), Lang(QStringLiteral("btn_test")));
}

// ---- Sorting and the fastest server -------------------------------------------------------

class MainWindowSortTest : public MainWindowTest {
protected:
    QStringList Names() {
        QStringList names;
        for (int i = 0; i < Rows(); ++i) {
            names.append(CellText(i, "serv_name"));
        }
        return names;
    }
    QStringList Split(const char* names) {
        return QString::fromLatin1(names).split(u' ', Qt::SkipEmptyParts);
    }
    // The row drawn in the selection's text colour.
    int HighlightedRow() {
        int found = -1;
        for (int i = 0; i < Rows(); ++i) {
            if (dynamic_cast<CLabelUI*>(Cell(i, "serv_name"))->TextColor() ==
                QColor(0x69, 0x94, 0x00)) {
                EXPECT_EQ(found, -1) << "two highlighted rows";
                found = i;
            }
        }
        return found;
    }
    // The list's selection, the controller's and the highlight agree on the shown row.
    void ExpectSelected(const char* name) {
        const int row = List()->GetCurSel();
        ASSERT_GE(row, 0) << name;
        EXPECT_EQ(CellText(row, "serv_name"), QString::fromLatin1(name));
        EXPECT_EQ(frame->SelectedRowIndex(), row) << name;
        EXPECT_EQ(HighlightedRow(), row) << name;
        EXPECT_EQ(Text("curnode"), QString::fromLatin1(name));
    }
    void SelectShown(const char* name) {
        const int row = static_cast<int>(Names().indexOf(QString::fromLatin1(name)));
        ASSERT_GE(row, 0) << name;
        List()->SelectItem(row);
        Settle();
    }
};

// Four servers: loads 50, 20, 80, 20 %; B never answers.
const QList<Server> kSortDemo = {
    {"美国", "A", "10.7.0.1", "", "50", "100"},
    {"美国", "B", "10.7.0.2", "", "20", "100"},
    {"美国", "C", "10.7.0.3", "", "80", "100"},
    {"美国", "D", "10.7.0.4", "", "20", "100"},
};

TEST_F(MainWindowSortTest, HeaderClicksSortAndReverseAndTheSelectedServerStaysSelected) {
    WriteLinks();
    icmp.ScriptMulti(Ip("10.7.0.1"), {30});
    icmp.ScriptMulti(Ip("10.7.0.2"), {-1});
    icmp.ScriptMulti(Ip("10.7.0.3"), {10});
    icmp.ScriptMulti(Ip("10.7.0.4"), {20});
    OpenFrame(Answer(kSortDemo));
    WaitForProbes();
    EXPECT_EQ(Names(), Split("A B C D"));
    EXPECT_EQ(Text("delay_header"), Lang(QStringLiteral("delay_header")));
    SelectShown("A");

    const struct {
        const char* header;
        const char* other;
        const char* order;
    } steps[] = {
        {"delay_header", "usagerate_header", "C D A B"},  // the time-out last
        {"delay_header", "usagerate_header", "A D C B"},  // reversed, the time-out still last
        {"usagerate_header", "delay_header", "B D A C"},  // ties in catalogue order
        {"usagerate_header", "delay_header", "C A B D"},
        {"delay_header", "usagerate_header", "C D A B"},  // another column starts ascending
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.header);
        Click(step.header);
        EXPECT_EQ(Names(), Split(step.order));
        ExpectSelected("A");
        // Only the sorted column's title carries the arrow.
        EXPECT_TRUE(Text(step.header).startsWith(Lang(QString::fromLatin1(step.header)) + u' '));
        EXPECT_EQ(Text(step.other), Lang(QString::fromLatin1(step.other)));
    }
    EXPECT_EQ(Text("delay_header"), Lang(QStringLiteral("delay_header")) + S(" ▲"));
    Click("delay_header");
    EXPECT_EQ(Text("delay_header"), Lang(QStringLiteral("delay_header")) + S(" ▼"));
    EXPECT_EQ(Text("usagerate_header"), Lang(QStringLiteral("usagerate_header")));
    // A language change keeps the arrow.
    frame->ApplyLanguage(QStringLiteral("chs"));
    EXPECT_EQ(Text("delay_header"), Lang(QStringLiteral("delay_header")) + S(" ▼"));
    frame->ApplyLanguage(QStringLiteral("eng"));

    // A click on a row picks the server shown there.
    Click("delay_header");  // C D A B
    SelectShown("D");
    ExpectSelected("D");
    EXPECT_EQ(List()->GetCurSel(), 1);
    Click("server_header");  // not a sorting column
    EXPECT_EQ(Names(), Split("C D A B"));
}

TEST_F(MainWindowSortTest, TheConnectedRowFollowsItsServerThroughASort) {
    WriteLinks();
    for (const Server& s : kSortDemo) {
        icmp.ScriptMulti(Ip(s.ip), {5});
    }
    OpenFrame(Answer(kSortDemo));
    WaitForProbes();
    Click("usagerate_header");  // B D A C
    SelectShown("A");
    ConnectFirstServer();
    EXPECT_EQ(frame->Controller().Request().address, QStringLiteral("10.7.0.1"));
    EXPECT_EQ(frame->ConnectedRowIndex(), 2);

    Click("usagerate_header");  // C A B D
    EXPECT_EQ(Names(), Split("C A B D"));
    EXPECT_EQ(frame->ConnectedRowIndex(), 1);
    EXPECT_EQ(List()->GetCurSel(), 1);
    // While connected the list is locked; after the tunnel ends the connected server is the
    // selected row again, where it is shown now.
    Click("btn_connect");
    frame->Reports().OnDisconnected(false);
    Settle();
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Idle);
    EXPECT_EQ(List()->GetCurSel(), 1);
    EXPECT_EQ(CellText(1, "serv_name"), QStringLiteral("A"));
}

TEST_F(MainWindowSortTest, NewLatencyResultsMoveRowsOnlyWhenSortedByLatency) {
    WriteLinks();
    const QList<Server> servers = {
        {"美国", "A", "10.7.1.1", "", "10", "100"},
        {"美国", "B", "10.7.1.2", "", "20", "100"},
        {"美国", "C", "10.7.1.3", "", "30", "100"},
    };
    icmp.ScriptMulti(Ip("10.7.1.1"), {10});
    icmp.ScriptMulti(Ip("10.7.1.2"), {20});
    icmp.ScriptMulti(Ip("10.7.1.3"), {30});
    OpenFrame(Answer(servers));
    WaitForProbes();

    // Sorted by load, a test that turns the latencies round moves nothing.
    Click("usagerate_header");
    SelectShown("B");
    icmp.ScriptMulti(Ip("10.7.1.1"), {30});
    icmp.ScriptMulti(Ip("10.7.1.3"), {10});
    Click("btn_test");
    WaitForProbes();
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("30ms"));
    EXPECT_EQ(Names(), Split("A B C"));
    ExpectSelected("B");

    // Sorted by latency, the next results re-sort the rows; B stays the selected server.
    Click("delay_header");
    EXPECT_EQ(Names(), Split("C B A"));
    icmp.ScriptMulti(Ip("10.7.1.2"), {5});
    Click("btn_test");
    WaitForProbes();
    EXPECT_EQ(Names(), Split("B C A"));
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("5ms"));
    ExpectSelected("B");
    // The selected server is the one a connect goes to.
    ConnectFirstServer();
    EXPECT_EQ(frame->Controller().Request().address, QStringLiteral("10.7.1.2"));
}

TEST_F(MainWindowSortTest, FastestShowsUsableServersQuickestFirstAndProbesWhenFiguresAreOld) {
    WriteLinks();
    const QList<Server> servers = {
        {"日本", "Tokyo", "10.7.2.1", "", "10", "100"},
        {"日本", "Refused", "10.7.2.2", "", "10", "100", "OVPN-UDP=1194", "-1"},
        {"韩国", "Seoul", "10.7.2.3", "", "10", "100"},
        {"日本", "Local", "127.0.0.1"},
        {"日本", "SSH only", "10.7.2.4", "", "10", "100", "SSH=22"},
        {"美国", "LA FREE", "10.7.2.5", "", "10", "100"},
    };
    icmp.ScriptMulti(Ip("10.7.2.1"), {40});
    icmp.ScriptMulti(Ip("10.7.2.2"), {1});
    icmp.ScriptMulti(Ip("10.7.2.3"), {15});
    icmp.ScriptMulti(Ip("10.7.2.4"), {1});
    icmp.ScriptMulti(Ip("10.7.2.5"), {10});  // shown as 110 ms
    OpenFrame(Answer(servers));
    WaitForProbes();
    EXPECT_EQ(Text("fastestopt"), Lang(QStringLiteral("fastestopt")));
    EXPECT_EQ(frame->Find(QStringLiteral("fastestopt"))->GetToolTip(),
              Lang(QStringLiteral("fastestopt-tip")));
    const int sent = icmp.multiSent();

    // Every figure is a minute old: no probe, the quickest selected at once.
    clockSeconds += 60;
    Click("fastestopt");
    EXPECT_EQ(frame->CurrentRegion(), QStringLiteral("fastestopt"));
    EXPECT_EQ(icmp.multiSent(), sent);
    EXPECT_EQ(Names(), Split("Seoul Tokyo") << QStringLiteral("LA FREE"));
    EXPECT_EQ(CellText(0, "serv_delay"), QStringLiteral("15ms"));
    EXPECT_EQ(CellText(2, "serv_delay"), QStringLiteral("110ms"));
    ExpectSelected("Seoul");
    EXPECT_EQ(Text("delay_header"), Lang(QStringLiteral("delay_header")) + S(" ▲"));

    // Older than the freshness limit: probed first, then the new quickest is selected.
    clockSeconds += kLatencyFreshSeconds;
    icmp.ScriptMulti(Ip("10.7.2.1"), {4});
    Click("fastestopt");
    WaitForProbes();
    EXPECT_GT(icmp.multiSent(), sent);
    EXPECT_EQ(Names(), Split("Tokyo Seoul") << QStringLiteral("LA FREE"));
    ExpectSelected("Tokyo");

    // Choosing another server there and connecting goes to that server.
    SelectShown("Seoul");
    ExpectSelected("Seoul");
    ConnectFirstServer();
    EXPECT_EQ(frame->Controller().Request().address, QStringLiteral("10.7.2.3"));
    EXPECT_EQ(frame->ConnectedRowIndex(), 1);
    // The list holds servers of every region: after the tunnel ends the connected server is
    // the selected row again.
    Click("btn_connect");
    frame->Reports().OnDisconnected(false);
    Settle();
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Idle);
    EXPECT_EQ(List()->GetCurSel(), 1);
    EXPECT_EQ(CellText(1, "serv_name"), QStringLiteral("Seoul"));
}

TEST_F(MainWindowSortTest, FastestWithoutAnyAnswerSelectsNoServerOfItsOwn) {
    WriteLinks();
    icmp.ScriptMulti(Ip("10.7.3.1"), {-1});
    OpenFrame(Answer({{"美国", "Silent", "10.7.3.1"},
                      {"美国", "Also", "10.7.3.2", "", "1", "1", "OVPN-UDP=1194", "-1"}}));
    Click("fastestopt");  // while the first batch still runs: the figures are not there yet
    WaitForProbes();
    EXPECT_EQ(Names(), Split("Silent"));
    EXPECT_EQ(CellText(0, "serv_delay"), Lang(QStringLiteral("str_ping_timeout")));
    // The list's own first row, as in any region.
    EXPECT_EQ(List()->GetCurSel(), 0);
}

// ---- Refresh -----------------------------------------------------------------------------

TEST_F(MainWindowTest, RefreshReplacesTheListWithTheAnswerHandedOver) {
    WriteLinks();
    for (const char* address : {"10.8.0.1", "10.8.0.2", "10.8.0.3"}) {
        icmp.ScriptMulti(Ip(address), {2});
    }
    OpenFrame(Answer({{"美国", "Old", "10.8.0.1"}}));
    WaitForProbes();
    SelectLanguage(QStringLiteral("chs"));
    frame->RefreshCatalogue();
    ASSERT_EQ(refreshRequests.size(), 1);
    EXPECT_EQ(refreshRequests[0].languageCode, QStringLiteral("chs"));
    EXPECT_EQ(refreshRequests[0].username, QByteArray("demo"));
    SelectLanguage(QStringLiteral("eng"));

    const int opens = icmp.multiOpened();
    // The worker hands the answer over from its own thread.
    std::thread worker([post = refreshPost] {
        post(Answer({{"日本", "New 1", "10.8.0.2"}, {"美国", "New 2", "10.8.0.3"}}));
    });
    worker.join();
    Settle();
    WaitForProbes();  // the batch opens its socket on its own thread
    ASSERT_EQ(Rows(), 2);
    EXPECT_EQ(CellText(0, "serv_name"), QStringLiteral("New 1"));
    EXPECT_EQ(Text("curnode"), QStringLiteral("New 1"));
    EXPECT_EQ(icmp.multiOpened(), opens + 1);  // one batch for the refresh
}

// ---- Tabs, links, kick -------------------------------------------------------------------

TEST_F(MainWindowTest, TabsSwitchPagesAndReloadTheirPanesEachTime) {
    WriteLinks();
    OpenFrame(Answer({}));
    Click("newsopt");
    Click("accelerateopt");
    Click("newsopt");
    Click("navigateopt");
    Click("videoopt");
    EXPECT_EQ(web.Navigations(QStringLiteral("newsweb")),
              (QStringList{QStringLiteral("about:blank"), QStringLiteral("news.example/"),
                           QStringLiteral("about:blank"), QStringLiteral("news.example/")}));
    EXPECT_EQ(web.Navigations(QStringLiteral("navigateweb")),
              (QStringList{QStringLiteral("about:blank"), QStringLiteral("nav.example/")}));
    EXPECT_EQ(dynamic_cast<CTabLayoutUI*>(frame->Find(QStringLiteral("switch")))->GetCurSel(), 3);

    Click("logo_url");
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://site.example/")});
}

TEST_F(MainWindowTest, AHomePageThatCannotBeOpenedSaysWhy) {
    WriteLinks();
    OpenFrame(Answer({}));
    openResult = OpenResult::NoOpener;
    test::ModalResponder::Answer(1);
    Click("logo_url");
    auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].description,
              "ok|" + FillPlaceholder(Lang(QStringLiteral("msg_no_link_opener")),
                                      QStringLiteral("http://site.example/")));
    // The same from the menu's home item.
    test::ModalResponder::Answer(1);
    frame->Manager().SendNotify(frame->Find(QStringLiteral("menubtn")),
                                QStringLiteral("menu_Home"));
    Settle();
    seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].description, seen[0].description);
}

// ---- Links that must not open, the panes' hosts, the portal key ----------------------------

TEST_F(MainWindowTest, FileAndPathLinksAreNeitherShownNorOpened) {
    WriteVersionIni("[URL]\nsite=" + Enc("/etc/shadow") + "\nadURL=" + Enc("file:///etc/shadow") +
                    "\nqexDaily=" + Enc("etc/shadow") + "\nqexNav=" + Enc("javascript:alert(1)") +
                    "\nqexCredit=" + Enc("data:text/html,x") + "\n");
    OpenFrame(Answer({}));
    Click("newsopt");
    Click("navigateopt");
    Click("logo_url");
    // Every link kept its built-in value: no page of the file's, only the built-in home.
    for (const auto& [pane, address] : web.All()) {
        EXPECT_FALSE(address.contains(QLatin1String("shadow")) ||
                     address.contains(QLatin1String("javascript")) ||
                     address.contains(QLatin1String("data:")))
            << pane.toStdString() << " went to " << address.toStdString();
    }
    EXPECT_EQ(web.Navigations(QStringLiteral("ie"))[1].left(BuiltInPortalAddress().size()),
              BuiltInPortalAddress());
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://home.example")});
}

TEST_F(MainWindowTest, PanesKeepToTheServicesHostsAndHandTheRestToTheOpener) {
    WriteLinks();
    OpenFrame(Answer({}));
    QStringList expected = DeploymentHosts();
    for (const char* host : {"site.example", "portal.example", "news.example", "nav.example"}) {
        expected.append(QString::fromLatin1(host));
    }
    for (const char* name : {"ie", "newsweb", "navigateweb"}) {
        auto* pane = dynamic_cast<CWebBrowserUI*>(frame->Find(QString::fromLatin1(name)));
        ASSERT_NE(pane, nullptr) << name;
        QStringList hosts = pane->AllowedHosts();
        hosts.sort();
        QStringList sorted = expected;
        sorted.sort();
        EXPECT_EQ(hosts, sorted) << name;
    }
}

TEST_F(MainWindowTest, ThePortalKeyGoesOnlyToTheServicesHttpsPages) {
    const QString key =
        QStringLiteral("?key=") + QString::fromLatin1(PortalKey("demo", "secret", "eng"));
    const struct {
        const char* what;
        QByteArray installed;  // the application directory's version file
        QByteArray users;      // the user's copy
        QString portal;        // where "ie" goes
    } cases[] = {
        {"https portal of the installed file",
         "[URL]\nadURL=" + Enc("https://portal.example/right.php") + "\n", "",
         QStringLiteral("https://portal.example/right.php") + key},
        {"http portal of the installed file",
         "[URL]\nadURL=" + Enc("http://portal.example/right.php") + "\n", "",
         QStringLiteral("http://portal.example/right.php")},
        {"https portal named only by the user's copy",
         "[URL]\nsite=" + Enc("https://portal.example/") + "\n",
         "[URL]\nadURL=" + Enc("https://elsewhere.example/right.php") + "\n",
         QStringLiteral("https://elsewhere.example/right.php")},
        {"the user's copy moving the portal to another page of an installed host",
         "[URL]\nsite=" + Enc("https://portal.example/") + "\n",
         "[URL]\nadURL=" + Enc("https://portal.example/other.php") + "\n",
         QStringLiteral("https://portal.example/other.php") + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delete frame;
        frame = nullptr;
        Settle();
        web.Clear();
        WriteVersionIni(c.installed);
        QFile::remove(dir.File("state/version.ini"));
        if (!c.users.isEmpty()) {
            dir.Write("state/version.ini", c.users);
        }
        OpenFrame(Answer({}));
        EXPECT_EQ(web.Navigations(QStringLiteral("ie")),
                  (QStringList{QStringLiteral("about:blank"), c.portal}));
        EXPECT_EQ(frame->PortalUrl(), c.portal);
    }
}

TEST_F(MainWindowTest, KickShowsTheWorkersTextInABoxOwnedByTheWindow) {
    WriteLinks();
    OpenFrame(Answer({}));
    Click("btn_kick");
    ASSERT_EQ(kickRequests.size(), 1);
    EXPECT_EQ(kickRequests[0].url,
              QStringLiteral("http://127.0.0.1:9/windows/WinClientKillUser.php"));
    EXPECT_TRUE(kickRequests[0].serverAddress.isEmpty());

    test::ModalResponder::Answer(1);
    std::thread([show = kickShow] { show(QStringLiteral("ended")); }).join();
    Settle();
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].description, QStringLiteral("ok|ended"));

    // Nothing to say: no box.
    std::thread([show = kickShow] { show(QString()); }).join();
    Settle();
    EXPECT_EQ(test::ModalResponder::Seen_().size(), 1);
}

TEST_F(MainWindowTest, ApplyLanguageRelabelsTheWindow) {
    WriteLinks();
    OpenFrame(Answer(kDemo));
    frame->ApplyLanguage(QStringLiteral("chs"));
    EXPECT_EQ(CurrentLanguageCode(), QStringLiteral("chs"));
    EXPECT_EQ(Text("accelerateopt"), Lang(QStringLiteral("accelerateopt")));
    EXPECT_NE(Text("accelerateopt"), QStringLiteral("Accelerate"));
    EXPECT_EQ(Text("vpnstate"), Lang(QStringLiteral("str_un_connected")));
    EXPECT_EQ(frame->Find(QStringLiteral("radio_route_specified"))->GetToolTip(),
              Lang(QStringLiteral("specified-tip")));
}

// ---- Connecting through the controller -----------------------------------------------------

TEST_F(MainWindowTest, ConnectAndDisconnectThroughAnEngineReportingFromItsThread) {
    WriteLinks();
    FakeOpenVpn openVpn;
    engines = openVpn.Engines();
    icmp.ScriptMulti(Ip("10.10.0.1"), {3});
    OpenFrame(Answer({{"美国", "LA", "10.10.0.1", "", "1", "10", "OVPN-UDP=1194#PPTP=1723"}}));
    WaitForProbes();

    Click("btn_connect");
    ASSERT_EQ(openVpn.starts.load(), 1);
    const ConnectionRequest request = frame->Controller().Request();
    EXPECT_EQ(request.address, QStringLiteral("10.10.0.1"));
    EXPECT_EQ(request.port, QStringLiteral("1194"));
    EXPECT_EQ(request.protocol, Protocol::OvpnUdp);
    EXPECT_EQ(request.routeMode, 0);
    EXPECT_FALSE(Enabled("btn_connect"));
    EXPECT_FALSE(Enabled("btn_test"));
    EXPECT_EQ(Text("vpnstate"), Lang(QStringLiteral("str_connecting")));

    std::thread([this] {
        frame->Reports().SetStatusText(QStringLiteral("no_such_key"));
        frame->Reports().OnConnected("10.8.0.6", {});
    }).join();
    Settle();
    EXPECT_EQ(Text("btn_connect"), Lang(QStringLiteral("str_disconnected_btn")));
    EXPECT_EQ(Text("vpnstate"), Lang(QStringLiteral("str_connect_ok")));
    EXPECT_EQ(frame->Tray()->IconId(), MainWindow::kIconConnected);
    EXPECT_TRUE(frame->Tray()->BalloonText().contains(QStringLiteral("[LA]")));
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Connected);

    Click("btn_connect");  // disconnect
    EXPECT_EQ(openVpn.stops.load(), 1);
    std::thread([this] { frame->Reports().OnDisconnected(false); }).join();
    Settle();
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Idle);
    EXPECT_EQ(Text("btn_connect"), Lang(QStringLiteral("btn_connect")));
    EXPECT_EQ(frame->Tray()->IconId(), MainWindow::kIconIdle);
    EXPECT_TRUE(Enabled("btn_connect"));
    EXPECT_TRUE(Enabled("btn_test"));
}

TEST_F(MainWindowTest, KeysAloneChooseAServerAndConnectInEachLanguage) {
    WriteLinks();
    for (const char* code : {"chs", "cht", "eng"}) {
        SCOPED_TRACE(code);
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR), QString::fromLatin1(code));
        FakeOpenVpn openVpn;
        engines = openVpn.Engines();
        icmp.ScriptMulti(Ip("10.10.0.1"), {3});
        icmp.ScriptMulti(Ip("10.10.0.2"), {5});
        OpenFrame(Answer({{"美国", "LA", "10.10.0.1", "", "1", "10", "OVPN-UDP=1194"},
                          {"美国", "SF", "10.10.0.2", "", "1", "10", "OVPN-UDP=1194"}}));
        WaitForProbes();
        const auto focused = [this] {
            CControlUI* c = frame->Manager().GetFocus();
            return c != nullptr ? c->GetName() : QStringLiteral("<none>");
        };
        EXPECT_EQ(focused(), "serverlist") << "the window opens on its servers";

        // Tab walks the page in reading order; Shift+Tab comes back.
        QStringList order;
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order.append(focused());
        }
        EXPECT_EQ(order.mid(0, 4), (QStringList{"radio_auto_procotol", "radio_manual_protocol",
                                                "btnManual", "radio_route_abroad"}))
            << order.join(u' ').toStdString();
        EXPECT_TRUE(order.contains("btn_connect")) << order.join(u' ').toStdString();
        EXPECT_LT(order.indexOf("btn_connect"), order.indexOf("btn_test"));
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        }
        EXPECT_EQ(focused(), "serverlist");

        // The last server, then Enter: the connection starts with it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        Settle();
        ASSERT_EQ(openVpn.starts.load(), 1);
        EXPECT_EQ(frame->Controller().Request().address, List()->GetCurSel() == 1
                                                             ? QStringLiteral("10.10.0.2")
                                                             : QStringLiteral("10.10.0.1"));
        frame->Reports().OnConnected("10.8.0.6", {});
        Settle();
        ASSERT_EQ(frame->Controller().State(), ConnectionState::Connected);
        // Enter on a server never ends a connection.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        Settle();
        EXPECT_EQ(openVpn.stops.load(), 0);
        EXPECT_EQ(frame->Controller().State(), ConnectionState::Connected);
        frame->Reports().OnDisconnected(false);
        Settle();
        WaitForProbes();
        delete frame;
        frame = nullptr;
        Settle();
        engines = {};
    }
}

// A tunnel takes no other route mode: while one is up, the radios and their labels are off and
// look it, the chosen one included; afterwards they look as before.
TEST_F(MainWindowTest, RouteModesLookOffWhileConnected) {
    WriteLinks();
    icmp.ScriptMulti(Ip("10.15.0.1"), {1});
    OpenFrame(Answer({{"美国", "LA", "10.15.0.1", "", "1", "10", "OVPN-UDP=1194"}}));
    WaitForProbes();
    const char* const controls[] = {"radio_route_abroad", "abroad_lab", "radio_route_global",
                                    "global_lab", "radio_route_specified"};
    const auto look = [this](const char* name) {
        return frame->Find(QString::fromLatin1(name))->GetWidget()->grab().toImage();
    };
    ASSERT_TRUE(Enabled("radio_route_abroad"));
    ASSERT_TRUE(dynamic_cast<COptionUI*>(frame->Find("radio_route_abroad"))->IsSelected());
    const QImage chosen = look("radio_route_abroad");
    const QImage other = look("radio_route_global");
    const QImage label = look("abroad_lab");

    ConnectFirstServer();
    for (const char* name : controls) {
        EXPECT_FALSE(Enabled(name)) << name;
    }
    EXPECT_NE(look("radio_route_abroad"), chosen);
    EXPECT_NE(look("radio_route_global"), other);
    EXPECT_NE(look("abroad_lab"), label);
    EXPECT_NE(look("radio_route_abroad"), look("radio_route_global")) << "the chosen one shows";
    // A click that reaches it anyway changes nothing.
    frame->Manager().SendNotify(frame->Find("radio_route_global"), QStringLiteral("click"));
    Settle();
    EXPECT_EQ(frame->RouteModeIndex(), kRouteAbroad);

    Click("btn_connect");
    frame->Reports().OnDisconnected(true);
    Settle();
    ASSERT_EQ(frame->Controller().State(), ConnectionState::Idle);
    EXPECT_EQ(Text("vpnstate"), Lang(QStringLiteral("str_user_disconnected")));
    EXPECT_EQ(frame->Tray()->BalloonText(), Lang(QStringLiteral("str_user_disconnected")));
    for (const char* name : {"radio_route_abroad", "abroad_lab", "radio_route_global"}) {
        EXPECT_TRUE(Enabled(name)) << name;
    }
    EXPECT_EQ(look("radio_route_abroad"), chosen);
    EXPECT_EQ(look("radio_route_global"), other);
    EXPECT_EQ(look("abroad_lab"), label);
}

TEST_F(MainWindowTest, WithHideOnAConnectGoesIntoTheTrayUntilADoubleClick) {
    WriteLinks();
    settings.hide = "1";
    FakeOpenVpn openVpn;
    engines = openVpn.Engines();
    icmp.ScriptMulti(Ip("10.12.0.1"), {3});
    OpenFrame(Answer({{"美国", "LA", "10.12.0.1", "", "1", "10", "OVPN-UDP=1194"}}));
    frame->StartupStep();
    WaitForProbes();
    Click("btn_connect");
    ASSERT_EQ(openVpn.starts.load(), 1);
    std::thread([this] { frame->Reports().OnConnected("10.8.0.6", {}); }).join();
    Settle();
    EXPECT_FALSE(frame->IsVisible());
    EXPECT_FALSE(frame->ShapedWindow()->Layered()->IsVisible());
    EXPECT_EQ(frame->Tray()->BalloonText(),
              Lang(QStringLiteral("str_connect_ok")) + QStringLiteral(" [LA]"));
    frame->SendMessage(MainWindow::kTrayMessage, MainWindow::kIconIdle,
                       MainWindow::kTrayDoubleClick);
    Settle();
    EXPECT_TRUE(frame->IsVisible());
    EXPECT_TRUE(frame->ShapedWindow()->Layered()->IsVisible());
}

// Where no notification area shows the icon, nothing hides into it: the windows go to the
// taskbar instead, and windows hidden in a tray that goes away come back there.
TEST_F(MainWindowTest, WithoutATrayTheWindowsAreMinimisedInsteadOfHidden) {
    WriteLinks();
    settings.hide = "1";
    OpenFrame(Answer({{"美国", "LA", "10.13.0.1"}}));
    frame->StartupStep();
    Settle();
    const auto shown = [this] { return frame->IsVisible() && !frame->IsMinimized(); };
    const auto minimised = [this] { return frame->IsVisible() && frame->IsMinimized(); };

    // A connect with "hide" on, and a minimise while connected.
    TrayIcon::OverrideAvailability(false);
    ConnectFirstServer();
    EXPECT_TRUE(minimised());
    EXPECT_FALSE(frame->ShapedWindow()->Layered()->IsVisible());
    frame->ShowWindows();
    Settle();
    ASSERT_TRUE(shown());
    Click("minbtn");
    EXPECT_TRUE(minimised());

    // With a tray the windows hide into it; when it goes, they come back on the taskbar.
    TrayIcon::OverrideAvailability(true);
    frame->ShowWindows();
    Click("minbtn");
    EXPECT_FALSE(frame->IsVisible());
    TrayIcon::OverrideAvailability(false);
    Settle();
    EXPECT_TRUE(minimised());
    // Windows the user brought back stay where they are when a tray comes and goes.
    frame->ShowWindows();
    Settle();
    TrayIcon::OverrideAvailability(true);
    TrayIcon::OverrideAvailability(false);
    Settle();
    EXPECT_TRUE(shown());
}

// The tip and the menu's first line say the state and the server, in the user's language;
// the menu's connect item does what the connect button does, when it may be clicked.
TEST_F(MainWindowTest, TheTrayTipAndMenuFollowTheStateAndTheServer) {
    WriteLinks();
    FakeOpenVpn openVpn;
    engines = openVpn.Engines();
    OpenFrame(Answer({{"美国", "LA", "10.13.0.1", "", "1", "10", "OVPN-UDP=1194"}}));
    TrayIcon* tray = frame->Tray();
    const auto stateLine = [tray] { return tray->Menu().value(0).text; };
    const auto connectItem = [tray] {
        for (const TrayIcon::MenuItem& item : tray->Menu()) {
            if (item.command == MainWindow::kCommandConnect) {
                return item;
            }
        }
        return TrayIcon::MenuItem{};
    };
    const QString product = Lang(QStringLiteral("rideze"));
    EXPECT_EQ(tray->Tip(), product + S(" — ") + Lang(QStringLiteral("str_un_connected")));
    EXPECT_EQ(stateLine(), Lang(QStringLiteral("str_un_connected")));
    EXPECT_FALSE(tray->Menu().value(0).enabled);
    EXPECT_EQ(connectItem(), (TrayIcon::MenuItem{MainWindow::kCommandConnect,
                                                 Lang(QStringLiteral("btn_connect")), true}));

    // Connecting: the item may not be chosen, as the button may not be clicked.
    ASSERT_TRUE(tray->Choose(MainWindow::kCommandConnect));
    Settle();
    ASSERT_EQ(openVpn.starts.load(), 1);
    EXPECT_EQ(stateLine(), Lang(QStringLiteral("str_connecting")) + QStringLiteral(": LA"));
    EXPECT_FALSE(connectItem().enabled);
    EXPECT_FALSE(tray->Choose(MainWindow::kCommandConnect));

    frame->Reports().OnConnected("10.8.0.6", {});
    Settle();
    EXPECT_EQ(tray->Tip(),
              product + S(" — ") + Lang(QStringLiteral("str_connect_ok")) + QStringLiteral(": LA"));
    EXPECT_EQ(connectItem(),
              (TrayIcon::MenuItem{MainWindow::kCommandConnect,
                                  Lang(QStringLiteral("str_disconnected_btn")), true}));

    // In another language, the same in that language.
    frame->ApplyLanguage(QStringLiteral("chs"));
    EXPECT_EQ(tray->Tip(), Lang(QStringLiteral("rideze")) + QStringLiteral(" - ") +
                               Lang(QStringLiteral("str_connect_ok")) + S("：LA"));
    EXPECT_EQ(connectItem().text, Lang(QStringLiteral("str_disconnected_btn")));
    EXPECT_NE(connectItem().text, QStringLiteral("Disconnect"));

    // The item disconnects.
    ASSERT_TRUE(tray->Choose(MainWindow::kCommandConnect));
    Settle();
    EXPECT_EQ(openVpn.stops.load(), 1);
    frame->Reports().OnDisconnected(false);
    Settle();
    EXPECT_EQ(stateLine(), Lang(QStringLiteral("str_user_disconnected")))
        << "a disconnect the user asked for is told as one";
}

// The tunnel's details are asked for while the window is shown, never while it is minimised
// or in the tray; they show under the status line and in the tray's tip while they are fresh.
TEST_F(MainWindowTest, TheTunnelsDetailsAreWatchedOnlyWhileTheWindowIsShown) {
    WriteLinks();
    FakeOpenVpn openVpn;
    engines = openVpn.Engines();
    OpenFrame(Answer({{"美国", "LA", "10.13.0.1", "", "1", "10", "OVPN-UDP=1194"}}));
    TrayIcon* tray = frame->Tray();
    EXPECT_EQ(detailWatches, QList<bool>{true});
    const TunnelDetails details{1800000000000, 1536, 300, 2048, std::nullopt};
    // Without a tunnel there is nothing to show.
    frame->ShowDetails(details);
    EXPECT_EQ(Text("conndetails"), QString());
    Click("minbtn");  // no tunnel: minimised
    EXPECT_EQ(detailWatches, (QList<bool>{true, false}));
    frame->ShowWindows();
    Settle();
    EXPECT_EQ(detailWatches, (QList<bool>{true, false, true}));

    ASSERT_TRUE(tray->Choose(MainWindow::kCommandConnect));
    Settle();
    frame->Reports().OnConnected("10.8.0.6", {});
    Settle();
    frame->ShowDetails(details);
    Settle();
    const QString since =
        QDateTime::fromMSecsSinceEpoch(details.connectedSinceMs).toString(S("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(Text("conndetails"),
              FillPlaceholders(Lang(S("details_line")),
                               {S("10.8.0.6"), since, S("1.5 KB (2.0 KB/s)"), S("300 B")}));
    const QString traffic =
        FillPlaceholders(Lang(S("details_traffic")), {S("1.5 KB (2.0 KB/s)"), S("300 B")});
    EXPECT_TRUE(tray->Tip().endsWith(QLatin1Char('\n') + traffic)) << tray->Tip().toStdString();

    // Into the tray while the tunnel is up: no longer asked for, nor shown as current.
    Click("minbtn");
    Settle();
    EXPECT_EQ(detailWatches, (QList<bool>{true, false, true, false}));
    EXPECT_EQ(Text("conndetails"), QString());
    EXPECT_FALSE(tray->Tip().contains(QLatin1Char('\n'))) << tray->Tip().toStdString();
    frame->ShowDetails(details);  // one already under way
    EXPECT_EQ(Text("conndetails"), QString());
    frame->ShowWindows();
    Settle();
    EXPECT_EQ(detailWatches, (QList<bool>{true, false, true, false, true}));

    // The tunnel's end takes its details away; the window stays watching for the next one.
    frame->ShowDetails(details);
    Settle();
    ASSERT_FALSE(Text("conndetails").isEmpty());
    ASSERT_TRUE(tray->Choose(MainWindow::kCommandConnect));
    Settle();
    frame->Reports().OnDisconnected(false);
    Settle();
    EXPECT_EQ(Text("conndetails"), QString());
    EXPECT_FALSE(tray->Tip().contains(QLatin1Char('\n')));
    EXPECT_EQ(detailWatches, (QList<bool>{true, false, true, false, true}));
}

TEST_F(MainWindowTest, WithoutEnginesTheAutomaticWalkTriesEveryOfferAndStops) {
    WriteLinks();
    icmp.ScriptMulti(Ip("10.11.0.1"), {3});
    OpenFrame(Answer({{"美国", "LA", "10.11.0.1", "", "1", "10", "OVPN-UDP=1194#PPTP=1723"}}));
    WaitForProbes();
    Click("btn_connect");
    Settle();
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Idle);
    EXPECT_EQ(frame->Controller().NextAutoProtocol(), 0);
    EXPECT_TRUE(Text("err_lab").contains(QStringLiteral("PPTP"))) << Text("err_lab").toStdString();
    EXPECT_TRUE(Enabled("btn_connect"));
    EXPECT_FALSE(frame->Controller().Busy());
}

// A stand-in of the root service with a tunnel of this user that another program started:
// State tells it with `request` after the first four values (none: a service that does not
// tell what a tunnel was asked with).
class ServiceWithATunnel final : public QDBusVirtualObject {
public:
    explicit ServiceWithATunnel(QList<QVariant> request) : request_(std::move(request)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String(helperbus::kMethodState)) {
            return false;
        }
        connection.send(message.createReply(
            QList<QVariant>{static_cast<int>(helperbus::TunnelState::Connected),
                            QStringLiteral("10.8.0.9"), static_cast<uint>(::geteuid()), false} +
            request_));
        return true;
    }

private:
    const QList<QVariant> request_;
};

// A tunnel the command line started shows in the connection panel with its own server (as the
// catalogue names it), protocol and route mode, and in the tray; the window's own choices come
// back when it ends.
TEST_F(MainWindowTest, ATunnelStartedElsewhereShowsItsServerProtocolAndRouteMode) {
    WriteLinks();
    test::PrivateSessionBus bus;  // the service's bus, of this test's own
    ASSERT_TRUE(bus.Start(dir.File("bus"))) << bus.Error();
    const QString global = QString::fromLatin1(RouteModeControlsOf(kRouteGlobal).radio);
    const QString abroad = QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).radio);
    const auto selected = [this](const QString& radio) {
        auto* option = dynamic_cast<COptionUI*>(frame->Find(radio));
        return option != nullptr && option->IsSelected();
    };
    const struct Case {
        const char* what;
        QList<QVariant> request;
        const char* server;  // shown while it is up
        const char* protocol;
        const QString& radio;
    } cases[] = {
        {"told",
         {WireValue(Protocol::OvpnTcp), static_cast<int>(kRouteGlobal),
          QStringLiteral("10.13.0.2")},
         "NY",
         "OVPN-TCP",
         global},
        {"a service that does not tell", {}, "LA", "OVPN-UDP", abroad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceWithATunnel standIn(c.request);
        {
            QDBusConnection service =
                QDBusConnection::connectToBus(bus.Address(), QStringLiteral("stand-in"));
            ASSERT_TRUE(
                service.registerVirtualObject(QString::fromLatin1(helperbus::kPath), &standIn));
            ASSERT_TRUE(service.registerService(QString::fromLatin1(helperbus::kService)));
            ASSERT_TRUE(QDBusConnection::connectToBus(bus.Address(), QStringLiteral("window"))
                            .isConnected());
        }
        OpenFrame(Answer({{"美国", "LA", "10.13.0.1"}, {"美国", "NY", "10.13.0.2"}}),
                  QStringLiteral("window"));
        ASSERT_TRUE(test::WaitUntil([this] { return frame->Controller().ForeignTunnel(); }, 10000));
        EXPECT_EQ(Text("curnode"), QString::fromLatin1(c.server));
        EXPECT_EQ(Text("curtype"), Lang(QString::fromLatin1(c.protocol)));
        EXPECT_TRUE(selected(c.radio));
        EXPECT_EQ(
            Text("curmode"),
            Lang(QString::fromLatin1(RouteModeControlsOf(RouteModeOfControl(c.radio)).label)));
        Settle();
        if (!c.request.isEmpty()) {
            EXPECT_TRUE(frame->Tray()->Tip().endsWith(QStringLiteral(": NY")))
                << frame->Tray()->Tip().toStdString();
        }

        // It ends: the window's own server, protocol and route mode again.
        QDBusMessage ended = QDBusMessage::createSignal(
            QString::fromLatin1(helperbus::kPath), QString::fromLatin1(helperbus::kInterface),
            QString::fromLatin1(helperbus::kSignalStateChanged));
        ended << static_cast<int>(helperbus::TunnelState::Idle);
        QDBusConnection(QStringLiteral("stand-in")).send(ended);
        ASSERT_TRUE(
            test::WaitUntil([this] { return !frame->Controller().ForeignTunnel(); }, 10000));
        EXPECT_EQ(Text("curnode"), QStringLiteral("LA"));
        EXPECT_EQ(Text("curtype"), Lang(QStringLiteral("OVPN-UDP")));
        EXPECT_TRUE(selected(abroad));
        EXPECT_EQ(Text("curmode"),
                  Lang(QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).label)));

        WaitForProbes();
        delete frame;
        frame = nullptr;
        Settle();
        QDBusConnection::disconnectFromBus(QStringLiteral("window"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
    }
}

// ---- Tray, balloons and exit ------------------------------------------------------------

TEST_F(MainWindowTest, StartupStepShowsTheWindowTheStartBalloonAndTheIdleIcon) {
    WriteLinks();
    OpenFrame(Answer({}));
    frame->StartupStep();
    Settle();
    TrayIcon* tray = frame->Tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->IsAdded());
    EXPECT_EQ(tray->IconId(), MainWindow::kIconIdle);
    EXPECT_EQ(tray->Tip(), Lang(QStringLiteral("rideze")) + QString::fromUtf8(" — ") +
                               Lang(QStringLiteral("str_un_connected")));
    EXPECT_EQ(tray->BalloonTitle(), Lang(QStringLiteral("rideze")));
    EXPECT_EQ(tray->BalloonText(), Lang(QStringLiteral("start")));
    EXPECT_TRUE(frame->IsVisible());
    // Timer 1030 clears the balloon.
    frame->SendMessage(WM_TIMER, MainWindow::kBalloonTimer, 0);
    EXPECT_TRUE(tray->BalloonText().isEmpty());

    // The state line, then the commands: connect, the window's own (show, settings, home
    // page, about), exit.
    const QList<TrayIcon::MenuItem> menu = tray->Menu();
    const struct {
        int command;
        const char* key;  // nullptr: a separator
    } expected[] = {
        {0, "str_un_connected"},
        {0, nullptr},
        {MainWindow::kCommandConnect, "btn_connect"},
        {0, nullptr},
        {MainWindow::kCommandShow, "showqexvpn"},
        {MainWindow::kCommandSettings, "setting"},
        {MainWindow::kCommandHome, "home"},
        {MainWindow::kCommandAbout, "about"},
        {0, nullptr},
        {MainWindow::kCommandExit, "exitqexvpn"},
    };
    ASSERT_EQ(menu.size(), static_cast<qsizetype>(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const TrayIcon::MenuItem& item = menu[static_cast<qsizetype>(i)];
        EXPECT_EQ(item.command, expected[i].command);
        EXPECT_EQ(item.text, expected[i].key != nullptr ? Lang(QString::fromLatin1(expected[i].key))
                                                        : QString());
    }
    EXPECT_EQ(MainWindow::kCommandAbout, 13);
    EXPECT_EQ(MainWindow::kCommandShow, 14);
    EXPECT_EQ(MainWindow::kCommandSettings, 15);
    EXPECT_EQ(MainWindow::kCommandExit, 12);
    frame->ApplyLanguage(QStringLiteral("chs"));
    EXPECT_EQ(tray->Menu().last().text, Lang(QStringLiteral("exitqexvpn")));
    EXPECT_NE(tray->Menu().last().text, QStringLiteral("Exit"));
}

TEST_F(MainWindowTest, TrayClicksShowTheWindowsAndRunTheMenuCommands) {
    WriteLinks();
    OpenFrame(Answer({{"美国", "LA", "10.13.0.1"}}));
    ConnectFirstServer();
    // A single click (what the panels of today send) and a double click show the windows.
    for (const LPARAM click : {MainWindow::kTrayLeftClick, MainWindow::kTrayDoubleClick}) {
        SCOPED_TRACE(click);
        Click("minbtn");  // connected: into the tray
        EXPECT_FALSE(frame->IsVisible());
        frame->SendMessage(MainWindow::kTrayMessage, MainWindow::kIconIdle, click);
        Settle();
        EXPECT_TRUE(frame->IsVisible());
        EXPECT_TRUE(frame->ShapedWindow()->Layered()->IsVisible());
    }
    frame->Reports().OnDisconnected(true);
    Settle();
    ASSERT_EQ(frame->Controller().State(), ConnectionState::Idle);

    frame->ShowWindow(false);
    ASSERT_TRUE(frame->Tray()->Choose(MainWindow::kCommandShow));
    Settle();
    EXPECT_TRUE(frame->IsVisible());

    // The window's own menu's commands are the tray's too.
    ASSERT_TRUE(frame->Tray()->Choose(MainWindow::kCommandSettings));
    ASSERT_TRUE(frame->Tray()->Choose(MainWindow::kCommandHome));
    Settle();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://site.example/")});

    // "Exit" from the menu asks first; declining keeps everything.
    test::ModalResponder::Answer(2);
    ASSERT_TRUE(frame->Tray()->Choose(MainWindow::kCommandExit));
    Settle();
    ASSERT_EQ(test::ModalResponder::Seen_().size(), 1);
    EXPECT_EQ(test::ModalResponder::Seen_()[0].description,
              QStringLiteral("okcancel|") + Lang(QStringLiteral("msg_sure_exit")));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(frame->Tray()->IsAdded());
}

TEST_F(MainWindowTest, MinimisingWhileIdleTakesTheShadowAlong) {
    WriteLinks();
    OpenFrame(Answer({}));
    frame->StartupStep();
    Settle();
    ASSERT_TRUE(frame->ShapedWindow()->Layered()->IsVisible());
    Click("minbtn");
    EXPECT_TRUE(frame->IsMinimized());
    EXPECT_TRUE(frame->IsVisible());  // on the taskbar, not in the tray
    EXPECT_FALSE(frame->ShapedWindow()->Layered()->IsVisible());
    frame->ShowWindows();
    Settle();
    EXPECT_FALSE(frame->IsMinimized());
    EXPECT_TRUE(frame->ShapedWindow()->Layered()->IsVisible());
}

TEST_F(MainWindowTest, ExitWhileIdleEndsTheProgramAndRemovesTheIcon) {
    WriteLinks();
    OpenFrame(Answer({}));
    test::ModalResponder::Answer(1);
    Click("closebtn");
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(frame->Tray()->IsAdded());
}

TEST_F(MainWindowTest, ExitWhileConnectedWaitsForTheTunnelToGoDown) {
    WriteLinks();
    OpenFrame(Answer({{"美国", "LA", "10.13.0.1"}}));
    const FakeOpenVpn& openVpn = ConnectFirstServer();
    // Declined: nothing changes.
    test::ModalResponder::Answer(2);
    Click("closebtn");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(openVpn.stops.load(), 0);
    EXPECT_EQ(test::ModalResponder::Seen_().last().description,
              QStringLiteral("okcancel|") + Lang(QStringLiteral("msg_node_linked")));
    // Confirmed: the tunnel is stopped, and the exit timer keeps the window while it is up.
    test::ModalResponder::Answer(1);
    Click("closebtn");
    EXPECT_EQ(openVpn.stops.load(), 1);
    EXPECT_EQ(frame->Controller().State(), ConnectionState::Disconnecting);
    frame->SendMessage(WM_TIMER, MainWindow::kExitTimer, 0);  // a poll while the tunnel is up
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(frame->Tray()->IsAdded());
    // The engine reports the end; the timer's next turn finishes the exit.
    frame->Reports().OnDisconnected(true);
    EXPECT_TRUE(test::WaitUntil([this] { return quits != 0; }, 10000));
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(frame->Tray()->IsAdded());
}

// ---- Bad input ---------------------------------------------------------------------------

TEST_F(MainWindowTest, MalformedAnswersStillOpenAResponsiveWindow) {
    WriteLinks();
    QStringList many;
    for (int i = 0; i < 2000; ++i) {
        many.append(Record({"美国", "bulk", "bad-address", "x", "-1", "0"}));
    }
    const struct {
        QString answer;
        int rows;
    } cases[] = {
        {QStringLiteral("yes|"), 1},
        {QStringLiteral("yes|0000srvtype,vip"), 1},  // no "_": the whole text is one record
        {QStringLiteral("yes|0000srvtype,vip_;;"), 3},
        {QStringLiteral("yes|0000srvtype,vip_area,x|IP,1.2.3|maxusers,0|onlineusers,abc"), 1},
        {QStringLiteral("yes|0000srvtype,vip_") + many.join(u';'), 2000},
    };
    for (const auto& c : cases) {
        OpenFrame(c.answer);
        EXPECT_EQ(Rows(), c.rows) << c.answer.left(60).toStdString();
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        EXPECT_TRUE(test::WaitUntil([&ticked] { return ticked; }, 10000));
        WaitForProbes();
        delete frame;
        frame = nullptr;
        Settle();
    }
}

TEST_F(MainWindowTest, TenThousandServersShowAtOnceAndTheWindowCanGoAtOnce) {
    WriteLinks();
    QStringList records;
    for (int i = 0; i < 10000; ++i) {
        records.append(Record({"美国", "bulk", "bad-address"}));
    }
    MainWindow::Hooks hooks;
    hooks.quit = [] {};
    frame = new MainWindow(context, QStringLiteral("yes|0000srvtype,vip_") + records.join(u';'),
                           QString(), hooks);
    probes = frame->Probes();
    frame->Open();
    frame->ShowWindow(true);
    QApplication::processEvents();
    EXPECT_TRUE(frame->RowsComplete());
    EXPECT_EQ(Rows(), 10000);
    EXPECT_EQ(Text("curnode"), QStringLiteral("bulk"));
    // A row far down is made when looked up, with what the window knows of it.
    EXPECT_EQ(CellText(9999, "serv_ip"), QStringLiteral("bad-address"));
    EXPECT_EQ(CellText(9999, "serv_delay"), Lang(QStringLiteral("str_ping_timeout")));
    List()->SelectItem(9999);
    QApplication::processEvents();
    EXPECT_EQ(Text("curnode"), QStringLiteral("bulk"));
    EXPECT_EQ(dynamic_cast<CLabelUI*>(Cell(9999, "serv_name"))->TextColor(),
              QColor(0x69, 0x94, 0x00));
    // Rows made for drawing or looking up may still be pending deletion: the window goes now.
    delete frame;
    frame = nullptr;
    Settle();
}

}  // namespace
}  // namespace rideze
