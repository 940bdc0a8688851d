#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/Connection.h"
#include "engines/bus/HelperBus.h"
#include "engines/routes/RouteTable.h"
#include "platform/AppRoutes.h"
#include "platform/Firewall.h"
#include "platform/Netlink.h"
#include "platform/TunnelDns.h"

namespace rideze {

// What the supervisor tells the side that faces the callers (the bus adaptor). Called on the
// supervisor's thread, in the order things happen.
class TunnelObserver {
public:
    virtual ~TunnelObserver() = default;
    // The tunnel's state, for everyone; `ownerUid` 0 when idle.
    virtual void StateChanged(helperbus::TunnelState state, uint ownerUid) = 0;
    // Engine reports for the tunnel's owner (`owner`: who started it).
    virtual void StatusText(const QString& owner, const QString& key) = 0;
    virtual void Connected(const QString& owner, const QString& tunnelAddress) = 0;
    virtual void ConnectFailed(const QString& owner, const QString& message) = 0;
    virtual void Disconnected(const QString& owner, bool dropped) = 0;
    virtual void FailureReason(const QString& owner, const QString& key) = 0;
    // The owner's tunnel that was up no longer carries the traffic; `key` says why
    // (core/FailureReason.h). Connected follows when it does again.
    virtual void Reconnecting(const QString& owner, const QString& key) = 0;
    // Before a report that changes the tunnel's state: what the owner was sent in batches
    // goes out first.
    virtual void Flush() = 0;
    // The tunnel ended: nothing may wait on its owner any more (boxes, the owner's watch).
    virtual void TunnelEnded() = 0;
    // The kill switch was lifted (its holder's or root's disconnect or connect).
    virtual void KillSwitchReleased() = 0;
};

// What the supervisor works with; tests give fakes.
struct SupervisorSeams {
    Firewall* firewall = nullptr;
    TunnelDns* tunnelDns = nullptr;
    // The engine of a kind, null for none. The supervisor starts and stops it; its reports
    // must reach the supervisor (as EngineCallbacks) on the supervisor's thread.
    std::function<TunnelEngine*(EngineKind kind)> engineFor;
    // Whether the main table has a host route to `server` (network byte order) now.
    std::function<bool(std::uint32_t server)> hasHostRoute;
    // Removes what a killed predecessor's tunnel left on the service's own device: its
    // addresses, and the device goes down. False with `error` when that fails.
    std::function<bool(std::string& error)> cleanDevice;
    // Whether `pid` is still the OpenVPN process a predecessor recorded.
    std::function<bool(int pid)> isOpenVpn;
    // Deletes a host route to `server`; false with `error`.
    std::function<bool(std::uint32_t server, std::string& error)> deleteHostRoute;
    // Whether the kernel routes `address` (network byte order) through `device` now. None:
    // the routes are not checked.
    std::function<bool(std::uint32_t address, const QString& device)> routesThrough;
    // An address of the first prefix of the installed home route list, nullopt for none.
    std::function<std::optional<std::uint32_t>()> homeProbe;
    // Starts (true) or stops watching the kernel's routes: while on, every change of a route,
    // a rule or a link leads to a call of RoutesChanged.
    std::function<void(bool on)> watchRoutes;
    // The main table's default route now (the way out of the machine); nullopt for none, or
    // when it goes through `tunnelDevice` (the tunnel is no way out).
    std::function<std::optional<netlink::Gateway>(const QString& tunnelDevice)> defaultGateway;
    // Runs the home route list again, through the default route of now (route mode 0).
    std::function<void()> homeRoutesFollow;
    // Puts the host route to `server` through `gateway`; false with `error`.
    std::function<bool(std::uint32_t server, const netlink::Gateway& gateway, std::string& error)>
        replaceHostRoute;
    // The routing of programs by their control group; null: none is offered.
    AppRoutes* appRoutes = nullptr;
};

// The tunnel's lifecycle in the root service, without the bus: one tunnel at a time, owned by
// the caller that started it. It puts the kill switch in force before the engine starts, the
// tunnel's name servers once the engine reports it up and its device through the filter, and
// undoes them after any end. The kill switch fails closed: it outlives the tunnel, its owner's
// leaving and the service itself, until its owner or root lifts it. A state file records the
// tunnel and the kill switch, so that a successor cleans up after a killed service and puts
// the kill switch back. The adaptor checks and authorizes calls; this class decides.
//
// One thread: calls and engine reports (EngineCallbacks) arrive on it.
class TunnelSupervisor final : public EngineCallbacks {
public:
    struct Tunnel {
        helperbus::TunnelState state = helperbus::TunnelState::Idle;
        EngineKind engine = EngineKind::None;
        QString owner;  // who started it (a bus name)
        uint ownerUid = 0;
        QString address;  // the tunnel's local address once connected
        QString device;   // the device the engine reported with it
        QString server;
        Protocol protocol = Protocol::None;
        int routeMode = 0;
        bool serverRouteBefore = false;
        // The engine put a route to the server beside the tunnel (seen once it was up).
        bool serverRouteMade = false;
        int openVpnPid = 0;
        QStringList userDns;    // the caller's own name servers; they win
        QStringList pushedDns;  // those the server gave, as the engine reported them
        bool dnsApplied = false;
        // An address of the home route list's first prefix (read at the start), if any.
        std::optional<std::uint32_t> homeProbe;
        // The way out of the machine the routes around the tunnel go through: the default
        // route at the start, then each one they followed.
        std::optional<netlink::Gateway> gateway;
    };

    enum class StartResult {
        Started,
        Busy,
        Stopping,
        KillSwitchFailed,
        NoEngine,
        // Another user's kill switch holds: only that user or root may connect.
        OthersKillSwitch
    };
    enum class StopResult { Done, NotOwner };
    enum class GroupResult {
        Added,
        // No tunnel is up or being made: there is nothing to route around or through.
        NoTunnel,
        // The tunnel is another user's.
        NotOwner,
        TooMany,
        // It could not be put in force; `error` says why and it is not kept.
        Failed
    };

    // `runDir` holds the state file; `ownDevice` is the device the service's OpenVPN engine
    // keeps (the only one a state file may make it touch).
    TunnelSupervisor(TunnelObserver& observer, SupervisorSeams seams,
                     std::shared_ptr<RouteTables> routes, QString runDir, QString ownDevice);
    ~TunnelSupervisor() override;

    // For the package's removal, with no service running: removes the packet filter and the
    // kill switch the state file in `runDir` records (a tunnel recorded there stays for the
    // next start to clean up). False with `error` when the filter cannot be removed.
    static bool LiftLeftKillSwitch(const QString& runDir, Firewall& firewall, QString& error);

    // Takes over from a predecessor: first the kill switch its state file records is put in
    // force again; then its tunnel, its name servers and any other filter of its are undone.
    void Recover();

    // A tunnel for `arguments` (checked) by `owner`, user `uid`. With the kill switch asked
    // for it is in force before anything else; `error` says why not. A kill switch that holds
    // is replaced by the attempt's (or lifted when it asks for none), and only for its owner or
    // root.
    StartResult Start(const helperbus::ConnectArguments& arguments, const QString& owner, uint uid,
                      QString& error);
    // The user's disconnect by `uid` (0: root): ends the tunnel or the attempt, or, with none,
    // lifts a kill switch the user's last attempt left.
    StopResult Stop(uint uid);
    // The caller `name` left: its tunnel ends at once. Its kill switch holds on.
    void OwnerGone(const QString& name);
    // The service stops: the tunnel ends at once and `done` is called once, when everything is
    // undone or after `timeoutMs` (the caller's timer calls FinishShutdown). Later starts are
    // refused. A kill switch stays in force, recorded for the next start.
    void Shutdown(std::function<void()> done);
    void FinishShutdown();
    bool ShuttingDown() const { return shuttingDown_; }

    // The programs of control group `group` take its way while this tunnel lasts, for user
    // `uid` (0: root), who must own the tunnel; the group itself is the caller's to check. A
    // group named again takes its new way. Everything goes with the tunnel's end.
    GroupResult RouteGroup(const AppGroup& group, uint uid, QString& error);
    const std::vector<AppGroup>& AppGroups() const { return appGroups_; }

    // The OpenVPN engine started its process (kept in the state file).
    void OpenVpnStarted(int pid);

    // The kernel's routes changed (watchRoutes): the tunnel is connected only while they
    // send what its route mode promises through its device. `wayOut`: the default route may
    // have moved with them, and is looked at (a look reads the whole main table).
    void RoutesChanged(bool wayOut = true);
    // The wait for the routes ran out (the supervisor's own timer; tests call it).
    void RouteWaitOver();
    // How long routes that go around a tunnel are waited for: at the connect, for the route
    // tool to finish; while up, before the tunnel counts as lost.
    static constexpr int kRouteWaitAtConnectMs = 5000;
    static constexpr int kRouteWaitWhileUpMs = 30000;

    const Tunnel& Current() const { return tunnel_; }
    bool KillSwitchHeld() const { return killSwitch_.has_value(); }
    // The user whose kill switch holds (0: root's, or one read back without its owner).
    uint KillSwitchUid() const { return killSwitchUid_; }

    // EngineCallbacks: the engine's reports.
    void SetStatusText(const QString& key) override;
    void OnConnected(const QByteArray& tunnelAddress, const QString& device) override;
    void OnConnectFailed(const QString& message) override;
    void OnDisconnected(bool dropped) override;
    void OnFailureReason(const QString& key) override;
    void OnTunnelDns(const QStringList& servers) override;
    void OnReconnecting(const QString& reasonKey) override;

private:
    // The default route moved (another network, a cable plugged in) while the tunnel is up:
    // the routes around the tunnel follow it, and the engine hears of it. True when it moved.
    bool FollowDefaultRoute();
    // What the route mode promises that the kernel's routes do not keep now; empty when they
    // keep it all.
    QString RoutesBypass() const;
    // The tunnel carries the traffic: the owner hears Connected.
    void TunnelCarries();
    // The routes go around the tunnel: an attempt is refused, a tunnel that was up is being
    // made again.
    void RoutesBroken(const QString& why);
    void SetState(helperbus::TunnelState state);
    void EndTunnel();
    void StopEngine(bool userStop);
    bool ApplyFirewall(QString& error);
    // Puts the programs' routes of now in force (removes them without groups or a device).
    bool ApplyAppRoutes(QString& error);
    void ReleaseKillSwitch();
    void ApplyTunnelDns();
    void RestoreDns();
    QString StateFilePath() const;
    // Records the tunnel and the kill switch; with neither, there is no state file.
    void SaveState() const;

    TunnelObserver& observer_;
    SupervisorSeams seams_;
    std::shared_ptr<RouteTables> routes_;
    QString runDir_;
    QString ownDevice_;
    Tunnel tunnel_;
    // The kill switch, from the start of an attempt that asked for it until its holder (or
    // root) disconnects or connects without it, and IPv6 blocked outside the tunnel while a
    // tunnel of route mode 1 is up.
    std::optional<FirewallPolicy> killSwitch_;
    uint killSwitchUid_ = 0;
    bool ipv6Blocked_ = false;
    // The policy the filter holds now (a policy that blocks nothing: no table of ours).
    FirewallPolicy filterInForce_;
    // The programs' control groups and the routing of them in force.
    std::vector<AppGroup> appGroups_;
    std::optional<AppRoutePolicy> appRoutesInForce_ = AppRoutePolicy{};
    // The engine said the tunnel is up and its routes are awaited (state Connecting).
    bool awaitingRoutes_ = false;
    // The engine is making the tunnel again by itself (OnReconnecting until OnConnected).
    bool engineRestarting_ = false;
    // The owner was told Connected for this tunnel.
    bool reportedUp_ = false;
    // The attempt is being ended because its routes go around the tunnel.
    bool refusedForRoutes_ = false;
    // The owner's (or root's) disconnect lifts the kill switch once the tunnel has ended.
    bool liftAtEnd_ = false;
    bool watchingRoutes_ = false;
    QTimer routeWait_;
    bool shuttingDown_ = false;
    std::function<void()> shutdownDone_;
};

}  // namespace rideze
