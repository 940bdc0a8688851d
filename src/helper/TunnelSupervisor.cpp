#include "helper/TunnelSupervisor.h"

#include <arpa/inet.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QThread>
#include <algorithm>
#include <utility>

#include "core/Allowlists.h"
#include "core/FailureReason.h"
#include "core/Log.h"
#include "helper/TunnelPolicy.h"

namespace rideze {

namespace {

// The service's timing steps (bench/openvpn/trace.sh), beside the adaptor's.
Q_LOGGING_CATEGORY(lcSupervisor, "rideze.helper", QtWarningMsg)

using helperbus::TunnelState;

constexpr char kStateFileName[] = "helper-state.json";
constexpr int kRecoveryWaitMs = 5000;
// A state file is a few hundred bytes; more is not ours.
constexpr qint64 kMaxStateFileBytes = 64 * 1024;

// Replaces the state file at `path` with `state`, root's alone, whole or not at all.
bool WriteStateFile(const QString& path, const QJsonObject& state) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = QJsonDocument(state).toJson(QJsonDocument::Compact);
    // commit() does not see a buffered write that fails to reach the disk: flushed first.
    return file.write(bytes) == bytes.size() && file.flush() && file.commit();
}

}  // namespace

TunnelSupervisor::TunnelSupervisor(TunnelObserver& observer, SupervisorSeams seams,
                                   std::shared_ptr<RouteTables> routes, QString runDir,
                                   QString ownDevice)
    : observer_(observer),
      seams_(std::move(seams)),
      routes_(std::move(routes)),
      runDir_(std::move(runDir)),
      ownDevice_(std::move(ownDevice)) {
    if (!runDir_.endsWith(u'/')) {
        runDir_ += u'/';
    }
    routeWait_.setSingleShot(true);
    QObject::connect(&routeWait_, &QTimer::timeout, [this] { RouteWaitOver(); });
}

TunnelSupervisor::~TunnelSupervisor() = default;

// ---- Starting and ending -------------------------------------------------------------------

TunnelSupervisor::StartResult TunnelSupervisor::Start(const helperbus::ConnectArguments& arguments,
                                                      const QString& owner, uint uid,
                                                      QString& error) {
    if (shuttingDown_) {
        error = QStringLiteral("the service is stopping");
        return StartResult::Stopping;
    }
    if (tunnel_.state != TunnelState::Idle) {
        error = QStringLiteral("a tunnel is already up or being made");
        return StartResult::Busy;
    }
    if (killSwitch_ && uid != 0 && uid != killSwitchUid_) {
        error =
            QStringLiteral("another user's kill switch holds: only that user or root can lift it");
        return StartResult::OthersKillSwitch;
    }
    const Protocol protocol = ProtocolFromWire(arguments.protocol).value_or(Protocol::None);
    TunnelEngine* engine = seams_.engineFor ? seams_.engineFor(EngineOf(protocol)) : nullptr;
    if (engine == nullptr) {
        error = QStringLiteral("no engine for protocol %1").arg(arguments.protocol);
        return StartResult::NoEngine;
    }

    // The kill switch is in force before anything of the attempt leaves, and recorded before
    // that: a crash in between must not leave a filter nobody knows to put back. One that
    // cannot be put in place is no attempt at all, and the one that held before holds on.
    if ((arguments.options & helperbus::kConnectBlockOutside) != 0) {
        const std::optional<FirewallPolicy> before = killSwitch_;
        const uint beforeUid = killSwitchUid_;
        QString note;
        killSwitch_ = KillSwitchFor(arguments, note);
        if (!note.isEmpty()) {
            WriteLog(note);
        }
        killSwitchUid_ = uid;
        SaveState();
        if (QString failure; !ApplyFirewall(failure)) {
            killSwitch_ = before;
            killSwitchUid_ = beforeUid;
            SaveState();
            error = QStringLiteral("the kill switch cannot be put in place: ") + failure;
            return StartResult::KillSwitchFailed;
        }
    } else if (killSwitch_) {
        ReleaseKillSwitch();
    }

    tunnel_ = Tunnel{};
    tunnel_.owner = owner;
    tunnel_.ownerUid = uid;
    tunnel_.server = arguments.address;
    tunnel_.protocol = protocol;
    tunnel_.engine = EngineOf(protocol);
    tunnel_.routeMode = arguments.routeMode;
    tunnel_.userDns = arguments.dnsServers;
    if (seams_.homeProbe && tunnel_.routeMode != kRouteAbroad) {
        tunnel_.homeProbe = seams_.homeProbe();
    }
    if (const auto server = Ipv4Of(arguments.address); server && seams_.hasHostRoute) {
        tunnel_.serverRouteBefore = seams_.hasHostRoute(*server);
    }
    if (seams_.defaultGateway) {
        tunnel_.gateway = seams_.defaultGateway(QString());
    }
    SaveState();
    // The engine's reports reach this thread only after this call is done.
    engine->Start(helperbus::RequestOf(arguments));
    SetState(TunnelState::Connecting);
    return StartResult::Started;
}

TunnelSupervisor::StopResult TunnelSupervisor::Stop(uint uid) {
    if (tunnel_.state == TunnelState::Idle) {
        // After a drop the kill switch still holds; the user's disconnect ends it.
        if (killSwitch_ && (uid == 0 || uid == killSwitchUid_)) {
            ReleaseKillSwitch();
        }
        return StopResult::Done;
    }
    if (uid != 0 && uid != tunnel_.ownerUid) {
        return StopResult::NotOwner;
    }
    if (tunnel_.state == TunnelState::Connected || tunnel_.state == TunnelState::Reconnecting) {
        SetState(TunnelState::Disconnecting);
    }
    // Lifted once the tunnel has ended (EndTunnel), not while it still carries traffic.
    liftAtEnd_ = true;
    // A tunnel that is up ends in order; an attempt is cut short.
    StopEngine(true);
    return StopResult::Done;
}

void TunnelSupervisor::OwnerGone(const QString& name) {
    if (name != tunnel_.owner || tunnel_.state == TunnelState::Idle) {
        return;
    }
    WriteLog(killSwitch_ ? QStringLiteral("the caller that owns the tunnel left the bus: ending "
                                          "the tunnel; its kill switch holds")
                         : QStringLiteral(
                               "the caller that owns the tunnel left the bus: ending the tunnel"));
    StopEngine(false);
}

void TunnelSupervisor::StopEngine(bool userStop) {
    TunnelEngine* engine = seams_.engineFor ? seams_.engineFor(tunnel_.engine) : nullptr;
    if (engine == nullptr) {
        return;
    }
    if (userStop) {
        engine->Stop();
    } else {
        engine->Abort();
    }
}

void TunnelSupervisor::OpenVpnStarted(int pid) {
    if (tunnel_.state != TunnelState::Idle) {
        tunnel_.openVpnPid = pid;
        SaveState();
    }
}

void TunnelSupervisor::SetState(TunnelState state) {
    tunnel_.state = state;
    observer_.StateChanged(state, state == TunnelState::Idle ? 0 : tunnel_.ownerUid);
}

void TunnelSupervisor::Shutdown(std::function<void()> done) {
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    shutdownDone_ = std::move(done);
    if (tunnel_.state == TunnelState::Idle) {
        FinishShutdown();
        return;
    }
    WriteLog(QStringLiteral("stopping: ending the tunnel"));
    StopEngine(false);
}

void TunnelSupervisor::FinishShutdown() {
    if (!shutdownDone_) {
        return;
    }
    if (killSwitch_) {
        // Fails closed: the table outlives the service, and the state file tells the next
        // start whose it is.
        tunnel_.device.clear();
        ipv6Blocked_ = false;
        if (QString failure; !ApplyFirewall(failure)) {
            WriteLog(QStringLiteral("cannot update the packet filter: ") + failure);
        }
        SaveState();
        WriteLog(QStringLiteral("stopping: the kill switch stays until its owner lifts it"));
    } else {
        ReleaseKillSwitch();
    }
    RestoreDns();
    // The route tool may still be removing a table; it finishes before the service ends.
    routes_->WaitForTool(kRecoveryWaitMs);
    std::exchange(shutdownDone_, nullptr)();
}

// ---- Engine reports ------------------------------------------------------------------------

void TunnelSupervisor::SetStatusText(const QString& key) {
    observer_.StatusText(tunnel_.owner, key);
}

void TunnelSupervisor::OnFailureReason(const QString& key) {
    observer_.FailureReason(tunnel_.owner, key);
}

void TunnelSupervisor::OnConnected(const QByteArray& tunnelAddress, const QString& device) {
    if (tunnel_.state == TunnelState::Idle || tunnel_.state == TunnelState::Disconnecting ||
        refusedForRoutes_) {
        return;
    }
    qCDebug(lcSupervisor, "%.3f tunnel up received", MonotonicMs());
    observer_.Flush();
    qCDebug(lcSupervisor, "%.3f log sent", MonotonicMs());
    engineRestarting_ = false;
    tunnel_.address = QString::fromLatin1(tunnelAddress);
    if (const auto server = Ipv4Of(tunnel_.server);
        server && !tunnel_.serverRouteBefore && seams_.hasHostRoute) {
        tunnel_.serverRouteMade = tunnel_.serverRouteMade || seams_.hasHostRoute(*server);
    }
    // The engine's word; the filter and the name servers take only a device name.
    const QString before = tunnel_.device;
    if (IsDeviceName(device)) {
        tunnel_.device = device;
    } else {
        tunnel_.device.clear();
        WriteLog(QStringLiteral("the tunnel's engine named no usable device: ") + Quoted(device));
    }
    // The tunnels carry IPv4 only: in route mode 1 IPv6 would go around them.
    ipv6Blocked_ = tunnel_.routeMode == kRouteGlobal;
    // The tunnel's device passes the kill switch from now on.
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot let the tunnel through the packet filter: ") + failure);
    }
    if (QString failure; !ApplyAppRoutes(failure)) {
        WriteLog(QStringLiteral("cannot route the programs' groups: ") + failure);
    }
    qCDebug(lcSupervisor, "%.3f filter updated", MonotonicMs());
    if (!watchingRoutes_ && seams_.watchRoutes) {
        watchingRoutes_ = true;
        seams_.watchRoutes(true);
    }
    const QString bypass = RoutesBypass();
    qCDebug(lcSupervisor, "%.3f routes checked", MonotonicMs());
    if (bypass.isEmpty()) {
        TunnelCarries();
    } else if (tunnel_.state == TunnelState::Connecting && routes_->Running()) {
        // The route tool is still putting the mode's routes through the device.
        awaitingRoutes_ = true;
        routeWait_.start(kRouteWaitAtConnectMs);
    } else {
        RoutesBroken(bypass);
    }
}

void TunnelSupervisor::OnReconnecting(const QString& reasonKey) {
    if (tunnel_.state != TunnelState::Connected && tunnel_.state != TunnelState::Reconnecting) {
        return;  // an attempt that is not up yet retries on its own
    }
    engineRestarting_ = true;
    routeWait_.stop();
    if (tunnel_.state == TunnelState::Connected) {
        WriteLog(QStringLiteral("the tunnel's program is making the tunnel again"));
        observer_.Flush();
        SetState(TunnelState::Reconnecting);
        observer_.Reconnecting(tunnel_.owner, reasonKey);
    }
}

void TunnelSupervisor::TunnelCarries() {
    awaitingRoutes_ = false;
    routeWait_.stop();
    if (!tunnel_.dnsApplied) {
        ApplyTunnelDns();
    }
    qCDebug(lcSupervisor, "%.3f name servers set", MonotonicMs());
    SetState(TunnelState::Connected);
    reportedUp_ = true;
    observer_.Connected(tunnel_.owner, tunnel_.address);
}

void TunnelSupervisor::RoutesBroken(const QString& why) {
    WriteLog(QStringLiteral("the kernel's routes go around the tunnel: ") + why);
    if (tunnel_.state == TunnelState::Connecting) {
        // Nothing of this attempt may count as connected: it ends, and its end undoes it.
        awaitingRoutes_ = false;
        routeWait_.stop();
        refusedForRoutes_ = true;
        observer_.FailureReason(tunnel_.owner, QString::fromLatin1(kFailBypass));
        StopEngine(false);
        return;
    }
    if (tunnel_.state == TunnelState::Connected) {
        observer_.Flush();
        SetState(TunnelState::Reconnecting);
        observer_.Reconnecting(tunnel_.owner, QString::fromLatin1(kReconnectBypass));
        routeWait_.start(kRouteWaitWhileUpMs);
    }
}

void TunnelSupervisor::RoutesChanged(bool wayOut) {
    if (refusedForRoutes_ || tunnel_.state == TunnelState::Idle ||
        tunnel_.state == TunnelState::Disconnecting) {
        return;
    }
    // Also while the engine makes the tunnel again: that is when the way out matters most.
    if (wayOut) {
        FollowDefaultRoute();
    }
    if (tunnel_.device.isEmpty() || engineRestarting_) {
        return;
    }
    const bool holds = RoutesBypass().isEmpty();
    if (awaitingRoutes_) {
        if (holds) {
            TunnelCarries();
        }
    } else if (tunnel_.state == TunnelState::Connected && !holds) {
        RoutesBroken(RoutesBypass());
    } else if (tunnel_.state == TunnelState::Reconnecting && holds) {
        WriteLog(QStringLiteral("the kernel's routes go through the tunnel again"));
        TunnelCarries();
    }
}

void TunnelSupervisor::RouteWaitOver() {
    if (refusedForRoutes_ || engineRestarting_) {
        return;
    }
    const QString bypass = RoutesBypass();
    if (awaitingRoutes_) {
        awaitingRoutes_ = false;
        if (bypass.isEmpty()) {
            TunnelCarries();
        } else {
            RoutesBroken(bypass);
        }
    } else if (tunnel_.state == TunnelState::Reconnecting) {
        if (bypass.isEmpty()) {
            TunnelCarries();
        } else {
            WriteLog(QStringLiteral("the tunnel's routes did not come back: ending it"));
            StopEngine(false);
        }
    }
}

namespace {

QString DescribeGateway(const netlink::Gateway& gateway) {
    const in_addr address{gateway.address};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return QStringLiteral("%1 (device %2)").arg(QString::fromLatin1(text)).arg(gateway.oif);
}

}  // namespace

bool TunnelSupervisor::FollowDefaultRoute() {
    if (!seams_.defaultGateway) {
        return false;
    }
    const std::optional<netlink::Gateway> now = seams_.defaultGateway(tunnel_.device);
    // Between the old way out going and the new one coming there is none: the routes wait for
    // the new one rather than be put where nothing leads.
    if (!now || (tunnel_.gateway && now->address == tunnel_.gateway->address &&
                 now->oif == tunnel_.gateway->oif)) {
        return false;
    }
    // Not known at the start (the table could not be read then): nothing to follow from.
    if (!std::exchange(tunnel_.gateway, now)) {
        return false;
    }
    WriteLog(QStringLiteral("the default route moved to %1: the routes around the tunnel follow")
                 .arg(DescribeGateway(*now)));
    if (tunnel_.routeMode == kRouteAbroad && seams_.homeRoutesFollow) {
        seams_.homeRoutesFollow();
    }
    if (QString failure; !ApplyAppRoutes(failure)) {
        WriteLog(QStringLiteral("cannot move the programs' routes around the tunnel: ") + failure);
    }
    // openvpn puts its own route to the server back through the new way out when it restarts;
    // the other engines' routes to the server are moved here.
    // Also when it went with the old network's link already.
    const std::optional<std::uint32_t> server = Ipv4Of(tunnel_.server);
    if (tunnel_.engine != EngineKind::OpenVpn && server && tunnel_.serverRouteMade &&
        seams_.replaceHostRoute) {
        if (std::string error; !seams_.replaceHostRoute(*server, *now, error)) {
            WriteLog(QStringLiteral("cannot move the route to the server: ") +
                     QString::fromStdString(error));
        }
    }
    TunnelEngine* engine = seams_.engineFor(tunnel_.engine);
    if (engine != nullptr && engine->NetworkChanged() && tunnel_.state == TunnelState::Connected) {
        // The engine makes the tunnel again from the new network; until it reports it up, the
        // routes it takes down and puts back are its own business.
        engineRestarting_ = true;
        routeWait_.stop();
        observer_.Flush();
        SetState(TunnelState::Reconnecting);
        observer_.Reconnecting(tunnel_.owner, QString::fromLatin1(kReconnectNetwork));
    }
    return true;
}

QString TunnelSupervisor::RoutesBypass() const {
    if (!seams_.routesThrough) {
        return {};
    }
    if (tunnel_.device.isEmpty()) {
        return QStringLiteral("the tunnel has no device");
    }
    for (const RouteProbe& probe : RouteProbesFor(tunnel_.routeMode, tunnel_.homeProbe)) {
        if (!seams_.routesThrough(probe.address, tunnel_.device)) {
            const in_addr address{probe.address};
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            return QStringLiteral("%1 (%2) is not routed through %3")
                .arg(QString::fromLatin1(probe.what), QString::fromLatin1(text), tunnel_.device);
        }
    }
    return {};
}

// The end of an attempt reaches its owner once the service is clean and idle again: a
// caller that connects again at once is not refused as busy.
void TunnelSupervisor::OnConnectFailed(const QString& message) {
    const QString owner = tunnel_.owner;
    EndTunnel();
    observer_.ConnectFailed(owner, message);
}

void TunnelSupervisor::OnDisconnected(bool dropped) {
    const QString owner = tunnel_.owner;
    const bool refused = refusedForRoutes_;
    // Up for the engine is not up for the owner until the routes held.
    const bool wasUp = reportedUp_;
    // Ended by a Disconnect call (its owner's, from whichever program, or root's): no drop.
    const bool asked = tunnel_.state == TunnelState::Disconnecting;
    EndTunnel();
    if (refused) {
        observer_.ConnectFailed(owner, QString());
    } else {
        observer_.Disconnected(owner, dropped && wasUp && !asked);
    }
}

void TunnelSupervisor::OnTunnelDns(const QStringList& servers) {
    if (tunnel_.state == TunnelState::Idle) {
        return;
    }
    const bool changed = tunnel_.pushedDns != servers;
    tunnel_.pushedDns = servers;
    // A push read after the tunnel came up.
    if (changed && tunnel_.state == TunnelState::Connected) {
        ApplyTunnelDns();
    }
}

void TunnelSupervisor::EndTunnel() {
    observer_.Flush();
    RestoreDns();
    observer_.TunnelEnded();
    if (std::exchange(liftAtEnd_, false) && killSwitch_) {
        killSwitch_.reset();
        observer_.KillSwitchReleased();
    }
    tunnel_.address.clear();
    routeWait_.stop();
    awaitingRoutes_ = false;
    engineRestarting_ = false;
    reportedUp_ = false;
    refusedForRoutes_ = false;
    if (std::exchange(watchingRoutes_, false) && seams_.watchRoutes) {
        seams_.watchRoutes(false);
    }
    tunnel_.device.clear();  // nothing of the tunnel passes a kill switch that stays
    ipv6Blocked_ = false;
    appGroups_.clear();
    if (QString failure; !ApplyAppRoutes(failure)) {
        WriteLog(QStringLiteral("cannot remove the programs' routes: ") + failure);
    }
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot update the packet filter: ") + failure);
    }
    SetState(TunnelState::Idle);
    tunnel_ = Tunnel{};
    SaveState();
    if (shuttingDown_) {
        FinishShutdown();
    }
}

// ---- Name servers and the packet filter ------------------------------------------------------

void TunnelSupervisor::ApplyTunnelDns() {
    QStringList dropped;
    const QStringList servers = TunnelDnsFor(tunnel_.userDns, tunnel_.pushedDns, dropped);
    for (const QString& server : dropped) {
        WriteLog(QStringLiteral("a name server the tunnel gave is left out: ") + Quoted(server));
    }
    if (servers.isEmpty()) {
        return;
    }
    if (tunnel_.device.isEmpty()) {
        WriteLog(QStringLiteral("the tunnel's name servers need its device, which is unknown"));
        return;
    }
    tunnel_.dnsApplied = true;
    if (QString failure; !seams_.tunnelDns->Apply(tunnel_.device, servers,
                                                  tunnel_.routeMode == kRouteGlobal, failure)) {
        WriteLog(QStringLiteral("cannot put the tunnel's name servers in force: ") + failure);
    }
}

void TunnelSupervisor::RestoreDns() {
    if (!tunnel_.dnsApplied) {
        return;
    }
    tunnel_.dnsApplied = false;
    if (QString failure; !seams_.tunnelDns->Restore(failure)) {
        WriteLog(QStringLiteral("cannot put back the name servers: ") + failure);
    }
}

bool TunnelSupervisor::ApplyFirewall(QString& error) {
    const auto any = [this](AppWay way) {
        return std::any_of(appGroups_.begin(), appGroups_.end(),
                           [way](const AppGroup& g) { return g.way == way; });
    };
    std::vector<std::uint32_t> passMarks;
    if (any(AppWay::Bypass)) {
        passMarks.push_back(kAppBypassMark);
    }
    if (any(AppWay::Through)) {
        passMarks.push_back(kAppThroughMark);
    }
    const FirewallPolicy policy =
        FilterFor(killSwitch_ ? &*killSwitch_ : nullptr, ipv6Blocked_, tunnel_.device, passMarks,
                  any(AppWay::Through) ? kAppRestMark : 0);
    // The filter is changed only when the policy is: most connects have none to put in force.
    if (policy == filterInForce_) {
        return true;
    }
    std::string failure;
    if (!seams_.firewall->Apply(policy, failure)) {
        error = QString::fromStdString(failure);
        return false;
    }
    filterInForce_ = policy;
    return true;
}

void TunnelSupervisor::ReleaseKillSwitch() {
    const bool held = killSwitch_.has_value();
    killSwitch_.reset();
    killSwitchUid_ = 0;
    if (held) {
        observer_.KillSwitchReleased();
    }
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot lift the kill switch: ") + failure);
    }
    SaveState();
}

// ---- State file and recovery ---------------------------------------------------------------

QString TunnelSupervisor::StateFilePath() const {
    return runDir_ + QLatin1String(kStateFileName);
}

void TunnelSupervisor::SaveState() const {
    // From Start until EndTunnel the tunnel has its server.
    const bool tunnel = !tunnel_.server.isEmpty();
    if (!tunnel && !killSwitch_) {
        QFile::remove(StateFilePath());
        return;
    }
    QJsonObject state;
    if (tunnel) {
        state[QStringLiteral("server")] = tunnel_.server;
        state[QStringLiteral("routeMode")] = tunnel_.routeMode;
        state[QStringLiteral("serverRouteBefore")] = tunnel_.serverRouteBefore;
        state[QStringLiteral("openVpnPid")] = tunnel_.openVpnPid;
        state[QStringLiteral("device")] = ownDevice_;
    }
    if (killSwitch_) {
        QJsonObject killSwitch = KillSwitchRecord(*killSwitch_);
        killSwitch[QStringLiteral("ownerUid")] = static_cast<qint64>(killSwitchUid_);
        state[QStringLiteral("killSwitch")] = killSwitch;
    }
    if (!WriteStateFile(StateFilePath(), state)) {
        WriteLog(QStringLiteral("cannot write ") + StateFilePath());
    }
}

bool TunnelSupervisor::LiftLeftKillSwitch(const QString& runDir, Firewall& firewall,
                                          QString& error) {
    if (firewall.Active()) {
        if (std::string failure; !firewall.Remove(failure)) {
            error = QString::fromStdString(failure);
            return false;
        }
    }
    const QString path = QDir(runDir).filePath(QLatin1String(kStateFileName));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return true;
    }
    QJsonObject state = QJsonDocument::fromJson(file.read(kMaxStateFileBytes)).object();
    file.close();
    if (!state.contains(QStringLiteral("killSwitch"))) {
        return true;
    }
    state.remove(QStringLiteral("killSwitch"));
    if (state.isEmpty()) {
        QFile::remove(path);
        return true;
    }
    if (!WriteStateFile(path, state)) {
        error = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

TunnelSupervisor::GroupResult TunnelSupervisor::RouteGroup(const AppGroup& group, uint uid,
                                                           QString& error) {
    if (seams_.appRoutes == nullptr || tunnel_.state == TunnelState::Idle ||
        tunnel_.state == TunnelState::Disconnecting) {
        error = QStringLiteral("no tunnel is up or being made");
        return GroupResult::NoTunnel;
    }
    if (uid != 0 && uid != tunnel_.ownerUid) {
        error = QStringLiteral("the tunnel is another user's");
        return GroupResult::NotOwner;
    }
    const std::vector<AppGroup> before = appGroups_;
    const auto same = std::find_if(appGroups_.begin(), appGroups_.end(),
                                   [&](const AppGroup& g) { return g.path == group.path; });
    if (same != appGroups_.end()) {
        same->way = group.way;
    } else if (appGroups_.size() >= kMaxAppGroups) {
        error = QStringLiteral("the tunnel routes %1 groups already").arg(kMaxAppGroups);
        return GroupResult::TooMany;
    } else {
        appGroups_.push_back(group);
    }
    if (!ApplyAppRoutes(error)) {
        appGroups_ = before;
        QString ignored;
        ApplyAppRoutes(ignored);
        return GroupResult::Failed;
    }
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot let the programs around the tunnel through the packet "
                                "filter: ") +
                 failure);
    }
    WriteLog(QStringLiteral("control group %1 goes %2 the tunnel")
                 .arg(Quoted(QString::fromStdString(group.path)), group.way == AppWay::Through
                                                                      ? QStringLiteral("through")
                                                                      : QStringLiteral("around")));
    return GroupResult::Added;
}

bool TunnelSupervisor::ApplyAppRoutes(QString& error) {
    if (seams_.appRoutes == nullptr) {
        return true;
    }
    // Scopes whose programs all ended are gone, and their groups with them.
    std::erase_if(appGroups_,
                  [this](const AppGroup& g) { return !seams_.appRoutes->GroupExists(g.path); });
    AppRoutePolicy policy;
    if (!tunnel_.device.isEmpty() && !appGroups_.empty()) {
        policy.groups = appGroups_;
        policy.tunnelDevice = tunnel_.device.toStdString();
        if (tunnel_.gateway) {
            policy.gateway = tunnel_.gateway->address;
            policy.gatewayOif = tunnel_.gateway->oif;
        }
    }
    if (appRoutesInForce_ && policy == *appRoutesInForce_) {
        return true;
    }
    std::string failure;
    const bool done = policy.groups.empty() ? seams_.appRoutes->Remove(failure)
                                            : seams_.appRoutes->Apply(policy, failure);
    if (!done) {
        error = QString::fromStdString(failure);
        // What is left is unknown: the next call puts its policy in force whatever it is.
        appRoutesInForce_.reset();
        return false;
    }
    appRoutesInForce_ = policy;
    return true;
}

void TunnelSupervisor::Recover() {
    QFile file(StateFilePath());
    QJsonObject state;
    bool recorded = false;
    if (file.open(QIODevice::ReadOnly)) {
        recorded = true;
        state = QJsonDocument::fromJson(file.read(kMaxStateFileBytes)).object();
        file.close();
    }
    // First of all: a kill switch that held when the predecessor ended holds again, before
    // anything else is undone (the predecessor's table may be gone, or a leftover of another).
    filterInForce_ = FirewallPolicy{};
    if (const QJsonValue record = state.value(QStringLiteral("killSwitch")); record.isObject()) {
        const QJsonObject killSwitch = record.toObject();
        const double uid = killSwitch.value(QStringLiteral("ownerUid")).toDouble(-1);
        killSwitchUid_ = uid >= 0 && uid <= 0xffffffffU ? static_cast<uint>(uid) : 0;
        if (const std::optional<FirewallPolicy> policy = KillSwitchFromRecord(killSwitch)) {
            killSwitch_ = policy;
        } else {
            WriteLog(
                QStringLiteral("the recorded kill switch cannot be read: blocking all "
                               "traffic outside the tunnel until it is lifted"));
            killSwitch_ = StrictestKillSwitch();
        }
        if (QString failure; ApplyFirewall(failure)) {
            WriteLog(QStringLiteral("the kill switch of uid %1 holds again").arg(killSwitchUid_));
        } else {
            WriteLog(QStringLiteral("cannot put the kill switch back in force: ") + failure);
        }
    } else if (state.contains(QStringLiteral("killSwitch"))) {
        WriteLog(
            QStringLiteral("the recorded kill switch cannot be read: blocking all traffic "
                           "outside the tunnel until root lifts it"));
        killSwitch_ = StrictestKillSwitch();
        killSwitchUid_ = 0;
        if (QString failure; !ApplyFirewall(failure)) {
            WriteLog(QStringLiteral("cannot put the kill switch back in force: ") + failure);
        }
    }
    if (recorded && (state.contains(QStringLiteral("server")) || state.isEmpty())) {
        WriteLog(QStringLiteral("a previous run left a tunnel: cleaning up"));
        const int pid = state.value(QStringLiteral("openVpnPid")).toInt();
        const auto alive = [&] { return pid > 0 && seams_.isOpenVpn && seams_.isOpenVpn(pid); };
        if (alive()) {
            ::kill(pid, SIGTERM);
            for (int waited = 0; waited < kRecoveryWaitMs && alive(); waited += 50) {
                QThread::msleep(50);
            }
            if (alive()) {
                ::kill(pid, SIGKILL);
            }
        }
        // Only our own device is touched, whatever the file says.
        std::string error;
        if (seams_.cleanDevice && !seams_.cleanDevice(error)) {
            WriteLog(QStringLiteral("clean-up of the tunnel device: ") +
                     QString::fromStdString(error));
        }
        const std::optional<std::uint32_t> server =
            Ipv4Of(state.value(QStringLiteral("server")).toString());
        if (server && !state.value(QStringLiteral("serverRouteBefore")).toBool() &&
            seams_.deleteHostRoute && !seams_.deleteHostRoute(*server, error)) {
            WriteLog(QStringLiteral("clean-up of the route to the server: ") +
                     QString::fromStdString(error));
        }
        if (state.value(QStringLiteral("routeMode")).toInt() == kRouteAbroad) {
            routes_->Delete();
            routes_->WaitForTool(kRecoveryWaitMs);
        }
    }
    SaveState();
    // Name servers a killed predecessor left in force go back to what was there before.
    if (QString failure; !seams_.tunnelDns->Restore(failure)) {
        WriteLog(QStringLiteral("cannot put back the name servers a previous run changed: ") +
                 failure);
    }
    // Any other filter of a predecessor (IPv6 blocked for a tunnel that is gone) would lock
    // the user out, the next login included.
    if (!killSwitch_ && seams_.firewall->Active()) {
        std::string failure;
        WriteLog(seams_.firewall->Remove(failure)
                     ? QStringLiteral("a previous run left its packet filter: removed")
                     : QStringLiteral("cannot remove the packet filter a previous run left: ") +
                           QString::fromStdString(failure));
    }
    // The programs' routes of a tunnel that is gone.
    if (std::string failure; seams_.appRoutes != nullptr && !seams_.appRoutes->Remove(failure)) {
        WriteLog(QStringLiteral("cannot remove the programs' routes a previous run left: ") +
                 QString::fromStdString(failure));
    }
}

}  // namespace rideze
