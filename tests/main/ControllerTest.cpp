/*
 * Drives ConnectionController through fakes, the way the window would. FakeView stands in for the
 * window's language texts, controls, radios and server rows, and rebuilds each row's record from
 * editable texts whenever it is read. Each FakeEngine logs its starts and stops into one shared
 * log. PostedEngineCallbacks holds engine reports until Drain, so they take effect as posted calls
 * on the owner thread would. Make() must run after the view is set up: it wires the engines,
 * builds the controller, puts the queue between engines and controller and sets the clock that
 * port picks use. Tests then select a row, click, report through the queue and check state,
 * controls, logs and the attempt record.
 */
#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/FailureReason.h"

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

// Builds from UTF-8 so names and areas with Chinese text compare as stored.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// ---- Fakes --------------------------------------------------------------------------------

struct FakeRow {
    // Identity of the list element, changed by RebuildRows; 0 never belongs to a row.
    std::uint64_t key = 0;
    // Control texts of the row by control name, plus one entry per offer name holding that offer's
    // value.
    QMap<QString, QString> texts;
};

class FakeView final : public ControllerView {
public:
    // Language: every key has a text "T:key" except the ones listed as missing.
    QSet<QString> missingTexts{QStringLiteral("msg_bad_server_address"),
                               QStringLiteral("msg_bad_server_port")};
    // Overrides the "T:key" rule. The controller fills the "#" with the protocol's own text, which
    // this view gives as "T:" and the name.
    QMap<QString, QString> languageTexts{
        {QStringLiteral("msg_protocol_unavailable"), QStringLiteral("# is not in this build")}};

    std::vector<FakeRow> rows;
    // The records the controller reads, made from `rows` at each read (tests edit the texts).
    mutable std::deque<ServerRow> records;
    std::uint64_t nextKey = 1;
    QString region = QStringLiteral("allopt");
    bool listLocked = false;
    int lockCalls = 0;
    int listSelection = -2;  // -2: never set by the controller

    QMap<QString, QString> texts;
    QMap<QString, bool> enabled;  // absent: enabled
    QMap<QString, bool> connChildEnabled;
    // Starts on the abroad radio, so the controller reads kRouteAbroad unless a test or a server
    // area changes it.
    QString selectedRouteRadio = QStringLiteral("radio_route_abroad");
    // Radios that are not route radios, in the order they were selected.
    QStringList otherRadios;

    QStringList boxes;
    int chooserOpened = 0;
    QString chooserEffective;
    QStringList chooserOffered;
    bool timerRunning = false;
    int timerStarts = 0;
    int trayIcon = kTrayIconIdle;
    struct Balloon {
        QString text;
        bool hide;
    };
    std::vector<Balloon> balloons;
    QStringList logs;

    bool freeAccount = false;
    ProxyEndpoint proxy;
    bool reconnect = false;
    bool hide = false;
    bool useDns = false;
    bool ipsecAllowed = true;
    bool blockOutside = false;
    bool allowLan = false;
    bool probes = false;
    QStringList tunnelDns;

    // Returns the new row's index; the allow text defaults to "1", a server that accepts.
    int AddRow(const QString& name, const QString& ip, const QString& area, const QString& connType,
               const QString& allow = QStringLiteral("1")) {
        FakeRow row;
        row.key = nextKey++;
        row.texts = {{QStringLiteral("serv_name"), name},
                     {QStringLiteral("serv_ip"), ip},
                     {QStringLiteral("area"), area},
                     {QStringLiteral("conn_type"), connType},
                     {QStringLiteral("serv_allow"), allow}};
        // Each offer's value is also stored under its own name, as the window's row holds it. Row
        // reads the value back from there, so a test that edits that text changes the port an
        // attempt uses.
        for (const ProtocolOffer& offer : ServerProtocols(connType)) {
            row.texts.insert(offer.name, offer.value);
        }
        rows.push_back(row);
        // One record slot per row, filled only when Row is called.
        records.emplace_back();
        return static_cast<int>(rows.size()) - 1;
    }
    // The list rebuilt with new elements for the same records.
    void RebuildRows() {
        // Fresh keys make RowIndexOfKey return -1 for any key the controller kept, as after the
        // list is built again.
        for (FakeRow& row : rows) {
            row.key = nextKey++;
        }
    }

    QString Text(const QString& key) const override {
        // Missing texts come back empty, so the controller has to fall back to showing the key
        // itself.
        if (missingTexts.contains(key)) {
            return {};
        }
        return languageTexts.value(key, QStringLiteral("T:") + key);
    }
    int RowCount() const { return static_cast<int>(rows.size()); }
    // Each call rebuilds the record from the current texts, so later edits such as serv_allow are
    // seen. The pointer stays valid until Row is called again for the same index.
    const ServerRow* Row(int row) const override {
        if (row < 0 || row >= RowCount()) {
            return nullptr;
        }
        const QMap<QString, QString>& t = rows[static_cast<std::size_t>(row)].texts;
        ServerRow& record = records[static_cast<std::size_t>(row)];
        record = ServerRow{};
        record.name = t.value(QStringLiteral("serv_name"));
        record.ip = t.value(QStringLiteral("serv_ip"));
        record.area = t.value(QStringLiteral("area"));
        record.allow = t.value(QStringLiteral("serv_allow"));
        record.connectType = t.value(QStringLiteral("conn_type"));
        for (const ProtocolOffer& offer : ServerProtocols(record.connectType)) {
            // Each offer takes the value stored under its name and falls back to the parsed value.
            record.offers.append({offer.name, t.value(offer.name, offer.value)});
        }
        return &record;
    }
    std::uint64_t RowKey(int row) const override {
        // Out-of-range rows give key 0, which no row has.
        return row < 0 || row >= RowCount() ? 0 : rows[static_cast<std::size_t>(row)].key;
    }
    // Linear search; -1 when no row carries the key, for instance after RebuildRows.
    int RowIndexOfKey(std::uint64_t key) const override {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].key == key) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Counts the calls so a refusal can be shown not to touch the lock at all.
    void SetListLocked(bool locked) override {
        listLocked = locked;
        ++lockCalls;
    }
    void SelectListRow(int row) override { listSelection = row; }
    QString CurrentRegion() const override { return region; }
    void SetText(const QString& controlName, const QString& text) override {
        texts[controlName] = text;
    }
    void SetEnabled(const QString& controlName, bool on) override { enabled[controlName] = on; }
    bool IsEnabled(const QString& controlName) const override {
        // A control is enabled unless the controller has switched it off.
        return enabled.value(controlName, true);
    }
    void SetConnChildEnabled(const QString& controlName, bool on) override {
        connChildEnabled[controlName] = on;
    }
    // Route radios replace the single route selection, and other radios pile up in otherRadios.
    void SelectRadio(const QString& radioName) override {
        if (radioName.startsWith(QLatin1String("radio_route_"))) {
            selectedRouteRadio = radioName;
        } else {
            otherRadios.append(radioName);
        }
    }
    bool IsRadioSelected(const QString& radioName) const override {
        return radioName == selectedRouteRadio;
    }
    void ShowOkBox(const QString& key) override { boxes.append(key); }
    void OpenProtocolChooser(const QString& effective, const QStringList& offered) override {
        ++chooserOpened;
        chooserEffective = effective;
        chooserOffered = offered;
    }
    // Any delay other than kReconnectDelayMs fails the test that armed the timer.
    void StartReconnectTimer(int milliseconds) override {
        EXPECT_EQ(milliseconds, kReconnectDelayMs);
        timerRunning = true;
        ++timerStarts;
    }
    void KillReconnectTimer() override { timerRunning = false; }
    void SetTrayIcon(int resourceId) override { trayIcon = resourceId; }
    void ShowBalloon(const QString& text, bool hideWindows) override {
        // Keeps every balloon with its hide flag, so tests count them and read the latest.
        balloons.push_back({text, hideWindows});
    }
    bool IsFreeAccount() const override { return freeAccount; }
    QByteArray UserName() const override { return "user"; }
    QByteArray Password() const override { return "secret"; }
    ProxyEndpoint Proxy() const override { return proxy; }
    bool ReconnectEnabled() const override { return reconnect; }
    bool HideOnConnect() const override { return hide; }
    bool UseDns() const override { return useDns; }
    bool IpsecAllowed() const override { return ipsecAllowed; }
    bool BlockOutsideTunnel() const override { return blockOutside; }
    bool AllowLocalNetworks() const override { return allowLan; }
    bool ProbesPending() const override { return probes; }
    QStringList TunnelDns() const override { return tunnelDns; }
    void Log(const QString& message) override { logs.append(message); }
};

// Every start and stop of every engine, in order, with the request it saw.
struct EngineRecord {
    QString call;
    ConnectionRequest request;
};

// One fake for every engine kind: each start and stop is logged under the kind's names, a
// stop with the request of the engine's last start.
class FakeEngine final : public TunnelEngine {
public:
    // One log shared by all engines, so calls from different engines keep their real order.
    FakeEngine(std::vector<EngineRecord>& log, const char* start, const char* stop)
        : log_(log), start_(QString::fromLatin1(start)), stop_(QString::fromLatin1(stop)) {}
    // Runs on each start, after the start is logged: lets a test script the engine's reports.
    std::function<void()> onStart;
    void Start(const ConnectionRequest& request) override {
        // Kept so Stop and Abort log the request of the engine's latest start.
        last_ = request;
        log_.push_back({start_, request});
        // Runs inside Start, so reports it queues are already waiting when Start returns and take
        // effect at the next Drain.
        if (onStart) {
            onStart();
        }
    }
    void Stop() override { log_.push_back({stop_, last_}); }
    // Logged under the stop name with "-abort", so an abort can be told apart from a stop.
    void Abort() override { log_.push_back({stop_ + QStringLiteral("-abort"), last_}); }

private:
    std::vector<EngineRecord>& log_;
    QString start_;
    QString stop_;
    ConnectionRequest last_;
};

// A false member makes engineFor return nullptr, as for a protocol without an engine in this
// build.
struct Engines {
    bool dialUp = true;
    bool openVpn = true;
    bool ipsec = true;
};

// A controller behind its posted queue, as the window will hold it. Engine reports go to
// `queue` and take effect at Drain(), as posted calls would.
class ControllerTest : public ::testing::Test {
protected:
    // Builds a new controller and queue over the current view and engines; call it again after
    // resetting the view. The reports go through the queue, and the clock returns clockSeconds,
    // which seeds each attempt's port pick.
    void Make(Engines which = {}) {
        ConnectionEngines engines;
        // which is captured by value, so one Make fixes the engine set for that controller.
        engines.engineFor = [this, which](EngineKind kind) -> TunnelEngine* {
            switch (kind) {
                case EngineKind::DialUp:
                    return which.dialUp ? &dialUp : nullptr;
                case EngineKind::OpenVpn:
                    return which.openVpn ? &openVpn : nullptr;
                case EngineKind::Ipsec:
                    // Made at its first use, as the service makes its own.
                    if (which.ipsec && !ipsec) {
                        // Counts creations, to show the IPsec engine is made once at its first
                        // use.
                        ++ipsecMade;
                        ipsec = std::make_unique<FakeEngine>(engineLog, "ipsec", "ipsec-stop");
                    }
                    return ipsec.get();
                case EngineKind::None:
                    break;
            }
            return nullptr;
        };
        // Counts the controller's requests to end a tunnel another program started; no engine of
        // the window's is involved.
        engines.endForeignTunnel = [this] { ++foreignEnds; };
        ctl = std::make_unique<ConnectionController>(view, std::move(engines));
        // The queue delivers to this controller; it is declared after ctl, so it is destroyed
        // first.
        queue = std::make_unique<PostedEngineCallbacks>(*ctl);
        ctl->SetReports(queue.get());
        ctl->SetClock([this] { return clockSeconds; });
    }

    // Only the call names, in log order, for compact comparisons.
    QStringList EngineCalls() const {
        QStringList calls;
        for (const EngineRecord& r : engineLog) {
            calls.append(r.call);
        }
        return calls;
    }

    // An engine reporting the tunnel up, then down.
    void ReportConnected() {
        // A tunnel address and no device; Drain applies the report at once.
        queue->OnConnected("10.8.0.6", {});
        queue->Drain();
    }
    void ReportDropped() {
        // true: a tunnel that was up ended.
        queue->OnDisconnected(true);
        queue->Drain();
    }
    void ReportFailed(const QString& message) {
        // A failed attempt with its message, applied at once.
        queue->OnConnectFailed(message);
        queue->Drain();
    }

    // The idle row of the state table; `status`: how the last end is told.
    void ExpectIdle(const char* status = "str_un_connected") {
        // Checks the whole idle state: buttons back, list unlocked, status key and its text, idle
        // tray icon and no connected server.
        EXPECT_EQ(ctl->State(), ConnectionState::Idle);
        EXPECT_FALSE(ctl->Busy());
        EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));
        EXPECT_EQ(view.texts.value(QStringLiteral("btn_connect")), QStringLiteral("T:btn_connect"));
        EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_test")));
        EXPECT_FALSE(view.listLocked);
        EXPECT_EQ(ctl->StatusKey(), QString::fromLatin1(status));
        EXPECT_EQ(view.texts.value(QStringLiteral("vpnstate")),
                  QStringLiteral("T:") + QString::fromLatin1(status));
        EXPECT_EQ(view.trayIcon, kTrayIconIdle);
        EXPECT_TRUE(ctl->ConnectedServerName().isEmpty());
    }
    void ExpectConnecting() {
        // Checks the busy state: connect and test off, list locked, and every route radio and
        // protocol choice off.
        EXPECT_EQ(ctl->State(), ConnectionState::Connecting);
        EXPECT_TRUE(ctl->Busy());
        EXPECT_FALSE(ctl->TunnelUp());
        EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_connect")));
        EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_test")));
        EXPECT_TRUE(view.listLocked);
        EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connecting"));
        for (const char* radio :
             {"radio_route_abroad", "radio_route_global", "radio_route_specified"}) {
            EXPECT_FALSE(view.IsEnabled(QString::fromLatin1(radio))) << radio;
        }
        // A protocol control counts as on unless the controller has switched it off.
        for (const Protocol protocol : AllProtocols()) {
            EXPECT_FALSE(view.connChildEnabled.value(ProtocolName(protocol), true))
                << ProtocolName(protocol).toStdString();
        }
    }

    // Reassigned by tests that loop over cases; Make must follow, because the controller reads the
    // view it was built over.
    FakeView view;
    std::vector<EngineRecord> engineLog;
    // Both live as long as the fixture; only the IPsec engine is made on demand.
    FakeEngine dialUp{engineLog, "dialup", "hangup"};
    FakeEngine openVpn{engineLog, "openvpn", "openvpn-stop"};
    std::unique_ptr<FakeEngine> ipsec;
    int ipsecMade = 0;
    int foreignEnds = 0;
    // Starts at 1, so a port range picked at the first attempt uses seed 1.
    std::int64_t clockSeconds = 1;
    // Declared before queue, so the queue that calls into the controller is destroyed first.
    std::unique_ptr<ConnectionController> ctl;
    std::unique_ptr<PostedEngineCallbacks> queue;
};

// ---- Automatic walk -----------------------------------------------------------------------

TEST_F(ControllerTest, AutomaticWalkTriesEachOfferThenStops) {
    Make();
    // Two offers, so the walk tries OVPN-UDP first and then PPTP, in offer order.
    view.AddRow(S("东京 1"), QStringLiteral("10.0.0.7"), S("日本"),
                QStringLiteral("OVPN-UDP=1194#PPTP=1723"));
    ctl->OnServerSelected(0);
    // Set after the selection but before the click, so the request takes the proxy at click time.
    view.proxy = {QStringLiteral("proxy-1"), QStringLiteral("3128")};

    ctl->OnConnectClick();
    ASSERT_EQ(EngineCalls(), QStringList{QStringLiteral("openvpn")});
    EXPECT_EQ(engineLog[0].request.protocol, Protocol::OvpnUdp);
    EXPECT_EQ(engineLog[0].request.proxyHost, QStringLiteral("proxy-1"));
    EXPECT_EQ(engineLog[0].request.proxyPort, QStringLiteral("3128"));
    EXPECT_EQ(engineLog[0].request.port, QStringLiteral("1194"));
    EXPECT_EQ(engineLog[0].request.address, QStringLiteral("10.0.0.7"));
    // The view starts on the abroad radio, and a Japanese server leaves it there.
    EXPECT_EQ(engineLog[0].request.routeMode, kRouteAbroad);
    EXPECT_FALSE(engineLog[0].request.blockOutsideTunnel);
    // The index of the next offer the walk will try: 1 after starting the first.
    EXPECT_EQ(ctl->NextAutoProtocol(), 1);
    EXPECT_TRUE(ctl->AutoAttemptActive());
    EXPECT_EQ(ctl->ConnectedServerName(), S("东京 1"));
    // The server's address as bytes, kept for a later session kick.
    EXPECT_EQ(ctl->KickServerAddress(), QByteArray("10.0.0.7"));
    ExpectConnecting();

    // The kill switch as the settings hold it when each attempt starts.
    view.blockOutside = true;
    // Set only after the first attempt has started, so only the second attempt's request carries
    // them.
    view.allowLan = true;
    // The failure moves the walk to PPTP, which the dial-up engine handles.
    ReportFailed(QStringLiteral("udp failed"));
    ASSERT_EQ(EngineCalls(), (QStringList{QStringLiteral("openvpn"), QStringLiteral("dialup")}));
    EXPECT_EQ(engineLog[1].request.protocol, Protocol::Pptp);
    EXPECT_TRUE(engineLog[1].request.blockOutsideTunnel);
    EXPECT_TRUE(engineLog[1].request.allowLocalNetworks);
    EXPECT_EQ(ctl->Protocol(), Protocol::Pptp);
    EXPECT_EQ(ctl->NextAutoProtocol(), 2);
    ExpectConnecting();

    // No offer is left, so the walk ends: the index goes back to 0 and no engine starts.
    ReportFailed(QStringLiteral("pptp failed"));
    EXPECT_EQ(engineLog.size(), 2u);
    EXPECT_EQ(ctl->NextAutoProtocol(), 0);
    EXPECT_FALSE(ctl->AutoAttemptActive());
    // Without a reason from the engine, the error line shows the last attempt's message, and the
    // log keeps every message.
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QStringLiteral("pptp failed"));
    EXPECT_EQ(view.logs,
              (QStringList{QStringLiteral("udp failed"), QStringLiteral("pptp failed")}));
    ExpectIdle();
    // The walk chose the protocols, so they count as the user's choice.
    EXPECT_EQ(ctl->UserProtocol(), QStringLiteral("PPTP"));

    // The next click starts the walk over.
    ctl->OnConnectClick();
    // The walk starts from the first offer again.
    EXPECT_EQ(engineLog.back().call, QStringLiteral("openvpn"));
    EXPECT_EQ(ctl->NextAutoProtocol(), 1);
}

// The walk dials only offers the client has an engine for and the account may use: an offer it
// cannot dial is passed over, never a second try of the protocol before it.
TEST_F(ControllerTest, TheWalkSkipsOffersItCannotDial) {
    struct Case {
        const char* name;
        bool freeAccount;
        const char* offers;
        std::vector<Protocol> dialled;
    };
    // SSH offers and unknown names are passed over, and a free account may dial only PPTP and
    // L2TP. When nothing is left to dial, the click is refused with msg_err_comtype and no engine
    // starts.
    const Case cases[] = {
        {"SSH offers between",
         false,
         "PPTP=1723#SSH=22#SSH+=22#L2TP=1701",
         {Protocol::Pptp, Protocol::L2tp}},
        {"SSH first", false, "SSH=22#OVPN-TCP=443", {Protocol::OvpnTcp}},
        {"only SSH", false, "SSH=22#SSH+=22", {}},
        {"an unknown name", false, "WIREGUARD=51820#IPSEC=500", {Protocol::Ipsec}},
        {"free account: paid offers skipped",
         true,
         "OVPN-UDP=1194#PPTP=1723#IPSEC=500#L2TP=1701",
         {Protocol::Pptp, Protocol::L2tp}},
        {"free account: nothing it may use", true, "OVPN-UDP=1194#IPSEC=500", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.freeAccount = c.freeAccount;
        view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.7"), S("日本"),
                    QString::fromLatin1(c.offers));
        ctl->OnServerSelected(0);
        // false switches to automatic mode, so the walk runs.
        ctl->OnManualSelectChanged(false);
        ctl->OnConnectClick();
        // Each attempt fails; the walk goes on until nothing is left.
        for (std::size_t attempt = 0; attempt < 10 && ctl->State() == ConnectionState::Connecting;
             ++attempt) {
            ReportFailed(QStringLiteral("failed"));
        }
        std::vector<Protocol> dialled;
        for (const EngineRecord& record : engineLog) {
            dialled.push_back(record.request.protocol);
        }
        EXPECT_EQ(dialled, c.dialled);
        EXPECT_EQ(view.boxes, c.dialled.empty() ? QStringList{QStringLiteral("msg_err_comtype")}
                                                : QStringList{});
        EXPECT_FALSE(ctl->AutoAttemptActive());
        EXPECT_EQ(ctl->State(), ConnectionState::Idle);
    }
}

TEST_F(ControllerTest, AFailureReasonIsShownAndLoggedWhileTheWalkAndReconnectRulesHold) {
    Make();
    // Reconnect is on, so this test also shows that a clicked walk never arms the timer.
    view.reconnect = true;
    view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.7"), S("日本"),
                QStringLiteral("OVPN-UDP=1194#PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();

    // OpenVPN ends without a tunnel and says why: the walk goes on as after any such end.
    queue->OnFailureReason(QStringLiteral("str_fail_certificate"));
    // false: the attempt ended without ever bringing a tunnel up.
    queue->OnDisconnected(false);
    queue->Drain();
    // With no message, the log holds the reason's language text.
    EXPECT_EQ(view.logs, QStringList{QStringLiteral("T:str_fail_certificate")});
    ASSERT_EQ(EngineCalls(), (QStringList{QStringLiteral("openvpn"), QStringLiteral("dialup")}));
    // The next attempt starts with a clear error line and no reason.
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
    EXPECT_EQ(ctl->FailureReason(), QString());
    ExpectConnecting();

    // An engine's own message keeps its text after the reason in the log; the error line
    // keeps the walk's first reason.
    queue->OnFailureReason(QStringLiteral("str_fail_noanswer"));
    // The log joins the reason text, a blank and the engine's message.
    ReportFailed(QStringLiteral("错误678-no answer"));
    // The error line keeps the walk's first reason, though this attempt gave another.
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")),
              QStringLiteral("T:str_fail_certificate"));
    EXPECT_EQ(view.logs.last(), QStringLiteral("T:str_fail_noanswer 错误678-no answer"));
    // FailureReason is the key of the latest attempt, not the one shown.
    EXPECT_EQ(ctl->FailureReason(), QStringLiteral("str_fail_noanswer"));
    EXPECT_FALSE(ctl->AutoAttemptActive());
    // Clicked attempts are not retried, with a reason as without.
    EXPECT_EQ(view.timerStarts, 0);
    ExpectIdle();
}

// The walk's error line names the first cause an engine gave; what the offers after it say is
// its consequence (a dial-up error over a refused password). A refused password ends the walk:
// every offer would be refused the same way.
TEST_F(ControllerTest, TheWalkKeepsItsFirstReasonAndEndsAtARefusedPassword) {
    struct Attempt {
        const char* reason;   // empty: none
        const char* message;  // null: ends without a tunnel and without a message
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        QString errorLine;
        std::size_t dialled;
    };
    // A refused password stops the walk at the attempt that gave it. The error line is the first
    // reason's text, followed by that attempt's message when it had one; without any reason, it is
    // the last message.
    const Case cases[] = {
        {"a refused password ends the walk at once",
         {{"str_fail_password", nullptr}},
         QStringLiteral("T:str_fail_password"),
         1},
        {"so does one refused by a dial-up offer",
         {{"", "udp failed"}, {"str_fail_password", "错误691-refused"}},
         QStringLiteral("T:str_fail_password 错误691-refused"),
         2},
        {"later dial-up errors do not cover the first reason",
         {{"str_fail_noanswer", nullptr}, {"", "错误678-x"}, {"", "错误619-y"}},
         QStringLiteral("T:str_fail_noanswer"),
         3},
        {"nor does a later reason",
         {{"str_fail_certificate", "tls"}, {"str_fail_noanswer", "错误678-x"}, {"", nullptr}},
         QStringLiteral("T:str_fail_certificate tls"),
         3},
        {"a reason after errors without one is the first meaningful one",
         {{"", "udp failed"}, {"str_fail_noanswer", "错误678-x"}, {"", "错误619-y"}},
         QStringLiteral("T:str_fail_noanswer 错误678-x"),
         3},
        {"without any reason the last error shows",
         {{"", "udp failed"}, {"", "错误678-x"}, {"", "错误619-y"}},
         QStringLiteral("错误619-y"),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.7"), S("日本"),
                    QStringLiteral("OVPN-UDP=1194#PPTP=1723#L2TP=1701"));
        ctl->OnServerSelected(0);
        // A walk that ended before leaves nothing to the next one.
        ctl->OnConnectClick();
        // A finished earlier walk that carried a certificate reason, run through all three offers,
        // so the new walk must start clean.
        queue->OnFailureReason(QStringLiteral("str_fail_certificate"));
        ReportFailed(QStringLiteral("earlier"));
        ReportFailed(QStringLiteral("earlier"));
        ReportFailed(QStringLiteral("earlier"));
        ASSERT_FALSE(ctl->AutoAttemptActive());
        // Cleared so dialled counts only the walk under test.
        engineLog.clear();

        ctl->OnConnectClick();
        for (const Attempt& attempt : c.attempts) {
            ASSERT_EQ(ctl->State(), ConnectionState::Connecting);
            // An empty reason text means the attempt gave none.
            if (*attempt.reason != 0) {
                queue->OnFailureReason(QString::fromLatin1(attempt.reason));
            }
            // A null message ends the attempt without a tunnel and without text.
            if (attempt.message != nullptr) {
                ReportFailed(S(attempt.message));
            } else {
                queue->OnDisconnected(false);
                queue->Drain();
            }
        }
        // The number of offers dialled shows where the walk stopped.
        EXPECT_EQ(engineLog.size(), c.dialled);
        EXPECT_FALSE(ctl->AutoAttemptActive());
        EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), c.errorLine);
        ExpectIdle();
        // The next click starts a new walk from the first offer.
        ctl->OnConnectClick();
        EXPECT_EQ(engineLog.back().request.protocol, Protocol::OvpnUdp);
        EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
    }
}

TEST_F(ControllerTest, OnlyAKnownReasonOfTheFailingAttemptIsShown) {
    struct Case {
        const char* name;
        std::function<void(PostedEngineCallbacks&)> reports;
        QString errorLine;
        QString reason;
        // Only the cases whose tunnel came up and then dropped change the status.
        const char* status = "str_un_connected";
    };
    // Only the first reason of the failing attempt shows, and only if its key is a known failure
    // reason. Any reason sent before or after a tunnel came up is dropped once that tunnel falls,
    // and the end reads as str_connect_break.
    const Case cases[] = {
        {"the first of two reasons",
         [](PostedEngineCallbacks& q) {
             q.OnFailureReason(QStringLiteral("str_fail_certificate"));
             q.OnFailureReason(QStringLiteral("str_fail_noanswer"));
             q.OnDisconnected(false);
         },
         QStringLiteral("T:str_fail_certificate"), QStringLiteral("str_fail_certificate")},
        {"a key that is no reason",
         [](PostedEngineCallbacks& q) {
             q.OnFailureReason(QStringLiteral("msg_helper_denied"));
             q.OnDisconnected(false);
         },
         QString(), QString()},
        {"an end without a reason", [](PostedEngineCallbacks& q) { q.OnDisconnected(false); },
         QString(), QString()},
        {"a reason before a tunnel that came up, then dropped",
         [](PostedEngineCallbacks& q) {
             q.OnFailureReason(QStringLiteral("str_fail_noanswer"));
             q.OnConnected("10.8.0.6", {});
             q.OnDisconnected(true);
         },
         QString(), QString(), "str_connect_break"},
        {"a reason once the tunnel is up",
         [](PostedEngineCallbacks& q) {
             q.OnConnected("10.8.0.6", {});
             q.OnFailureReason(QStringLiteral("str_fail_routes"));
             q.OnDisconnected(true);
         },
         QString(), QString(), "str_connect_break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.7"), S("日本"),
                    QStringLiteral("OVPN-UDP=1194"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        // All reports are queued first and then applied by one Drain, in order.
        c.reports(*queue);
        queue->Drain();
        EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), c.errorLine);
        EXPECT_EQ(ctl->FailureReason(), c.reason);
        ExpectIdle(c.status);
    }
}

TEST_F(ControllerTest, MissingEngineFailsTheAttemptAndTheWalkGoesOn) {
    // Reported through the queue or straight back: either way the failure comes after the
    // attempt has fully started, so the next attempt is left running and locked.
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued);
        view = FakeView{};
        engineLog.clear();
        // No OpenVPN engine, so the first offer fails and the walk goes on to PPTP.
        Make({.dialUp = true, .openVpn = false, .ipsec = true});
        if (!queued) {
            // Without reports the missing engine's failure reaches the controller during the click
            // itself.
            ctl->SetReports(nullptr);
        }
        view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.7"), S("日本"),
                    QStringLiteral("OVPN-UDP=1194#PPTP=1723"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        // Queued, the failure waits: no engine was called and the attempt still shows connecting
        // until one Drain applies exactly one report.
        if (queued) {
            EXPECT_TRUE(engineLog.empty());
            ExpectConnecting();
            EXPECT_EQ(queue->Drain(), 1u);
        }
        // The next attempt clears "err_lab"; the log keeps the message.
        EXPECT_EQ(view.logs, QStringList{QStringLiteral("T:OVPN-UDP is not in this build")});
        ASSERT_EQ(EngineCalls(), QStringList{QStringLiteral("dialup")});
        EXPECT_EQ(ctl->Protocol(), Protocol::Pptp);
        ExpectConnecting();
        // A missing engine is an attempt's failure, not a refusal, so no box appears.
        EXPECT_TRUE(view.boxes.isEmpty());
    }
}

TEST_F(ControllerTest, MissingEngineForTheOnlyOfferEndsIdleWithItsMessage) {
    // No dial-up engine, so the only offer, L2TP, cannot start.
    Make({.dialUp = false, .openVpn = true, .ipsec = true});
    view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.7"), S("日本"),
                QStringLiteral("L2TP=1701"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    queue->Drain();
    // The message fills "#" with the protocol's text, and with no offer left it stays on the error
    // line.
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")),
              QStringLiteral("T:L2TP is not in this build"));
    EXPECT_TRUE(engineLog.empty());
    EXPECT_FALSE(ctl->AutoAttemptActive());
    ExpectIdle();
}

TEST_F(ControllerTest, ClickWithNothingLeftToTryIsRefusedAndRestartsTheWalk) {
    Make();
    // Empty offers: the row has nothing to dial.
    view.AddRow(QStringLiteral("empty"), QStringLiteral("10.0.0.7"), S("日本"), QString());
    view.AddRow(QStringLiteral("one"), QStringLiteral("10.0.0.8"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    // Refused with a box, before any engine.
    EXPECT_EQ(view.boxes, QStringList{QStringLiteral("msg_err_comtype")});
    EXPECT_TRUE(engineLog.empty());

    // A walk left advanced by a refusal: the click past the end refuses once, then starts over.
    ctl->OnServerSelected(1);
    // The server now refuses, so the click is turned away after the walk has already taken PPTP.
    view.rows[1].texts[QStringLiteral("serv_allow")] = QStringLiteral("-1");
    ctl->OnConnectClick();  // PPTP taken, refused by the server's allow
    // The refusal leaves the walk one offer on.
    EXPECT_EQ(ctl->NextAutoProtocol(), 1);
    view.rows[1].texts[QStringLiteral("serv_allow")] = QStringLiteral("1");
    // The walk stands past the only offer: this click is refused and the index goes back to 0.
    ctl->OnConnectClick();
    EXPECT_EQ(view.boxes.last(), QStringLiteral("msg_err_comtype"));
    EXPECT_EQ(ctl->NextAutoProtocol(), 0);
    EXPECT_TRUE(engineLog.empty());
    // The third click starts the walk from PPTP.
    ctl->OnConnectClick();
    EXPECT_EQ(EngineCalls(), QStringList{QStringLiteral("dialup")});
}

// ---- Manual choice ------------------------------------------------------------------------

TEST_F(ControllerTest, ManualChoiceSurvivesServersThatDoNotOfferIt) {
    Make();
    view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723#L2TP=1701"));
    view.AddRow(QStringLiteral("b"), QStringLiteral("10.0.0.2"), S("日本"),
                QStringLiteral("OVPN-TCP=443#PPTP=1723"));
    // The manual button switches to manual mode, selects the manual radio and opens the chooser.
    ctl->OnManualClick();
    EXPECT_EQ(ctl->ManualProtocol(), 1);
    EXPECT_EQ(view.otherRadios, QStringList{QStringLiteral("radio_manual_protocol")});
    EXPECT_EQ(view.chooserOpened, 1);
    // The chooser's notification sets the user's choice to L2TP.
    ctl->OnProtocolNotification(QStringLiteral("L2TP"), QStringLiteral("btnManual"));
    EXPECT_EQ(ctl->UserProtocol(), QStringLiteral("L2TP"));

    struct Step {
        int row;
        const char* effective;
        Protocol protocol;
    };
    // The choice is kept while the effective protocol follows each server: row 1 lacks L2TP and
    // falls back to its first offer, and row 0 gets L2TP back.
    for (const Step& step :
         {Step{0, "L2TP", Protocol::L2tp}, Step{1, "OVPN-TCP", Protocol::OvpnTcp},
          Step{0, "L2TP", Protocol::L2tp}}) {
        SCOPED_TRACE(step.row);
        ctl->OnServerSelected(step.row);
        EXPECT_EQ(ctl->EffectiveProtocol(), QLatin1String(step.effective));
        EXPECT_EQ(ctl->Protocol(), step.protocol);
        EXPECT_EQ(view.texts.value(QStringLiteral("curtype")),
                  QStringLiteral("T:") + QLatin1String(step.effective));
        EXPECT_EQ(ctl->UserProtocol(), QStringLiteral("L2TP"));
    }
    // The panel names the latest selected row, a.
    EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), QStringLiteral("a"));

    ctl->OnServerSelected(1);
    ctl->OnManualClick();
    // The chooser is given the effective protocol and the selected row's offers, in offer order.
    EXPECT_EQ(view.chooserEffective, QStringLiteral("OVPN-TCP"));
    EXPECT_EQ(view.chooserOffered,
              (QStringList{QStringLiteral("OVPN-TCP"), QStringLiteral("PPTP")}));
    ctl->OnConnectClick();  // manual: no walk, the first offer as chosen by the selection
    ASSERT_EQ(EngineCalls(), QStringList{QStringLiteral("openvpn")});
    // The port comes from the OVPN-TCP offer's value.
    EXPECT_EQ(engineLog[0].request.port, QStringLiteral("443"));
    // Manual mode never advances the walk's index.
    EXPECT_EQ(ctl->NextAutoProtocol(), 0);
    ReportFailed(QStringLiteral("no"));
    EXPECT_EQ(engineLog.size(), 1u);  // no walk in manual mode
}

TEST_F(ControllerTest, NotificationsWhileBusyOrUnknownChangeNothing) {
    Make();
    view.AddRow(QStringLiteral("a"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723#L2TP=1701"));
    // Manual mode, so PPTP, the first offer, stays the protocol until a valid choice comes.
    ctl->OnManualSelectChanged(true);
    ctl->OnServerSelected(0);
    // A protocol with no engine kind and an unknown name are both ignored.
    ctl->OnProtocolNotification(QStringLiteral("SSH"), QStringLiteral("btnManual"));
    ctl->OnProtocolNotification(QStringLiteral("bogus"), QStringLiteral("btnManual"));
    EXPECT_EQ(ctl->Protocol(), Protocol::Pptp);
    ctl->OnConnectClick();
    ASSERT_EQ(ctl->State(), ConnectionState::Connecting);
    // While connecting, a protocol choice, a route click and a deselection change nothing.
    ctl->OnProtocolNotification(QStringLiteral("L2TP"), QStringLiteral("btnManual"));
    ctl->OnRouteModeClick(kRouteGlobal);
    ctl->OnServerSelected(-1);
    EXPECT_EQ(ctl->Protocol(), Protocol::Pptp);
    // Still empty: none of the notifications was taken.
    EXPECT_EQ(ctl->UserProtocol(), QString());
    EXPECT_EQ(ctl->RouteModeIndex(), kRouteAbroad);
    EXPECT_EQ(ctl->SelectedRowIndex(), 0);
    ctl->OnConnectClick();  // a late click while connecting starts nothing
    EXPECT_EQ(engineLog.size(), 1u);
}

// ---- Refusals -----------------------------------------------------------------------------

TEST_F(ControllerTest, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        bool free;
        bool manual;
        const char* protocol;  // chosen by hand when manual
        const char* connType;
        const char* allow;
        const char* ip;
        bool select;
        const char* box;     // expected box, or nullptr
        const char* errLab;  // expected "err_lab" text, or nullptr
    };
    // Each case is turned away before any engine. Account and offer problems open a box; a bad
    // address or port goes to the error line instead. This view has no text for those two keys, so
    // the line shows the key as-is. 70000 is above 65535, "1194;x" has text after the number, and
    // "x-y" reads as a range of zeros.
    const Case cases[] = {
        {"free + OVPN-TCP", true, true, "OVPN-TCP", "OVPN-TCP=443#PPTP=1723", "1", "10.0.0.1", true,
         "msg_err_comtype", nullptr},
        {"free + IPSEC", true, true, "IPSEC", "IPSEC=500", "1", "10.0.0.1", true, "msg_err_comtype",
         nullptr},
        {"allow -1", false, false, "", "PPTP=1723", "-1", "10.0.0.1", true, "msg_server_unused",
         nullptr},
        {"allow -1 with text after", false, false, "", "OVPN-TCP=443", " -1x", "10.0.0.1", true,
         "msg_server_unused", nullptr},
        // The walk leaves out what a free account may not use: nothing is left to try.
        {"free, walk over paid offers", true, false, "", "OVPN-TCP=443#IPSEC=500", "1", "10.0.0.1",
         true, "msg_err_comtype", nullptr},
        {"no selection", false, true, "PPTP", "PPTP=1723", "1", "10.0.0.1", false,
         "msg_choose_server", nullptr},
        {"no offers, manual", false, true, "", "", "1", "10.0.0.1", true, "msg_err_comtype",
         nullptr},
        {"address no IPv4", false, true, "PPTP", "PPTP=1723", "1", "vpn.example", true, nullptr,
         "msg_bad_server_address"},
        {"address with option", false, true, "PPTP", "PPTP=1723", "1", "10.0.0.1 --up x", true,
         nullptr, "msg_bad_server_address"},
        {"port out of range", false, true, "OVPN-UDP", "OVPN-UDP=70000", "1", "10.0.0.1", true,
         nullptr, "msg_bad_server_port"},
        {"port with text", false, true, "OVPN-UDP", "OVPN-UDP=1194;x", "1", "10.0.0.1", true,
         nullptr, "msg_bad_server_port"},
        {"port range of zeros", false, true, "OVPN-UDP", "OVPN-UDP=x-y", "1", "10.0.0.1", true,
         nullptr, "msg_bad_server_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.freeAccount = c.free;
        view.AddRow(QStringLiteral("srv"), QString::fromLatin1(c.ip), S("日本"),
                    QString::fromLatin1(c.connType), QString::fromLatin1(c.allow));
        if (c.select) {
            ctl->OnServerSelected(0);
        }
        ctl->OnManualSelectChanged(c.manual);
        // Only manual cases with a named protocol send the chooser's notification.
        if (c.manual && *c.protocol != '\0') {
            ctl->OnProtocolNotification(QString::fromLatin1(c.protocol),
                                        QStringLiteral("btnManual"));
        }
        // Taken before the click, to show a refusal leaves the request as it was.
        const ConnectionRequest before = ctl->Request();
        // A refusal must keep the name of the earlier connection.
        ctl->SetConnectedServerName(QStringLiteral("previous"));
        const int lockCalls = view.lockCalls;

        ctl->OnConnectClick();

        EXPECT_EQ(view.boxes, c.box ? QStringList{QString::fromLatin1(c.box)} : QStringList{});
        if (c.errLab != nullptr) {
            EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString::fromLatin1(c.errLab));
        }
        EXPECT_TRUE(engineLog.empty());
        EXPECT_EQ(ctl->State(), ConnectionState::Idle);
        EXPECT_FALSE(ctl->Busy());
        EXPECT_EQ(ctl->ConnectedServerName(), QStringLiteral("previous"));
        // The list was neither locked nor unlocked.
        EXPECT_EQ(view.lockCalls, lockCalls);
        EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_un_connected"));
        const ConnectionRequest after = ctl->Request();
        EXPECT_EQ(after.address, before.address);
        EXPECT_EQ(after.port, before.port);
        EXPECT_EQ(after.protocol, before.protocol);
        EXPECT_EQ(after.routeMode, before.routeMode);
    }
}

TEST_F(ControllerTest, FreeAccountMayUseDialUp) {
    Make();
    // An OpenVPN attempt of a paying account first, which leaves its port in the request.
    view.AddRow(QStringLiteral("paid"), QStringLiteral("10.0.0.2"), S("日本"),
                QStringLiteral("OVPN-TCP=4321"));
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("L2TP=1701"));
    ctl->OnServerSelected(0);
    // A paying account's OpenVPN attempt leaves port 4321 in the request.
    ctl->OnConnectClick();
    ReportFailed(QStringLiteral("tcp failed"));

    // The same controller, now for a free account.
    view.freeAccount = true;
    ctl->OnServerSelected(1);
    ctl->OnConnectClick();
    ASSERT_EQ(EngineCalls(), (QStringList{QStringLiteral("openvpn"), QStringLiteral("dialup")}));
    EXPECT_EQ(engineLog[1].request.protocol, Protocol::L2tp);
    EXPECT_EQ(engineLog[1].request.address, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(engineLog[1].request.user, QByteArray("user"));
    EXPECT_EQ(engineLog[1].request.password, QByteArray("secret"));
    // Only the OpenVPN protocols write the port.
    EXPECT_EQ(engineLog[1].request.port, QStringLiteral("4321"));
}

TEST(ConnectionRequestTest, RouteModeIsGlobalUntilTheFirstAttempt) {
    // A request made before any attempt asks for global routing.
    EXPECT_EQ(ConnectionRequest{}.routeMode, kRouteGlobal);
}

// ---- Route modes --------------------------------------------------------------------------

TEST_F(ControllerTest, RouteModeFollowsTheServersArea) {
    struct Case {
        int initial;
        const char* area;
        int expected;
        bool abroadEnabled;
    };
    // A server whose area holds 中国 turns abroad off and specified on; a mode the server cannot
    // take moves to the other available mode, and global stays as it was. An empty area counts as
    // a server outside China.
    const Case cases[] = {
        {kRouteAbroad, "中国香港", kRouteGlobal, false},
        {kRouteSpecified, "中国", kRouteSpecified, false},
        {kRouteGlobal, "中国", kRouteGlobal, false},
        {kRouteSpecified, "美国", kRouteAbroad, true},
        {kRouteGlobal, "美国", kRouteGlobal, true},
        {kRouteAbroad, "", kRouteAbroad, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.area) + " from " + std::to_string(c.initial));
        // Only the rows are reset; the new controller starts from the route radio the view holds.
        view.rows.clear();
        Make();
        view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S(c.area),
                    QStringLiteral("PPTP=1723"));
        // The click comes before the selection, so the selection has to adjust the mode.
        ctl->OnRouteModeClick(c.initial);
        ctl->OnServerSelected(0);
        // The radio and label names of the expected mode.
        const RouteModeControls expected = RouteModeControlsOf(c.expected);
        EXPECT_EQ(ctl->RouteModeIndex(), c.expected);
        EXPECT_EQ(view.selectedRouteRadio, QLatin1String(expected.radio));
        EXPECT_EQ(view.texts.value(QStringLiteral("curmode")),
                  QStringLiteral("T:") + QLatin1String(expected.label));
        for (const char* name : {"radio_route_abroad", "abroad_lab"}) {
            EXPECT_EQ(view.IsEnabled(QString::fromLatin1(name)), c.abroadEnabled) << name;
        }
        for (const char* name : {"radio_route_specified", "specified_lab"}) {
            EXPECT_EQ(view.IsEnabled(QString::fromLatin1(name)), !c.abroadEnabled) << name;
        }
        EXPECT_TRUE(view.IsEnabled(QStringLiteral("radio_route_global")));
    }
}

// A tunnel takes no other route mode: while an attempt runs or a tunnel is up every radio and
// label is off, so none looks as if a click would change the mode; afterwards those the server
// offers are on again.
TEST_F(ControllerTest, RouteModesAreOffWhileBusyAndComeBackAsTheServerOffersThem) {
    // Every route radio and label, all of which must be off while busy.
    const char* const controls[] = {"radio_route_abroad",    "abroad_lab",
                                    "radio_route_global",    "global_lab",
                                    "radio_route_specified", "specified_lab"};
    const struct {
        const char* area;
        bool abroad;
        bool specified;
    } cases[] = {{"日本", true, false}, {"中国", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S(c.area),
                    QStringLiteral("OVPN-UDP=1194"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        for (const char* name : controls) {
            EXPECT_FALSE(view.IsEnabled(QString::fromLatin1(name))) << "connecting: " << name;
        }
        ReportConnected();
        for (const char* name : controls) {
            EXPECT_FALSE(view.IsEnabled(QString::fromLatin1(name))) << "connected: " << name;
        }
        const QString mode = view.selectedRouteRadio;
        // The radio stays where it was.
        ctl->OnRouteModeClick(kRouteGlobal);  // a click that still came through is refused
        EXPECT_EQ(view.selectedRouteRadio, mode);

        // The click while connected disconnects, and the drop brings the state back to idle.
        ctl->OnConnectClick();
        ReportDropped();
        // Once idle, abroad and specified follow the server's area, and global is always on.
        const std::pair<const char*, bool> after[] = {
            {"radio_route_abroad", c.abroad},       {"abroad_lab", c.abroad},
            {"radio_route_global", true},           {"global_lab", true},
            {"radio_route_specified", c.specified}, {"specified_lab", c.specified}};
        for (const auto& [name, enabled] : after) {
            EXPECT_EQ(view.IsEnabled(QString::fromLatin1(name)), enabled) << "idle: " << name;
        }
    }
}

TEST_F(ControllerTest, ConnectReadsTheRouteModeFromTheRadios) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("中国"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    // A Chinese server starts on global.
    ASSERT_EQ(ctl->RouteModeIndex(), kRouteGlobal);
    // Set on the view directly and never told to the controller: the click reads the mode from the
    // radios.
    view.selectedRouteRadio = QStringLiteral("radio_route_specified");
    ctl->OnConnectClick();
    ASSERT_EQ(engineLog.size(), 1u);
    EXPECT_EQ(engineLog[0].request.routeMode, kRouteSpecified);
    EXPECT_EQ(ctl->RouteModeIndex(), kRouteSpecified);
    // Unlocking gives each radio its label's state: abroad stays off for this server.
    ReportFailed(QStringLiteral("x"));
    EXPECT_FALSE(view.IsEnabled(QStringLiteral("radio_route_abroad")));
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("radio_route_global")));
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("radio_route_specified")));
}

TEST(RouteModeTest, ControlsMapBothWays) {
    for (int mode = 0; mode < kRouteModeCount; ++mode) {
        const RouteModeControls c = RouteModeControlsOf(mode);
        // Radio and label both lead back to the same mode.
        EXPECT_EQ(RouteModeOfControl(QString::fromLatin1(c.radio)), mode);
        EXPECT_EQ(RouteModeOfControl(QString::fromLatin1(c.label)), mode);
    }
    // Controls that are not route controls give -1.
    EXPECT_EQ(RouteModeOfControl(QStringLiteral("curmode")), -1);
}

// ---- Ports --------------------------------------------------------------------------------

TEST(PickPortTest, GeneratorIsTheClassicLinearCongruentialOne) {
    // Seed 1 gives 41, 18467, 6334 in turn, and seed 0 gives 38 first.
    SeedPortRandom(1);
    EXPECT_EQ(NextPortRandom(), 41);
    EXPECT_EQ(NextPortRandom(), 18467);
    EXPECT_EQ(NextPortRandom(), 6334);
    SeedPortRandom(0);
    EXPECT_EQ(NextPortRandom(), 38);
}

TEST(PickPortTest, ValuesAndRanges) {
    struct Case {
        const char* value;
        std::uint32_t seed;
        const char* port;
    };
    // A single value comes back as-is, and an empty one stays empty. For "LO-HI" the pick is LO +
    // r % (HI-LO), where r is the first number after seeding: seed 1 gives 41, 41 % 10 = 1, so
    // 20001. When HI is not above LO, or HI is missing, the pick is LO, and each end is read from
    // its leading digits.
    const Case cases[] = {
        {"1194", 7, "1194"},         {"", 7, ""},
        {"20000-20010", 1, "20001"},                               // 41 % 10
        {"20000-20010", 0, "20008"},                               // 38 % 10
        {"1200-1200", 3, "1200"},                                  // HI == LO
        {"1300-1200", 3, "1300"},                                  // HI < LO
        {"443-", 3, "443"},          {"1000-1002abc", 1, "1001"},  // leading digits of each end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PickPortFromValue(QString::fromLatin1(c.value), c.seed), QLatin1String(c.port))
            << c.value << " seed " << c.seed;
    }
}

TEST(PickPortTest, RangeCoversLoToHiMinusOne) {
    // Over 2000 seeds every port from 20000 to 20009 appears, and HI itself never does.
    std::set<int> seen;
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        const int port = PickPortFromValue(QStringLiteral("20000-20010"), seed).toInt();
        ASSERT_GE(port, 20000);
        ASSERT_LE(port, 20009);
        seen.insert(port);
    }
    EXPECT_EQ(seen.size(), 10u);
}

TEST_F(ControllerTest, PortIsPickedFromTheClockAtEachAttempt) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("OVPN-UDP+=20000-20010"));
    ctl->OnServerSelected(0);
    // The clock's seconds seed the pick: 1 gives 41, hence 20001, and 0 gives 38, hence 20008.
    clockSeconds = 1;
    ctl->OnConnectClick();
    clockSeconds = 0;
    ReportFailed(QStringLiteral("x"));
    ctl->OnConnectClick();
    ASSERT_EQ(engineLog.size(), 2u);
    EXPECT_EQ(engineLog[0].request.protocol, Protocol::OvpnUdpPlus);
    EXPECT_EQ(engineLog[0].request.port, QStringLiteral("20001"));
    EXPECT_EQ(engineLog[1].request.port, QStringLiteral("20008"));
}

// ---- Connected, dropped, reconnect --------------------------------------------------------

TEST_F(ControllerTest, ConnectedStateAndUserDisconnect) {
    Make();
    // Hide on connect: the connect balloon carries the hide flag.
    view.hide = true;
    // A pending probe keeps the test button off even after the tunnel ends.
    view.probes = true;
    view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"), QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportConnected();
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_TRUE(ctl->TunnelUp());
    EXPECT_EQ(ctl->TunnelAddress(), QByteArray("10.8.0.6"));
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));
    EXPECT_EQ(view.texts.value(QStringLiteral("btn_connect")),
              QStringLiteral("T:str_disconnected_btn"));
    EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_test")));
    EXPECT_TRUE(view.listLocked);
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));
    EXPECT_EQ(view.trayIcon, kTrayIconConnected);
    ASSERT_EQ(view.balloons.size(), 1u);
    // The status text, then the server's name in brackets.
    EXPECT_EQ(view.balloons[0].text, S("T:str_connect_ok [大阪]"));
    EXPECT_TRUE(view.balloons[0].hide);
    EXPECT_EQ(ctl->ReconnectCount(), 0);

    ctl->OnConnectClick();  // connected: the click disconnects
    EXPECT_EQ(EngineCalls(), (QStringList{QStringLiteral("dialup"), QStringLiteral("hangup")}));
    // Disconnecting lasts until the engine reports the end, and the tunnel counts as up until
    // then.
    EXPECT_EQ(ctl->State(), ConnectionState::Disconnecting);
    EXPECT_TRUE(ctl->TunnelUp());
    EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_connect")));
    EXPECT_EQ(view.trayIcon, kTrayIconConnected);

    // Turned on only now, to show the user's own end is still not retried.
    view.reconnect = true;
    queue->OnDisconnected(false);
    queue->Drain();
    EXPECT_FALSE(ctl->TunnelUp());
    // The address stays for a later session kick.
    EXPECT_EQ(ctl->TunnelAddress(), QByteArray("10.8.0.6"));
    EXPECT_EQ(view.timerStarts, 0);  // the user's own disconnect is not retried
    EXPECT_EQ(view.balloons.size(), 1u);
    EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_test")));  // a probe still runs
    EXPECT_EQ(ctl->State(), ConnectionState::Idle);
    // Unlocking reselects the row that was connected.
    EXPECT_EQ(view.listSelection, 0);
    ctl->Disconnect();  // nothing is up: nothing to stop
    EXPECT_EQ(engineLog.size(), 2u);
}

// How an end is told: the engines report a tunnel that was up as dropped whoever ended it, so
// only an end the user did not ask for says that the connection was lost.
TEST_F(ControllerTest, TheUsersDisconnectIsToldAsSuchAndOnlyARealDropAsALoss) {
    const struct {
        const char* what;
        bool userClick;
        bool dropped;
        const char* status;
        const char* balloon;  // nullptr: none
        int retries;
    } cases[] = {
        {"the user's disconnect, reported as a drop", true, true, "str_user_disconnected",
         "T:str_user_disconnected", 0},
        {"the user's disconnect, reported as an end", true, false, "str_user_disconnected", nullptr,
         0},
        {"a drop", false, true, "str_connect_break", "T:str_connect_break", 1},
        // The service's word: a disconnect of another program of the user's ended it.
        {"a disconnect from elsewhere", false, false, "str_user_disconnected", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view = FakeView();
        engineLog.clear();
        Make();
        view.reconnect = true;
        view.blockOutside = true;
        view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"),
                    QStringLiteral("OVPN-UDP=1194"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        ReportConnected();
        ASSERT_EQ(view.balloons.size(), 1u);
        // The click first puts the controller into Disconnecting, which makes the end the user's
        // whatever the engine says.
        if (c.userClick) {
            ctl->OnConnectClick();
        }
        queue->OnDisconnected(c.dropped);
        queue->Drain();
        ExpectIdle(c.status);
        EXPECT_EQ(view.timerStarts, c.retries);
        // The kill switch holds only after an end nobody asked for (and then the retry comes).
        EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
        if (c.balloon == nullptr) {
            EXPECT_EQ(view.balloons.size(), 1u);
        } else {
            ASSERT_EQ(view.balloons.size(), 2u);
            EXPECT_EQ(view.balloons.back().text, QString::fromLatin1(c.balloon));
            EXPECT_FALSE(view.balloons.back().hide);
        }
    }
}

// The service refuses a whole list it does not take, so the user's list is sifted before it
// travels: one bad or surplus entry costs that entry, never the connection.
TEST_F(ControllerTest, TheUsersDnsListIsSiftedAndTheAttemptStillConnects) {
    Make();
    view.useDns = true;
    // A name given twice, a host name and a fourth address are left out, and the order of the rest
    // is kept.
    view.tunnelDns = {QStringLiteral("9.9.9.9"), QStringLiteral("1.1.1.1"),
                      QStringLiteral("9.9.9.9"), QStringLiteral("dns.example"),
                      QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};
    view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"), QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ASSERT_EQ(engineLog.size(), 1u);
    EXPECT_EQ(engineLog[0].request.dnsServers,
              (QStringList{QStringLiteral("9.9.9.9"), QStringLiteral("1.1.1.1"),
                           QStringLiteral("8.8.8.8")}));
    // One log line for each entry left out, with its reason.
    EXPECT_EQ(view.logs,
              (QStringList{QStringLiteral("DNS server \"9.9.9.9\" left out: named before"),
                           QStringLiteral("DNS server \"dns.example\" left out: not a "
                                          "dotted IPv4 address"),
                           QStringLiteral("DNS server \"8.8.4.4\" left out: a tunnel "
                                          "takes at most 3")}));
    ReportConnected();
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
}

// A tunnel the command line started is shown as connected and ended by the user's click; the
// window's own attempts and its tunnel come first.
TEST_F(ControllerTest, ATunnelAnotherProgramStartedIsFollowedAndEndedHere) {
    Make();
    view.reconnect = true;
    view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"), QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    // Another program's tunnel, told with no details.
    ctl->OnForeignTunnelUp("10.8.0.10");
    EXPECT_TRUE(ctl->ForeignTunnel());
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_EQ(ctl->TunnelAddress(), QByteArray("10.8.0.10"));
    EXPECT_EQ(view.texts.value(QStringLiteral("btn_connect")),
              QStringLiteral("T:str_disconnected_btn"));
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));
    EXPECT_TRUE(view.listLocked);
    EXPECT_EQ(view.trayIcon, kTrayIconConnected);
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));

    // The click ends it through the service; a refusal shows it up again.
    ctl->OnConnectClick();
    // The click ends the tunnel through endForeignTunnel, counted here.
    EXPECT_EQ(foreignEnds, 1);
    EXPECT_TRUE(engineLog.empty()) << "no engine of the window's is asked";
    EXPECT_EQ(ctl->State(), ConnectionState::Disconnecting);
    EXPECT_FALSE(view.IsEnabled(QStringLiteral("btn_connect")));
    // A second "up" while Disconnecting puts the tunnel back to Connected, with the button on
    // again.
    ctl->OnForeignTunnelUp("10.8.0.10");
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));
    ctl->OnConnectClick();
    EXPECT_EQ(foreignEnds, 2);

    // Its end is no drop: nothing is retried, and the user's selection is back.
    ctl->OnForeignTunnelGone();
    // Its end reads as a disconnect, with no retry.
    ExpectIdle("str_user_disconnected");
    EXPECT_FALSE(ctl->ForeignTunnel());
    EXPECT_EQ(view.timerStarts, 0);
    EXPECT_EQ(view.listSelection, 0);

    // While the window's own attempt runs or its tunnel is up, another program's is not shown.
    ctl->OnConnectClick();
    // The window's own attempt is running.
    ExpectConnecting();
    // Another program's tunnel is ignored while the window's own attempt runs.
    ctl->OnForeignTunnelUp("10.8.0.10");
    ExpectConnecting();
    ReportConnected();
    ctl->OnForeignTunnelUp("10.8.0.10");
    // Nor does that tunnel's end touch the window's own tunnel or its address.
    ctl->OnForeignTunnelGone();
    EXPECT_FALSE(ctl->ForeignTunnel());
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_EQ(ctl->TunnelAddress(), QByteArray("10.8.0.6"));
    ctl->OnConnectClick();
    EXPECT_EQ(EngineCalls(), (QStringList{QStringLiteral("dialup"), QStringLiteral("hangup")}));
    EXPECT_EQ(foreignEnds, 2);
}

// While another program's tunnel is up, the connection panel shows what that tunnel was asked
// with, as far as the service told it; when it ends, the window's own choices are back and its
// next attempt uses them.
TEST_F(ControllerTest, ATunnelAnotherProgramStartedShowsWhatItWasAskedWith) {
    const QString global = QString::fromLatin1(RouteModeControlsOf(kRouteGlobal).radio);
    const QString abroad = QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).radio);
    // Each case gives what the other tunnel was asked with and what the panel should then name.
    const struct Case {
        const char* what;
        TunnelAsked asked;
        QString server;  // shown while it is up; empty: the panel is left as it was
    } cases[] = {
        {"told, and named by the catalogue",
         {Protocol::OvpnTcp, kRouteGlobal, QStringLiteral("10.0.0.9"), S("东京")},
         S("东京")},
        {"told, at an address the catalogue does not list",
         {Protocol::OvpnTcp, kRouteGlobal, QStringLiteral("10.0.0.9"), {}},
         QStringLiteral("10.0.0.9")},
        {"not told (a service that does not say)", {}, {}},
    };
    for (const Case& c : cases) {
        // The tunnel's plain end and the service's leaving must both restore the panel.
        for (const bool serviceGone : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (serviceGone ? ", the service gone" : ""));
            view = FakeView{};
            engineLog.clear();
            Make();
            view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"),
                        QStringLiteral("PPTP=1723#OVPN-UDP=1194"));
            ctl->OnServerSelected(0);
            ASSERT_EQ(view.texts.value(QStringLiteral("curnode")), S("大阪"));
            ASSERT_EQ(view.texts.value(QStringLiteral("curtype")), QStringLiteral("T:PPTP"));
            ASSERT_EQ(view.selectedRouteRadio, abroad);

            // Asked with OVPN-TCP, global routing, the server's address and the name the catalogue
            // gave it.
            ctl->OnForeignTunnelUp("10.8.0.10", c.asked);
            EXPECT_EQ(ctl->State(), ConnectionState::Connected);
            EXPECT_EQ(ctl->ForeignAsked(), c.asked);
            // Without details the panel is not touched.
            if (c.server.isEmpty()) {
                EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), S("大阪"));
                EXPECT_EQ(view.texts.value(QStringLiteral("curtype")), QStringLiteral("T:PPTP"));
                EXPECT_EQ(view.selectedRouteRadio, abroad);
            } else {
                EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), c.server);
                EXPECT_EQ(ctl->ConnectedServerName(), c.server);
                EXPECT_EQ(view.texts.value(QStringLiteral("curtype")),
                          QStringLiteral("T:OVPN-TCP"));
                EXPECT_EQ(view.selectedRouteRadio, global);
                EXPECT_EQ(view.texts.value(QStringLiteral("curmode")),
                          QStringLiteral("T:") +
                              QString::fromLatin1(RouteModeControlsOf(kRouteGlobal).label));
                // The window rewrote the panel (a refreshed catalogue): shown again.
                view.texts[QStringLiteral("curnode")] = S("大阪");
                // ShowForeignTunnel writes the panel again from the stored details.
                ctl->ShowForeignTunnel();
                EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), c.server);
            }

            ctl->OnForeignTunnelGone(serviceGone);
            EXPECT_EQ(ctl->State(), ConnectionState::Idle);
            // The details are forgotten once the tunnel is gone.
            EXPECT_EQ(ctl->ForeignAsked(), TunnelAsked{});
            EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), S("大阪"));
            EXPECT_EQ(view.texts.value(QStringLiteral("curtype")), QStringLiteral("T:PPTP"));
            EXPECT_EQ(view.selectedRouteRadio, abroad);
            EXPECT_EQ(view.texts.value(QStringLiteral("curmode")),
                      QStringLiteral("T:") +
                          QString::fromLatin1(RouteModeControlsOf(kRouteAbroad).label));
            ctl->ShowForeignTunnel();  // none followed: nothing changes
            EXPECT_EQ(view.texts.value(QStringLiteral("curnode")), S("大阪"));

            // The window's own next attempt: its server, protocol and route mode.
            ctl->OnManualSelectChanged(true);
            // The window's own attempt uses its row, its protocol and its abroad radio, not the
            // other tunnel's.
            ctl->OnConnectClick();
            ASSERT_EQ(engineLog.size(), 1U);
            EXPECT_EQ(engineLog[0].request.address, QStringLiteral("10.0.0.1"));
            EXPECT_EQ(engineLog[0].request.protocol, Protocol::Pptp);
            EXPECT_EQ(engineLog[0].request.routeMode, kRouteAbroad);
        }
    }
}

// The service leaving the bus ends whatever the window had under way with its own message:
// never a silent "not connected", a generic loss, a retry or the walk's next offer. When the
// service is back, the window shows its state again: idle, or its tunnel of this user.
TEST_F(ControllerTest, TheServiceLeavingTheBusEndsTheTunnelSayingSoUntilItIsBack) {
    enum class End { Failed, Dropped, ForeignGone };
    const struct {
        const char* what;
        bool connect;       // the window's own attempt comes up first
        bool reconnecting;  // and is being made again
        bool userStop;      // the user's disconnect is under way
        End end;
        bool backWithTunnel;  // the service comes back reporting a tunnel of this user
    } cases[] = {
        {"an attempt of the walk", false, false, false, End::Failed, false},
        {"a tunnel that is up", true, false, false, End::Dropped, false},
        {"a tunnel being made again", true, true, false, End::Dropped, true},
        {"the user's disconnect", true, false, true, End::Dropped, false},
        {"another program's tunnel", false, false, false, End::ForeignGone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view = FakeView();
        engineLog.clear();
        Make();
        view.reconnect = true;
        view.AddRow(S("东京 1"), QStringLiteral("10.0.0.7"), S("日本"),
                    QStringLiteral("OVPN-UDP=1194#PPTP=1723"));
        ctl->OnServerSelected(0);
        if (c.end == End::ForeignGone) {
            ctl->OnForeignTunnelUp("10.8.0.10");
        } else {
            ctl->OnConnectClick();
            ASSERT_TRUE(ctl->AutoAttemptActive());
        }
        if (c.connect) {
            ReportConnected();
        }
        if (c.reconnecting) {
            // The tunnel is being made again because the server went silent.
            queue->OnReconnecting(QString::fromLatin1(kReconnectServerSilent));
            queue->Drain();
            ASSERT_EQ(ctl->State(), ConnectionState::Reconnecting);
        }
        if (c.userStop) {
            ctl->OnConnectClick();
            ASSERT_EQ(ctl->State(), ConnectionState::Disconnecting);
        }
        // Counted before the end, to show nothing new starts afterwards.
        const std::size_t calls = engineLog.size();
        const std::size_t balloons = view.balloons.size();

        // Three ways to end: a failure with the service-gone reason, a drop with it, or another
        // program's tunnel ending with the service gone.
        switch (c.end) {
            case End::Failed:
                queue->OnFailureReason(QString::fromLatin1(kServiceGone));
                queue->OnConnectFailed(QStringLiteral("the service left"));
                break;
            case End::Dropped:
                queue->OnFailureReason(QString::fromLatin1(kServiceGone));
                queue->OnDisconnected(true);
                break;
            case End::ForeignGone:
                ctl->OnForeignTunnelGone(true);
                break;
        }
        queue->Drain();

        EXPECT_EQ(ctl->State(), ConnectionState::Idle);
        EXPECT_FALSE(ctl->ForeignTunnel());
        EXPECT_TRUE(ctl->ServiceAway());
        EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_service_gone"));
        EXPECT_EQ(view.texts.value(QStringLiteral("vpnstate")),
                  QStringLiteral("T:str_service_gone"));
        EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")),
                  QStringLiteral("T:str_service_gone"));
        ASSERT_EQ(view.balloons.size(), balloons + 1);
        EXPECT_EQ(view.balloons.back().text, QStringLiteral("T:str_service_gone"));
        EXPECT_EQ(view.trayIcon, kTrayIconIdle);
        EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));
        EXPECT_FALSE(view.listLocked);
        // Nothing started again: no reconnect, no next offer of the walk.
        EXPECT_FALSE(view.timerRunning);
        EXPECT_EQ(engineLog.size(), calls);
        EXPECT_FALSE(ctl->AutoAttemptActive());

        if (c.backWithTunnel) {
            // A tunnel reported when the service is back ends the away state and shows as
            // connected.
            ctl->OnForeignTunnelUp("10.8.0.10");
            EXPECT_EQ(ctl->State(), ConnectionState::Connected);
            EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));
            EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
            EXPECT_FALSE(ctl->ServiceAway());
            // A later "back" (the engine asked once more) changes nothing.
            ctl->OnServiceBack();
            EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));
        } else {
            // Back with no tunnel: idle, with the error line cleared.
            ctl->OnServiceBack();
            ExpectIdle();
            EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
            EXPECT_FALSE(ctl->ServiceAway());
        }
    }
}

// The service's leaving explains only the end that follows it: said while idle, it changes
// nothing; and an attempt after it fails with its own text.
TEST_F(ControllerTest, TheServiceLeavingExplainsOnlyTheEndThatFollowsIt) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    // Copied to show the leaving changes no text while idle.
    const QMap<QString, QString> shown = view.texts;
    // No attempt or tunnel follows, so this reason explains nothing.
    queue->OnFailureReason(QString::fromLatin1(kServiceGone));
    queue->Drain();
    ctl->OnServiceBack();
    EXPECT_EQ(ctl->State(), ConnectionState::Idle);
    EXPECT_FALSE(ctl->ServiceAway());
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_un_connected"));
    EXPECT_EQ(view.texts, shown);
    EXPECT_TRUE(view.balloons.empty());

    // This attempt's end follows the leaving, so it counts as the service being away.
    ctl->OnConnectClick();
    queue->OnFailureReason(QString::fromLatin1(kServiceGone));
    ReportFailed(QStringLiteral("gone"));
    EXPECT_TRUE(ctl->ServiceAway());
    // The next attempt clears the message and ends with its own.
    ctl->OnConnectClick();
    EXPECT_FALSE(ctl->ServiceAway());
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
    ReportFailed(QStringLiteral("pptp failed"));
    ExpectIdle();
    // The new attempt's own message, not the service's.
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QStringLiteral("pptp failed"));
    // A foreign tunnel that simply ends is no leaving of the service.
    ctl->OnForeignTunnelUp("10.8.0.10");
    ctl->OnForeignTunnelGone();
    // No reason came, so this end is a plain user disconnect.
    ExpectIdle();
    EXPECT_FALSE(ctl->ServiceAway());
}

// After any end but the user's own disconnect the service keeps the kill switch: when nothing
// comes next, the error line says so.
TEST_F(ControllerTest, TheErrorLineTellsWhenTheKillSwitchStillHolds) {
    const struct {
        const char* what;
        bool killSwitch;
        bool reconnect;
        bool userDisconnect;
        bool hint;
    } cases[] = {
        {"a drop, no reconnect", true, false, false, true},
        {"a drop that is retried", true, true, false, false},
        {"the user's disconnect", true, false, true, false},
        {"no kill switch", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view = FakeView();
        engineLog.clear();
        Make();
        view.blockOutside = c.killSwitch;
        // Reconnect decides whether a retry follows the drop.
        view.reconnect = c.reconnect;
        view.AddRow(S("大阪"), QStringLiteral("10.0.0.1"), S("日本"), QStringLiteral("PPTP=1723"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        ReportConnected();
        // Connected by hand, and then dropped: the reconnect count starts over.
        if (c.userDisconnect) {
            // The user's disconnect, reported as a plain end.
            ctl->OnConnectClick();
            queue->OnDisconnected(false);
        } else {
            queue->OnDisconnected(true);
        }
        queue->Drain();
        // Only a drop the user did not ask for, with the kill switch on and no retry coming,
        // leaves the hint.
        EXPECT_EQ(
            view.texts.value(QStringLiteral("err_lab")) == QStringLiteral("T:str_killswitch_holds"),
            c.hint)
            << view.texts.value(QStringLiteral("err_lab")).toStdString();
    }
}

TEST_F(ControllerTest, AtMostTwoReconnectsAfterADrop) {
    Make();
    view.reconnect = true;
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportConnected();
    // The drop arms the timer and tells the user the connection was lost.
    ReportDropped();
    EXPECT_EQ(view.balloons.back().text, QStringLiteral("T:str_connect_break"));
    EXPECT_FALSE(view.balloons.back().hide);
    ExpectIdle("str_connect_break");

    // Two retries that end without a tunnel; the third end leaves it idle.
    for (int retry = 1; retry <= 2; ++retry) {
        // Each retry must end without a tunnel for the next one to be armed.
        SCOPED_TRACE(retry);
        ASSERT_TRUE(view.timerRunning);
        // The timer is stopped first, then the same server is dialled again.
        ctl->OnReconnectTimer();
        EXPECT_FALSE(view.timerRunning);
        EXPECT_EQ(engineLog.size(), static_cast<std::size_t>(1 + retry));
        ExpectConnecting();
        queue->OnDisconnected(false);
        queue->Drain();
    }
    EXPECT_FALSE(view.timerRunning);
    // Two retries, and no third timer.
    EXPECT_EQ(view.timerStarts, 2);
    ExpectIdle();

    // A success in between allows two more.
    ctl->OnConnectClick();
    ReportConnected();
    ReportDropped();
    // The tunnel that came up reset the count, so each drop arms a new timer.
    EXPECT_EQ(view.timerStarts, 3);
    ctl->OnReconnectTimer();
    ReportConnected();
    ReportDropped();
    EXPECT_EQ(view.timerStarts, 4);
}

// A tunnel whose engine makes it again shows it, and why, until it carries the traffic again or
// ends; the user may end it meanwhile.
TEST_F(ControllerTest, ATunnelBeingMadeAgainShowsWhyAndComesBackOrIsLostWithItsReason) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("OVPN-UDP=1194"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportConnected();
    ASSERT_EQ(ctl->State(), ConnectionState::Connected);

    // An unknown key changes the state but shows nothing it cannot explain.
    queue->OnReconnecting(QStringLiteral("str_connect_ok"));
    // The known reasons are kSomething constants; this status key is none of them.
    queue->Drain();
    EXPECT_EQ(ctl->State(), ConnectionState::Reconnecting);
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
    ReportConnected();

    // A known reason key, shown on the error line.
    queue->OnReconnecting(QString::fromLatin1(kReconnectServerSilent));
    queue->Drain();
    EXPECT_EQ(ctl->State(), ConnectionState::Reconnecting);
    EXPECT_TRUE(ctl->TunnelUp());
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_reconnecting"));
    // The tray shows idle while the tunnel is made again, though the tunnel still counts as up.
    EXPECT_EQ(view.trayIcon, kTrayIconIdle);
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")),
              QStringLiteral("T:str_reconnect_silent"));
    // Still the user's to end: the button says "disconnect" and works.
    EXPECT_TRUE(view.IsEnabled(QStringLiteral("btn_connect")));

    // Back: connected, and the reason is gone.
    ReportConnected();
    // Back up: the reason has gone from the error line.
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));
    EXPECT_EQ(view.trayIcon, kTrayIconConnected);
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());

    // Lost while being made again: the user reads that it is lost, and why.
    queue->OnReconnecting(QString::fromLatin1(kReconnectBypass));
    // The bypass reason; the drop that follows joins break text and reason text on the error line.
    queue->Drain();
    ReportDropped();
    ExpectIdle("str_connect_break");
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")),
              QStringLiteral("T:str_connect_break: T:str_reconnect_bypass"));

    // The user's disconnect while it is being made again is no loss.
    ctl->OnConnectClick();
    // A new attempt comes up, and then the engine starts making it again.
    ReportConnected();
    queue->OnReconnecting(QString::fromLatin1(kReconnectBroken));
    queue->Drain();
    // Removed so the check shows the end writes nothing new.
    view.texts.remove(QStringLiteral("err_lab"));
    ctl->OnConnectClick();
    EXPECT_EQ(ctl->State(), ConnectionState::Disconnecting);
    // The stop goes to the engine of the tunnel's protocol.
    EXPECT_EQ(engineLog.back().call, QStringLiteral("openvpn-stop"));
    ReportDropped();
    ExpectIdle("str_user_disconnected");
    EXPECT_EQ(view.texts.value(QStringLiteral("err_lab")), QString());
}

TEST_F(ControllerTest, UserAttemptsAndFailuresAreNotRetried) {
    Make();
    view.reconnect = true;
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    // This attempt was clicked by the user.
    queue->OnDisconnected(false);  // a clicked attempt that never came up
    queue->Drain();
    EXPECT_EQ(view.timerStarts, 0);
    // The count is left at 3 and no timer starts.
    EXPECT_EQ(ctl->ReconnectCount(), 3);

    ctl->OnConnectClick();
    ReportConnected();
    ReportDropped();
    ASSERT_EQ(view.timerStarts, 1);
    ctl->OnReconnectTimer();
    // A retry that fails is not retried again.
    ReportFailed(QStringLiteral("refused"));
    EXPECT_EQ(view.timerStarts, 1);
    ExpectIdle();
}

TEST_F(ControllerTest, ReconnectToARowThatIsGoneStaysIdle) {
    Make();
    view.reconnect = true;
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportConnected();
    view.RebuildRows();  // another region shown while connected
    ReportDropped();
    ASSERT_TRUE(view.timerRunning);
    // The timer finds the saved row's key gone, so nothing is dialled and no box is shown.
    ctl->OnReconnectTimer();
    EXPECT_EQ(engineLog.size(), 1u);
    EXPECT_TRUE(view.boxes.isEmpty());
    ExpectIdle("str_connect_break");
}

TEST_F(ControllerTest, UnlockReselectsTheConnectedRowOnlyInTheSameList) {
    struct Case {
        const char* region;
        const char* firstArea;
        int selection;
    };
    // The connected row is reselected unless the shown region leaves it out: a Japanese server
    // under "americaopt". "asiaopt" maps to no bucket and keeps the row. ConnectedRowIndex stays 1
    // in every case.
    const Case cases[] = {
        {"allopt", "美国", 1},
        {"asiaopt", "日本", 1},
        {"americaopt", "美国", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        view = FakeView{};
        engineLog.clear();
        Make();
        view.AddRow(QStringLiteral("first"), QStringLiteral("10.0.0.1"), S("日本"),
                    QStringLiteral("PPTP=1723"));
        view.AddRow(QStringLiteral("second"), QStringLiteral("10.0.0.2"), S("日本"),
                    QStringLiteral("PPTP=1723"));
        ctl->OnServerSelected(1);
        ctl->OnConnectClick();
        // Region and first area change while connecting, before the end unlocks the list.
        view.region = QString::fromLatin1(c.region);
        view.rows[0].texts[QStringLiteral("area")] = S(c.firstArea);
        ReportFailed(QStringLiteral("x"));
        EXPECT_EQ(view.listSelection, c.selection);
        EXPECT_EQ(ctl->ConnectedRowIndex(), 1);
    }
}

TEST_F(ControllerTest, IpsecEngineIsMadeOnceAtItsFirstAttempt) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("IPSEC=500"));
    ctl->OnServerSelected(0);
    // Selecting an IPsec server makes no engine yet.
    EXPECT_EQ(ipsecMade, 0);
    ctl->OnConnectClick();
    ReportFailed(QStringLiteral("x"));
    ctl->OnConnectClick();
    ReportConnected();
    // Two attempts, and one engine made.
    EXPECT_EQ(ipsecMade, 1);
    ctl->OnConnectClick();
    EXPECT_EQ(EngineCalls(), (QStringList{QStringLiteral("ipsec"), QStringLiteral("ipsec"),
                                          QStringLiteral("ipsec-stop")}));
}

TEST_F(ControllerTest, EngineStopsFollowTheProtocol) {
    Make();
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("OVPN-TCP+=443"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportConnected();
    // OVPN-TCP+ is stopped by the OpenVPN engine.
    ctl->Disconnect();
    EXPECT_EQ(EngineCalls(),
              (QStringList{QStringLiteral("openvpn"), QStringLiteral("openvpn-stop")}));
    EXPECT_EQ(engineLog[0].request.protocol, Protocol::OvpnTcpPlus);
}

// ---- Reports from engine threads ----------------------------------------------------------

// Records the calls it receives, for checking what the queue delivers and in which order.
class RecordingCallbacks final : public EngineCallbacks {
public:
    QStringList calls;
    void SetStatusText(const QString& key) override { calls.append(key); }
    void OnConnected(const QByteArray& tunnelAddress, const QString& /*device*/) override {
        calls.append(QStringLiteral("connected:") + QString::fromLatin1(tunnelAddress));
    }
    void OnConnectFailed(const QString& message) override {
        calls.append(QStringLiteral("failed:") + message);
    }
    void OnDisconnected(bool dropped) override {
        calls.append(QStringLiteral("disconnected:") + QString::number(dropped ? 1 : 0));
    }
    void OnFailureReason(const QString& key) override {
        calls.append(QStringLiteral("reason:") + key);
    }
};

TEST(PostedEngineCallbacksTest, OneThreadsCallsArriveInOrderWithTheirArguments) {
    RecordingCallbacks target;
    std::atomic<int> wakes{0};
    // The second argument runs on every post, so the owner can wake and drain.
    PostedEngineCallbacks queue(target, [&wakes] { wakes.fetch_add(1); });
    std::thread engine([&queue] {
        queue.SetStatusText(QStringLiteral("str_port_opening"));
        queue.OnConnected("10.8.0.6", {});
        queue.OnDisconnected(true);
        queue.OnConnectFailed(QStringLiteral("late"));
        queue.OnFailureReason(QStringLiteral("str_fail_noanswer"));
        queue.OnDisconnected(false);
    });
    engine.join();
    EXPECT_TRUE(target.calls.isEmpty());  // nothing runs on the caller's thread
    // One wake per call.
    EXPECT_EQ(wakes.load(), 6);
    EXPECT_EQ(queue.Pending(), 6u);
    EXPECT_EQ(queue.Drain(), 6u);
    EXPECT_EQ(target.calls,
              (QStringList{QStringLiteral("str_port_opening"), QStringLiteral("connected:10.8.0.6"),
                           QStringLiteral("disconnected:1"), QStringLiteral("failed:late"),
                           QStringLiteral("reason:str_fail_noanswer"),
                           QStringLiteral("disconnected:0")}));
    // The queue is empty after one full drain.
    EXPECT_EQ(queue.Drain(), 0u);
}

TEST(PostedEngineCallbacksTest, ConcurrentCallersKeepEachThreadsOrder) {
    RecordingCallbacks target;
    PostedEngineCallbacks queue(target);
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread spins until all have started, so the pushes overlap.
        threads.emplace_back([&queue, &started, t] {
            started.fetch_add(1);
            while (started.load() < kThreads) {
            }
            for (int i = 0; i < kCalls; ++i) {
                queue.SetStatusText(QStringLiteral("%1:%2").arg(t).arg(i));
            }
        });
    }
    // The owner drains while the callers still push, as the window would.
    std::size_t ran = 0;
    // Drains while the pushes are still going on, until every call has run.
    while (ran < static_cast<std::size_t>(kThreads * kCalls)) {
        ran += queue.Drain();
    }
    for (std::thread& th : threads) {
        th.join();
    }
    ASSERT_EQ(target.calls.size(), kThreads * kCalls);
    std::vector<int> next(kThreads, 0);
    // Each thread's calls arrive in its own order; how the threads interleave is free.
    for (const QString& call : target.calls) {
        const QStringList parts = call.split(QLatin1Char(':'));
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[static_cast<std::size_t>(t)]) << call.toStdString();
        ++next[static_cast<std::size_t>(t)];
    }
}

TEST_F(ControllerTest, EngineWorkerReportsTakeEffectOnTheOwnerThread) {
    Make();
    std::vector<std::thread> workers;
    // The OpenVPN worker reports from its own thread: a status, then the tunnel up.
    openVpn.onStart = [this, &workers] {
        // The reports come from a thread started inside Start, and wait in the queue.
        workers.emplace_back([this] {
            queue->SetStatusText(QStringLiteral("str_port_opened"));
            queue->OnConnected("10.8.0.6", {});
        });
    };
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("OVPN-UDP=1194"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    // Joined before the checks, so both reports are queued but not yet applied.
    for (std::thread& w : workers) {
        w.join();
    }
    // Nothing applies until the owner drains.
    EXPECT_EQ(ctl->State(), ConnectionState::Connecting);
    EXPECT_EQ(queue->Drain(), 2u);
    EXPECT_EQ(ctl->State(), ConnectionState::Connected);
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_connect_ok"));
    EXPECT_EQ(view.texts.value(QStringLiteral("vpnstate")), QStringLiteral("T:str_connect_ok"));
}

// ---- The record of the last attempt -------------------------------------------------------

// The steps of the record as "kind key" texts, the detail after "|" when there is one.
QStringList RecordedSteps(const AttemptRecord& record) {
    QStringList out;
    // Each step as the kind's name, then " key", then "|detail" where present.
    for (const AttemptStep& step : record.Steps()) {
        QString line = AttemptKindName(step.kind);
        if (!step.key.isEmpty()) {
            line += QLatin1Char(' ') + step.key;
        }
        if (!step.detail.isEmpty()) {
            line += QLatin1Char('|') + step.detail;
        }
        out.append(line);
    }
    return out;
}

// One attempt is what the user's click starts: the walk's offers, the engines' status keys and
// the end, in order, with nothing of the credentials; the next click starts a new record, and
// a reconnect goes on with the one it continues.
TEST_F(ControllerTest, TheRecordFollowsTheWalkToItsEnd) {
    Make();
    // An empty argument, so the record keeps only its steps.
    AttemptRecord record(QString{});
    qint64 msecs = 1000;
    // Each read adds 10 ms, so step times rise strictly.
    record.SetClock([&msecs] { return msecs += 10; });
    ctl->SetRecord(&record);
    view.reconnect = true;
    view.AddRow(S("东京 1"), QStringLiteral("10.0.0.7"), S("日本"),
                QStringLiteral("OVPN-UDP=1194#PPTP=1723"));
    ctl->OnServerSelected(0);
    // The OpenVPN start queues a status, a reason and a failure, so the first attempt fails at the
    // first drain.
    openVpn.onStart = [this] {
        queue->SetStatusText(QStringLiteral("str_port_opening"));
        queue->OnFailureReason(QString::fromLatin1(kFailNoAnswer));
        queue->OnConnectFailed(QStringLiteral("no answer on udp"));
    };
    dialUp.onStart = [this] { queue->SetStatusText(QStringLiteral("str_calling")); };

    ctl->OnConnectClick();
    // The failure starts PPTP, whose status waits in the queue until ReportConnected drains it
    // too.
    queue->Drain();
    ReportConnected();
    EXPECT_EQ(RecordedSteps(record),
              (QStringList{S("start|东京 1"), QStringLiteral("protocol OVPN-UDP"),
                           QStringLiteral("status str_connecting"),
                           QStringLiteral("status str_port_opening"),
                           QStringLiteral("failed str_fail_noanswer|T:str_fail_noanswer ") +
                               QStringLiteral("no answer on udp"),
                           QStringLiteral("protocol PPTP"), QStringLiteral("status str_connecting"),
                           QStringLiteral("status str_calling"),
                           QStringLiteral("status str_connect_ok"), QStringLiteral("connected")}));
    for (qsizetype i = 1; i < record.Steps().size(); ++i) {
        EXPECT_GT(record.Steps()[i].msecs, record.Steps()[i - 1].msecs);
    }

    // A drop and the reconnect after it belong to the same record.
    ReportDropped();
    ctl->OnReconnectTimer();
    queue->OnDisconnected(false);
    queue->Drain();
    // Steps 0 to 9 belong to the first walk.
    const QStringList afterDrop = RecordedSteps(record).mid(10);
    EXPECT_EQ(afterDrop,
              (QStringList{QStringLiteral("disconnected str_connect_break"),
                           QStringLiteral("protocol PPTP"), QStringLiteral("status str_connecting"),
                           QStringLiteral("status str_calling"), QStringLiteral("failed")}))
        << RecordedSteps(record).join(QLatin1Char('\n')).toStdString();
    // Neither the user name nor the password appears in any detail.
    for (const AttemptStep& step : record.Steps()) {
        EXPECT_FALSE(step.detail.contains(QStringLiteral("secret")));
        EXPECT_FALSE(step.detail.contains(QStringLiteral("user")));
    }

    // The user's next click is a new attempt.
    ctl->OnConnectClick();
    ASSERT_FALSE(record.Steps().isEmpty());
    EXPECT_EQ(RecordedSteps(record).first(), S("start|东京 1"));
    EXPECT_EQ(RecordedSteps(record).at(1), QStringLiteral("protocol OVPN-UDP"));
}

// The user's disconnect and the service's leaving end the record as such; a refusal before any
// attempt leaves the last record alone.
TEST_F(ControllerTest, TheRecordTellsHowATunnelEnded) {
    struct Case {
        const char* name;
        std::function<void()> end;
        const char* last;
    };
    const std::vector<Case> cases = {
        {"user",
         [this] {
             ctl->OnConnectClick();
             queue->OnDisconnected(true);
             queue->Drain();
         },
         "disconnected str_user_disconnected"},
        {"service gone",
         [this] {
             queue->OnFailureReason(QString::fromLatin1(kServiceGone));
             queue->OnDisconnected(true);
             queue->Drain();
         },
         "disconnected str_service_gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view = FakeView{};
        Make();
        AttemptRecord record(QString{});
        ctl->SetRecord(&record);
        view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                    QStringLiteral("PPTP=1723"));
        ctl->OnServerSelected(0);
        ctl->OnConnectClick();
        ReportConnected();
        c.end();
        ASSERT_FALSE(record.Steps().isEmpty());
        EXPECT_EQ(RecordedSteps(record).last(), QString::fromLatin1(c.last))
            << RecordedSteps(record).join(QLatin1Char('\n')).toStdString();
        const QList<AttemptStep> kept = record.Steps();
        // The rebuilt list drops the selection, so Connect(false) is refused, and the record stays
        // as it was.
        ctl->ListRebuilt();
        ctl->Connect(false);  // refused: no server
        EXPECT_EQ(record.Steps(), kept);
        ctl->SetRecord(nullptr);
    }
}

// A tunnel another program started is not this window's attempt: the record stays the last
// attempt's.
TEST_F(ControllerTest, AnotherProgramsTunnelLeavesTheRecordAlone) {
    Make();
    AttemptRecord record(QString{});
    ctl->SetRecord(&record);
    view.AddRow(QStringLiteral("srv"), QStringLiteral("10.0.0.1"), S("日本"),
                QStringLiteral("PPTP=1723"));
    ctl->OnServerSelected(0);
    ctl->OnConnectClick();
    ReportFailed(QStringLiteral("no"));
    const QList<AttemptStep> kept = record.Steps();
    ASSERT_FALSE(kept.isEmpty());

    // The other tunnel's up, status, drop and end add no step.
    ctl->OnForeignTunnelUp("10.8.0.9");
    queue->SetStatusText(QStringLiteral("str_reconnecting"));
    queue->OnDisconnected(true);
    queue->Drain();
    ctl->OnForeignTunnelGone();
    EXPECT_EQ(record.Steps(), kept);
    ctl->SetRecord(nullptr);
}

TEST_F(ControllerTest, StatusKeyWithoutTextIsShownAsIs) {
    Make();
    view.missingTexts.insert(QStringLiteral("str_odd_step"));
    // This view has no text for the key, so the status shows the key itself.
    ctl->SetStatusText(QStringLiteral("str_odd_step"));
    EXPECT_EQ(ctl->StatusKey(), QStringLiteral("str_odd_step"));
    EXPECT_EQ(view.texts.value(QStringLiteral("vpnstate")), QStringLiteral("str_odd_step"));
}

}  // namespace
}  // namespace rideze
