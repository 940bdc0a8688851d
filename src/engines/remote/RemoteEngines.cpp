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
#include "engines/bus/HelperBus.h"
#include "platform/IcmpEcho.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.remote.debug=true"): a connect's steps on the
// monotonic clock the service's logs use too.
Q_LOGGING_CATEGORY(lcRemote, "rideze.remote", QtWarningMsg)

// steady_clock is CLOCK_MONOTONIC here: one time line for every process.
double MonotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a call may wait; polkit may ask the user for a password meanwhile.
constexpr int kCallTimeoutMs = 5 * 60 * 1000;

QString Service() {
    return QString::fromLatin1(helperbus::kService);
}

}  // namespace

QDBusPendingCall AsyncCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
    if (!bus.isConnected()) {
        const QString why = bus.lastError().isValid() ? bus.lastError().message()
                                                      : QStringLiteral("no bus connection");
        return QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, why));
    }
    return bus.asyncCall(call, timeoutMs);
}

QString RemoteCallFailure(const QString& name, const QString& message) {
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        return FillPlaceholder(Lang(QStringLiteral("msg_helper_denied")), message);
    }
    if (name == QLatin1String(helperbus::kErrorBusy)) {
        return TextOr(Lang(QStringLiteral("msg_helper_busy")), message);
    }
    if (name == QLatin1String(helperbus::kErrorInvalidArgument)) {
        return message;
    }
    return FillPlaceholder(Lang(QStringLiteral("msg_helper_unavailable")),
                           message.isEmpty() ? name : message);
}

RemoteTunnelEngine::RemoteTunnelEngine(EngineCallbacks& reports, RemoteEnvironment environment)
    : reports_(reports), environment_(std::move(environment)) {}

RemoteTunnelEngine::~RemoteTunnelEngine() = default;

QDBusConnection& RemoteTunnelEngine::Bus() {
    if (bus_) {
        return *bus_;
    }
    bus_.emplace(environment_.bus());
    const QString path = QString::fromLatin1(helperbus::kPath);
    const QString interface = QString::fromLatin1(helperbus::kInterface);
    QDBusConnection& bus = *bus_;
    bus.connect(Service(), path, interface, QStringLiteral("StatusText"), this,
                SLOT(OnStatusText(QString)));
    bus.connect(Service(), path, interface, QStringLiteral("Connected"), this,
                SLOT(OnConnected(QString)));
    bus.connect(Service(), path, interface, QStringLiteral("ConnectFailed"), this,
                SLOT(OnConnectFailed(QString)));
    bus.connect(Service(), path, interface, QStringLiteral("Disconnected"), this,
                SLOT(OnDisconnected(bool)));
    bus.connect(Service(), path, interface, QString::fromLatin1(helperbus::kSignalFailureReason),
                this, SLOT(OnFailureReason(QString)));
    bus.connect(Service(), path, interface, QStringLiteral("Box"), this,
                SLOT(OnBox(uint, QString, QString, QString)));
    bus.connect(Service(), path, interface, QStringLiteral("OpenVpnLog"), this,
                SLOT(OnLog(QByteArray, bool)));
    bus.connect(Service(), path, interface, QStringLiteral("StateChanged"), this,
                SLOT(OnStateChanged(int, uint)));
    serviceWatcher_ =
        new QDBusServiceWatcher(Service(), bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
            &RemoteTunnelEngine::OnServiceGone);
    return bus;
}

QDBusMessage RemoteTunnelEngine::Call(const char* method) const {
    return QDBusMessage::createMethodCall(Service(), QString::fromLatin1(helperbus::kPath),
                                          QString::fromLatin1(helperbus::kInterface),
                                          QString::fromLatin1(method));
}

void RemoteTunnelEngine::Prepare() {
    Bus();
    // A tunnel the command line started before this window came up.
    CheckForeignTunnel();
}

void RemoteTunnelEngine::OnStateChanged(int state, uint ownerUid) {
    if (active_) {
        return;  // this engine's own tunnel
    }
    const auto tunnel = static_cast<helperbus::TunnelState>(state);
    if (tunnel == helperbus::TunnelState::Connected && !following_ && ownerUid == ::geteuid()) {
        CheckForeignTunnel();
    } else if (tunnel == helperbus::TunnelState::Idle) {
        StopFollowing();
    }
}

void RemoteTunnelEngine::CheckForeignTunnel() {
    if (!environment_.foreignTunnelUp) {
        return;
    }
    CallService(Call("State"), [this](const QDBusPendingCall& answer) {
        const QDBusPendingReply<int, QString, uint> reply = answer;
        // Asked again after this engine started a tunnel of its own: that one is not
        // foreign.
        if (reply.isError() || active_ || following_ ||
            reply.argumentAt<0>() != static_cast<int>(helperbus::TunnelState::Connected) ||
            reply.argumentAt<2>() != ::geteuid()) {
            return;
        }
        foreignAddress_ = reply.argumentAt<1>().toLatin1();
        following_ = true;
        environment_.foreignTunnelUp(foreignAddress_);
    });
}

void RemoteTunnelEngine::StopFollowing() {
    if (!following_) {
        return;
    }
    following_ = false;
    if (environment_.foreignTunnelGone) {
        environment_.foreignTunnelGone();
    }
}

void RemoteTunnelEngine::EndForeignTunnel() {
    if (!following_) {
        return;
    }
    CallService(Call("Disconnect"), [this](const QDBusPendingCall& answer) {
        // The end comes as StateChanged. Refused (polkit said no): the tunnel is shown
        // as up again.
        if (answer.isError()) {
            qCWarning(
                lcRemote, "the tunnel cannot be ended: %s",
                qPrintable(RemoteCallFailure(answer.error().name(), answer.error().message())));
            if (following_) {
                environment_.foreignTunnelUp(foreignAddress_);
            }
        }
    });
}

void RemoteTunnelEngine::StartConnect(const ConnectionRequest& request) {
    qCDebug(lcRemote, "%.3f Connect called", MonotonicMs());
    following_ = false;
    active_ = true;
    connected_ = false;
    QDBusMessage call = Call("Connect");
    // The controller checked these values already; a port or proxy port that is no number
    // goes as 0, which the service refuses by name.
    call << request.address << QVariant::fromValue<quint16>(request.port.toUShort())
         << request.protocol << request.routeMode << request.user << request.password
         << request.proxyHost << QVariant::fromValue<quint16>(request.proxyPort.toUShort())
         << (environment_.language ? environment_.language() : CurrentLanguageCode())
         << ((request.useDns ? helperbus::kConnectUseDns : 0U) |
             (request.ipsecAllowed ? helperbus::kConnectIpsecAllowed : 0U) |
             (request.blockOutsideTunnel ? helperbus::kConnectBlockOutside : 0U) |
             (request.allowLocalNetworks ? helperbus::kConnectAllowLocalNetworks : 0U))
         << request.dnsServers;
    CallService(call, [this](const QDBusPendingCall& answer) {
        if (answer.isError()) {
            Failed(RemoteCallFailure(answer.error().name(), answer.error().message()));
        }
    });
}

void RemoteTunnelEngine::StartHangUp() {
    StartStop();
}

void RemoteTunnelEngine::StartStop() {
    if (!active_) {
        return;
    }
    CallService(Call("Disconnect"));
}

void RemoteTunnelEngine::CallService(const QDBusMessage& call,
                                     std::function<void(const QDBusPendingCall& answer)> done) {
    auto* watcher = new QDBusPendingCallWatcher(AsyncCall(Bus(), call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (done) {
                    done(*finished);
                }
            });
}

void RemoteTunnelEngine::Failed(const QString& message) {
    if (!active_) {
        return;
    }
    active_ = false;
    connected_ = false;
    reports_.OnConnectFailed(message);
}

void RemoteTunnelEngine::OnStatusText(const QString& key) {
    if (active_) {
        reports_.SetStatusText(key);
    }
}

void RemoteTunnelEngine::OnConnected(const QString& tunnelAddress) {
    qCDebug(lcRemote, "%.3f Connected received", MonotonicMs());
    if (active_) {
        connected_ = true;
        reports_.OnConnected(tunnelAddress.toLatin1());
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
    reports_.OnDisconnected(dropped);
}

void RemoteTunnelEngine::OnFailureReason(const QString& key) {
    // Only a key this program knows reaches the window's texts and the log.
    if (active_ && IsFailureReasonKey(key)) {
        reports_.OnFailureReason(key);
    }
}

void RemoteTunnelEngine::OnBox(uint id, const QString& kind, const QString& key,
                               const QString& value) {
    if (environment_.showBox) {
        environment_.showBox(EngineBox{kind, key, value});
    }
    // Answered also without a window, so the engine never waits in vain.
    QDBusMessage answer = Call("AnswerBox");
    answer << id;
    Bus().call(answer, QDBus::NoBlock);
}

void RemoteTunnelEngine::OnLog(const QByteArray& data, bool fresh) {
    if (environment_.log) {
        environment_.log(data, fresh);
    }
}

void RemoteTunnelEngine::OnServiceGone() {
    StopFollowing();
    if (!active_) {
        return;
    }
    if (connected_) {
        OnDisconnected(true);
    } else {
        Failed(RemoteCallFailure(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                                 QStringLiteral("the service left the bus")));
    }
}

RemoteIpsecEngine::RemoteIpsecEngine(RemoteTunnelEngine& tunnel) : tunnel_(tunnel) {}

void RemoteIpsecEngine::Start(const ConnectionRequest& request) {
    tunnel_.StartConnect(request);
}

void RemoteIpsecEngine::Stop() {
    tunnel_.StartStop();
}

ConnectionEngines RemoteConnectionEngines(RemoteTunnelEngine& tunnel) {
    ConnectionEngines engines;
    engines.openVpn = &tunnel;
    engines.dialUp = &tunnel;
    engines.makeIpsec = [&tunnel] { return std::make_unique<RemoteIpsecEngine>(tunnel); };
    engines.endForeignTunnel = [&tunnel] { tunnel.EndForeignTunnel(); };
    return engines;
}

RemoteProbes::RemoteProbes(std::function<QDBusConnection()> bus) : busFactory_(std::move(bus)) {}

RemoteProbes::~RemoteProbes() = default;

QDBusConnection& RemoteProbes::Bus() {
    if (!bus_) {
        bus_.emplace(busFactory_());
        const QString path = QString::fromLatin1(helperbus::kPath);
        const QString interface = QString::fromLatin1(helperbus::kInterface);
        bus_->connect(Service(), path, interface, QStringLiteral("ProbeResult"), this,
                      SLOT(OnResult(uint, uint, uint, uint, uint)));
        bus_->connect(Service(), path, interface, QStringLiteral("ProbeDone"), this,
                      SLOT(OnDone(uint)));
    }
    return *bus_;
}

void RemoteProbes::Start(const std::vector<std::uint32_t>& addresses, Result onResult,
                         std::function<void()> onDone) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        Service(), QString::fromLatin1(helperbus::kPath),
        QString::fromLatin1(helperbus::kInterface), QStringLiteral("ProbeBatch"));
    call << QVariant::fromValue(QList<uint>(addresses.begin(), addresses.end()));
    auto* watcher = new QDBusPendingCallWatcher(AsyncCall(Bus(), call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, addresses, onResult = std::move(onResult),
             onDone = std::move(onDone)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<uint> reply = *finished;
                finished->deleteLater();
                if (reply.isError()) {
                    // Nobody answers for these addresses: each counts as timed out.
                    for (std::size_t i = 0; i < addresses.size(); ++i) {
                        EchoResult result;
                        result.address = addresses[i];
                        result.status = kIpReqTimedOut;
                        onResult(result, i);
                    }
                    onDone();
                    return;
                }
                batches_[reply.value()] = Batch{onResult, onDone};
            });
}

void RemoteProbes::OnResult(uint batch, uint index, uint address, uint status, uint roundTripMs) {
    const auto found = batches_.find(batch);
    if (found == batches_.end()) {
        return;
    }
    EchoResult result;
    result.address = address;
    result.status = status;
    result.roundTripMs = roundTripMs;
    found->second.onResult(result, index);
}

void RemoteProbes::OnDone(uint batch) {
    const auto found = batches_.find(batch);
    if (found == batches_.end()) {
        return;
    }
    const std::function<void()> done = std::move(found->second.onDone);
    batches_.erase(found);
    done();
}

}  // namespace rideze
