/*
 * The main window that follows a successful login: it shows the server catalogue in a list whose
 * rows are built only when needed, connects a ConnectionController to its controls through the
 * nested View, and keeps a tray icon whose tip and menu repeat the connection state. Results from
 * other threads (catalogue refresh, latency probes, kicks, tray clicks, engine reports) reach the
 * window only as calls posted to its queue, so its members are changed on the window thread. The
 * constructor fills in default hooks, then builds the view, controller, attempt record and posted
 * reports in that order. Open creates the native window hidden, OnCreated caches control pointers,
 * and the "windowinit" notification runs Init, which reads the links, parses the catalogue, shows
 * the remembered region and may connect by itself. Leaving asks first; with a tunnel up it
 * disconnects and polls until the tunnel is down before ending the message loop.
 */
#include "ui/main/MainWindow.h"

#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <future>
#include <utility>

#include "core/Allowlists.h"
#include "core/Connection.h"
#include "core/DesktopLaunch.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "core/TrafficMeter.h"
#include "core/WebLink.h"
#include "core/Workspace.h"
#include "engines/remote/RemoteEngines.h"
#include "platform/IcmpEcho.h"
#include "platform/Platform.h"
#include "platform/Worker.h"
#include "ui/common/AboutBox.h"
#include "ui/common/MessageBox.h"
#include "ui/common/PopupMenu.h"
#include "ui/common/ProtocolChooser.h"
#include "ui/common/ShadowWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITray.h"

namespace rideze {

namespace {

const QString kServerList = QStringLiteral("serverlist");
const QString kFastestOption = QString::fromLatin1(kFastestOptionName);
// ShowSortHeaders also uses both header names as their language keys, so renaming a control
// changes its caption key too.
const QString kDelayHeader = QStringLiteral("delay_header");
const QString kLoadHeader = QStringLiteral("usagerate_header");

// The protocol chooser, server selection and the automatic walk notify with the name of a
// protocol that has an engine.
bool IsProtocolNotification(const QString& type) {
    // Only a name that parses to a protocol and is dialable counts; a known protocol without an
    // engine falls through to the later branches of Notify.
    const std::optional<Protocol> protocol = ProtocolFromName(type);
    return protocol && IsDialable(*protocol);
}

// Returns the label unparented; MakeRow adds it to a layout straight away.
CLabelUI* NewLabel(const QString& name, const char* attributes, const QString& text) {
    auto* label = new CLabelUI;
    label->SetName(name);
    label->ApplyAttributeList(QString::fromLatin1(attributes));
    label->SetText(text);
    return label;
}

// A hidden label that carries a value of the record.
CLabelUI* NewDataLabel(const QString& name, const QString& text) {
    // Hidden labels keep the row's address, allowance, connection type, offers and area on the row
    // element under fixed names, without drawing them.
    auto* label = new CLabelUI;
    label->SetName(name);
    label->SetText(text);
    label->SetVisible(false);
    return label;
}

// The name the catalogue gives the server at `address`; empty when it lists none there.
QString ServerNameOf(const ServerCatalogue& catalogue, const QString& address) {
    for (const QStringList& bucket : catalogue.buckets) {
        for (const QString& record : bucket) {
            if (!record.contains(address)) {
                continue;
            }
            const ServerRow row = DescribeRow(record);
            if (row.ip == address) {
                return row.name;
            }
        }
    }
    return {};
}

// The controls whose text or state the tray's tip and menu repeat.
bool TrayShowsControl(const QString& name) {
    // View::SetText and View::SetEnabled use this to renew the tray only for controls whose text
    // or state the tray repeats.
    return name == QLatin1String("vpnstate") || name == QLatin1String("btn_connect") ||
           name == QLatin1String("curnode");
}

// When the builder returns no root, the container stays empty and nothing is reported.
void BuildInto(CContainerUI& container, CPaintManagerUI& pm, const QString& layout) {
    CDialogBuilder builder;
    if (CControlUI* root = builder.Create(layout, nullptr, &pm)) {
        container.Add(root);
    }
}

}  // namespace

// ---- Custom containers -------------------------------------------------------------------

AdStrip::AdStrip() {
    // The strip's content comes from its own layout file, built at construction.
    BuildInto(*this, pm_, QStringLiteral("zuvad.xml"));
}

VideoTab::VideoTab() {
    BuildInto(*this, pm_, QStringLiteral("video.xml"));
}

// Maps the skin's custom class names to the two containers; any other class name gets nullptr.
CControlUI* MainWindowControls::CreateControl(const QString& className) {
    if (className == QLatin1String("zuvad")) {
        return new AdStrip;
    }
    if (className == QLatin1String("video")) {
        return new VideoTab;
    }
    return nullptr;
}

// ---- What the connection controller sees of the window ----------------------------------

class MainWindow::View : public ControllerView {
public:
    // Holds only a reference to the window, so the controller reads settings, list rows and
    // controls live; the window owns it through view_.
    explicit View(MainWindow& frame) : f_(frame) {}

    QString Text(const QString& key) const override { return Lang(key); }
    // Row indexes here are positions as shown; RowKey and RowIndexOfKey let the controller find
    // the same server again after the order changes.
    const ServerRow* Row(int row) const override { return f_.list_.ShownRow(row); }
    std::uint64_t RowKey(int row) const override { return f_.list_.KeyOf(row); }
    int RowIndexOfKey(std::uint64_t key) const override { return f_.list_.ShownOfKey(key); }
    // Turning off mouse events for the children makes clicks on rows do nothing while a connection
    // holds the list.
    void SetListLocked(bool locked) override {
        if (f_.serverList_ != nullptr) {
            f_.serverList_->ApplyAttributeList(locked ? QStringLiteral("mousechild=\"false\"")
                                                      : QStringLiteral("mousechild=\"true\""));
        }
    }
    void SelectListRow(int row) override {
        if (f_.serverList_ != nullptr) {
            f_.serverList_->SelectItem(row);
        }
    }
    QString CurrentRegion() const override { return f_.list_.Region(); }
    // For the state label, connect button and current server it also renews the details line and
    // schedules one tray renewal.
    void SetText(const QString& controlName, const QString& text) override {
        if (CControlUI* c = f_.Find(controlName)) {
            c->SetText(text);
        }
        if (TrayShowsControl(controlName)) {
            f_.RenewDetailsLine();
            f_.TrayStateChanged();
        }
    }
    void SetEnabled(const QString& controlName, bool enabled) override {
        if (CControlUI* c = f_.Find(controlName)) {
            c->SetEnabled(enabled);
        }
        if (TrayShowsControl(controlName)) {
            f_.TrayStateChanged();
        }
    }
    bool IsEnabled(const QString& controlName) const override {
        CControlUI* c = f_.Find(controlName);
        return c != nullptr && c->IsEnabled();
    }
    // The search stays under the "conn" container, so a control of the same name elsewhere in the
    // window is left alone.
    void SetConnChildEnabled(const QString& controlName, bool enabled) override {
        CControlUI* conn = f_.Find(QStringLiteral("conn"));
        if (CControlUI* c =
                conn != nullptr ? f_.pm_.FindSubControlByName(conn, controlName) : nullptr) {
            c->SetEnabled(enabled);
        }
    }
    void SelectRadio(const QString& radioName) override {
        if (auto* radio = dynamic_cast<COptionUI*>(f_.Find(radioName))) {
            radio->Selected(true);
        }
    }
    bool IsRadioSelected(const QString& radioName) const override {
        auto* radio = dynamic_cast<COptionUI*>(f_.Find(radioName));
        return radio != nullptr && radio->IsSelected();
    }
    void ShowOkBox(const QString& key) override {
        MessageBox::Ask(&f_, QStringLiteral("ok"), Lang(key));
    }
    // The chooser opens under the manual-protocol radio: window top-left plus the anchor's
    // bottom-left in client coordinates, e.g. window at (100, 50) and anchor corner at (20, 300)
    // gives (120, 350).
    void OpenProtocolChooser(const QString& effective, const QStringList& offered) override {
        CControlUI* anchor = f_.Find(QStringLiteral("radio_manual_protocol"));
        if (anchor == nullptr) {
            return;
        }
        auto* chooser = new ProtocolChooser(effective, offered);
        chooser->Init(anchor);
        const QRect at = anchor->GetPos();
        chooser->ShowAt(f_.GetWindowRect().topLeft() + at.bottomLeft());
    }
    // The timer belongs to the connect button, so it fires as a "timer" notification from
    // btn_connect, which Notify stops before calling OnReconnectTimer: each timer fires once.
    void StartReconnectTimer(int milliseconds) override {
        if (f_.connectBtn_ != nullptr) {
            f_.pm_.SetTimer(f_.connectBtn_, kReconnectTimer, static_cast<UINT>(milliseconds));
        }
    }
    void KillReconnectTimer() override {
        if (f_.connectBtn_ != nullptr) {
            f_.pm_.KillTimer(f_.connectBtn_, kReconnectTimer);
        }
    }
    void SetTrayIcon(int resourceId) override {
        f_.SetTrayIcon(resourceId);
        f_.TrayStateChanged();
    }
    void ShowBalloon(const QString& text, bool hideWindows) override {
        f_.ShowBalloon(text, hideWindows);
    }
    bool IsFreeAccount() const override { return f_.catalogue_.IsFreeAccount(); }
    QByteArray UserName() const override { return f_.context_.settings.Username(); }
    QByteArray Password() const override { return f_.context_.settings.Password(); }
    ProxyEndpoint Proxy() const override {
        return ProxyOfSettings(f_.context_.settings, f_.context_.browserProxy);
    }
    bool ReconnectEnabled() const override { return f_.context_.settings.Reconnect(); }
    bool HideOnConnect() const override { return f_.context_.settings.Hide(); }
    // The stored setting is text; only the exact value "true" turns DNS on.
    bool UseDns() const override { return f_.context_.settings.UseDns() == "true"; }
    bool IpsecAllowed() const override { return f_.context_.ipsec.Allowed(); }
    bool BlockOutsideTunnel() const override { return f_.context_.settings.BlockOutside(); }
    bool AllowLocalNetworks() const override { return f_.context_.settings.AllowLan(); }
    QStringList TunnelDns() const override { return f_.context_.settings.TunnelDns(); }
    // Reads the counter that StartProbe raises and ApplyProbeResult lowers.
    bool ProbesPending() const override { return f_.probes_->pending.load() != 0; }
    void Log(const QString& message) override { WriteLog(message); }
    // Only a canonical IPv4 address is stored as the last server, which is the form ConnectAtStart
    // requires before looking it up.
    void TunnelCameUp(const ConnectionRequest& request) override {
        if (IsCanonicalIpv4(request.address)) {
            f_.context_.settings.last_server = request.address.toLatin1();
        }
    }

private:
    // Timer id on the connect button's control, apart from the window's own timer ids.
    static constexpr UINT kReconnectTimer = 2;
    MainWindow& f_;
};

// ---- The window --------------------------------------------------------------------------

MainWindow::MainWindow(AppContext& context, QString answer, QString home)
    : MainWindow(context, std::move(answer), std::move(home), Hooks{}) {}

// Missing hooks get defaults here, before view_ and controller_ are built, because the tunnel
// factory and probes read hooks_ later in this constructor.
MainWindow::MainWindow(AppContext& context, QString answer, QString home, Hooks hooks)
    : WindowBase(QStringLiteral("QexFrame"), QStringLiteral("main.xml"), Kind::Framed),
      context_(context),
      hooks_(std::move(hooks)),
      shaped_(std::make_unique<ShadowWindow>(Lang(QStringLiteral("rideze")))),
      answer_(std::move(answer)),
      links_(DefaultMainLinks(home)) {
    if (!hooks_.openUrl) {
        hooks_.openUrl = [](const QString& url) { return OpenWebLink(url); };
    }
    if (!hooks_.quit) {
        hooks_.quit = [] { CPaintManagerUI::PostQuit(0); };
    }
    if (!hooks_.refresh) {
        // The refresh runs on a worker; its answer comes back through the `post` function, which
        // RefreshCatalogue makes post to the window.
        hooks_.refresh = [](CatalogueRefreshRequest request, std::function<void(QString)> post) {
            StartWorker([request = std::move(request), post = std::move(post)] {
                CatalogueRefreshWorker(request, post);
            });
        };
    }
    if (!hooks_.kick) {
        hooks_.kick = StartKickWorker;
    }
    if (!hooks_.openSettings) {
        hooks_.openSettings = [](MainWindow& frame) {
            (new SettingsWindow(frame.context_, frame.SettingsHooks()))->RunModal(&frame);
        };
    }
    if (!hooks_.helperBus) {
        hooks_.helperBus = [] { return QDBusConnection::systemBus(); };
    }
    if (!hooks_.now) {
        // Seconds of the steady clock, so the age of latency figures is not changed by a change of
        // the wall clock.
        hooks_.now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    // The view must exist before the controller, which keeps a reference to it; the record is
    // loaded before the controller is given it.
    view_ = std::make_unique<View>(*this);
    controller_ = std::make_unique<ConnectionController>(*view_, hooks_.engines);
    attemptRecord_.Load();
    controller_->SetRecord(&attemptRecord_);
    const WindowPoster poster = Poster();
    // Engine reports are queued in reports_; each wake-up posts a Drain to the window thread, so
    // the controller handles them there.
    reports_ = std::make_unique<PostedEngineCallbacks>(*controller_, [poster] {
        poster.Call([](CWindowWnd& window) { static_cast<MainWindow&>(window).reports_->Drain(); });
    });
    controller_->SetReports(reports_.get());
    if (context_.networks) {
        // The returned token is kept for the unsubscribe in the destructor, since the callback
        // captures this.
        networkListener_ = context_.networks->Subscribe([this] { OnNetworkChanged(); });
    }
    // Only when the hooks bring no engines of their own does the window build its tunnel engine;
    // makeTunnel may also be replaced alone.
    if (!hooks_.engines.engineFor) {
        if (!hooks_.makeTunnel) {
            hooks_.makeTunnel = [this](EngineCallbacks& reports) {
                RemoteEnvironment environment;
                environment.bus = hooks_.helperBus;
                // On the window thread: the box is modal, the service's engine waits for it.
                environment.showBox = [this](const EngineBox& box) {
                    MessageBox::Ask(this, box.kind, FillPlaceholder(Lang(box.key), box.value));
                };
                environment.log = AppendOpenVpnLog;
                // A tunnel the command line started shows here and can be ended here.
                environment.foreignTunnelUp = [this](const QByteArray& address,
                                                     const TunnelAsked& asked) {
                    OnForeignTunnelUp(address, asked);
                };
                environment.foreignTunnelGone = [this](bool serviceGone) {
                    controller_->OnForeignTunnelGone(serviceGone);
                };
                environment.serviceBack = [this] { controller_->OnServiceBack(); };
                // A kill switch that outlived its tunnel (and this program, or the service)
                // holds until the user lifts it: asked once a run, after the window is up.
                environment.killSwitchHeld = [this, poster = Poster()] {
                    // The flag is set before the box is posted, so any later call in this run
                    // returns at once, even while the box is still open.
                    if (std::exchange(killSwitchAsked_, true)) {
                        return;
                    }
                    poster.Call([](CWindowWnd& window) {
                        auto& self = static_cast<MainWindow&>(window);
                        // The answer 1 is OK; ownTunnel_ is checked again because the box is modal
                        // and the engine may be gone by then.
                        if (MessageBox::Ask(&self, QStringLiteral("okcancel"),
                                            Lang(QStringLiteral("msg_killswitch_lift"))) == 1 &&
                            self.ownTunnel_) {
                            self.ownTunnel_->LiftKillSwitch();
                        }
                    });
                };
                environment.details = [this](const TunnelDetails& details) {
                    ShowDetails(details);
                };
                auto engine = std::make_unique<RemoteTunnelEngine>(reports, std::move(environment));
                // Subscribed once the window is up, not when the user asks for a tunnel.
                QTimer::singleShot(0, engine.get(), [remote = engine.get()] { remote->Prepare(); });
                return engine;
            };
        }
        // The engine reports into reports_, which already exists; the window owns the engine.
        ownTunnel_ = hooks_.makeTunnel(*reports_);
        if (!hooks_.watchDetails) {
            hooks_.watchDetails = [this](bool on) {
                if (ownTunnel_) {
                    ownTunnel_->WatchDetails(on);
                }
            };
        }
        // A factory that returns no engine leaves the controller with the engines it was built
        // with.
        if (RemoteTunnelEngine* tunnel = ownTunnel_.get()) {
            controller_->SetEngines(RemoteConnectionEngines(*tunnel));
        }
    }
}

// Ends the network subscription, whose callback captures this.
MainWindow::~MainWindow() {
    if (context_.networks) {
        context_.networks->Unsubscribe(networkListener_);
    }
}

bool MainWindow::Open() {
    // A failed Create returns false to the caller; the window starts hidden, and placing and
    // showing it are left to the caller.
    if (!Create(nullptr, Lang(QStringLiteral("rideze")), UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572)) {
        return false;
    }
    ShowWindow(false);
    return true;
}

// Control pointers are looked up once; any that the skin lacks stay null, and each use below
// checks for that.
void MainWindow::OnCreated() {
    if (shaped_) {
        shaped_->Attach(this, QStringLiteral("bg.dll"));
    }
    settingBtn_ = Find(QStringLiteral("settingBtn"));
    menuBtn_ = Find(QStringLiteral("menubtn"));
    closeBtn_ = Find(QStringLiteral("closebtn"));
    minBtn_ = Find(QStringLiteral("minbtn"));
    connectBtn_ = Find(QStringLiteral("btn_connect"));
    kickBtn_ = Find(QStringLiteral("btn_kick"));
    testBtn_ = Find(QStringLiteral("btn_test"));
    radioAbroad_ = Find(QStringLiteral("radio_route_abroad"));
    radioGlobal_ = Find(QStringLiteral("radio_route_global"));
    radioSpecified_ = Find(QStringLiteral("radio_route_specified"));
    vpnState_ = Find(QStringLiteral("vpnstate"));
    curNode_ = Find(QStringLiteral("curnode"));
    connDetails_ = Find(QStringLiteral("conndetails"));
    // A control of another class yields null, and every list operation is then skipped.
    serverList_ = dynamic_cast<CListUI*>(Find(kServerList));
    if (serverList_ != nullptr) {
        // Rows are made only when drawn or looked up: a catalogue of thousands of servers costs
        // the rows on screen.
        serverList_->SetRowFactory([this](int row) { return MakeRow(row); });
    }
    portalPane_ = dynamic_cast<CWebBrowserUI*>(Find(QStringLiteral("ie")));
    newsPane_ = dynamic_cast<CWebBrowserUI*>(Find(QStringLiteral("newsweb")));
    navigationPane_ = dynamic_cast<CWebBrowserUI*>(Find(QStringLiteral("navigateweb")));
    CreateTray();
    // The window receives each pane's events, GetHostInfo among them.
    for (CWebBrowserUI* pane : {portalPane_, newsPane_, navigationPane_}) {
        if (pane != nullptr) {
            pane->SetWebBrowserEventHandler(this);
        }
    }
    SetKeyboardOrder();
}

void MainWindow::SetKeyboardOrder() {
    // Reading order of the page: regions, servers, the connection panel, the panes and their
    // tabs, then the title bar.
    QList<CControlUI*> order;
    const auto add = [this, &order](const char* name) {
        order.append(Find(QString::fromLatin1(name)));
    };
    for (const char* name : {"allopt", "americaopt", "japopt", "hkopt", "Taiwanopt", "Koreaopt",
                             "Chinaopt", "Europeopt"}) {
        add(name);
    }
    order.append(Find(kFastestOption));
    order.append(serverList_);
    for (const char* name :
         {"radio_auto_procotol", "radio_manual_protocol", "btnManual", "radio_route_abroad",
          "radio_route_global", "radio_route_specified", "btn_connect", "btn_test", "btn_kick"}) {
        add(name);
    }
    order.append(portalPane_);
    for (const char* name : {"accelerateopt", "newsopt", "navigateopt", "videoopt"}) {
        add(name);
    }
    order.append(newsPane_);
    order.append(navigationPane_);
    for (const char* name : {"logo_url", "menubtn", "settingBtn", "minbtn", "closebtn"}) {
        add(name);
    }
    pm_.SetTabOrder(order);
    // The server list takes the keyboard first.
    pm_.SetFocusNeeded(serverList_);
}

// ---- Tray, balloons, show and exit -------------------------------------------------------

void MainWindow::CreateTray() {
    // The tip is cut to 127 characters here and in RenewTrayTexts.
    tray_ = std::make_unique<TrayIcon>();
    tray_->Add(kIconIdle, Lang(QStringLiteral("rideze")).left(127));
    RenewTrayTexts();
    const WindowPoster poster = Poster();
    // A click on the icon (the panels of today send a single one) shows the windows. The
    // menu is the notification area's: Qt hands it over and the host shows it.
    tray_->SetClickHandler([poster](TrayIcon::Click click) {
        // Clicks are turned into posted window messages; HandleMessage shows the windows for
        // either kind, and other clicks do nothing here.
        if (click == TrayIcon::Click::Double) {
            poster.Message(kTrayMessage, kIconIdle, kTrayDoubleClick);
        } else if (click == TrayIcon::Click::Left) {
            poster.Message(kTrayMessage, kIconIdle, kTrayLeftClick);
        }
    });
    // Posted: a command may rebuild the menu whose action is still being triggered.
    tray_->SetCommandHandler([poster](int command) {
        poster.Call([command](CWindowWnd& window) {
            static_cast<MainWindow&>(window).OnTrayCommand(command);
        });
    });
    // Posted, so HandleMessage and the tray's other handlers see the change in order on the window
    // thread.
    tray_->SetAvailabilityHandler([poster](bool available) {
        poster.Call([available](CWindowWnd& window) {
            static_cast<MainWindow&>(window).OnTrayAvailability(available);
        });
    });
}

// The state text is the "vpnstate" label's, or else the language text of the status key or the key
// itself; the server name is added only while busy and when one is known.
QString MainWindow::TrayStateLine() const {
    const QString key = controller_->StatusKey();
    const QString state = vpnState_ != nullptr ? vpnState_->GetText() : TextOr(Lang(key), key);
    const QString server = controller_->ConnectedServerName();
    if (!controller_->Busy() || server.isEmpty()) {
        return state;
    }
    return FillPlaceholders(Lang(QStringLiteral("tray_state_server")), {state, server});
}

// Clearing the flag first lets a TrayStateChanged during this renewal schedule another one.
void MainWindow::RenewTrayTexts() {
    trayRenewDue_ = false;
    RenewDetailsLine();
    if (tray_ == nullptr) {
        return;
    }
    const QString state = TrayStateLine();
    QString tip =
        FillPlaceholders(Lang(QStringLiteral("tray_tip")), {Lang(QStringLiteral("rideze")), state});
    if (const QString traffic = TrafficText(); !traffic.isEmpty()) {
        tip += QLatin1Char('\n') + traffic;
    }
    tray_->SetTip(tip.left(127));
    // The connect item does what the connect button does, when the button may be clicked.
    const bool up = controller_->TunnelUp();
    // Without a connect button the menu item stays enabled.
    const bool connectable = connectBtn_ == nullptr || connectBtn_->IsEnabled();
    // The first item is the state line, shown disabled; empty entries are separators.
    tray_->SetMenu({
        {0, state, false},
        {},
        {kCommandConnect,
         Lang(up ? QStringLiteral("str_disconnected_btn") : QStringLiteral("btn_connect")),
         connectable},
        {},
        {kCommandShow, Lang(QStringLiteral("showqexvpn"))},
        {kCommandSettings, Lang(QStringLiteral("setting"))},
        {kCommandHome, Lang(QStringLiteral("home"))},
        {kCommandAbout, Lang(QStringLiteral("about"))},
        {},
        {kCommandExit, Lang(QStringLiteral("exitqexvpn"))},
    });
}

// Renewals are merged: while one is posted and not yet run, further changes post nothing, e.g.
// three SetText calls in a row cause one renewal.
void MainWindow::TrayStateChanged() {
    if (tray_ == nullptr || std::exchange(trayRenewDue_, true)) {
        return;
    }
    Poster().Call([](CWindowWnd& window) { static_cast<MainWindow&>(window).RenewTrayTexts(); });
}

// Posted from the tray's command handler, so it runs on the window thread.
void MainWindow::OnTrayCommand(int command) {
    switch (command) {
        case kCommandAbout:
            OpenAbout();
            break;
        case kCommandSettings:
            OpenSettings();
            break;
        case kCommandShow:
            ShowWindows();
            break;
        case kCommandExit:
            ExitFlow();
            break;
        case kCommandConnect:
            // The tray item obeys the button's enabled state as a click on the button would.
            if (connectBtn_ == nullptr || connectBtn_->IsEnabled()) {
                controller_->OnConnectClick();
            }
            break;
        case kCommandHome:
            OpenHome();
            break;
        default:
            break;  // nothing chosen
    }
}

// With a tray the windows go fully out of sight and hiddenInTray_ records it; without one they are
// minimised so the taskbar still reaches them.
void MainWindow::HideWindows() {
    if (tray_ != nullptr && tray_->IsAvailable()) {
        ShowWindow(false);
        shaped_->Hide();
        hiddenInTray_ = true;
        return;
    }
    shaped_->Hide();
    Minimize();
}

// Acts only when the tray goes away while the windows are hidden in it; the exchange also clears
// the flag, so this happens once.
void MainWindow::OnTrayAvailability(bool available) {
    if (available || !std::exchange(hiddenInTray_, false)) {
        return;
    }
    // Back on the taskbar, as a minimise without a tray leaves them.
    Minimize();
}

void MainWindow::SetTrayIcon(int iconId) {
    if (tray_ != nullptr) {
        tray_->SetIcon(iconId);
    }
}

// The title is cut to 63 characters and the text to 255; the balloon timer later clears the
// balloon by showing it with empty text.
void MainWindow::ShowBalloon(const QString& text, bool hide) {
    if (tray_ != nullptr) {
        tray_->ShowBalloon(Lang(QStringLiteral("rideze")).left(63), text.left(255));
    }
    SetTimer(kBalloonTimer, kBalloonTimeMs);
    if (hide) {
        HideWindows();
    } else {
        hiddenInTray_ = false;
        shaped_->Show();
        ShowWindow(true, false);
    }
}

// Shows the window, greets with the start balloon and sets the idle icon.
void MainWindow::StartupStep() {
    ShowWindow(true, true);
    ShowBalloon(Lang(QStringLiteral("start")), false);
    SetTrayIcon(kIconIdle);
}

void MainWindow::ShowWindows() {
    hiddenInTray_ = false;
    shaped_->Show();
    ShowWindow(true, true);
}

// Text controls count as client area, so dragging from them does not move the window.
bool MainWindow::IsClientClass(const QString& controlClass) const {
    return controlClass == QLatin1String("TextUI") || WindowBase::IsClientClass(controlClass);
}

// Panes draw without a 3D border and without scroll bars; returning true reports the structure as
// filled.
bool MainWindow::GetHostInfo(DocHostUiInfo& info) {
    info.cbSize = 20;
    info.dwFlags = kDocHostFlagNo3DBorder | kDocHostFlagScrollNo;
    info.dwDoubleClick = 0;
    return true;
}

LRESULT MainWindow::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_DESTROY:
            // Destroying the main window ends the whole client.
            hooks_.quit();
            break;
        case WM_CLOSE:
            // Returning 0 keeps the default close from destroying the window; ExitFlow decides
            // whether to leave.
            ExitFlow();
            return 0;
        case WM_SIZE:
            // The shadow window goes and comes back with the main window.
            if (wParam == SIZE_MINIMIZED) {
                shaped_->Hide();
            } else if (IsVisible() && !IsMinimized()) {
                shaped_->Show();
            }
            // Details are watched only while the window is on screen and not minimised.
            UpdateDetailsWatch(wParam != SIZE_MINIMIZED && IsVisible() && !IsMinimized());
            break;
        case WM_SHOWWINDOW:
            UpdateDetailsWatch(wParam != 0 && !IsMinimized());
            break;
        case kCatalogueRefreshed:
            OnCatalogueRefreshed();
            return 0;
        case kTrayMessage:
            if (lParam == kTrayLeftClick || lParam == kTrayDoubleClick) {
                ShowWindows();
            }
            return 0;
        case WM_TIMER:
            if (wParam == kBalloonTimer) {
                KillTimer(kBalloonTimer);
                if (tray_ != nullptr) {
                    tray_->ShowBalloon(Lang(QStringLiteral("rideze")).left(63), QString());
                }
                return 0;
            }
            if (wParam == kResortTimer) {
                Resort();
                return 0;
            }
            // With the tunnel still up the timer keeps running and this branch is checked again at
            // the next tick.
            if (wParam == kExitTimer) {
                if (!controller_->TunnelUp()) {
                    KillTimer(kExitTimer);
                    FinishExit();
                }
                return 0;
            }
            break;
        default:
            break;
    }
    return WindowBase::HandleMessage(msg, wParam, lParam);
}

void MainWindow::Notify(TNotifyUI& msg) {
    const QString& type = msg.sType;
    const QString sender = msg.pSender != nullptr ? msg.pSender->GetName() : QString();
    if (type == QLatin1String("windowinit")) {
        Init();
    } else if (type == QLatin1String("selectchanged")) {
        // Both the option that gained and the one that lost the selection notify; only the gain is
        // acted on.
        auto* option = dynamic_cast<COptionUI*>(msg.pSender);
        if (option == nullptr || !option->IsSelected()) {
            return;  // the option that lost its selection
        }
        if (sender == QLatin1String("accelerateopt")) {
            SelectTab(0, nullptr, {});
        } else if (sender == QLatin1String("newsopt")) {
            SelectTab(1, newsPane_, links_.news);
        } else if (sender == QLatin1String("navigateopt")) {
            SelectTab(2, navigationPane_, links_.navigation);
        } else if (sender == QLatin1String("videoopt")) {
            SelectTab(3, nullptr, {});
        } else if (sender == QLatin1String("radio_manual_protocol")) {
            controller_->OnManualSelectChanged(true);
        } else if (sender == QLatin1String("radio_auto_procotol")) {
            controller_->OnManualSelectChanged(false);
        }
    } else if (type == QLatin1String("click")) {
        if (sender == QLatin1String("settingBtn")) {
            OpenSettings();
        } else if (sender == QLatin1String("logo_url")) {
            OpenHome();
        } else if (sender == QLatin1String("menubtn")) {
            OpenMenu(msg.ptMouse);
        } else if (sender == QLatin1String("closebtn")) {
            ExitFlow();
        } else if (sender == QLatin1String("minbtn")) {
            Minimise();
        } else if (sender == QLatin1String("btn_test")) {
            StartProbe();
        } else if (sender == QLatin1String("btn_kick")) {
            StartKick();
        } else if (sender == QLatin1String("btn_connect")) {
            controller_->OnConnectClick();
        } else if (sender == QLatin1String("btnManual") ||
                   sender == QLatin1String("radio_manual_protocol")) {
            controller_->OnManualClick();
        } else if (const int mode = RouteModeOfControl(sender); mode >= 0) {
            controller_->OnRouteModeClick(mode);
        } else if (RegionBucketOfOption(sender) >= 0 || sender == kFastestOption) {
            ShowRegion(sender);
        }
    } else if (type == QLatin1String("headerclick")) {
        if (sender == kDelayHeader) {
            SortBy(ServerSortKey::Latency);
        } else if (sender == kLoadHeader) {
            SortBy(ServerSortKey::Load);
        }
    } else if (IsProtocolNotification(type)) {
        controller_->OnProtocolNotification(type, sender);
    } else if (type == QLatin1String("timer") && sender == QLatin1String("btn_connect")) {
        // Stopping the timer first makes each reconnect timer fire once.
        pm_.KillTimer(msg.pSender, static_cast<UINT>(msg.wParam));
        controller_->OnReconnectTimer();
    } else if (type == QLatin1String("menu_About")) {
        OpenAbout();
    } else if (type == QLatin1String("menu_Setting")) {
        OpenSettings();
    } else if (type == QLatin1String("menu_Home")) {
        OpenHome();
    } else if (type == QLatin1String("itemselect") && sender == kServerList) {
        OnServerSelected();
    } else if (type == QLatin1String("itemactivate") && serverList_ != nullptr &&
               serverList_->GetItemIndex(msg.pSender) == serverList_->GetCurSel() &&
               serverList_->GetCurSel() >= 0) {
        // Enter or a double click on the chosen server connects, as the button does; it never
        // ends a connection.
        if (controller_->State() == ConnectionState::Idle && connectBtn_ != nullptr &&
            connectBtn_->IsEnabled()) {
            controller_->OnConnectClick();
        }
    }
    // A box this handler opened may have held back the network rule.
    NetworkRuleReady();
}

// ---- Initialisation and language ---------------------------------------------------------

void MainWindow::Init() {
    // Links come first: the pane hosts and the portal address below are built from them.
    ReadLinks();
    // The panes stay on the service's hosts; pages elsewhere open in the user's browser.
    const QStringList paneHosts = PaneHosts(links_);
    for (CWebBrowserUI* pane : {portalPane_, newsPane_, navigationPane_}) {
        if (pane != nullptr) {
            pane->SetAllowedHosts(paneHosts);
            pane->SetBrowserOpener(
                [this](const QString& address) { return OpenInBrowser(address); });
        }
    }
    // The portal address carries the account name, password and language, with hosts taken from
    // the installed version files.
    portalUrl_ = PortalAddress(links_.portal, PortalKeyHosts(VersionUrlFiles::Current().installed),
                               context_.settings.Username(), context_.settings.Password(),
                               CurrentLanguageCode());
    if (portalPane_ != nullptr) {
        portalPane_->NavigateUrl(QStringLiteral("about:blank"));
        portalPane_->NavigateUrl(portalUrl_);
    }
    // Texts are set before the catalogue is shown, so rows and headers use the chosen language.
    ApplyLanguage(CurrentLanguageCode());
    ParseCatalogue();
    // Sending a click to the remembered region runs the same path as a user's click, probing
    // included.
    if (CControlUI* region = Find(list_.Region())) {
        pm_.SendNotify(region, QStringLiteral("click"));
    }
    kickBase_ = KickBaseAddress(context_.login->ActiveUrl());
    // Set before the connect at start and the network check, because NetworkRuleState reports it
    // as loggedIn.
    initialised_ = true;
    ConnectAtStart();
    OnNetworkChanged();
}

void MainWindow::ReadLinks() {
    // A failed read is reported in a box, and Init goes on with the links as they then stand.
    if (!ReadMainLinks(VersionUrlFiles::Current(), links_)) {
        MessageBox::Ask(this, QStringLiteral("ok"), Lang(QStringLiteral("msg_no_version")));
    }
}

// Table-driven: entries for controls the skin lacks are skipped, and each entry sets either the
// tooltip or the text.
void MainWindow::ApplyLanguage(const QString& code) {
    SelectLanguage(code);
    LoadLanguageTable();
    for (const ControlText& entry : MainControlTexts()) {
        CControlUI* control = Find(QString::fromLatin1(entry.control));
        if (control == nullptr) {
            continue;
        }
        const QString text = Lang(QString::fromLatin1(entry.key));
        if (entry.toolTip) {
            control->SetToolTip(text);
        } else {
            control->SetText(text);
        }
    }
    if (connectBtn_ != nullptr) {
        // The connect button's caption depends on the tunnel, so it is set apart from the table.
        connectBtn_->SetText(Lang(controller_->TunnelUp() ? QStringLiteral("str_disconnected_btn")
                                                          : QStringLiteral("btn_connect")));
    }
    ShowSortHeaders();
    ShowProbeProgress();
    RetitleWindows();
    if (shaped_) {
        shaped_->SetTitle(Lang(QStringLiteral("rideze")));
    }
    // The status line is set again from its key, now in the new language.
    controller_->SetStatusText(controller_->StatusKey());
    RenewTrayTexts();
}

bool MainWindow::RowsComplete() const {
    // True without a list control, or when the list has an item for every row shown.
    return serverList_ == nullptr || serverList_->GetCount() == list_.Count();
}

QString MainWindow::CurrentServerText() const {
    return curNode_ != nullptr ? curNode_->GetText() : QString();
}

void MainWindow::ShowCurrentServer(const QString& text) {
    if (curNode_ != nullptr) {
        curNode_->SetText(text);
    }
}

// ---- Catalogue ---------------------------------------------------------------------------

void MainWindow::ParseCatalogue() {
    // Everything indexed by the old rows is reset: the highlight, the fastest pick waiting for a
    // probe (0 means none) and the list's items, and the controller is told its row indexes no
    // longer hold.
    catalogue_ = rideze::ParseCatalogue(answer_);
    list_.Clear();
    highlightedRow_ = -1;
    fastestAfterProbe_ = 0;
    if (serverList_ != nullptr) {
        serverList_->RemoveAll();
    }
    controller_->ListRebuilt();
}

void MainWindow::ShowRegion(const QString& optionName) {
    // The connected server's name lets the list find the connected row; when Show reports nothing
    // to show, the list is left as it was.
    if (serverList_ == nullptr ||
        !list_.Show(catalogue_, optionName, controller_->ConnectedServerName())) {
        return;
    }
    serverList_->RemoveAll();
    controller_->ListRebuilt();
    fastestAfterProbe_ = 0;
    const bool fastest = list_.IsFastest();
    if (!fastest) {
        connectFastestPending_ = false;  // the user went to another region first
    }
    if (fastest) {
        ShowSortHeaders();  // every server the account may use, the quickest first
    }
    highlightedRow_ = -1;
    // Fresh figures are only looked for in the fastest view.
    const bool fresh = fastest && list_.TakeFreshFigures(hooks_.now());
    list_.ApplyOrder();
    serverList_->SetRowCount(list_.Count());
    // The position in the shown order of the connected row; negative when it is not among the
    // rows.
    const int connected = list_.Order().ShownAt(list_.ConnectedRow());
    if (connected >= 0) {
        // The connected server is among the rows: it stays the selected, locked row.
        controller_->ConnectedRowShownAt(connected);
        serverList_->SelectItem(connected);
        controller_->LockServerList(true);
    }

    const bool busy = controller_->Busy();
    // An empty region with no connection clears the current server and protocol labels; with a
    // connection they still name the connection and are left.
    if (list_.Count() == 0) {
        if (!busy) {
            ShowCurrentServer(Lang(QStringLiteral("str_no")));
            controller_->ClearProtocol();
            if (CControlUI* label = Find(QStringLiteral("curtype"))) {
                label->SetText(Lang(QStringLiteral("NULL")));
            }
        }
        return;
    }
    if (!busy) {
        // While a connection holds the list, the selection stays on the connected row.
        serverList_->SelectItem(0);
    }
    if (fresh) {
        // Figures no older than a few minutes: no need to make the user wait for new ones.
        SelectFastest();
        return;
    }
    if (fastest && !busy) {
        // Records which list the pick belongs to, so that probe results for a list shown earlier
        // cannot pick a server in this one.
        fastestAfterProbe_ = list_.Generation();
    }
    StartProbe();
    // When StartProbe sent nothing, nothing will finish a batch, so the pick happens now; e.g.
    // with every row already probed, pending stays 0 and the fastest is selected at once.
    if (fastestAfterProbe_ == list_.Generation() && probes_->pending.load() == 0) {
        SelectFastest();  // nothing was sent
    }
}

// Both the waiting pick and the connect request are used up first, even when the pick is then
// skipped because of a connection.
void MainWindow::SelectFastest() {
    fastestAfterProbe_ = 0;
    const bool connect = std::exchange(connectFastestPending_, false);
    if (serverList_ == nullptr || controller_->Busy()) {
        return;
    }
    const int row = list_.PickFastest();
    if (row >= 0) {
        serverList_->SelectItem(list_.Order().ShownAt(row));
        if (connect) {
            ConnectByItself();
        }
    }
}

// After the new order, the selected row is scrolled into view.
void MainWindow::SortBy(ServerSortKey key) {
    list_.SortBy(key);
    ShowSortHeaders();
    Resort();
    if (serverList_ != nullptr) {
        serverList_->EnsureVisible(serverList_->GetCurSel());
    }
}

// A resort waiting on its timer is done now, so the timer is stopped.
void MainWindow::Resort() {
    if (serverList_ == nullptr) {
        return;
    }
    if (std::exchange(resortDue_, false)) {
        KillTimer(kResortTimer);
    }
    const ServerListOrder before = list_.Order();
    // The selection is kept as the parsed row, so it can be found again in the new order.
    const int selected = before.RowAt(serverList_->GetCurSel());
    // When the order did not change, indexes stay valid and nothing is redrawn.
    if (!list_.ApplyOrder()) {
        return;
    }
    // Indexes count rows as shown: the controller's follow their servers.
    const ServerListOrder& order = list_.Order();
    // Maps each old shown index to its new one; e.g. if shown row 0 held parsed row 5 and row 5 is
    // now shown at 3, the controller's 0 becomes 3.
    controller_->RowsReordered([&](int shown) { return order.ShownAt(before.RowAt(shown)); });
    serverList_->RowsReordered(order.ShownAt(selected));
}

void MainWindow::ShowSortHeaders() {
    // The sorted column gets an arrow: down for descending, up for ascending.
    const struct {
        const QString& control;
        ServerSortKey key;
    } headers[] = {{kDelayHeader, ServerSortKey::Latency}, {kLoadHeader, ServerSortKey::Load}};
    for (const auto& header : headers) {
        if (CControlUI* control = Find(header.control)) {
            QString text = Lang(header.control);
            if (list_.Order().Key() == header.key) {
                text += list_.Order().Descending() ? QStringLiteral(" \u25BC")
                                                   : QStringLiteral(" \u25B2");
            }
            control->SetText(text);
        }
    }
}

// Called by the list with a shown index; the latency text and the highlight are looked up by
// parsed row, since both stay with the server across orders. An index beyond the rows gives null.
CListContainerElementUI* MainWindow::MakeRow(int index) const {
    namespace attr = row_attributes;
    const ServerRow* shown = list_.ShownRow(index);
    if (shown == nullptr) {
        return nullptr;
    }
    const ServerRow& row = *shown;
    const int parsed = list_.Order().RowAt(index);
    auto* element = new CListContainerElementUI;
    element->ApplyAttributeList(QString::fromLatin1(attr::kRow));
    auto* body = new CHorizontalLayoutUI;
    body->ApplyAttributeList(QString::fromLatin1(attr::kBody));

    auto* first = new CHorizontalLayoutUI;
    first->ApplyAttributeList(QString::fromLatin1(attr::kFirstArea));
    auto* flag = new CControlUI;
    flag->ApplyAttributeList(row.FlagAttributes());
    first->Add(flag);
    CLabelUI* name = NewLabel(QStringLiteral("serv_name"), attr::kName, row.name);
    first->Add(name);
    body->Add(first);

    CLabelUI* desc = NewLabel(QStringLiteral("serv_desc"), attr::kDesc, row.info);
    body->Add(desc);
    CLabelUI* delay =
        NewLabel(QStringLiteral("serv_delay"), attr::kDelay, list_.LatencyText(parsed));
    body->Add(delay);

    auto* last = new CHorizontalLayoutUI;
    last->ApplyAttributeList(QString::fromLatin1(attr::kLastArea));
    auto* loadBox = new CContainerUI;
    loadBox->ApplyAttributeList(QString::fromLatin1(attr::kLoadBox));
    auto* load = new CProgressUI;
    load->SetName(QStringLiteral("serv_playload"));
    load->ApplyAttributeList(QString::fromLatin1(attr::kLoadBar));
    load->SetMinValue(0);
    load->SetMaxValue(100);
    load->SetValue(row.loadPercent);
    load->SetForeImage(row.loadImage);
    loadBox->Add(load);
    last->Add(loadBox);
    CLabelUI* percent = NewLabel(QStringLiteral("percent"), attr::kPercent, row.percentText);
    last->Add(percent);
    body->Add(last);

    body->Add(NewDataLabel(QStringLiteral("serv_ip"), row.ip));
    body->Add(NewDataLabel(QStringLiteral("serv_allow"), row.allow));
    body->Add(NewDataLabel(QStringLiteral("conn_type"), row.connectType));
    for (const ProtocolOffer& offer : row.offers) {
        body->Add(NewDataLabel(offer.name, offer.value));
    }
    body->Add(NewDataLabel(QStringLiteral("area"), row.area));

    // The highlight is part of the row as built, so HighlightRow has the list rebuild the rows
    // involved.
    if (parsed == highlightedRow_) {
        for (CLabelUI* label : {name, desc, delay, percent}) {
            label->ApplyAttributeList(QString::fromLatin1(attr::kHighlightColours));
        }
    }
    element->Add(body);
    return element;
}

// The highlight is kept as a parsed row; the old and the new row are both redrawn when they
// differ.
void MainWindow::HighlightRow(int index) {
    const int parsed = list_.Order().RowAt(index);
    const int old = std::exchange(highlightedRow_, parsed);
    if (serverList_ != nullptr && old != parsed) {
        serverList_->RowChanged(list_.Order().ShownAt(old));
        serverList_->RowChanged(index);
    }
}

// While a connection holds the list, a selection is ignored.
void MainWindow::OnServerSelected() {
    // A server the user picks while the fastest list is being probed stays picked.
    if (fastestAfterProbe_ != 0) {
        connectFastestPending_ = false;
    }
    fastestAfterProbe_ = 0;
    if (controller_->Busy() || serverList_ == nullptr) {
        return;
    }
    const int row = serverList_->GetCurSel();
    HighlightRow(row);
    controller_->OnServerSelected(row);
}

// Each hook captures this, so the hooks are valid only while this window exists.
SettingsWindow::Hooks MainWindow::SettingsHooks() {
    SettingsWindow::Hooks hooks;
    hooks.attemptSteps = [this] { return attemptRecord_.Steps(); };
    hooks.applyLanguage = [this](const QString& code) { ApplyLanguage(code); };
    hooks.refreshCatalogue = [this] { RefreshCatalogue(); };
    hooks.helperBus = hooks_.helperBus;
    // A program is routed while a tunnel is up or being made, as the service takes it.
    hooks.tunnelUp = [this] {
        const ConnectionState state = controller_->State();
        return state == ConnectionState::Connecting || state == ConnectionState::Connected ||
               state == ConnectionState::Reconnecting;
    };
    return hooks;
}

void MainWindow::RefreshCatalogue() {
    const WindowPoster poster = Poster();
    // The worker's answer is posted back and handled as a kCatalogueRefreshed message, called
    // directly on the window thread.
    hooks_.refresh(CaptureCatalogueRefreshRequest(context_.settings, context_.login->ActiveUrl(),
                                                  context_.http),
                   [poster](QString answer) {
                       poster.Call([answer = std::move(answer)](CWindowWnd& window) {
                           auto& frame = static_cast<MainWindow&>(window);
                           frame.pendingAnswer_ = answer;
                           frame.HandleMessage(kCatalogueRefreshed, 0, 0);
                       });
                   });
}

void MainWindow::OnCatalogueRefreshed() {
    // An empty answer keeps the previous one, but the catalogue is still parsed and shown again.
    if (!pendingAnswer_.isEmpty()) {
        answer_ = std::exchange(pendingAnswer_, QString());
    }
    ParseCatalogue();
    // Showing the region also starts the one probe batch of the refresh.
    if (CControlUI* region = Find(list_.Region())) {
        pm_.SendNotify(region, QStringLiteral("click"));
    }
    // The label shows the connected row while busy, otherwise the selected one.
    const ServerRow* row = list_.ShownRow(controller_->Busy() ? controller_->ConnectedRowIndex()
                                                              : controller_->SelectedRowIndex());
    ShowCurrentServer(row != nullptr ? row->name : Lang(QStringLiteral("str_no")));
    if (CControlUI* label = Find(QStringLiteral("curtype"))) {
        label->SetText(Lang(rideze::ProtocolName(controller_->Protocol())));
    }
    if (CControlUI* label = Find(QStringLiteral("curmode"))) {
        label->SetText(
            Lang(QString::fromLatin1(RouteModeControlsOf(controller_->RouteModeIndex()).label)));
    }
    controller_->ShowForeignTunnel();
}

void MainWindow::OnForeignTunnelUp(const QByteArray& address, TunnelAsked asked) {
    if (asked.Known()) {
        // The server's name is looked up only when the tunnel says which server it reached; an
        // unlisted address leaves the name empty.
        asked.serverName = ServerNameOf(catalogue_, asked.server);
    }
    controller_->OnForeignTunnelUp(address, asked);
}

// ---- Latency -----------------------------------------------------------------------------

void MainWindow::StartProbe() {
    // The test button stays disabled until a batch ends or nothing is sent.
    if (testBtn_ != nullptr) {
        testBtn_->SetEnabled(false);
    }
    if (serverList_ == nullptr) {
        return;
    }
    if (controller_->Busy()) {
        // No echoes through (or around) a tunnel: redraw what the last probes found.
        list_.ShowRememberedDelays();
        serverList_->AllRowsChanged();
        if (list_.Order().Key() == ServerSortKey::Latency) {
            Resort();
        }
        return;
    }
    // Rows never probed are redrawn so they show that they are waiting.
    ServerList::ProbePlan plan = list_.PlanProbe();
    if (plan.unprobedRows) {
        serverList_->AllRowsChanged();
    }
    std::vector<std::uint32_t> addresses = std::move(plan.addresses);
    if (addresses.empty()) {
        if (probes_->pending.load() == 0 && testBtn_ != nullptr) {
            testBtn_->SetEnabled(true);
        }
        return;
    }
    // The counters rise before any echo is sent, so an early result cannot bring pending to 0
    // while others are still due; the total adds up over overlapping batches.
    probes_->pending.fetch_add(static_cast<int>(addresses.size()));
    probeTotal_ += static_cast<int>(addresses.size());
    ShowProbeProgress();
    const WindowPoster poster = Poster();
    auto apply = [poster](EchoResult result, std::size_t) {
        poster.Call([result](CWindowWnd& window) {
            static_cast<MainWindow&>(window).ApplyProbeResult(result);
        });
    };
    // Whether local echoes are possible is asked once per window.
    if (!localProbes_) {
        localProbes_ = platform::icmp().Available();
    }
    if (*localProbes_) {
        StartProbeBatch(probes_, std::move(addresses), std::move(apply));
        return;
    }
    if (!remoteProbes_) {
        remoteProbes_ = std::make_unique<RemoteProbes>(hooks_.helperBus);
    }
    // Without local echoes the helper service probes; the running count ends through the counters
    // handle, not through the window.
    probes_->running.fetch_add(1);
    remoteProbes_->Start(
        addresses, [apply](const EchoResult& result, std::size_t index) { apply(result, index); },
        [counters = probes_] { counters->running.fetch_sub(1); });
}

void MainWindow::ApplyProbeResult(const EchoResult& result) {
    // Only rows whose figures changed are redrawn, at their shown positions.
    for (const int row : list_.ApplyResult(result, hooks_.now())) {
        if (serverList_ != nullptr) {
            serverList_->RowChanged(list_.Order().ShownAt(row));
        }
    }
    // fetch_sub returns the count before it: 1 means this was the last echo outstanding.
    const bool batchDone = probes_->pending.fetch_sub(1) == 1;
    ++probeDone_;
    if (batchDone) {
        probeTotal_ = 0;
        probeDone_ = 0;
    }
    ShowProbeProgress();
    if (batchDone && !controller_->Busy() && testBtn_ != nullptr) {
        testBtn_->SetEnabled(true);
    }
    // With the list sorted by latency, a finished batch resorts at once; otherwise one resort is
    // scheduled per delay, so a stream of results does not reorder the list on each one.
    if (list_.Order().Key() == ServerSortKey::Latency) {
        if (batchDone) {
            Resort();
        } else if (!std::exchange(resortDue_, true)) {
            SetTimer(kResortTimer, kResortDelayMs);
        }
    }
    // The fastest is picked only for the list whose showing asked for it.
    if (batchDone && fastestAfterProbe_ != 0 && fastestAfterProbe_ == list_.Generation()) {
        SelectFastest();
    }
}

// Shows done over total, e.g. 3 of 10 echoes puts "3/10" into the testing text; with no batch
// running the button has its plain caption.
void MainWindow::ShowProbeProgress() {
    if (testBtn_ == nullptr) {
        return;
    }
    // Told on the button as the results come in: nothing runs just to show it.
    testBtn_->SetText(
        probeTotal_ == 0
            ? Lang(QStringLiteral("btn_test"))
            : FillPlaceholder(Lang(QStringLiteral("str_testing")),
                              QStringLiteral("%1/%2").arg(probeDone_).arg(probeTotal_)));
}

// ---- Tabs, links and windows -------------------------------------------------------------

void MainWindow::SelectTab(int page, CWebBrowserUI* pane, const QString& address) {
    // Only the news and navigation tabs load an address when chosen.
    if (auto* tabs = dynamic_cast<CTabLayoutUI*>(Find(QStringLiteral("switch")))) {
        tabs->SelectItem(page);
    }
    if (pane != nullptr) {
        pane->NavigateUrl(QStringLiteral("about:blank"));
        pane->NavigateUrl(address);
    }
}

void MainWindow::OpenHome() {
    // The link check may refuse the address, and then nothing opens.
    if (const std::optional<QUrl> url = CheckWebLink(links_.home, u"home page")) {
        OpenInBrowser(url->toString(QUrl::FullyEncoded));
    }
}

// Also the panes' opener for pages off the service's hosts; true only when the page opened, and
// any failure is told in a box.
bool MainWindow::OpenInBrowser(const QString& address) {
    const OpenResult result = hooks_.openUrl(address);
    if (const QString why = OpenFailureMessage(result, address); !why.isEmpty()) {
        MessageBox::Ask(this, QStringLiteral("ok"), why);
    }
    return result == OpenResult::Opened;
}

void MainWindow::OpenMenu(QPoint clientPos) {
    // A keyboard or test click has a null position and is placed under the menu button.
    auto* menu = new PopupMenu;
    menu->Init(menuBtn_);
    // A click from the keyboard or a test has no mouse position: open under the button.
    if (clientPos.isNull() && menuBtn_ != nullptr) {
        clientPos = menuBtn_->GetPos().bottomLeft();
    }
    menu->ShowAt(GetWindowRect().topLeft() + clientPos);
}

void MainWindow::OpenAbout() {
    auto* about = new AboutBox;
    about->RunModal(this);
}

void MainWindow::OpenSettings() {
    if (hooks_.openSettings) {
        hooks_.openSettings(*this);
    }
}

void MainWindow::StartKick() {
    const WindowPoster poster = Poster();
    // The kick runs on a worker; an empty reply shows no box.
    hooks_.kick(CaptureKickRequest(context_.settings, kickBase_, controller_->KickServerAddress(),
                                   controller_->TunnelAddress(), context_.http),
                [poster](const QString& text) {
                    poster.Call([text](CWindowWnd& window) {
                        if (!text.isEmpty()) {
                            MessageBox::Ask(&window, QStringLiteral("ok"), text);
                        }
                    });
                });
}

void MainWindow::Minimise() {
    // Without a tunnel, minimising goes to the taskbar as usual.
    if (controller_->TunnelUp()) {
        // Into the tray while a tunnel is up.
        HideWindows();
        return;
    }
    shaped_->Hide();
    Minimize();
}

void MainWindow::ExitFlow() {
    // The windows come back before any question is asked.
    ShowWindows();
    if (controller_->TunnelUp()) {
        // On OK the tunnel is ended and the exit timer waits for it to go down; on cancel the
        // client stays as it was.
        if (MessageBox::Ask(this, QStringLiteral("okcancel"),
                            Lang(QStringLiteral("msg_node_linked"))) == 1) {
            Disconnect();
            SetTimer(kExitTimer, kExitPollMs);
        }
        return;
    }
    if (controller_->State() == ConnectionState::Connecting) {
        // The attempt ends whatever the answer below.
        StopAttempt();
    }
    // Answer 1 is OK; any other answer keeps the client running.
    if (MessageBox::Ask(this, QStringLiteral("okcancel"), Lang(QStringLiteral("msg_sure_exit"))) ==
        1) {
        FinishExit();
    }
}

void MainWindow::Disconnect() {
    controller_->Disconnect();
}

// The service's engine removes the routes of an attempt it ends.
void MainWindow::StopAttempt() {
    controller_->StopAttempt();
}

void MainWindow::FinishExit() {
    // The tray icon is removed before the message loop ends.
    if (tray_ != nullptr) {
        tray_->Remove();
    }
    hooks_.quit();
}

// ---- Connecting by itself ----------------------------------------------------------------

void MainWindow::ConnectAtStart() {
    // Reads the start setting once, from Init, after the catalogue is shown.
    switch (StartConnectOf(context_.settings.connect_at_start)) {
        case StartConnect::Off:
            return;
        case StartConnect::LastServer: {
            const QString address = QString::fromLatin1(context_.settings.last_server);
            // Only a canonical IPv4 address is looked up; anything else, or an address not in the
            // catalogue, logs and connects to nothing.
            const std::optional<std::uint32_t> key =
                IsCanonicalIpv4(address) ? ParseIpv4(address) : std::nullopt;
            const auto found =
                key ? list_.IndexByAddress().find(*key) : list_.IndexByAddress().end();
            if (found == list_.IndexByAddress().end() || serverList_ == nullptr) {
                WriteLog(QStringLiteral("the last server is not in the list: no connect at start"));
                return;
            }
            serverList_->SelectItem(list_.Order().ShownAt(found->second));
            ConnectByItself();
            return;
        }
        case StartConnect::Fastest:
            if (CControlUI* option = Find(QString::fromLatin1(kFastestOptionName))) {
                // The flag is set before the click, whose ShowRegion path ends in SelectFastest,
                // and that connects once it picks a row.
                connectFastestPending_ = true;
                pm_.SendNotify(option, QStringLiteral("click"));
            }
            return;
    }
}

bool MainWindow::ConnectByItself() {
    // Connects only as a click on the button would: idle, button enabled, no modal box open and a
    // server selected; false otherwise.
    if (controller_->State() != ConnectionState::Idle || connectBtn_ == nullptr ||
        !connectBtn_->IsEnabled() || WindowBase::ModalCount() > 0 ||
        controller_->SelectedRowIndex() < 0) {
        return false;
    }
    controller_->OnConnectClick();
    return true;
}

// Gathers what the untrusted-network rule needs; a fastest pick still waiting to connect counts as
// a tunnel being made.
UntrustedNetworkRule::State MainWindow::NetworkRuleState() const {
    UntrustedNetworkRule::State state;
    const ClientSettings& s = context_.settings;
    state.enabled = s.ConnectUntrusted();
    state.loggedIn = initialised_;
    // The fastest server is still being picked for the connect at start: an attempt is due.
    state.tunnelBusy =
        controller_->Busy() || controller_->ForeignTunnel() || connectFastestPending_;
    state.userBusy = WindowBase::ModalCount() > 0;
    state.trusted = TrustedUuids(ParseTrustedNetworks(s.trusted_networks));
    return state;
}

void MainWindow::OnNetworkChanged() {
    if (!context_.networks) {
        return;
    }
    const NetworkMonitor::Network primary = context_.networks->Primary();
    // A connect by itself is logged only when the rule asks for it and ConnectByItself actually
    // starts it.
    if (networkRule_.OnNetworkChanged(primary.uuid, NetworkRuleState()) && ConnectByItself()) {
        WriteLog(QStringLiteral("connecting by itself on a network not trusted: ") + primary.name);
    }
}

void MainWindow::NetworkRuleReady() {
    // A decision held back while a box was open is applied once no modal box remains.
    if (context_.networks && networkRule_.Pending() && WindowBase::ModalCount() == 0 &&
        networkRule_.OnReady(NetworkRuleState()) && ConnectByItself()) {
        WriteLog(QStringLiteral("connecting by itself on a network not trusted: ") +
                 context_.networks->Primary().name);
    }
}

// ---- The tunnel's details -------------------------------------------------------------------

void MainWindow::UpdateDetailsWatch(bool shown) {
    // Only a change passes on to the engine; stopping the watch also drops the figures so stale
    // ones are not shown.
    if (shown == detailsWatched_) {
        return;
    }
    detailsWatched_ = shown;
    if (hooks_.watchDetails) {
        hooks_.watchDetails(shown);
    }
    if (!shown) {
        // Figures nobody renews are not shown as current.
        details_.reset();
        RenewDetailsLine();
        TrayStateChanged();
    }
}

void MainWindow::ShowDetails(const TunnelDetails& details) {
    // Figures arriving while unwatched or with no tunnel are ignored.
    if (!detailsWatched_ || !controller_->TunnelUp()) {
        return;
    }
    details_ = details;
    RenewDetailsLine();
    TrayStateChanged();
}

QString MainWindow::TrafficText() const {
    // Empty without figures or without a tunnel, so the tip then has no traffic line.
    if (!details_ || !controller_->TunnelUp()) {
        return {};
    }
    return FillPlaceholders(Lang(QStringLiteral("details_traffic")),
                            {ByteAmountAndRateText(details_->received, details_->receivedPerSecond),
                             ByteAmountAndRateText(details_->sent, details_->sentPerSecond)});
}

QString MainWindow::DetailsText() const {
    if (!details_ || !controller_->TunnelUp()) {
        return {};
    }
    // A start time of zero or less shows as "-", as does an address that is not dotted IPv4.
    const QString since = details_->connectedSinceMs > 0
                              ? QDateTime::fromMSecsSinceEpoch(details_->connectedSinceMs)
                                    .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                              : QStringLiteral("-");
    const QString address = QString::fromLatin1(controller_->TunnelAddress());
    return FillPlaceholders(Lang(QStringLiteral("details_line")),
                            {IsDottedIpv4(address) ? address : QStringLiteral("-"), since,
                             ByteAmountAndRateText(details_->received, details_->receivedPerSecond),
                             ByteAmountAndRateText(details_->sent, details_->sentPerSecond)});
}

void MainWindow::RenewDetailsLine() {
    // Figures are dropped as soon as the tunnel is down, so the line and the tip go empty.
    if (!controller_->TunnelUp()) {
        details_.reset();
    }
    if (connDetails_ != nullptr) {
        connDetails_->SetText(DetailsText());
    }
}

}  // namespace rideze
