/*
 * Proxies tunnel work to the root service over D-Bus. RemoteTunnelEngine forwards connect and
 * disconnect calls and turns the service's signals into EngineCallbacks reports for its own
 * attempt, and follows a tunnel of this user started elsewhere. Its connection is opened lazily by
 * Bus(), which also subscribes every signal and a watcher on the service's name. State is held in
 * active_ (own attempt), connected_, following_ (foreign tunnel), and
 * detailsWanted_/detailsWatched_. RemoteProbes sends one echo batch at a time from a queue,
 * buffers results that arrive before the batch's id is known, and counts unanswered entries as
 * timed out once the silence timer fires.
 */
#include "engines/remote/RemoteEngines.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <chrono>

#include "core/FailureReason.h"
#include "core/Language.h"
#include "core/Log.h"
#include "engines/bus/HelperBus.h"
#include "platform/IcmpEcho.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.remote.debug=true"): a connect's steps on the
// monotonic clock the service's logs use too.
Q_LOGGING_CATEGORY(lcRemote, "rideze.remote", QtWarningMsg)

// How long a call may wait; polkit may ask the user for a password meanwhile.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;

QString Service() {
    return QString::fromLatin1(helperbus::kService);
}

}  // namespace

// Maps a D-Bus error name to user text, with the service's message as filling or fallback.
QString RemoteCallFailure(const QString& name, const QString& message) {
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        return FillPlaceholder(Lang(QStringLiteral("msg_helper_denied")), message);
    }
    if (name == QLatin1String(helperbus::kErrorBusy)) {
        return TextOr(Lang(QStringLiteral("msg_helper_busy")), message);
    }
    if (name == QLatin1String(helperbus::kErrorInvalidArgument)) {
        // An invalid-argument error shows the service's own message unchanged.
        return message;
    }
    // A connect refused while another user's kill switch holds.
    if (name == QLatin1String(helperbus::kErrorNotOwner)) {
        return TextOr(Lang(QStringLiteral("msg_killswitch_other")), message);
    }
    // Any other name fills the placeholder with the message, or with the error name itself when
    // the message is empty.
    return FillPlaceholder(Lang(QStringLiteral("msg_helper_unavailable")),
                           message.isEmpty() ? name : message);
}

RemoteTunnelEngine::RemoteTunnelEngine(EngineCallbacks& reports, RemoteEnvironment environment)
    : reports_(reports), environment_(std::move(environment)) {}

RemoteTunnelEngine::~RemoteTunnelEngine() = default;

// The subscriptions are made only together with the connection, so repeated calls never duplicate
// them.
QDBusConnection& RemoteTunnelEngine::Bus() {
    if (bus_) {
        return *bus_;
    }
    bus_.emplace(environment_.bus());
    const QString path = QString::fromLatin1(helperbus::kPath);
    const QString interface = QString::fromLatin1(helperbus::kInterface);
    QDBusConnection& bus = *bus_;
    // String-based SLOT connects: each slot's argument list must match the signal's D-Bus
    // signature, or Qt does not connect it.
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalStatusText), this,
                SLOT(OnStatusText(QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalConnected), this,
                SLOT(OnConnected(QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalConnectFailed),
                this, SLOT(OnConnectFailed(QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalDisconnected),
                this, SLOT(OnDisconnected(bool)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalFailureReason),
                this, SLOT(OnFailureReason(QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalReconnecting),
                this, SLOT(OnReconnecting(QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalBox), this,
                SLOT(OnBox(uint, QString, QString, QString)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalOpenVpnLog), this,
                SLOT(OnLog(QByteArray, bool)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalStateChanged),
                this, SLOT(OnStateChanged(int)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalDetailsChanged),
                this,
                SLOT(OnDetailsChanged(qlonglong, qulonglong, qulonglong, qlonglong, qlonglong)));
    // Watches both the service leaving and coming back; parented to this.
    serviceWatcher_ = new QDBusServiceWatcher(
        Service(), bus,
        QDBusServiceWatcher::WatchForUnregistration | QDBusServiceWatcher::WatchForRegistration,
        this);
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
            &RemoteTunnelEngine::OnServiceGone);
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this,
            &RemoteTunnelEngine::OnServiceBack);
    return bus;
}

void RemoteTunnelEngine::Prepare() {
    // Bus() comes first so the signals are subscribed before the foreign check's answer can be
    // acted on.
    Bus();
    // A tunnel the command line started before this window came up.
    CheckForeignTunnel();
}

void RemoteTunnelEngine::OnStateChanged(int state) {
    // While this engine's own attempt runs, its progress comes through the other signals instead.
    if (active_) {
        return;  // this engine's own tunnel
    }
    const auto tunnel = static_cast<helperbus::TunnelState>(state);
    // Whose tunnel it is, only State tells, and only its owner.
    if (tunnel == helperbus::TunnelState::Connected && !following_) {
        // Checked once per connected state while not already following; a repeated Connected while
        // following asks nothing.
        CheckForeignTunnel();
    } else if (tunnel == helperbus::TunnelState::Idle) {
        // Idle ends any following and drops the details watch flag.
        StopFollowing();
    }
}

void RemoteTunnelEngine::CheckForeignTunnel(std::function<void()> notFollowed) {
    // Without a receiver for a foreign tunnel nothing is asked, and notFollowed is not called
    // either.
    if (!environment_.foreignTunnelUp) {
        return;
    }
    QueryHelperState(Bus(), kCallTimeoutMs, this,
                     [this, notFollowed = std::move(notFollowed)](const HelperStateReply& reply) {
                         // Asked again after this engine started a tunnel of its own: that one
                         // is not foreign.
                         if (active_ || following_) {
                             // Here notFollowed is also skipped.
                             return;
                         }
                         if (reply.tunnel && reply.tunnel->killSwitch &&
                             reply.tunnel->state == helperbus::TunnelState::Idle &&
                             environment_.killSwitchHeld) {
                             // Reported on the side: the asker's kill switch holds with no tunnel.
                             environment_.killSwitchHeld();
                         }
                         if (!reply.tunnel ||
                             reply.tunnel->state != helperbus::TunnelState::Connected ||
                             reply.tunnel->ownerUid != ::geteuid()) {
                             if (notFollowed) {
                                 notFollowed();
                             }
                             return;
                         }
                         // Kept so the tunnel can be shown as up again if ending it is refused.
                         foreignAddress_ = reply.tunnel->tunnelAddress.toLatin1();
                         foreignAsked_ = reply.tunnel->asked;
                         following_ = true;
                         environment_.foreignTunnelUp(foreignAddress_, foreignAsked_);
                         // following_ is now true, so a wanted details watch can start.
                         SyncDetailsWatch();
                     });
}

void RemoteTunnelEngine::WatchDetails(bool on) {
    detailsWanted_ = on;
    SyncDetailsWatch();
}

void RemoteTunnelEngine::SyncDetailsWatch() {
    // For example, wanted but neither connected nor following gives false, and nothing is sent if
    // the watch is already off.
    const bool want = detailsWanted_ && (connected_ || following_);
    if (want == detailsWatched_) {
        return;
    }
    // Set at once, before the service answers, so a quick second call with the same want sends
    // nothing.
    detailsWatched_ = want;
    QDBusMessage call = HelperCall(helperbus::kMethodWatchDetails);
    call << want;
    CallService(call, [](const QDBusPendingCall& answer) {
        if (answer.isError()) {
            qCWarning(lcRemote, "the tunnel's details cannot be watched: %s",
                      qPrintable(answer.error().message()));
        }
    });
}

void RemoteTunnelEngine::OnDetailsChanged(qlonglong connectedSince, qulonglong received,
                                          qulonglong sent, qlonglong receivedPerSecond,
                                          qlonglong sentPerSecond) {
    // Updates while no watch is on, or with no receiver, are dropped.
    if (!detailsWatched_ || !environment_.details) {
        return;
    }
    // The signal's values go through the same checks as a Details answer; a negative start time,
    // for example, drops the update.
    if (const std::optional<TunnelDetails> details =
            TunnelDetailsOf({connectedSince, received, sent, receivedPerSecond, sentPerSecond})) {
        environment_.details(*details);
    }
}

void RemoteTunnelEngine::StopFollowing(bool serviceGone) {
    // The service ends a watch with its tunnel by itself.
    detailsWatched_ = false;
    if (!following_) {
        return;
    }
    following_ = false;
    if (environment_.foreignTunnelGone) {
        // serviceGone tells the receiver whether the tunnel went away with the service.
        environment_.foreignTunnelGone(serviceGone);
    }
}

void RemoteTunnelEngine::EndForeignTunnel() {
    // Only a followed tunnel is ended here; an own attempt goes through Stop.
    if (!following_) {
        return;
    }
    RequestDisconnect(Bus(), kCallTimeoutMs, this, [this](const QDBusError& error) {
        // The end comes as StateChanged. Refused (polkit said no): the tunnel is shown
        // as up again.
        if (error.isValid()) {
            qCWarning(lcRemote, "the tunnel cannot be ended: %s",
                      qPrintable(RemoteCallFailure(error.name(), error.message())));
            // Only when still followed: an Idle StateChanged in between has already cleared
            // following_.
            if (following_) {
                environment_.foreignTunnelUp(foreignAddress_, foreignAsked_);
            }
        }
    });
}

void RemoteTunnelEngine::Start(const ConnectionRequest& request) {
    qCDebug(lcRemote, "%.3f Connect called", MonotonicMs());
    // A followed tunnel is dropped silently here, without foreignTunnelGone.
    following_ = false;
    active_ = true;
    connected_ = false;
    detailsWatched_ = false;
    QDBusMessage call = HelperCall(helperbus::kMethodConnect);
    // The controller checked these values already; a port or proxy port that is no number
    // goes as 0, which the service refuses by name.
    call << request.address << QVariant::fromValue<quint16>(request.port.toUShort())
         << WireValue(request.protocol) << request.routeMode << request.user << request.password
         << request.proxyHost << QVariant::fromValue<quint16>(request.proxyPort.toUShort())
         << (environment_.language ? environment_.language() : CurrentLanguageCode())
         << ((request.useDns ? helperbus::kConnectUseDns : 0U) |
             (request.ipsecAllowed ? helperbus::kConnectIpsecAllowed : 0U) |
             (request.blockOutsideTunnel ? helperbus::kConnectBlockOutside : 0U) |
             (request.allowLocalNetworks ? helperbus::kConnectAllowLocalNetworks : 0U))
         << request.dnsServers;
    // Success only means the service took the request; progress and the end arrive as signals.
    CallService(call, [this](const QDBusPendingCall& answer) {
        if (answer.isError()) {
            // A refused call ends the attempt; e.g. AccessDenied becomes the denied text with the
            // service's message.
            Failed(RemoteCallFailure(answer.error().name(), answer.error().message()));
        }
    });
}

void RemoteTunnelEngine::Abort() {
    Stop();
}

void RemoteTunnelEngine::Stop() {
    // Nothing is asked when no own attempt runs.
    if (!active_) {
        return;
    }
    // No callback: the end is reported by the Disconnected signal.
    RequestDisconnect(Bus(), kCallTimeoutMs, this);
}

void RemoteTunnelEngine::CallService(const QDBusMessage& call,
                                     std::function<void(const QDBusPendingCall& answer)> done) {
    // The watcher is parented to this, so its slot never runs after the engine is gone.
    auto* watcher = new QDBusPendingCallWatcher(AsyncCall(Bus(), call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (done) {
                    // done gets the finished watcher as a QDBusPendingCall, from which it reads
                    // the error.
                    done(*finished);
                }
            });
}

void RemoteTunnelEngine::Failed(const QString& message) {
    // Reports at most once per attempt: afterwards active_ is false, so a later ConnectFailed
    // signal after a refused call is dropped.
    if (!active_) {
        return;
    }
    active_ = false;
    connected_ = false;
    reports_.OnConnectFailed(message);
}

void RemoteTunnelEngine::OnStatusText(const QString& key) {
    if (active_) {
        // Status keys only for this engine's own attempt.
        reports_.SetStatusText(key);
    }
}

void RemoteTunnelEngine::OnConnected(const QString& tunnelAddress) {
    qCDebug(lcRemote, "%.3f Connected received", MonotonicMs());
    if (active_) {
        connected_ = true;
        // The device is the service's business: the window program never touches it.
        reports_.OnConnected(tunnelAddress.toLatin1(), QString());
        // connected_ is set first, so a wanted details watch starts now.
        SyncDetailsWatch();
    }
}

void RemoteTunnelEngine::OnConnectFailed(const QString& message) {
    Failed(message);
}

void RemoteTunnelEngine::OnDisconnected(bool dropped) {
    if (!active_) {
        return;
    }
    active_ = false;
    connected_ = false;
    detailsWatched_ = false;
    // dropped is passed on unchanged: true for a tunnel that dropped.
    reports_.OnDisconnected(dropped);
}

void RemoteTunnelEngine::OnFailureReason(const QString& key) {
    // Only a key this program knows reaches the window's texts and the log.
    if (active_ && IsFailureReasonKey(key)) {
        // A key outside the known list is dropped silently.
        reports_.OnFailureReason(key);
    }
}

void RemoteTunnelEngine::OnReconnecting(const QString& key) {
    // Only a key this program knows reaches the window's texts and the log.
    if (active_ && connected_ && IsReconnectReasonKey(key)) {
        // Reconnect reasons count only once the tunnel was up.
        reports_.OnReconnecting(key);
    }
}

void RemoteTunnelEngine::OnBox(uint id, const QString& kind, const QString& key,
                               const QString& value) {
    if (environment_.showBox) {
        environment_.showBox(EngineBox{kind, key, value});
    }
    // Answered also without a window, so the engine never waits in vain.
    QDBusMessage answer = HelperCall(helperbus::kMethodAnswerBox);
    // id names the box to answer.
    answer << id;
    // NoBlock sends the answer without waiting for the service's reply.
    Bus().call(answer, QDBus::NoBlock);
}

void RemoteTunnelEngine::OnLog(const QByteArray& data, bool fresh) {
    if (environment_.log) {
        environment_.log(data, fresh);
    }
}

void RemoteTunnelEngine::OnServiceGone() {
    qCDebug(lcRemote, "%.3f the service left the bus", MonotonicMs());
    // true: a followed tunnel is reported as gone with the service.
    StopFollowing(true);
    if (!active_) {
        return;
    }
    // Said before the end it explains: not a drop of the server's, nor a refusal.
    reports_.OnFailureReason(QString::fromLatin1(kServiceGone));
    if (connected_) {
        // A tunnel that was up counts as dropped; an attempt still being made counts as failed.
        OnDisconnected(true);
    } else {
        Failed(TextOr(Lang(QString::fromLatin1(kServiceGone)),
                      QStringLiteral("the service left the bus")));
    }
}

void RemoteTunnelEngine::OnServiceBack() {
    qCDebug(lcRemote, "%.3f the service is on the bus", MonotonicMs());
    // Its tunnel is followed before anything says idle: a tunnel of this user that it still
    // reports is never shown as none.
    if (!environment_.serviceBack) {
        // No serviceBack receiver: only a tunnel to follow is looked for.
        CheckForeignTunnel();
    } else if (!environment_.foreignTunnelUp) {
        // No foreign receiver: CheckForeignTunnel would do nothing, so serviceBack is told at
        // once.
        environment_.serviceBack();
    } else {
        // serviceBack runs only when the answer shows nothing to follow; while an own attempt runs
        // or a tunnel is followed, it is not called.
        CheckForeignTunnel([this] { environment_.serviceBack(); });
    }
}

void RemoteTunnelEngine::LiftKillSwitch() {
    // No done: the result is not reported.
    LiftIdleKillSwitch(Bus(), kCallTimeoutMs, this);
}

ConnectionEngines RemoteConnectionEngines(RemoteTunnelEngine& tunnel) {
    ConnectionEngines engines;
    // The service picks the engine by the request's protocol: one proxy serves them all.
    engines.engineFor = [&tunnel](EngineKind) -> TunnelEngine* { return &tunnel; };
    engines.endForeignTunnel = [&tunnel] { tunnel.EndForeignTunnel(); };
    return engines;
}

RemoteProbes::RemoteProbes(std::function<QDBusConnection()> bus) : busFactory_(std::move(bus)) {
    // Single-shot; each result restarts it, and kSilentMs without one ends the batch through
    // Finish.
    silence_.setSingleShot(true);
    silence_.setInterval(kSilentMs);
    connect(&silence_, &QTimer::timeout, this, &RemoteProbes::Finish);
}

RemoteProbes::~RemoteProbes() = default;

QDBusConnection& RemoteProbes::Bus() {
    // Opened on first use; the two signal subscriptions are made only then.
    if (!bus_) {
        bus_.emplace(busFactory_());
        const QString path = QString::fromLatin1(helperbus::kPath);
        const QString interface = QString::fromLatin1(helperbus::kInterface);
        bus_->connect(Service(), path, interface,
                      QString::fromLatin1(helperbus::kSignalProbeResult), this,
                      SLOT(OnResult(uint, uint, uint, uint, uint)));
        bus_->connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalProbeDone),
                      this, SLOT(OnDone(uint)));
    }
    return *bus_;
}

void RemoteProbes::Start(const std::vector<std::uint32_t>& addresses, Result onResult,
                         std::function<void()> onDone) {
    queue_.push_back(Request{addresses, std::move(onResult), std::move(onDone)});
    // Requests queue up; only one batch runs at a time.
    if (!running_) {
        SendNext();
    }
}

void RemoteProbes::SendNext() {
    if (running_ || queue_.empty()) {
        return;
    }
    Batch batch;
    batch.request = std::move(queue_.front());
    queue_.pop_front();
    // answered has one flag per requested address, duplicates included.
    batch.answered.assign(batch.request.addresses.size(), false);
    QList<uint> distinct;
    std::map<std::uint32_t, std::size_t> indexOf;
    for (std::size_t i = 0; i < batch.request.addresses.size(); ++i) {
        const std::uint32_t address = batch.request.addresses[i];
        // A repeated address gets the index of its first place; e.g. {A, B, A} gives distinct {A,
        // B} and entriesOf {{0, 2}, {1}}, and the service's index refers to distinct.
        const auto [at, added] = indexOf.emplace(address, batch.entriesOf.size());
        if (added) {
            distinct.append(address);
            batch.entriesOf.emplace_back();
        }
        batch.entriesOf[at->second].push_back(i);
    }
    running_ = std::move(batch);
    // The batch id stays unknown until the call answers, so results arriving before that are
    // buffered.
    runningId_.reset();
    // Started now, so a call that never answers still ends the batch.
    silence_.start();
    QDBusMessage call = HelperCall(helperbus::kMethodProbeBatch);
    call << QVariant::fromValue(distinct);
    auto* watcher = new QDBusPendingCallWatcher(AsyncCall(Bus(), call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<uint> reply = *finished;
                finished->deleteLater();
                if (!running_ || runningId_) {
                    return;  // ended by the silence meanwhile
                }
                if (reply.isError()) {
                    // Nobody answers for these addresses: each counts as timed out.
                    Finish();
                    return;
                }
                // From here on results with this id are handled directly.
                runningId_ = reply.value();
                // Restarted: the wait for results begins with the id.
                silence_.start();
                // exchange empties early_ before the replay, so the replayed calls see runningId_
                // set and results of other batches are dropped by the id check.
                for (const Early& early : std::exchange(early_, {})) {
                    if (early.done) {
                        OnDone(early.batch);
                    } else {
                        OnResult(early.batch, early.index, early.result.address,
                                 early.result.status, early.result.roundTripMs);
                    }
                }
            });
}

void RemoteProbes::OnResult(uint batch, uint index, uint address, uint status, uint roundTripMs) {
    if (running_ && !runningId_) {
        // At most one result per entry and the end are kept for a batch not yet named.
        if (early_.size() <= running_->entriesOf.size()) {
            early_.push_back({batch, index, EchoResult{address, status, roundTripMs}, false});
        }
        return;
    }
    // Results of another batch, or with an index past the distinct addresses, are dropped.
    if (!running_ || runningId_ != batch || index >= running_->entriesOf.size()) {
        return;
    }
    // Each result restarts the silence timer.
    silence_.start();
    EchoResult result;
    result.address = address;
    result.status = status;
    result.roundTripMs = roundTripMs;
    // Copied: the callback may start the next request, which must not disturb this loop.
    const Result onResult = running_->request.onResult;
    const std::vector<std::size_t> entries = running_->entriesOf[index];
    for (const std::size_t entry : entries) {
        // running_ is checked again each turn, as the callback runs between entries; answered
        // keeps a repeated result from being reported twice.
        if (running_ && !running_->answered[entry]) {
            running_->answered[entry] = true;
            // Each entry gets its own requested address, not the one the service sent.
            result.address = running_->request.addresses[entry];
            onResult(result, entry);
        }
    }
}

void RemoteProbes::OnDone(uint batch) {
    if (running_ && !runningId_) {
        // The end of a batch not yet named is kept and replayed once the id arrives.
        early_.push_back({batch, 0, {}, true});
        return;
    }
    // An end with another batch's id is ignored.
    if (running_ && runningId_ == batch) {
        Finish();
    }
}

void RemoteProbes::Finish() {
    if (!running_) {
        return;
    }
    silence_.stop();
    // The batch is moved out and all state cleared before any callback, so a Start from a callback
    // only queues or sends afresh.
    Batch batch = std::move(*running_);
    running_.reset();
    runningId_.reset();
    early_.clear();
    for (std::size_t i = 0; i < batch.answered.size(); ++i) {
        if (!batch.answered[i]) {
            EchoResult result;
            result.address = batch.request.addresses[i];
            // Every entry still unanswered is reported as timed out under its own index.
            result.status = kIpReqTimedOut;
            batch.request.onResult(result, i);
        }
    }
    batch.request.onDone();
    // The next queued request starts only after onDone.
    SendNext();
}

}  // namespace rideze
