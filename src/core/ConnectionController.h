#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/AttemptRecord.h"
#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/ProxySetting.h"

namespace rideze {

// What the connection controller needs from the main window. All calls come on the window
// thread. Control names are the skin's ("btn_connect", "err_lab", …).
class ControllerView {
public:
    virtual ~ControllerView() = default;

    // Language text of `key`, empty when the language has none.
    virtual QString Text(const QString& key) const = 0;

    // The parsed record of row `row` of "serverlist", nullptr when there is no such row.
    virtual const ServerRow* Row(int row) const = 0;
    // A key naming the row of one build of the list, so a rebuilt list is told apart from the
    // old one even where indexes coincide; 0 for no row. RowIndexOfKey is -1 once the row is
    // gone.
    virtual std::uint64_t RowKey(int row) const = 0;
    virtual int RowIndexOfKey(std::uint64_t key) const = 0;
    // Whether rows take the mouse; the list's selection (-1 clears it).
    virtual void SetListLocked(bool locked) = 0;
    virtual void SelectListRow(int row) = 0;
    // Option control name of the region shown ("allopt", …).
    virtual QString CurrentRegion() const = 0;

    virtual void SetText(const QString& controlName, const QString& text) = 0;
    virtual void SetEnabled(const QString& controlName, bool enabled) = 0;
    virtual bool IsEnabled(const QString& controlName) const = 0;
    // Children of the container "conn" only; a name it lacks is ignored.
    virtual void SetConnChildEnabled(const QString& controlName, bool enabled) = 0;
    virtual void SelectRadio(const QString& radioName) = 0;
    virtual bool IsRadioSelected(const QString& radioName) const = 0;

    // Modal message box of style "ok" with the text of `key`.
    virtual void ShowOkBox(const QString& key) = 0;
    // The protocol chooser next to "radio_manual_protocol".
    virtual void OpenProtocolChooser(const QString& effective, const QStringList& offered) = 0;

    // Toolkit timer 2 on "btn_connect".
    virtual void StartReconnectTimer(int milliseconds) = 0;
    virtual void KillReconnectTimer() = 0;

    virtual void SetTrayIcon(int resourceId) = 0;
    // Tray balloon; the windows are hidden when `hideWindows`, else shown.
    virtual void ShowBalloon(const QString& text, bool hideWindows) = 0;

    virtual bool IsFreeAccount() const = 0;
    // The account's user name and password, as the settings hold them now.
    virtual QByteArray UserName() const = 0;
    virtual QByteArray Password() const = 0;
    // The proxy the settings put in force now.
    virtual ProxyEndpoint Proxy() const = 0;
    virtual bool ReconnectEnabled() const = 0;  // setting "reconn"
    virtual bool HideOnConnect() const = 0;     // setting "hide"
    virtual bool UseDns() const = 0;            // setting "use_dns" is exactly "true"
    virtual bool IpsecAllowed() const = 0;      // L2TP may use IPsec (the settings' switch)
    virtual bool ProbesPending() const = 0;
    // The settings' kill switch and its exception for the local networks.
    virtual bool BlockOutsideTunnel() const { return false; }
    virtual bool AllowLocalNetworks() const { return false; }
    // The user's own name servers for the tunnel (ClientSettings::TunnelDns); none: the
    // tunnel's.
    virtual QStringList TunnelDns() const { return {}; }
    virtual void Log(const QString& message) = 0;
    // A tunnel of this window's own came up for `request`.
    virtual void TunnelCameUp(const ConnectionRequest& /*request*/) {}
};

// The engines the program has. `engineFor` gives the engine of a kind, asked at each start (so
// an engine may be made on first use); a missing one (null, or no function) ends an attempt
// with its protocol at once through OnConnectFailed.
struct ConnectionEngines {
    std::function<TunnelEngine*(EngineKind kind)> engineFor;
    // Ends a tunnel of this user that another program started (OnForeignTunnelUp).
    std::function<void()> endForeignTunnel;
};

// The one connection state of the client, in the order an attempt goes through it. Only the
// controller changes it: Connecting when it starts an engine, Disconnecting when the user ends
// a tunnel, and Connected or Idle when the engine's report arrives on the controller's thread.
// Reconnecting: a tunnel that was up no longer carries the traffic and its engine is making it
// again; the user may still end it.
enum class ConnectionState { Idle, Connecting, Connected, Reconnecting, Disconnecting };

inline constexpr int kTrayIconIdle = 111;
inline constexpr int kTrayIconConnected = 119;
inline constexpr int kReconnectDelayMs = 3000;

// A port from an offer value: "LO-HI" gives LO + rand() % (HI - LO) with the generator seeded
// with `seed`; a range whose HI <= LO gives LO; anything else is returned unchanged.
QString PickPortFromValue(const QString& value, std::uint32_t seed);
// The per-thread generator: state * 214013 + 2531011, output bits 16-30.
void SeedPortRandom(std::uint32_t seed);
int NextPortRandom();

// The main window's connection logic without the window: which protocol and route mode the
// next attempt uses, the checks before it, the engine start, the state shown while it runs,
// the automatic walk through a server's offers and the reconnect after a drop. It runs on
// the window thread only; engines reach it through a PostedEngineCallbacks in front of it.
class ConnectionController final : public EngineCallbacks {
public:
    // `reports` is where the engines' calls arrive (the posted queue in front of this
    // object); an attempt without an engine reports its failure there too, so it is handled
    // after the attempt has fully started, like any engine's.
    ConnectionController(ControllerView& view, ConnectionEngines engines,
                         EngineCallbacks* reports = nullptr);
    ~ConnectionController() override;

    ConnectionController(const ConnectionController&) = delete;
    ConnectionController& operator=(const ConnectionController&) = delete;

    void SetReports(EngineCallbacks* reports) { reports_ = reports; }
    // For engines that need this controller's reports before they can be made.
    void SetEngines(ConnectionEngines engines) { engines_ = std::move(engines); }
    void SetClock(std::function<std::int64_t()> secondsNow) { secondsNow_ = std::move(secondsNow); }
    // Where the steps of each attempt are noted (none: nowhere). Not owned.
    void SetRecord(AttemptRecord* record) { record_ = record; }

    // ---- Window events ------------------------------------------------------------------
    // A protocol name from "btnManual"/"radio_manual_protocol" (the chooser), "settingBtn"
    // (server selection) or "menubtn" (automatic walk). Other names are ignored.
    void OnProtocolNotification(const QString& name, const QString& sender);
    void OnManualSelectChanged(bool manual);
    void OnManualClick();
    // A click on a route radio or its label.
    void OnRouteModeClick(int mode);
    // "itemselect" of "serverlist" with the list's current selection.
    void OnServerSelected(int row);
    void OnConnectClick();
    void OnReconnectTimer();
    void Connect(bool reconnect);
    void Disconnect();
    // The exit flow's stop of an attempt still in progress: its engine's stop.
    void StopAttempt();
    // The window rebuilt its list: nothing is selected, or the connected server's row is
    // `row` again.
    void ListRebuilt() { selectedRowIndex_ = -1; }
    // An empty region is shown: no server, so no protocol ("NULL").
    void ClearProtocol() {
        protocol_ = Protocol::None;
        effectiveProtocol_.clear();
        serverProtocols_.clear();
    }
    // The window shows its rows in another order: `shownAt(old)` is where the row shown at
    // `old` is shown now (-1 for none).
    template <typename ShownAt>
    void RowsReordered(ShownAt shownAt) {
        selectedRowIndex_ = selectedRowIndex_ >= 0 ? shownAt(selectedRowIndex_) : -1;
        connectedRowIndex_ = connectedRowIndex_ >= 0 ? shownAt(connectedRowIndex_) : -1;
    }
    void ConnectedRowShownAt(int row) {
        connectedRowIndex_ = row;
        selectedRowIndex_ = row;
    }

    // ---- Engine reports (window thread) -------------------------------------------------
    void SetStatusText(const QString& key) override;
    void OnConnected(const QByteArray& tunnelAddress, const QString& device) override;
    void OnConnectFailed(const QString& message) override;
    void OnDisconnected(bool dropped) override;
    // Kept for the running attempt and shown with its end when no tunnel came of it.
    // kServiceGone, in any state but idle: the end that follows is the service's leaving.
    void OnFailureReason(const QString& key) override;
    void OnReconnecting(const QString& reasonKey) override;

    // A tunnel of this user that another program (the command line) started is up: shown as
    // connected while nothing of this window's own is under way, and ended by the user's
    // disconnect through ConnectionEngines::endForeignTunnel. Gone: back to idle;
    // `serviceGone`: because the service left the bus, which the window then says.
    // `asked`, when known, is what the connection panel shows while that tunnel is up, in
    // place of the window's own choices, which come back when it ends.
    void OnForeignTunnelUp(const QByteArray& tunnelAddress, const TunnelAsked& asked = {});
    void OnForeignTunnelGone(bool serviceGone = false);
    bool ForeignTunnel() const { return foreign_; }
    const TunnelAsked& ForeignAsked() const { return foreignAsked_; }
    // Shows the followed tunnel's server, protocol and route mode in the connection panel
    // again (after the window rewrote it); nothing when none is followed or none was told.
    void ShowForeignTunnel();
    // The service is on the bus again and has no tunnel this window follows: the window stops
    // saying that it left.
    void OnServiceBack();
    // Whether the window says that the service left the bus (since an end it caused, until the
    // service is back or the next attempt).
    bool ServiceAway() const { return serviceAway_; }

    void LockServerList(bool lock);
    // The port for the protocol's offer of `row`, seeded from the clock at each call.
    QString PickPort(const ServerRow& row) const;

    // ---- State --------------------------------------------------------------------------
    ConnectionState State() const { return state_; }
    // An attempt is under way or a tunnel is up (any state but Idle).
    bool Busy() const { return state_ != ConnectionState::Idle; }
    // A tunnel is up: connected, being made again, or being disconnected by the user.
    bool TunnelUp() const {
        return state_ == ConnectionState::Connected || state_ == ConnectionState::Reconnecting ||
               state_ == ConnectionState::Disconnecting;
    }
    // The tunnel's local address the engine reported with the last connect, kept after the
    // tunnel ends (the session kick names it); empty before any tunnel came up.
    QByteArray TunnelAddress() const { return tunnelAddress_; }
    // The request of the last attempt, which each attempt updates: the port only for the
    // protocols that use one. The route mode is global until the first attempt.
    const ConnectionRequest& Request() const { return request_; }
    rideze::Protocol Protocol() const { return protocol_; }
    int RouteModeIndex() const { return routeMode_; }
    QString UserProtocol() const { return userProtocol_; }
    QString EffectiveProtocol() const { return effectiveProtocol_; }
    const QStringList& ServerProtocols() const { return serverProtocols_; }
    int ManualProtocol() const { return manualProtocol_; }
    bool AutoAttemptActive() const { return autoAttemptActive_; }
    int NextAutoProtocol() const { return nextAutoProtocol_; }
    int ReconnectCount() const { return reconnectCount_; }
    int SelectedRowIndex() const { return selectedRowIndex_; }
    int ConnectedRowIndex() const { return connectedRowIndex_; }
    QString ConnectedServerName() const { return connectedServerName_; }
    void SetConnectedServerName(const QString& name) { connectedServerName_ = name; }
    QString ConnectedServerArea() const { return connectedServerArea_; }
    QByteArray KickServerAddress() const { return kickServerAddress_; }
    QString StatusKey() const { return statusKey_; }
    // The language key of why the last attempt failed (core/FailureReason.h), kept until the
    // next attempt starts; empty when no engine said.
    QString FailureReason() const { return failureReason_; }

private:
    QString TextOrKey(const QString& key) const;
    // The route radios and their labels: those the selected server offers, and none while the
    // list is locked (an attempt or a tunnel takes no other mode), so none looks clickable then.
    void EnableRouteModes(bool locked);
    void Refuse(const QString& key);
    void ReturnToIdle();
    // The attempt or tunnel ended because the service left the bus: idle, saying so, and
    // nothing retried (a retry would only start the service while it cleans up after itself).
    void EndedByServiceGone();
    void ContinueAutoWalk();
    // The connection panel shows the window's own server, protocol and route mode.
    void ShowOwnChoices();
    // `message` with the attempt's failure reason before it, when there is one.
    QString WithFailureReason(const QString& message) const;
    // What the error line shows for a failed attempt whose own text is `shown`. In the
    // automatic walk the first attempt that named a reason keeps the line: the offers tried
    // after it fail as its consequence. A refused password ends the walk, as every other
    // offer would be refused the same way.
    QString WalkFailure(const QString& shown);
    // Starts the engine of the protocol; false when the program has none.
    bool StartEngine(const ConnectionRequest& request);
    // Whether the automatic walk may dial `name`: a protocol the client has an engine for and
    // the account may use.
    bool WalkMayDial(const QString& name) const;
    // The next offer from nextAutoProtocol_ on that the walk may dial, moving past those it
    // may not; empty when none is left.
    QString NextWalkOffer();

    ControllerView& view_;
    ConnectionEngines engines_;
    EngineCallbacks* reports_;
    AttemptRecord* record_ = nullptr;
    bool continuingWalk_ = false;      // Connect is the walk's next offer, not a new attempt
    TunnelEngine* running_ = nullptr;  // the engine of the latest attempt
    std::function<std::int64_t()> secondsNow_;

    ConnectionState state_ = ConnectionState::Idle;
    rideze::Protocol protocol_ = rideze::Protocol::None;
    int routeMode_ = kRouteAbroad;
    // The route modes the selected server offers: abroad for one abroad, specified for one at
    // home, global for both.
    bool routeModeOffered_[kRouteModeCount] = {true, true, true};
    QString userProtocol_;
    QString effectiveProtocol_;
    QStringList serverProtocols_;
    int manualProtocol_ = 0;
    bool autoAttemptActive_ = false;
    bool foreign_ = false;  // the tunnel shown is another program's
    TunnelAsked foreignAsked_;
    int nextAutoProtocol_ = 0;
    int reconnectCount_ = 0;
    std::uint64_t selectedRow_ = 0;  // key of the row to connect
    int selectedRowIndex_ = -1;
    int connectedRowIndex_ = -1;
    QString connectedServerName_;
    QString connectedServerArea_;
    QByteArray kickServerAddress_;
    QByteArray tunnelAddress_;
    ConnectionRequest request_;
    QString statusKey_ = QStringLiteral("str_un_connected");
    QString failureReason_;
    // Why the tunnel is being made again (a key of core/FailureReason.h), until it carries
    // the traffic again or ends.
    QString reconnectReason_;
    QString walkFailure_;       // the walk's first failure that named a reason, as shown
    bool serviceGone_ = false;  // the end to come is the service's leaving (kServiceGone)
    bool serviceAway_ = false;  // the status and error lines say the service left
};

}  // namespace rideze
