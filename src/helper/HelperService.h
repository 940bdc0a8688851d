#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/TrafficMeter.h"
#include "engines/bus/HelperBus.h"
#include "engines/drivers/TapAdapter.h"
#include "engines/routes/RouteTable.h"
#include "platform/AppRoutes.h"
#include "platform/Firewall.h"
#include "platform/TunnelDns.h"
#include "platform/tunnels/DialTunnel.h"

class QDBusServiceWatcher;
class QSocketNotifier;

namespace rideze {

namespace netlink {
class RouteMonitor;
}

class Authorizer;
class TunnelSupervisor;
class OpenVpnProcess;
class Dialer;
class DialupService;
class LinuxDialupService;
class IpsecClient;

// Where the service keeps its files and what it runs; tests point them elsewhere.
struct HelperOptions {
    // Root-only folder of the service's own files: the state file, the OpenVPN run folder
    // (client.ovpn, the management socket) and the last openvpn.log.
    QString runDir = QStringLiteral("/run/rideze");
    TapTools tapTools;
    QStringList flushDnsCommand = {QStringLiteral("resolvectl"), QStringLiteral("flush-caches")};
    // How long an engine waits for a caller to close a box it raised.
    int boxWaitMs = 10 * 60 * 1000;
    // The most addresses one probe batch takes: as many servers as a catalogue holds.
    int maxProbeAddresses = kMaxServers;
    // The most probe batches running at once, for all callers together (one per user).
    int maxProbeBatches = 4;
    // The dial-up back-end's programs and folders. An empty runDir or caDir: "dialup/" and
    // "ipsec-ca/" of runDir; the hosts file is always the platform's.
    DialPaths dialPaths;
    // A dial-up service of the caller's (tests); null: the Linux one, made by the service.
    DialupService* dialup = nullptr;
    // A packet filter of the caller's (tests); null: nftables, made by the service.
    Firewall* firewall = nullptr;
    // The routing of programs by control group (tests); null: the Linux one, made by the
    // service. The groups are named below `cgroupRoot`, where the unified hierarchy must be
    // mounted (nftables finds them there).
    AppRoutes* appRoutes = nullptr;
    QString cgroupRoot = QStringLiteral("/sys/fs/cgroup");
    // The tunnel's name servers: a seam of the caller's (tests); null: the Linux one, made by
    // the service on its bus with these two files. The kept copy of resolv.conf lives in a
    // root-only folder that outlives a reboot: a resolv.conf of a tunnel long gone would
    // otherwise stay.
    TunnelDns* tunnelDns = nullptr;
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    QString keptResolvConf = QStringLiteral("/var/lib/rideze/resolv.conf.kept");
    // The last release an update installed, kept where a reboot leaves it: no older one is
    // taken again.
    QString releaseFloor = QStringLiteral("/var/lib/rideze/update-release");
    // How long the caller of InstallUpdate waits at most; a copy still running then is
    // answered as failed and the service takes no other update until it has ended.
    int installWaitMs = 120 * 1000;
    // The user and group openvpn becomes once its tunnel is set up (OpenVpnEnvironment);
    // empty: it stays root.
    QString tunnelUser;
    QString tunnelGroup;
};

// The system user and group the package makes for the tunnel programs
// (data/debian/rideze.sysusers).
inline constexpr char kTunnelAccount[] = "_rideze";

// Sets kTunnelAccount as `options`' tunnel user and group when this process runs as root and
// the system has both. Otherwise leaves them empty and returns why openvpn stays root.
QString UseTunnelAccount(HelperOptions& options);

// rideze-helper's object on the system bus (net.rideze.Helper1): it hosts the tunnel engine
// and does the client's privileged work for callers that polkit allows. One tunnel at a time,
// owned by the caller that started it: only that caller's user (or root) ends it, and when
// the caller leaves the bus the tunnel ends and is cleaned up. Every argument is checked
// before anything is started or written (helperbus::CheckConnect); a refusal is a bus error
// that names the value. Engine reports go to the owner as signals; everyone may read the
// state and hears StateChanged.
//
// Runs on the thread of its connection; engine threads reach it only through posted calls.
class HelperService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.rideze.Helper1")

public:
    HelperService(QDBusConnection bus, Authorizer& authorizer, HelperOptions options = {});
    ~HelperService() override;

    // Removes what a killed predecessor left (from the state file), then exports the object
    // and claims the name. False with `error` when the bus refuses either.
    bool Start(QString& error);

    helperbus::TunnelState CurrentState() const;

    // The service is being stopped (SIGTERM from systemd): ends the tunnel and cleans up as
    // after a disconnect, then calls `done` once, on this thread; at once when there is no
    // tunnel, after `timeoutMs` at the latest. Later calls for a tunnel are refused as busy.
    void Shutdown(std::function<void()> done, int timeoutMs);

public Q_SLOTS:
    // Starts a tunnel for the caller; `dnsServers` (the user's own, empty for those the server
    // pushes) are in force while it is up. Errors: AccessDenied, InvalidArgument (naming the
    // value), Busy (a tunnel is up or being made).
    Q_SCRIPTABLE void Connect(const QString& address, quint16 port, int protocol, int routeMode,
                              const QByteArray& user, const QByteArray& password,
                              const QString& proxyHost, quint16 proxyPort, const QString& language,
                              uint options, const QStringList& dnsServers);
    // Ends the tunnel or the attempt. Errors: AccessDenied, NotOwner.
    Q_SCRIPTABLE void Disconnect();
    // The tunnel's state; its local address, the uid of its owner and what it was asked
    // with (protocol, route mode, server address) to the owner and root (empty, 0, the "NULL"
    // protocol and -1 to everyone else); whether the caller's own kill switch holds (any, for
    // root). Anyone may ask: it tells nobody anything of another user's.
    Q_SCRIPTABLE int State(QString& tunnelAddress, uint& ownerUid, bool& killSwitch, int& protocol,
                           int& routeMode, QString& server);
    // The owner (or root) closed the box `id` an engine waits on. Errors: NotOwner.
    Q_SCRIPTABLE void AnswerBox(uint id);
    // The settings window's tools. Errors: AccessDenied.
    Q_SCRIPTABLE bool FlushDns();
    Q_SCRIPTABLE bool RepairRoutes();
    // Removes the tunnel device, its steps going to the caller as ToolStatus keys; answers the
    // name of the device it removed, or an empty name when there was none to remove. Errors:
    // AccessDenied, Failed (the device is still there).
    Q_SCRIPTABLE QString RemoveTunnelDevice();
    // Removes the IPsec pieces the service placed (the imported CA, generated files), with
    // ToolStatus keys as RemoveTunnelDevice; returns the last key.
    Q_SCRIPTABLE QString RemoveIpsecFiles();
    Q_SCRIPTABLE bool WriteHostsEntry(const QString& address);
    // Latency probes for a caller that has no ICMP socket of its own: the same batch as the
    // window program's (five echoes, 1000 ms each, one socket, one thread, the same pace).
    // Results come back as ProbeResult signals to the caller, one per entry, then ProbeDone.
    // Errors: AccessDenied, InvalidArgument (an empty or too long list, an address that is no
    // host to probe or comes twice), Busy (this user's batch still runs, or maxProbeBatches
    // do), Failed (no thread for it).
    Q_SCRIPTABLE uint ProbeBatch(const QList<uint>& addresses);
    // The application directory the service runs from and installs updates into; anyone may
    // ask.
    Q_SCRIPTABLE QString ApplicationDirectory();
    // Installs an update into the application directory, all or nothing
    // (InstallIntoApplicationDirectory): `names[i]` gets the content of `files[i]`, a file the
    // caller opened (so it can hand over only what it may read itself), and `versionFile`
    // becomes config/version.ini. `signature` is the version file's detached signature; the
    // caller is not trusted: the version file must be signed by the deployment's key and every
    // file must have the SHA-256 it lists. D-Bus signature "asahhay". Errors: AccessDenied,
    // InvalidArgument (a name that is not a plain file name or comes twice, counts that
    // differ, too many files, a descriptor that is not of a regular file, a signature that is
    // not 64 bytes), Busy (another install runs), Failed (why, a bad signature or digest
    // included; nothing changed).
    Q_SCRIPTABLE void InstallUpdate(const QStringList& names,
                                    const QList<QDBusUnixFileDescriptor>& files,
                                    const QDBusUnixFileDescriptor& versionFile,
                                    const QByteArray& signature);

    // The tunnel's details, to its owner and root: when it came up (ms since the epoch, 0
    // while it is not up yet), its device's bytes received and sent, and the rates in bytes a
    // second (kRateUnknown unless a watch has taken two readings). Errors: NotOwner (another
    // user's tunnel, or none).
    Q_SCRIPTABLE qlonglong Details(qulonglong& received, qulonglong& sent,
                                   qlonglong& receivedPerSecond, qlonglong& sentPerSecond);
    // Starts (stops) DetailsChanged to the caller, at most once a second, while the tunnel
    // lasts and the caller is on the bus. Nothing is read while nobody watches. Errors:
    // NotOwner.
    Q_SCRIPTABLE void WatchDetails(bool on);
    // The programs of the caller's control group `group` (its path in the cgroup v2
    // hierarchy, as /proc/PID/cgroup shows it) go around the tunnel (`way` 1) or through it
    // while everything else goes around it (2), until the tunnel ends. Only the tunnel's owner
    // (or root) may, and only for a group its user owns (CheckAppGroup). Errors: AccessDenied,
    // InvalidArgument (the way, a group that is not the caller's or not there), NotOwner
    // (another user's tunnel), Failed (no tunnel, too many groups, or it could not be put in
    // force: why).
    Q_SCRIPTABLE void RouteGroup(const QString& group, int way);

Q_SIGNALS:
    // To a caller that watches the details, as Details answers.
    Q_SCRIPTABLE void DetailsChanged(qlonglong connectedSince, qulonglong received, qulonglong sent,
                                     qlonglong receivedPerSecond, qlonglong sentPerSecond);
    // To the owner of the tunnel, in the order the engine reports.
    Q_SCRIPTABLE void StatusText(const QString& key);
    Q_SCRIPTABLE void Connected(const QString& tunnelAddress);
    Q_SCRIPTABLE void ConnectFailed(const QString& message);
    Q_SCRIPTABLE void Disconnected(bool dropped);
    Q_SCRIPTABLE void FailureReason(const QString& key);
    Q_SCRIPTABLE void Reconnecting(const QString& key);
    Q_SCRIPTABLE void Box(uint id, const QString& kind, const QString& key, const QString& value);
    Q_SCRIPTABLE void OpenVpnLog(const QByteArray& data, bool fresh);
    // To the caller of RemoveTunnelDevice or RemoveIpsecFiles, step by step.
    Q_SCRIPTABLE void ToolStatus(const QString& key);
    // To the caller of ProbeBatch: an entry's result, and the end of the batch.
    Q_SCRIPTABLE void ProbeResult(uint batch, uint index, uint address, uint status,
                                  uint roundTripMs);
    Q_SCRIPTABLE void ProbeDone(uint batch);
    // To everyone: the state alone (State tells the owner the rest).
    Q_SCRIPTABLE void StateChanged(int state);

private:
    class Observer;
    class Boxes;

    // Answers the current call later: runs `work` with the call and the caller's uid when
    // `action` allows it, otherwise replies AccessDenied.
    void Authorize(const char* action,
                   std::function<void(const QDBusMessage& call, uint uid)> work);
    void ReplyError(const QDBusMessage& call, const QString& name, const QString& text);
    // The uid of `call`'s sender as the bus tells it, nullopt when it cannot; asked without
    // waiting, answered on this thread.
    void AskCallerUid(const QDBusMessage& call, std::function<void(std::optional<uint> uid)> done);
    // How a removal ended: the answer, or the failure for an error reply (Failed).
    struct RemovalEnd {
        QString answer;
        QString failure;
    };
    // Answers the current call later: runs `removal` on a worker for a caller the tools'
    // action allows, its status keys going to the caller as ToolStatus signals, then answers
    // as `removal` returns.
    void RunRemoval(std::function<RemovalEnd(const StatusReport& report)> removal);
    // A signal to the owner of the tunnel only.
    void SendToOwner(const char* name, const QList<QVariant>& arguments);
    void SendTo(const QString& caller, const char* name, const QList<QVariant>& arguments);
    // OpenVPN's log goes to the owner in batches: a signal per line would cost the service,
    // the bus and the caller a wake-up each while openvpn makes the tunnel.
    void QueueLog(const QByteArray& data, bool fresh);
    void FlushLog();
    // The engine of `kind`; the IPsec one is made at its first use. Null for None.
    TunnelEngine* EngineFor(EngineKind kind);
    // Hears the kernel's route changes for the supervisor while a tunnel is up.
    void WatchRoutes(bool on);
    // Whether the caller `uid` may see the tunnel's details: its owner's user, or root.
    bool MaySeeDetails(std::optional<uint> uid) const;
    // A reading of the tunnel device into the meter: Details' answer, in its order.
    QList<QVariant> ReadDetails();
    void SendDetails();
    void StopWatchingDetails(const QString& caller);
    void EndDetails();

    QDBusConnection bus_;
    Authorizer& authorizer_;
    HelperOptions options_;
    uint nextProbeBatch_ = 0;
    // The users whose probe batch runs.
    std::set<uint> probesByUid_;
    std::shared_ptr<RouteTables> routes_ = std::make_shared<RouteTables>();
    bool installing_ = false;
    QString loadedLanguage_;  // the code whose table is loaded; empty: none yet
    std::unique_ptr<Boxes> boxes_;
    std::unique_ptr<Observer> observer_;
    // The tunnel's lifecycle; engines report into it through posted_.
    std::unique_ptr<TunnelSupervisor> supervisor_;
    std::unique_ptr<PostedEngineCallbacks> posted_;
    QDBusServiceWatcher* ownerWatcher_ = nullptr;
    std::unique_ptr<netlink::RouteMonitor> routeMonitor_;
    QSocketNotifier* routeNotifier_ = nullptr;
    // The details' watchers (bus names), their clock and the meter of their readings.
    std::set<QString> detailWatchers_;
    QDBusServiceWatcher* detailWatcherGone_ = nullptr;
    QTimer detailsTimer_;
    TrafficMeter meter_;
    qint64 connectedSinceMs_ = 0;
    QTimer logTimer_;
    QByteArray logPending_;
    bool logFresh_ = false;
    // The engines, destroyed before what they report into: their threads report into posted_
    // until they are joined. The IPsec engine dials through the dialler, which dials through
    // the dial-up service.
    std::unique_ptr<LinuxDialupService> ownDialup_;
    // The packet filter and the name servers the supervisor puts in force.
    std::unique_ptr<Firewall> ownFirewall_;
    std::unique_ptr<AppRoutes> ownAppRoutes_;
    Firewall* firewall_ = nullptr;
    std::unique_ptr<TunnelDns> ownTunnelDns_;
    TunnelDns* tunnelDns_ = nullptr;
    std::unique_ptr<Dialer> dialer_;
    std::unique_ptr<IpsecClient> ipsec_;
    std::unique_ptr<OpenVpnProcess> openVpn_;
};

}  // namespace rideze
