#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/LatencyProbe.h"
#include "engines/remote/HelperCalls.h"

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace rideze {

// What the window program's side of the root service needs around it.
struct RemoteEnvironment {
    // The bus the service is on, asked for at the first call (the system bus; tests give a
    // private one). Nothing touches a bus before that.
    std::function<QDBusConnection()> bus = [] { return QDBusConnection::systemBus(); };
    // Shows a box an engine raised and returns once it is closed; on the caller's thread.
    std::function<void(const EngineBox& box)> showBox;
    // Receives what OpenVPN prints, `fresh` at the start of each run (the user's openvpn.log).
    std::function<void(const QByteArray& data, bool fresh)> log;
    // The language of the texts the service sends ("chs", "cht" or "eng"); asked at each start.
    std::function<QString()> language;
    // A tunnel of this user that another program (the command line) started is up, with its
    // local address and what it was asked with (as far as the service tells); and it has
    // ended (`serviceGone`: the service left the bus, and its next start cleans the tunnel
    // up). On the engine's thread.
    std::function<void(const QByteArray& tunnelAddress, const TunnelAsked& asked)> foreignTunnelUp;
    std::function<void(bool serviceGone)> foreignTunnelGone;
    // The service is on the bus again and has no tunnel of this user that is up. On the
    // engine's thread.
    std::function<void()> serviceBack;
    // This user's kill switch holds without a tunnel (found when the engine is prepared or
    // the service comes back): LiftKillSwitch lifts it. On the engine's thread.
    std::function<void()> killSwitchHeld;
    // The tunnel's details while they are watched (WatchDetails), each checked; on the
    // engine's thread.
    std::function<void(const TunnelDetails& details)> details;
};

// The text for a failed call of the service: refused (AccessDenied), busy, a value it refused,
// or the service out of reach. `name` and `message` are the bus error's.
QString RemoteCallFailure(const QString& name, const QString& message);

// The tunnel engines of the root service (OpenVPN, dial-up, IPsec: the service picks by the
// request's protocol), seen from the window program: Start asks the service to connect,
// Stop (and Abort) to disconnect, and the service's reports to its caller come back
// through `reports` in the order it sent them. A refused or failed call ends the attempt
// through OnConnectFailed. The service leaving the bus ends it too, after OnFailureReason with
// kServiceGone, as a drop (OnDisconnected) or a failure; when it is back, a tunnel of this user
// it reports is followed as another program's. The service runs one tunnel at a time, so one
// object serves every protocol. Lives on the thread that runs its connection's events (the
// window thread).
class RemoteTunnelEngine final : public QObject, public TunnelEngine {
    Q_OBJECT

public:
    RemoteTunnelEngine(EngineCallbacks& reports, RemoteEnvironment environment);
    ~RemoteTunnelEngine() override;

    // Subscribes to the service's reports now: a few round trips on the bus that the first
    // Start makes otherwise, while the user waits. For the window that owns the engine,
    // once it is up.
    void Prepare();
    void Start(const ConnectionRequest& request) override;
    void Stop() override;
    void Abort() override;

    // Whether an attempt or a tunnel of this engine is under way.
    bool Active() const { return active_; }
    // Whether a tunnel of this user that another program started is being followed (reported
    // through foreignTunnelUp, not yet gone).
    bool FollowingForeignTunnel() const { return following_; }
    // Asks the service to end the followed tunnel; its end comes through foreignTunnelGone,
    // a refusal as foreignTunnelUp again.
    void EndForeignTunnel();
    // Lifts this user's kill switch if it still holds without a tunnel.
    void LiftKillSwitch();
    // Whether the details should come (through environment.details): the service is asked
    // to send them while this is on and a tunnel of this engine, or one it follows, is up;
    // it reads nothing while it is off.
    void WatchDetails(bool on);
    bool WatchingDetails() const { return detailsWatched_; }

private Q_SLOTS:
    void OnStatusText(const QString& key);
    void OnConnected(const QString& tunnelAddress);
    void OnConnectFailed(const QString& message);
    void OnDisconnected(bool dropped);
    void OnFailureReason(const QString& key);
    void OnReconnecting(const QString& key);
    void OnBox(uint id, const QString& kind, const QString& key, const QString& value);
    void OnLog(const QByteArray& data, bool fresh);
    void OnServiceGone();
    void OnServiceBack();
    void OnStateChanged(int state);
    void OnDetailsChanged(qlonglong connectedSince, qulonglong received, qulonglong sent,
                          qlonglong receivedPerSecond, qlonglong sentPerSecond);

private:
    // Asks the service to start or stop the details as wanted now.
    void SyncDetailsWatch();
    // Asks the service for its tunnel and follows it when it is this user's and not this
    // engine's; `notFollowed`, when given, runs when the answer gives nothing to follow.
    void CheckForeignTunnel(std::function<void()> notFollowed = {});
    void StopFollowing(bool serviceGone = false);
    // Connects to the bus and the service's signals on first use.
    QDBusConnection& Bus();
    // Sends `call` to the service; `done`, when given, gets its answer on this object's thread.
    void CallService(const QDBusMessage& call,
                     std::function<void(const QDBusPendingCall& answer)> done = {});
    void Failed(const QString& message);

    EngineCallbacks& reports_;
    RemoteEnvironment environment_;
    std::optional<QDBusConnection> bus_;
    QDBusServiceWatcher* serviceWatcher_ = nullptr;
    bool active_ = false;
    bool connected_ = false;
    bool following_ = false;
    QByteArray foreignAddress_;
    TunnelAsked foreignAsked_;
    bool detailsWanted_ = false;
    bool detailsWatched_ = false;  // the service was asked to send them
};

// The controller's engines over `tunnel`, which must outlive them: every protocol, and the
// end of a tunnel another program started.
ConnectionEngines RemoteConnectionEngines(RemoteTunnelEngine& tunnel);

// Latency probes run by the root service, for a window program that may not open an ICMP
// socket itself (net.ipv4.ping_group_range leaves its group out). The service probes with the
// same batch as the window program would. Lives on the thread that runs its connection's
// events; the callbacks are called there.
class RemoteProbes final : public QObject {
    Q_OBJECT

public:
    using Result = std::function<void(const EchoResult& result, std::size_t index)>;

    explicit RemoteProbes(std::function<QDBusConnection()> bus);
    ~RemoteProbes() override;

    // Probes `addresses` (network byte order). `onResult` gets each entry once; when the
    // service cannot be asked, or stops answering for kSilentMs, the entries not yet answered
    // come back timed out. `onDone` follows the last. The service takes one batch of a user
    // at a time and each host once: batches wait for the one before, and an address listed
    // twice is probed once for both entries.
    void Start(const std::vector<std::uint32_t>& addresses, Result onResult,
               std::function<void()> onDone);

    static constexpr int kSilentMs = 30000;

private Q_SLOTS:
    void OnResult(uint batch, uint index, uint address, uint status, uint roundTripMs);
    void OnDone(uint batch);

private:
    struct Request {
        std::vector<std::uint32_t> addresses;
        Result onResult;
        std::function<void()> onDone;
    };
    // The batch the service runs: its entries' indexes in the request, by the index of each
    // distinct address sent, and which entries were answered.
    struct Batch {
        Request request;
        std::vector<std::vector<std::size_t>> entriesOf;
        std::vector<bool> answered;
    };
    QDBusConnection& Bus();
    void SendNext();
    // Ends the running batch: what was not answered timed out.
    void Finish();

    std::function<QDBusConnection()> busFactory_;
    std::optional<QDBusConnection> bus_;
    std::deque<Request> queue_;
    std::optional<Batch> running_;
    std::optional<uint> runningId_;  // the service's number for it, once it answered
    // Results and the end that came before the answer that names their batch: QtDBus may
    // hand a signal over before the reply that went out first.
    struct Early {
        uint batch = 0;
        uint index = 0;
        EchoResult result;
        bool done = false;
    };
    std::vector<Early> early_;
    QTimer silence_;
};

}  // namespace rideze
