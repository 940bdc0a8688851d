#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/AppContext.h"
#include "core/AutoConnect.h"
#include "core/Catalogue.h"
#include "core/ConnectionController.h"
#include "core/DesktopLaunch.h"
#include "core/LatencyProbe.h"
#include "core/MainLinks.h"
#include "core/ServerList.h"
#include "core/ServerOrder.h"
#include "core/SessionKick.h"
#include "engines/remote/RemoteEngines.h"
#include "ui/base/WindowBase.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/UIWeb.h"

namespace rideze {

class ShadowWindow;
class TrayIcon;
class CListUI;
class CListContainerElementUI;
class CLabelUI;
class CWebBrowserUI;

// Custom containers of "main.xml": each builds its own layout into itself and stays empty
// when that layout cannot be built.
class AdStrip : public CContainerUI {
public:
    AdStrip();
    QString GetClass() const override { return QStringLiteral("ZuvadWndUI"); }

private:
    CPaintManagerUI pm_;
};

class VideoTab : public CContainerUI {
public:
    VideoTab();
    QString GetClass() const override { return QStringLiteral("VideoWndUI"); }

private:
    CPaintManagerUI pm_;
};

// Makes "zuvad" and "video" for the layout builder; any other class is the toolkit's.
class MainWindowControls : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(const QString& className) override;
};

// The window the user works in after logging in: the server list with its regions, latency
// column and connection panel on the first tab, news and links panes on the next two, a video
// tab, and the portal pane. It owns the catalogue, the latency probes and the session kick.
// One per process; a second start of the program finds it by its class name "QexFrame".
class MainWindow : public WindowBase, public CWebBrowserEventHandler {
public:
    // Tray icon pictures and menu commands.
    static constexpr int kIconIdle = 111;
    static constexpr int kIconConnected = 119;
    static constexpr int kCommandExit = 12;
    static constexpr int kCommandAbout = 13;
    static constexpr int kCommandShow = 14;
    static constexpr int kCommandSettings = 15;
    static constexpr int kCommandConnect = 16;  // connect, or disconnect while a tunnel is up
    static constexpr int kCommandHome = 17;
    // Mouse messages the tray callback carries in its second parameter (the menu is the
    // notification area's own).
    static constexpr LPARAM kTrayLeftClick = 514;
    static constexpr LPARAM kTrayDoubleClick = 515;
    // Native timers: clear the balloon; finish the exit once the tunnel is down.
    static constexpr UINT kBalloonTimer = 1030;
    static constexpr UINT kBalloonTimeMs = 6000;
    static constexpr UINT kExitTimer = 1039;
    static constexpr UINT kExitPollMs = 200;
    // Sorting by latency while a batch runs: the rows move at most this often, and once more
    // when the batch is done.
    static constexpr UINT kResortTimer = 1040;
    static constexpr UINT kResortDelayMs = 250;
    // Private messages (WM_USER + n).
    static constexpr UINT kTrayMessage = WM_USER;                            // 1024
    static constexpr UINT kCatalogueRefreshed = kCatalogueRefreshedMessage;  // 1026

    // What the window reaches beyond itself; tests replace them.
    struct Hooks {
        // Opens a checked web address in the user's browser (the home page, and what the
        // panes hand on); default OpenWebLink.
        std::function<OpenResult(const QString&)> openUrl;
        std::function<void(MainWindow&)> openSettings;  // modal settings window
        std::function<void()> quit;                     // default: ends the message loop
        // Starts the background catalogue refresh; `post` hands the new answer over.
        std::function<void(CatalogueRefreshRequest, std::function<void(QString)>)> refresh;
        // Starts the kick worker; `show` hands its text over.
        std::function<void(KickRequest, KickShow)> kick;
        // The tunnel engines the program has; a missing one fails its attempts at once.
        ConnectionEngines engines;
        // Makes the engine of every protocol when `engines` has none; default: the root
        // service's, on the system bus. Its reports reach `reports` on the window thread. A
        // null engine leaves the program without engines.
        std::function<std::unique_ptr<RemoteTunnelEngine>(EngineCallbacks& reports)> makeTunnel;
        // The latency probes' service for a user whose group may not open ICMP sockets;
        // default: the root service on the system bus.
        std::function<QDBusConnection()> helperBus;
        // Seconds on a steady clock: how old a measured latency is. Default: the monotonic
        // clock.
        std::function<std::int64_t()> now;
        // Starts (true) or stops the tunnel's details; default: the service's, through the
        // tunnel engine. They come back through ShowDetails.
        std::function<void(bool on)> watchDetails;
    };

    // `answer` is the login answer; `home` the home page address the login window read.
    // `context` must outlive the window.
    MainWindow(AppContext& context, QString answer, QString home);
    MainWindow(AppContext& context, QString answer, QString home, Hooks hooks);
    ~MainWindow() override;

    // Creates the native window as the login window does (800 × 572 at 0, 0, under the
    // product's name) and hides it; the start-up step shows it.
    bool Open();

    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void Notify(TNotifyUI& msg) override;
    bool GetHostInfo(DocHostUiInfo& info) override;

    // Shows the window after the login: with focus, the start balloon, the idle icon.
    void StartupStep();
    // Shows both windows and brings the main window to the front.
    void ShowWindows();
    // A tray balloon that clears itself after 6 s; `hide` hides both windows, else they show.
    void ShowBalloon(const QString& text, bool hide);
    void SetTrayIcon(int iconId);
    TrayIcon* Tray() const { return tray_.get(); }

    // Sets the language and every control text in it.
    void ApplyLanguage(const QString& code);
    // Asks the service for the catalogue again (in the current language); the answer arrives
    // as message 1026.
    void RefreshCatalogue();
    // What the settings window reaches of this window: the relabelling in a new language and
    // the catalogue refresh. This window must outlive the settings window.
    SettingsWindow::Hooks SettingsHooks();
    // Sends the latency probes of the shown rows, or redraws them from the last results while
    // a connection is up or being made.
    void StartProbe();

    // ---- State, for the controller and for tests --------------------------------------------
    ShadowWindow* ShapedWindow() const { return shaped_.get(); }
    const ServerCatalogue& Catalogue() const { return catalogue_; }
    const MainLinks& Links() const { return links_; }
    QString PortalUrl() const { return portalUrl_; }
    QString CurrentRegion() const { return list_.Region(); }
    QString CurrentServerText() const;
    QString KickBase() const { return kickBase_; }
    int SelectedRowIndex() const { return controller_->SelectedRowIndex(); }
    int ConnectedRowIndex() const { return controller_->ConnectedRowIndex(); }
    // Whether the list control holds every row of the shown region (it draws them from the
    // server list, so they are all in as soon as the region is shown).
    bool RowsComplete() const;
    // Address -> the row's index among the region's rows in catalogue order (Order() says
    // where that row is shown).
    const RowIndexByAddress& RowIndex() const { return list_.IndexByAddress(); }
    // Which row of the region is shown where, and the column the list is sorted by.
    const ServerListOrder& Order() const { return list_.Order(); }
    const DelayByAddress& Delays() const { return list_.Delays(); }
    // The window's latency batches: running, and results not yet applied. A share of it stays
    // valid after the window has gone, until the last batch ends.
    const std::shared_ptr<ProbeCounters>& Probes() const { return probes_; }
    rideze::Protocol Protocol() const { return controller_->Protocol(); }
    int RouteModeIndex() const { return controller_->RouteModeIndex(); }
    QString StatusKey() const { return controller_->StatusKey(); }
    ConnectionController& Controller() { return *controller_; }
    // Where the engines report, from any thread: the calls run on the window thread in the
    // order they were made.
    EngineCallbacks& Reports() { return *reports_; }

    // The tunnel's details as the service reads them: shown under the status line and in the
    // tray's tip while the tunnel is up. They are asked for only while the window is shown.
    void ShowDetails(const TunnelDetails& details);
    bool WatchingDetails() const { return detailsWatched_; }
    // The details line under the status ("conndetails"); empty without a tunnel.
    QString DetailsText() const;

protected:
    IDialogBuilderCallback* BuilderCallback() override { return &builderCallback_; }
    void OnCreated() override;
    bool IsClientClass(const QString& controlClass) const override;

private:
    void Init();
    void SetKeyboardOrder();
    void ReadLinks();
    void ParseCatalogue();
    void ShowRegion(const QString& optionName);
    // The list's row `index`, made from the region's parsed row when the list draws it.
    CListContainerElementUI* MakeRow(int index) const;
    void HighlightRow(int index);
    void OnServerSelected();
    void OnCatalogueRefreshed();
    void ApplyProbeResult(const EchoResult& result);
    // "Test speed", or how far the probes are while they run.
    void ShowProbeProgress();
    // Puts the rows in the order's place again; the selected server stays selected.
    void Resort();
    // A click on a column header: sorts by it, or reverses.
    void SortBy(ServerSortKey key);
    // The sorted column's title shows the direction.
    void ShowSortHeaders();
    // The "fastest" list: the row with the lowest figure becomes the selected one.
    void SelectFastest();
    void ShowCurrentServer(const QString& text);
    void SelectTab(int page, CWebBrowserUI* pane, const QString& address);
    void OpenHome();
    // Opens a checked web address through openUrl, saying so when no browser could; whether
    // it opened.
    bool OpenInBrowser(const QString& address);
    void OpenMenu(QPoint clientPos);
    void OpenAbout();
    void OpenSettings();
    void StartKick();
    void Minimise();
    void ExitFlow();
    void FinishExit();
    void Disconnect();
    void StopAttempt();
    // A modal "ok" box for an engine thread: shown on the window thread, waited for there.
    void CreateTray();
    // The tray's tip and menu from the language, the state and the server.
    void RenewTrayTexts();
    // The state shown changed: the tray follows once the handler that changed it is done.
    void TrayStateChanged();
    // "Connected: Tokyo 1", or the state alone while no server is in use.
    QString TrayStateLine() const;
    void OnTrayCommand(int command);
    // Into the tray where there is one, else to the taskbar: the windows stay within reach.
    void HideWindows();
    // The tray went: windows hidden in it come back (minimised).
    void OnTrayAvailability(bool available);
    // A tunnel another program started, with what it was asked with as the service tells it.
    void OnForeignTunnelUp(const QByteArray& address, TunnelAsked asked);
    // Connecting without a click: the setting "connect at start" once the window is up after
    // the login, and the rule for networks the user does not trust.
    void ConnectAtStart();
    void OnNetworkChanged();
    // A decision of the network rule that waited (for the login, for a box) is due.
    void NetworkRuleReady();
    UntrustedNetworkRule::State NetworkRuleState() const;
    // The connect button's walk for the selected server, when nothing is under way and the
    // user is not being asked anything; whether it started.
    bool ConnectByItself();
    // Watches the details while the window is shown (`shown`) and a tunnel may be up.
    void UpdateDetailsWatch(bool shown);
    // Puts the details (or nothing, without a tunnel) on their line.
    void RenewDetailsLine();
    // The traffic part of the details, for the tray's tip: empty unless fresh.
    QString TrafficText() const;

    AppContext& context_;
    Hooks hooks_;
    MainWindowControls builderCallback_;
    std::unique_ptr<ShadowWindow> shaped_;
    std::unique_ptr<TrayIcon> tray_;
    bool trayRenewDue_ = false;  // a renewal of the tray's texts is posted
    bool hiddenInTray_ = false;  // the windows were hidden into the tray

    // Catalogue and list.
    QString answer_;
    ServerCatalogue catalogue_;
    ServerList list_;          // the region's rows, their order, latency and delays
    int highlightedRow_ = -1;  // the row drawn in the selection's text colour (catalogue order)
    // The list (generation) to select the fastest row of once its probe batch is done (0:
    // none).
    std::uint64_t fastestAfterProbe_ = 0;
    bool resortDue_ = false;  // kResortTimer runs
    QString pendingAnswer_;   // handed over with message 1026
    // Connect once the fastest list has picked its server (the setting "connect at start").
    bool connectFastestPending_ = false;
    bool initialised_ = false;  // the window is up after the login
    UntrustedNetworkRule networkRule_;
    int networkListener_ = 0;

    // Latency.
    std::shared_ptr<ProbeCounters> probes_ = std::make_shared<ProbeCounters>();
    // The entries sent since the probes were last all done, and those answered.
    int probeTotal_ = 0;
    int probeDone_ = 0;

    // The connection logic, and the queue through which the engines reach it.
    class View;
    std::unique_ptr<View> view_;
    // The steps of the last attempt (this run's, or the last run's until the first one).
    AttemptRecord attemptRecord_;
    std::unique_ptr<ConnectionController> controller_;
    std::unique_ptr<PostedEngineCallbacks> reports_;
    // Cleared when the window goes, so an engine thread waiting for a box stops waiting.
    // Destroyed first: its threads report into reports_ until they are joined.
    std::unique_ptr<RemoteTunnelEngine> ownTunnel_;
    bool killSwitchAsked_ = false;  // the user was offered to lift a kill switch left over
    // The tunnel's details: asked for while the window is shown; the last that came.
    bool detailsWatched_ = false;
    std::optional<TunnelDetails> details_;
    // Whether this user may open an ICMP socket, learnt at the first probe; without one the
    // probes run in the root service.
    std::optional<bool> localProbes_;
    std::unique_ptr<RemoteProbes> remoteProbes_;

    // Links and texts.
    MainLinks links_;
    QString portalUrl_;
    QString kickBase_;

    // Controls found at creation.
    CControlUI* settingBtn_ = nullptr;
    CControlUI* menuBtn_ = nullptr;
    CControlUI* closeBtn_ = nullptr;
    CControlUI* minBtn_ = nullptr;
    CControlUI* connectBtn_ = nullptr;
    CControlUI* kickBtn_ = nullptr;
    CControlUI* testBtn_ = nullptr;
    CControlUI* radioAbroad_ = nullptr;
    CControlUI* radioGlobal_ = nullptr;
    CControlUI* radioSpecified_ = nullptr;
    CControlUI* vpnState_ = nullptr;
    CControlUI* curNode_ = nullptr;
    CControlUI* connDetails_ = nullptr;
    CListUI* serverList_ = nullptr;
    CWebBrowserUI* portalPane_ = nullptr;
    CWebBrowserUI* newsPane_ = nullptr;
    CWebBrowserUI* navigationPane_ = nullptr;
};

}  // namespace rideze
