// The connection controller driven through the command line's headless view, with engines
// that record what they are asked and report what the test tells them: the window's rules
// (the walk through a server's offers, the manual protocol, the route modes a server allows,
// the refusals) reach the terminal without a window. And the note that status reads back.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <vector>

#include "CliApp.h"
#include "HeadlessView.h"
#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "support/TempDir.h"

namespace rideze::cli {
namespace {

// One engine object for every protocol, as the root service's is.
class FakeEngine final : public TunnelEngine {
public:
    // Start only records the request. Stop and Abort both count into stops, and nothing is
    // reported back until the test calls the controller itself.
    void Start(const ConnectionRequest& request) override { requests.push_back(request); }
    void Stop() override { ++stops; }
    void Abort() override { ++stops; }

    std::vector<ConnectionRequest> requests;
    int stops = 0;
};

// A row that is allowed ("1"), with its offers parsed from the connect-type text and its address
// from ParseIpv4.
ServerRow Row(const QString& area, const QString& name, const QString& ip, const QString& offers) {
    ServerRow row;
    row.area = area;
    row.name = name;
    row.ip = ip;
    row.allow = QStringLiteral("1");
    row.connectType = offers;
    row.offers = ServerProtocols(offers);
    row.address = ParseIpv4(ip);
    return row;
}

class HeadlessViewTest : public ::testing::Test {
protected:
    // Builds a fresh view and controller on every call, so each refusal case starts clean. The
    // controller is made with no engines, then given one that returns the shared fake for every
    // kind. Every view callback appends a prefixed entry to events.
    void Start(QList<ServerRow> rows, bool freeAccount = false) {
        HeadlessView::Account account;
        account.user = "demo";
        account.password = "demo123";
        account.freeAccount = freeAccount;
        view = std::make_unique<HeadlessView>(std::move(rows), account);
        view->onStatus = [this](const QString& text) { events.append("status:" + text); };
        view->onError = [this](const QString& text) { events.append("error:" + text); };
        view->onRefused = [this](const QString& key) { events.append("refused:" + key); };
        controller = std::make_unique<ConnectionController>(*view, ConnectionEngines{});
        ConnectionEngines engines;
        engines.engineFor = [this](EngineKind) -> TunnelEngine* { return &engine; };
        controller->SetEngines(std::move(engines));
    }

    FakeEngine engine;
    std::unique_ptr<HeadlessView> view;
    std::unique_ptr<ConnectionController> controller;
    QStringList events;
};

// The offers run PPTP, then OVPN-UDP on ports 1194 to 1200, then OVPN-TCP. The walk starts with
// the first offer and moves on only when an attempt fails.
TEST_F(HeadlessViewTest, TheAutomaticWalkTriesEachOfferUntilOneConnects) {
    Start({Row(QStringLiteral("美国"), QStringLiteral("LA"), QStringLiteral("10.99.1.1"),
               QStringLiteral("PPTP=1723#OVPN-UDP=1194-1200#OVPN-TCP=443"))});
    controller->OnServerSelected(0);
    controller->OnManualSelectChanged(false);
    controller->OnConnectClick();
    ASSERT_EQ(engine.requests.size(), 1u);
    EXPECT_EQ(engine.requests[0].protocol, Protocol::Pptp);
    EXPECT_EQ(engine.requests[0].address, "10.99.1.1");
    EXPECT_EQ(engine.requests[0].user, "demo");

    // A failure reports its error and status, then starts the next offer, here OVPN-UDP on a port
    // from its range.
    controller->OnConnectFailed(QStringLiteral("no PPP"));
    ASSERT_EQ(engine.requests.size(), 2u);
    EXPECT_EQ(engine.requests[1].protocol, Protocol::OvpnUdp);
    const int port = engine.requests[1].port.toInt();
    EXPECT_TRUE(port >= 1194 && port <= 1200) << port;

    // The attempt ends on success, so OVPN-TCP is never tried.
    controller->OnConnected("10.8.0.6", {});
    EXPECT_EQ(controller->State(), ConnectionState::Connected);
    EXPECT_EQ(events,
              (QStringList{"status:str_connecting", "status:str_un_connected", "error:no PPP",
                           "status:str_connecting", "status:str_connect_ok"}));
}

TEST_F(HeadlessViewTest, AManualProtocolIsTheOnlyOneTried) {
    Start({Row(QStringLiteral("日本"), QStringLiteral("Tokyo"), QStringLiteral("10.99.2.1"),
               QStringLiteral("PPTP=1723#OVPN-TCP=443"))});
    controller->OnServerSelected(0);
    controller->OnManualSelectChanged(true);
    // The notification from "btnManual" picks OVPN-TCP, and its single port 443 is the one used.
    controller->OnProtocolNotification(QStringLiteral("OVPN-TCP"), QStringLiteral("btnManual"));
    controller->OnConnectClick();
    ASSERT_EQ(engine.requests.size(), 1u);
    EXPECT_EQ(engine.requests[0].protocol, Protocol::OvpnTcp);
    EXPECT_EQ(engine.requests[0].port, "443");
    // With a manual choice, a failure ends everything: no second request, state Idle and no
    // automatic walk running.
    controller->OnConnectFailed(QStringLiteral("refused"));
    EXPECT_EQ(engine.requests.size(), 1u);
    EXPECT_EQ(controller->State(), ConnectionState::Idle);
    EXPECT_FALSE(controller->AutoAttemptActive());
}

TEST_F(HeadlessViewTest, TheRouteModesFollowTheServersCountry) {
    Start({Row(QStringLiteral("中国"), QStringLiteral("Home"), QStringLiteral("10.99.3.1"),
               QStringLiteral("OVPN-UDP=1194")),
           Row(QStringLiteral("美国"), QStringLiteral("Abroad"), QStringLiteral("10.99.3.2"),
               QStringLiteral("OVPN-UDP=1194"))});
    // The radio-button names of the two route modes, used to ask the view whether each is enabled.
    const QString abroad = QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).radio);
    const QString specified = QString::fromLatin1(RouteModeControlsOf(kRouteSpecified).radio);

    controller->OnServerSelected(0);
    EXPECT_FALSE(view->IsEnabled(abroad));
    EXPECT_TRUE(view->IsEnabled(specified));
    // The default mode (abroad) means nothing at home: the attempt goes global.
    EXPECT_EQ(controller->RouteModeIndex(), kRouteGlobal);
    // Specified is allowed at home, and the request carries that mode.
    controller->OnRouteModeClick(kRouteSpecified);
    controller->OnConnectClick();
    ASSERT_EQ(engine.requests.size(), 1u);
    EXPECT_EQ(engine.requests[0].routeMode, kRouteSpecified);
    controller->OnConnectFailed(QStringLiteral("x"));

    // Abroad enables abroad and disables specified, the mode goes back to abroad, and the view's
    // "curnode" shows the server's name.
    controller->OnServerSelected(1);
    EXPECT_TRUE(view->IsEnabled(abroad));
    EXPECT_FALSE(view->IsEnabled(specified));
    EXPECT_EQ(controller->RouteModeIndex(), kRouteAbroad);
    EXPECT_EQ(view->ControlText(QStringLiteral("curnode")), "Abroad");
}

TEST_F(HeadlessViewTest, RefusalsReachTheTerminalWithoutAnAttempt) {
    struct Case {
        const char* name;
        bool freeAccount;
        ServerRow row;
        const char* event;
    };
    ServerRow unused = Row(QStringLiteral("美国"), QStringLiteral("Closed"),
                           QStringLiteral("10.99.4.1"), QStringLiteral("OVPN-UDP=1194"));
    // An allow value of "-1" marks the server as closed.
    unused.allow = QStringLiteral("-1");
    const Case cases[] = {
        {"free account, OpenVPN", true,
         Row(QStringLiteral("美国"), QStringLiteral("Paid"), QStringLiteral("10.99.4.2"),
             QStringLiteral("OVPN-UDP=1194")),
         "refused:msg_err_comtype"},
        {"server closed", false, unused, "refused:msg_server_unused"},
        {"nothing offered", false,
         Row(QStringLiteral("美国"), QStringLiteral("Bare"), QStringLiteral("10.99.4.3"), {}),
         "refused:msg_err_comtype"},
        {"address not IPv4", false,
         Row(QStringLiteral("美国"), QStringLiteral("Named"), QStringLiteral("vpn.example"),
             QStringLiteral("OVPN-UDP=1194")),
         "error:msg_bad_server_address"},
        {"port not a port", false,
         Row(QStringLiteral("美国"), QStringLiteral("Port"), QStringLiteral("10.99.4.4"),
             QStringLiteral("OVPN-UDP=1194;rm")),
         "error:msg_bad_server_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // engine is a fixture member that outlives each Start, so its requests and the events are
        // cleared by hand for each case.
        engine.requests.clear();
        events.clear();
        Start({c.row}, c.freeAccount);
        controller->OnServerSelected(0);
        controller->OnConnectClick();
        EXPECT_TRUE(engine.requests.empty());
        EXPECT_TRUE(events.contains(QString::fromLatin1(c.event)))
            << events.join(" | ").toStdString();
        EXPECT_EQ(controller->State(), ConnectionState::Idle);
    }
}

// Row 0's address is not IPv4, so the default is row 1. An exact name ("Tokyo", row 2) wins over a
// case-blind match. A case-blind match gives the first such row (1). No match, or no rows, gives
// -1.
TEST(FindServerRowTest, NamesExactlyThenWithoutCaseAndTheFirstUsableByDefault) {
    ServerRow noAddress = Row(QStringLiteral("美国"), QStringLiteral("First"),
                              QStringLiteral("nowhere"), QStringLiteral("PPTP=1723"));
    const QList<ServerRow> rows = {
        noAddress,
        Row(QStringLiteral("美国"), QStringLiteral("tokyo"), QStringLiteral("10.0.0.2"), {}),
        Row(QStringLiteral("日本"), QStringLiteral("Tokyo"), QStringLiteral("10.0.0.3"), {}),
    };
    EXPECT_EQ(FindServerRow(rows, {}), 1);
    EXPECT_EQ(FindServerRow(rows, QStringLiteral("Tokyo")), 2);
    EXPECT_EQ(FindServerRow(rows, QStringLiteral("TOKYO")), 1);
    EXPECT_EQ(FindServerRow(rows, QStringLiteral("Osaka")), -1);
    EXPECT_EQ(FindServerRow({}, {}), -1);
}

// The note is written with mode 0600, every field reads back unchanged, and any sign of tampering
// makes the read return nothing.
TEST(TunnelNoteTest, ItIsTheUsersAloneAndReadBackOnlyWhenSound) {
    test::TempDir dir;
    const QString path = dir.File(QStringLiteral("run/cli-tunnel.json"));
    TunnelNote note;
    note.server = QStringLiteral("美国洛杉矶01");
    note.area = QStringLiteral("美国");
    note.protocol = Protocol::OvpnTcp;
    note.routeMode = kRouteSpecified;
    note.since = 1800000000;
    note.address = QStringLiteral("10.8.0.6");
    note.pid = 4242;
    ASSERT_TRUE(WriteTunnelNote(path, note));
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::optional<TunnelNote> back = ReadTunnelNote(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->server, note.server);
    EXPECT_EQ(back->area, note.area);
    EXPECT_EQ(back->protocol, note.protocol);
    EXPECT_EQ(back->routeMode, note.routeMode);
    EXPECT_EQ(back->since, note.since);
    EXPECT_EQ(back->address, note.address);
    EXPECT_EQ(back->pid, note.pid);

    // A file changed by hand is no note.
    const QByteArray good = dir.Read(QStringLiteral("run/cli-tunnel.json"));
    // Each edit breaks one field: an unknown protocol, an unknown route mode, an address with
    // extra text, a negative pid, a time given as text, and a server name with an escape sequence.
    const std::pair<const char*, const char*> edits[] = {
        {"\"OVPN-TCP\"", "\"NULL\""},    {"\"specified\"", "\"sideways\""},
        {"10.8.0.6", "10.8.0.6; rm"},    {"4242", "-1"},
        {"1800000000", "\"yesterday\""}, {"美国洛杉矶01", "LA\\u001b[2J"},
    };
    for (const auto& [from, to] : edits) {
        SCOPED_TRACE(to);
        QByteArray edited = good;
        edited.replace(from, to);
        // Makes sure the text being replaced was really in the file, so each case truly edits the
        // note.
        ASSERT_NE(edited, good);
        dir.Write(QStringLiteral("run/cli-tunnel.json"), edited);
        EXPECT_FALSE(ReadTunnelNote(path).has_value());
    }
    // Text that is not JSON, like a file that does not exist, yields no note.
    dir.Write(QStringLiteral("run/cli-tunnel.json"), "not json");
    EXPECT_FALSE(ReadTunnelNote(path).has_value());
    EXPECT_FALSE(ReadTunnelNote(dir.File(QStringLiteral("missing.json"))).has_value());
}

}  // namespace
}  // namespace rideze::cli
