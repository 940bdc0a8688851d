#include "helper/HelperService.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/Allowlists.h"
#include "core/DesktopLaunch.h"
#include "core/HostsFile.h"
#include "core/Language.h"
#include "core/LatencyProbe.h"
#include "core/Log.h"
#include "core/UpdateInstall.h"
#include "core/UpdateSignature.h"
#include "core/Workspace.h"
#include "engines/dialup/Dialer.h"
#include "engines/drivers/IpsecDrivers.h"
#include "engines/ipsec/IpsecClient.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "helper/Authorizer.h"
#include "helper/TunnelPolicy.h"
#include "platform/Netlink.h"
#include "platform/Platform.h"
#include "platform/Worker.h"
#include "platform/linux/LinuxDialup.h"
#include "platform/linux/LinuxFirewall.h"
#include "platform/linux/LinuxTunnelDns.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.helper.debug=true"): a connect's steps on the
// monotonic clock the engine's and the caller's logs use too.
Q_LOGGING_CATEGORY(lcHelper, "rideze.helper", QtWarningMsg)

// steady_clock is CLOCK_MONOTONIC here: one time line for every process.
double MonotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using helperbus::TunnelState;

constexpr char kStateFileName[] = "helper-state.json";
constexpr char kOpenVpnRunDir[] = "openvpn";
constexpr char kOpenVpnLogName[] = "openvpn.log";
constexpr char kDialupRunDir[] = "dialup";
constexpr char kIpsecCaDir[] = "dialup/ca";
constexpr char kIpsecGeneratedDir[] = "/ikev2";
constexpr char kPhonebookName[] = "rideze.dll";
// How long OpenVPN's log lines gather before they go to the owner in one signal.
constexpr int kLogBatchMs = 200;
constexpr int kRecoveryWaitMs = 5000;

// The protocols this service has an engine for.
bool Served(Protocol protocol) {
    return IsDialable(protocol);
}

std::optional<std::uint32_t> Ipv4Of(const QString& dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted.toLatin1().constData(), &address) != 1) {
        return std::nullopt;
    }
    return address.s_addr;
}

// Whether `pid` is an OpenVPN process: a predecessor's pid may have been reused since.
bool IsOpenVpnProcess(int pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return pid > 0 && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn";
}

}  // namespace

// Engine reports arrive here on the service's thread (behind a PostedEngineCallbacks).
class HelperService::Reports final : public EngineCallbacks {
public:
    explicit Reports(HelperService& service) : service_(service) {}
    void SetStatusText(const QString& key) override { service_.OnStatusText(key); }
    void OnConnected(const QByteArray& tunnelAddress, const QString& device) override {
        service_.OnConnected(tunnelAddress, device);
    }
    void OnConnectFailed(const QString& message) override { service_.OnConnectFailed(message); }
    void OnDisconnected(bool dropped) override { service_.OnDisconnected(dropped); }
    void OnFailureReason(const QString& key) override {
        service_.SendToOwner(helperbus::kSignalFailureReason, {key});
    }
    void OnTunnelDns(const QStringList& servers) override { service_.OnTunnelDns(servers); }

private:
    HelperService& service_;
};

// The boxes engines wait on: an engine thread raises one and waits until the owner answers,
// the tunnel ends or the wait runs out.
class HelperService::Boxes {
public:
    // Engine thread. `raise` sends the box; called once the id is known.
    void Show(const std::function<void(uint id)>& raise, int waitMs) {
        uint id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++next_;
            open_.insert(id);
        }
        raise(id);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return open_.count(id) == 0; });
        open_.erase(id);
    }
    void Answer(uint id) {
        {
            std::lock_guard lock(mutex_);
            open_.erase(id);
        }
        changed_.notify_all();
    }
    void CancelAll() {
        {
            std::lock_guard lock(mutex_);
            open_.clear();
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint> open_;
    uint next_ = 0;
};

HelperService::HelperService(QDBusConnection bus, Authorizer& authorizer, HelperOptions options)
    : bus_(std::move(bus)),
      authorizer_(authorizer),
      options_(std::move(options)),
      boxes_(std::make_unique<Boxes>()),
      reports_(std::make_unique<Reports>(*this)) {
    logTimer_.setSingleShot(true);
    logTimer_.setInterval(kLogBatchMs);
    connect(&logTimer_, &QTimer::timeout, this, &HelperService::FlushLog);
    if (!options_.runDir.endsWith(u'/')) {
        options_.runDir += u'/';
    }
    qDBusRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
    const QPointer<HelperService> self(this);
    posted_ = std::make_unique<PostedEngineCallbacks>(*reports_, [self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self) {
                    self->posted_->Drain();
                }
            },
            Qt::QueuedConnection);
    });

    OpenVpnEnvironment environment;
    environment.tapTools = options_.tapTools;
    environment.routes = routes_;
    environment.runDir = options_.runDir + QLatin1String(kOpenVpnRunDir);
    environment.tunnelUser = options_.tunnelUser;
    environment.tunnelGroup = options_.tunnelGroup;
    const int boxWaitMs = options_.boxWaitMs;
    Boxes* boxes = boxes_.get();
    const ModalMessage showModal = [self, boxes, boxWaitMs](const EngineBox& box) {
        boxes->Show(
            [self, box](uint id) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, box, id] {
                        if (self) {
                            self->SendToOwner(helperbus::kSignalBox,
                                              {id, box.kind, box.key, box.value});
                        }
                    },
                    Qt::QueuedConnection);
            },
            boxWaitMs);
    };
    environment.showModal = showModal;
    const QString logPath = options_.runDir + QLatin1String(kOpenVpnLogName);
    environment.log = [self, logPath](const QByteArray& data, bool fresh) {
        QFile file(logPath);
        if (file.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate
                            : QIODevice::WriteOnly | QIODevice::Append)) {
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            file.write(data);
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, data, fresh] {
                if (self) {
                    self->QueueLog(data, fresh);
                }
            },
            Qt::QueuedConnection);
    };
    environment.onProcessStarted = [self](int pid) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, pid] {
                if (self && self->tunnel_.state != TunnelState::Idle) {
                    self->tunnel_.openVpnPid = pid;
                    self->WriteStateFile();
                }
            },
            Qt::QueuedConnection);
    };
    openVpn_ = std::make_unique<OpenVpnProcess>(*posted_, std::move(environment));

    DialPaths& dialPaths = options_.dialPaths;
    if (dialPaths.runDir.isEmpty()) {
        dialPaths.runDir = options_.runDir + QLatin1String(kDialupRunDir);
    }
    if (dialPaths.caDir.isEmpty()) {
        dialPaths.caDir = options_.runDir + QLatin1String(kIpsecCaDir);
    }
    dialPaths.hostsFile = platform::paths().hostsFile;
    DialupService* dialup = options_.dialup;
    if (dialup == nullptr) {
        ownDialup_ = std::make_unique<LinuxDialupService>(dialPaths);
        dialup = ownDialup_.get();
    }
    firewall_ = options_.firewall;
    if (firewall_ == nullptr) {
        ownFirewall_ = std::make_unique<LinuxFirewall>(options_.runDir);
        firewall_ = ownFirewall_.get();
    }
    tunnelDns_ = options_.tunnelDns;
    if (tunnelDns_ == nullptr) {
        ownTunnelDns_ =
            std::make_unique<LinuxTunnelDns>(bus_, options_.resolvConf, options_.keptResolvConf);
        tunnelDns_ = ownTunnelDns_.get();
    }

    DialerEnvironment dialing;
    dialing.service = dialup;
    dialing.routes = routes_;
    dialing.showModal = showModal;
    dialing.phonebookPath = options_.runDir + QLatin1String(kPhonebookName);
    dialer_ = std::make_unique<Dialer>(*posted_, std::move(dialing));
}

TunnelEngine* HelperService::EngineFor(EngineKind kind) {
    switch (kind) {
        case EngineKind::OpenVpn:
            return openVpn_.get();
        case EngineKind::DialUp:
            return dialer_.get();
        case EngineKind::Ipsec:
            // Made on the first IPsec attempt: it dials through the dialler.
            if (!ipsec_) {
                IpsecEnvironment environment(*dialer_);
                environment.caDir = options_.dialPaths.caDir;
                ipsec_ = std::make_unique<IpsecClient>(*posted_, std::move(environment));
            }
            return ipsec_.get();
        case EngineKind::None:
            break;
    }
    return nullptr;
}

HelperService::~HelperService() {
    // An engine thread waiting on a box would keep the engine's destructor waiting.
    boxes_->CancelAll();
    openVpn_.reset();
    ipsec_.reset();
    dialer_.reset();
}

QString HelperService::StateFilePath() const {
    return options_.runDir + QLatin1String(kStateFileName);
}

bool HelperService::Start(QString& error) {
    QDir().mkpath(options_.runDir);
    ::chmod(QFile::encodeName(options_.runDir).constData(), 0700);
    RecoverFromStateFile();
    // Name servers a killed predecessor left in force go back to what was there before.
    if (QString failure; !tunnelDns_->Restore(failure)) {
        WriteLog(QStringLiteral("cannot put back the name servers a previous run changed: ") +
                 failure);
    }
    // The dial-up programs of a killed predecessor are found by their own pid files, with or
    // without a state file.
    if (ownDialup_) {
        ownDialup_->CleanUpLeftovers();
    }
    // A kill switch without its service would lock the user out, the next login included.
    if (firewall_->Active()) {
        std::string failure;
        WriteLog(firewall_->Remove(failure)
                     ? QStringLiteral("a previous run left its packet filter: removed")
                     : QStringLiteral("cannot remove the packet filter a previous run left: ") +
                           QString::fromStdString(failure));
    }
    if (!bus_.registerObject(
            QString::fromLatin1(helperbus::kPath), this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        error = QStringLiteral("cannot export the object: ") + bus_.lastError().message();
        return false;
    }
    if (!bus_.registerService(QString::fromLatin1(helperbus::kService))) {
        error = QStringLiteral("cannot own the name ") + QString::fromLatin1(helperbus::kService) +
                QStringLiteral(": ") + bus_.lastError().message();
        return false;
    }
    return true;
}

// ---- Authorization ---------------------------------------------------------------------

void HelperService::Authorize(const char* action,
                              std::function<void(const QDBusMessage& call, uint uid)> work) {
    setDelayedReply(true);
    const QDBusMessage call = message();
    // The caller's user and polkit's answer are asked for at once, each without waiting for
    // the other: a root caller needs no answer from polkit, anyone else both.
    struct Pending {
        std::optional<uint> uid;
        bool uidUnknown = false;
        std::optional<bool> allowed;
        bool settled = false;
    };
    const auto pending = std::make_shared<Pending>();
    const QPointer<HelperService> self(this);
    const QString name = QString::fromLatin1(action);
    const auto settle = std::make_shared<std::function<void()>>([self, call, name, pending,
                                                                 work = std::move(work)] {
        if (!self || pending->settled) {
            return;
        }
        const auto deny = [&](const QString& text) {
            pending->settled = true;
            self->ReplyError(call, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), text);
        };
        if (pending->uidUnknown) {
            deny(QStringLiteral("the caller's user is unknown"));
        } else if (pending->uid && *pending->uid == 0) {
            pending->settled = true;
            work(call, 0);
        } else if (pending->uid && pending->allowed) {
            if (!*pending->allowed) {
                deny(QStringLiteral("not authorized for ") + name);
                return;
            }
            pending->settled = true;
            work(call, *pending->uid);
        }
    });

    QDBusMessage whose = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    whose << call.service();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(whose), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [pending, settle](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    pending->uidUnknown = true;
                } else {
                    pending->uid = reply.value();
                }
                (*settle)();
                finished->deleteLater();
            });
    authorizer_.Check(name, call.service(), [pending, settle](bool allowed) {
        pending->allowed = allowed;
        (*settle)();
    });
}

void HelperService::ReplyError(const QDBusMessage& call, const QString& name, const QString& text) {
    bus_.send(call.createErrorReply(name, text));
}

void HelperService::SendToOwner(const char* name, const QList<QVariant>& arguments) {
    SendTo(tunnel_.ownerName, name, arguments);
}

void HelperService::SendTo(const QString& caller, const char* name,
                           const QList<QVariant>& arguments) {
    if (caller.isEmpty()) {
        return;
    }
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        caller, QString::fromLatin1(helperbus::kPath), QString::fromLatin1(helperbus::kInterface),
        QString::fromLatin1(name));
    signal.setArguments(arguments);
    bus_.send(signal);
}

void HelperService::SetState(TunnelState state) {
    tunnel_.state = state;
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(helperbus::kPath), QString::fromLatin1(helperbus::kInterface),
        QString::fromLatin1(helperbus::kSignalStateChanged));
    signal << static_cast<int>(state) << tunnel_.ownerUid;
    bus_.send(signal);
}

// ---- The tunnel ----------------------------------------------------------------------------

void HelperService::Connect(const QString& address, quint16 port, int protocol, int routeMode,
                            const QByteArray& user, const QByteArray& password,
                            const QString& proxyHost, quint16 proxyPort, const QString& language,
                            uint options, const QStringList& dnsServers) {
    qCDebug(lcHelper, "%.3f Connect received", MonotonicMs());
    helperbus::ConnectArguments arguments;
    arguments.address = address;
    arguments.port = port;
    arguments.protocol = protocol;
    arguments.routeMode = routeMode;
    arguments.user = user;
    arguments.password = password;
    arguments.proxyHost = proxyHost;
    arguments.proxyPort = proxyPort;
    arguments.language = language;
    arguments.options = options;
    arguments.dnsServers = dnsServers;
    // Checked before polkit is asked: nothing of a refused call reaches anything.
    if (const std::optional<QString> refused = helperbus::CheckConnect(arguments, Served)) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument), *refused);
        return;
    }
    Authorize(helperbus::kActionConnect, [this, arguments](const QDBusMessage& call, uint uid) {
        qCDebug(lcHelper, "%.3f Connect authorized", MonotonicMs());
        if (shuttingDown_) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("the service is stopping"));
            return;
        }
        if (tunnel_.state != TunnelState::Idle) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("a tunnel is already up or being made"));
            return;
        }
        // Texts the engine sends are in the caller's language; the table is read again only
        // for another language, or after an update.
        if (arguments.language != loadedLanguage_) {
            SelectLanguage(arguments.language);
            LoadLanguageTable();
            loadedLanguage_ = arguments.language;
        }

        // The kill switch is in force before anything of the attempt leaves; one that cannot
        // be is no attempt at all.
        delete killSwitchWatcher_;
        killSwitchWatcher_ = nullptr;
        if ((arguments.options & helperbus::kConnectBlockOutside) != 0) {
            QString note;
            killSwitch_ = KillSwitchFor(arguments, note);
            if (!note.isEmpty()) {
                WriteLog(note);
            }
            killSwitchUid_ = uid;
            killSwitchWatcher_ = new QDBusServiceWatcher(
                call.service(), bus_, QDBusServiceWatcher::WatchForUnregistration, this);
            connect(killSwitchWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
                killSwitch_.reset();
                if (tunnel_.state == TunnelState::Idle) {
                    ReleaseKillSwitch();
                }
            });
        } else {
            killSwitch_.reset();
        }
        if (QString failure; !ApplyFirewall(failure)) {
            killSwitch_.reset();
            ApplyFirewall(failure);
            ReplyError(call, QString::fromLatin1(helperbus::kErrorFailed),
                       QStringLiteral("the kill switch cannot be put in place: ") + failure);
            return;
        }

        tunnel_ = Tunnel{};
        tunnel_.ownerName = call.service();
        tunnel_.ownerUid = uid;
        tunnel_.server = arguments.address;
        tunnel_.engine = EngineOf(ProtocolFromWire(arguments.protocol).value_or(Protocol::None));
        tunnel_.routeMode = arguments.routeMode;
        tunnel_.userDns = arguments.dnsServers;
        if (const auto server = Ipv4Of(arguments.address)) {
            tunnel_.serverRouteBefore = platform::netlink().HasRoute(*server, 32);
        }
        WriteStateFile();
        const ConnectionRequest request = helperbus::RequestOf(arguments);
        // The engine's worker starts before the owner's watch and the announcement, which it
        // does not need: its reports reach this thread only after this call is done.
        EngineFor(tunnel_.engine)->Start(request);
        delete ownerWatcher_;
        ownerWatcher_ = new QDBusServiceWatcher(tunnel_.ownerName, bus_,
                                                QDBusServiceWatcher::WatchForUnregistration, this);
        connect(ownerWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                &HelperService::OnOwnerGone);
        SetState(TunnelState::Connecting);
        bus_.send(call.createReply());
        qCDebug(lcHelper, "%.3f Connect answered", MonotonicMs());
    });
}

void HelperService::Disconnect() {
    Authorize(helperbus::kActionConnect, [this](const QDBusMessage& call, uint uid) {
        if (tunnel_.state == TunnelState::Idle) {
            // After a drop the kill switch still holds; the user's disconnect ends it.
            if (killSwitch_ && (uid == 0 || uid == killSwitchUid_)) {
                ReleaseKillSwitch();
            }
            bus_.send(call.createReply());
            return;
        }
        if (uid != 0 && uid != tunnel_.ownerUid) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("the tunnel belongs to another user"));
            return;
        }
        const bool connected = tunnel_.state == TunnelState::Connected;
        if (connected) {
            SetState(TunnelState::Disconnecting);
        }
        // Lifted once the tunnel has ended (EndTunnel), not while it still carries traffic.
        killSwitch_.reset();
        // A tunnel that is up ends in order; an attempt is cut short.
        StopEngine(true);
        bus_.send(call.createReply());
    });
}

int HelperService::State(QString& tunnelAddress, uint& ownerUid) {
    tunnelAddress = tunnel_.address;
    ownerUid = tunnel_.state == TunnelState::Idle ? 0 : tunnel_.ownerUid;
    return static_cast<int>(tunnel_.state);
}

void HelperService::AnswerBox(uint id) {
    const QDBusReply<uint> uid = bus_.interface()->serviceUid(message().service());
    if (!uid.isValid() || (uid.value() != 0 && uid.value() != tunnel_.ownerUid)) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("the box belongs to another user"));
        return;
    }
    boxes_->Answer(id);
}

void HelperService::OnOwnerGone(const QString& name) {
    if (name != tunnel_.ownerName || tunnel_.state == TunnelState::Idle) {
        return;
    }
    WriteLog(QStringLiteral("the caller that owns the tunnel left the bus: ending the tunnel"));
    // Nobody is left to reconnect or to lift it.
    killSwitch_.reset();
    boxes_->CancelAll();
    StopEngine(false);
}

void HelperService::StopEngine(bool userStop) {
    TunnelEngine* engine = EngineFor(tunnel_.engine);
    if (engine == nullptr) {
        return;
    }
    if (userStop) {
        engine->Stop();
    } else {
        engine->Abort();
    }
}

void HelperService::OnStatusText(const QString& key) {
    SendToOwner(helperbus::kSignalStatusText, {key});
}

void HelperService::QueueLog(const QByteArray& data, bool fresh) {
    if (fresh) {
        logPending_ = data;
        logFresh_ = true;
    } else {
        logPending_ += data;
    }
    if (!logTimer_.isActive()) {
        logTimer_.start();
    }
}

void HelperService::FlushLog() {
    logTimer_.stop();
    if (logPending_.isEmpty() && !logFresh_) {
        return;
    }
    SendToOwner(helperbus::kSignalOpenVpnLog,
                {std::exchange(logPending_, {}), std::exchange(logFresh_, false)});
}

void HelperService::OnConnected(const QByteArray& tunnelAddress, const QString& device) {
    qCDebug(lcHelper, "%.3f tunnel up reported", MonotonicMs());
    FlushLog();
    tunnel_.address = QString::fromLatin1(tunnelAddress);
    // The engine's word; the filter and the name servers take only a device name.
    if (IsDeviceName(device)) {
        tunnel_.device = device;
    } else {
        WriteLog(QStringLiteral("the tunnel's engine named no usable device: ") + Quoted(device));
    }
    // The tunnels carry IPv4 only: in route mode 1 IPv6 would go around them.
    ipv6Blocked_ = tunnel_.routeMode == kRouteGlobal;
    // The tunnel's device passes the kill switch from now on.
    if (QString failure; (ipv6Blocked_ || killSwitch_) && !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot let the tunnel through the packet filter: ") + failure);
    }
    ApplyTunnelDns();
    SetState(TunnelState::Connected);
    SendToOwner(helperbus::kSignalConnected, {tunnel_.address});
    qCDebug(lcHelper, "%.3f Connected sent", MonotonicMs());
}

// The end of an attempt reaches its owner once the service is clean and idle again: a
// caller that connects again at once is not refused as busy.
void HelperService::OnConnectFailed(const QString& message) {
    FlushLog();
    const QString owner = tunnel_.ownerName;
    EndTunnel();
    SendTo(owner, helperbus::kSignalConnectFailed, {message});
}

void HelperService::OnDisconnected(bool dropped) {
    FlushLog();
    const QString owner = tunnel_.ownerName;
    EndTunnel();
    SendTo(owner, helperbus::kSignalDisconnected, {dropped});
}

void HelperService::OnTunnelDns(const QStringList& servers) {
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

void HelperService::ApplyTunnelDns() {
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
    if (QString failure;
        !tunnelDns_->Apply(tunnel_.device, servers, tunnel_.routeMode == kRouteGlobal, failure)) {
        WriteLog(QStringLiteral("cannot put the tunnel's name servers in force: ") + failure);
    }
}

void HelperService::RestoreDns() {
    if (!tunnel_.dnsApplied) {
        return;
    }
    tunnel_.dnsApplied = false;
    if (QString failure; !tunnelDns_->Restore(failure)) {
        WriteLog(QStringLiteral("cannot put back the name servers: ") + failure);
    }
}

void HelperService::EndTunnel() {
    FlushLog();
    boxes_->CancelAll();
    RestoreDns();
    RemoveStateFile();
    delete ownerWatcher_;
    ownerWatcher_ = nullptr;
    tunnel_.address.clear();
    tunnel_.device.clear();  // nothing of the tunnel passes a kill switch that stays
    ipv6Blocked_ = false;
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot update the packet filter: ") + failure);
    }
    SetState(TunnelState::Idle);
    tunnel_ = Tunnel{};
    if (shuttingDown_) {
        FinishShutdown();
    }
}

void HelperService::Shutdown(std::function<void()> done, int timeoutMs) {
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    shutdownDone_ = std::move(done);
    killSwitch_.reset();
    if (tunnel_.state == TunnelState::Idle) {
        FinishShutdown();
        return;
    }
    WriteLog(QStringLiteral("stopping: ending the tunnel"));
    boxes_->CancelAll();
    StopEngine(false);
    QTimer::singleShot(timeoutMs, this, [this] { FinishShutdown(); });
}

void HelperService::FinishShutdown() {
    if (!shutdownDone_) {
        return;
    }
    ReleaseKillSwitch();
    RestoreDns();
    // The route tool may still be removing a table; it finishes before the service ends.
    routes_->WaitForTool(kRecoveryWaitMs);
    std::exchange(shutdownDone_, nullptr)();
}

// ---- Packet filter -------------------------------------------------------------------------

bool HelperService::ApplyFirewall(QString& error) {
    const FirewallPolicy policy =
        FilterFor(killSwitch_ ? &*killSwitch_ : nullptr, ipv6Blocked_, tunnel_.device);
    std::string failure;
    if (!firewall_->Apply(policy, failure)) {
        error = QString::fromStdString(failure);
        return false;
    }
    return true;
}

void HelperService::ReleaseKillSwitch() {
    killSwitch_.reset();
    if (killSwitchWatcher_ != nullptr) {
        killSwitchWatcher_->deleteLater();
        killSwitchWatcher_ = nullptr;
    }
    if (QString failure; !ApplyFirewall(failure)) {
        WriteLog(QStringLiteral("cannot lift the kill switch: ") + failure);
    }
}

// ---- Tools ---------------------------------------------------------------------------------

bool HelperService::FlushDns() {
    Authorize(helperbus::kActionTools, [this](const QDBusMessage& call, uint) {
        bus_.send(call.createReply(StartCommand(options_.flushDnsCommand)));
    });
    return false;
}

bool HelperService::RepairRoutes() {
    Authorize(helperbus::kActionTools, [this](const QDBusMessage& call, uint) {
        bus_.send(call.createReply(routes_->Delete()));
    });
    return false;
}

QString HelperService::ApplicationDirectory() {
    return AppDir();
}

void HelperService::InstallUpdate(const QStringList& names,
                                  const QList<QDBusUnixFileDescriptor>& files,
                                  const QDBusUnixFileDescriptor& versionFile,
                                  const QByteArray& signature) {
    // The shape of the call first: nothing is asked of polkit for a call that cannot be right.
    const auto invalid = [this](const QString& text) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument), text);
    };
    if (names.size() != files.size()) {
        invalid(QStringLiteral("%1 names for %2 files").arg(names.size()).arg(files.size()));
        return;
    }
    if (names.size() > kMaxUpdateFiles) {
        invalid(QStringLiteral("%1 files in one update; at most %2")
                    .arg(names.size())
                    .arg(kMaxUpdateFiles));
        return;
    }
    for (const QString& name : names) {
        if (!IsPlainFileName(name)) {
            invalid(QStringLiteral("not a plain file name: ") + Quoted(name));
            return;
        }
        if (names.count(name) > 1) {
            invalid(QStringLiteral("named twice: ") + Quoted(name));
            return;
        }
    }
    // A pipe or a device would hang or feed the copy without end.
    const auto regular = [](const QDBusUnixFileDescriptor& file) {
        struct stat st {};
        return file.isValid() && ::fstat(file.fileDescriptor(), &st) == 0 && S_ISREG(st.st_mode);
    };
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!regular(files[i])) {
            invalid(QStringLiteral("the new content of %1 is not a file").arg(Quoted(names[i])));
            return;
        }
    }
    if (!regular(versionFile)) {
        invalid(QStringLiteral("the new version file is not a file"));
        return;
    }
    if (signature.size() != kUpdateSignatureBytes) {
        invalid(QStringLiteral("the version file's signature is not %1 bytes")
                    .arg(kUpdateSignatureBytes));
        return;
    }
    Authorize(helperbus::kActionUpdate,
              [this, names, files, versionFile, signature](const QDBusMessage& call, uint uid) {
                  if (installing_) {
                      ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                                 QStringLiteral("another update is being installed"));
                      return;
                  }
                  installing_ = true;
                  WriteLog(QStringLiteral("installing an update of %1 file(s) for uid %2")
                               .arg(names.size())
                               .arg(uid));
                  const QPointer<HelperService> self(this);
                  const QString appDir = AppDir();
                  // Copying may take a while: off this thread, which keeps answering.
                  StartWorker([self, call, names, files, versionFile, signature, appDir] {
                      std::vector<UpdateFile> update;
                      for (qsizetype i = 0; i < names.size(); ++i) {
                          update.push_back({names[i], files[i].fileDescriptor()});
                      }
                      const QString failure = InstallIntoApplicationDirectory(
                          appDir, update, versionFile.fileDescriptor(), signature,
                          [](const QString& line) { WriteLog(line); });
                      QMetaObject::invokeMethod(
                          self.data(),
                          [self, call, failure] {
                              if (!self) {
                                  return;
                              }
                              self->installing_ = false;
                              self->loadedLanguage_.clear();  // its files may be new
                              if (failure.isEmpty()) {
                                  WriteLog(QStringLiteral("update installed"));
                                  self->bus_.send(call.createReply());
                              } else {
                                  WriteLog(QStringLiteral("update not installed: ") + failure);
                                  self->ReplyError(
                                      call, QString::fromLatin1(helperbus::kErrorFailed), failure);
                              }
                          },
                          Qt::QueuedConnection);
                  });
              });
}

QString HelperService::RemoveTunnelDevice() {
    const TapTools tools = options_.tapTools;
    RunRemoval([tools](const StatusReport& report) { UninstallTapDriver(report, tools); });
    return {};
}

QString HelperService::RemoveIpsecFiles() {
    // charon of a running IKEv2 tunnel works from those files.
    if (tunnel_.state != TunnelState::Idle && tunnel_.engine != EngineKind::OpenVpn) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("a dial-up tunnel is up or being made"));
        return {};
    }
    const IpsecFiles files{options_.dialPaths.caDir,
                           options_.dialPaths.runDir + QLatin1String(kIpsecGeneratedDir)};
    RunRemoval([files](const StatusReport& report) { UninstallIpsecDrivers(report, files); });
    return {};
}

void HelperService::RunRemoval(std::function<void(const StatusReport& report)> removal) {
    Authorize(helperbus::kActionTools, [this, removal = std::move(removal)](
                                           const QDBusMessage& call, uint) {
        const QPointer<HelperService> self(this);
        StartWorker([self, call, removal] {
            QString last;
            removal([self, call, &last](const QString& key) {
                last = key;
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, call, key] {
                        if (self) {
                            self->SendTo(call.service(), helperbus::kSignalToolStatus, {key});
                        }
                    },
                    Qt::QueuedConnection);
            });
            QMetaObject::invokeMethod(
                self.data(),
                [self, call, last] {
                    if (self) {
                        self->bus_.send(call.createReply(last));
                    }
                },
                Qt::QueuedConnection);
        });
    });
}

bool HelperService::WriteHostsEntry(const QString& address) {
    if (!IsDottedIpv4(address)) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                       QStringLiteral("address: not a dotted IPv4 address: ") + Quoted(address));
        return false;
    }
    Authorize(helperbus::kActionTools, [this, address](const QDBusMessage& call, uint) {
        bus_.send(call.createReply(rideze::WriteHostsEntry(address)));
    });
    return false;
}

uint HelperService::ProbeBatch(const QList<uint>& addresses) {
    if (addresses.isEmpty() || addresses.size() > options_.maxProbeAddresses) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                       QStringLiteral("addresses: between 1 and %1 entries, not %2")
                           .arg(options_.maxProbeAddresses)
                           .arg(addresses.size()));
        return 0;
    }
    for (const uint address : addresses) {
        if (!IsProbeTarget(address)) {
            sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                           QStringLiteral("addresses: not a host to probe: %1.%2.%3.%4")
                               .arg(ntohl(address) >> 24)
                               .arg((ntohl(address) >> 16) & 0xff)
                               .arg((ntohl(address) >> 8) & 0xff)
                               .arg(ntohl(address) & 0xff));
            return 0;
        }
    }
    Authorize(helperbus::kActionConnect, [this, addresses](const QDBusMessage& call, uint) {
        const uint batch = ++nextProbeBatch_;
        const QPointer<HelperService> self(this);
        const QString caller = call.service();
        const auto send = [self, caller](const char* name, const QList<QVariant>& arguments) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, caller, name, arguments] {
                    if (!self) {
                        return;
                    }
                    QDBusMessage signal = QDBusMessage::createTargetedSignal(
                        caller, QString::fromLatin1(helperbus::kPath),
                        QString::fromLatin1(helperbus::kInterface), QString::fromLatin1(name));
                    signal.setArguments(arguments);
                    self->bus_.send(signal);
                },
                Qt::QueuedConnection);
        };
        std::vector<std::uint32_t> targets(addresses.begin(), addresses.end());
        StartWorker([targets = std::move(targets), batch, send] {
            RunProbeBatch(targets, ProbePayload(),
                          [&](const EchoResult& result, std::size_t index) {
                              send(helperbus::kSignalProbeResult,
                                   {batch, static_cast<uint>(index), result.address, result.status,
                                    result.roundTripMs});
                          });
            send(helperbus::kSignalProbeDone, {batch});
        });
        bus_.send(call.createReply(batch));
    });
    return 0;
}

// ---- State file and recovery ---------------------------------------------------------------

void HelperService::WriteStateFile() const {
    QJsonObject state;
    state[QStringLiteral("server")] = tunnel_.server;
    state[QStringLiteral("routeMode")] = tunnel_.routeMode;
    state[QStringLiteral("serverRouteBefore")] = tunnel_.serverRouteBefore;
    state[QStringLiteral("openVpnPid")] = tunnel_.openVpnPid;
    state[QStringLiteral("device")] = options_.tapTools.device;
    QSaveFile file(StateFilePath());
    if (!file.open(QIODevice::WriteOnly)) {
        WriteLog(QStringLiteral("cannot write ") + StateFilePath());
        return;
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = QJsonDocument(state).toJson(QJsonDocument::Compact);
    // commit() does not see a buffered write that fails to reach the disk: flushed first.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
        WriteLog(QStringLiteral("cannot write ") + StateFilePath());
    }
}

void HelperService::RemoveStateFile() const {
    QFile::remove(StateFilePath());
}

void HelperService::RecoverFromStateFile() {
    QFile file(StateFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    WriteLog(QStringLiteral("a previous run left a tunnel: cleaning up"));
    const int pid = state.value(QStringLiteral("openVpnPid")).toInt();
    if (IsOpenVpnProcess(pid)) {
        ::kill(pid, SIGTERM);
        for (int waited = 0; waited < kRecoveryWaitMs && IsOpenVpnProcess(pid); waited += 50) {
            QThread::msleep(50);
        }
        if (IsOpenVpnProcess(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
    // Only our own device's name is taken from the file.
    const std::string device = options_.tapTools.device.toStdString();
    std::string error;
    if (!platform::netlink().FlushDevice(device, error) ||
        !platform::netlink().SetLinkDown(device, error)) {
        WriteLog(QStringLiteral("clean-up of the tunnel device: ") + QString::fromStdString(error));
    }
    const std::optional<std::uint32_t> server =
        Ipv4Of(state.value(QStringLiteral("server")).toString());
    if (server && !state.value(QStringLiteral("serverRouteBefore")).toBool() &&
        !platform::netlink().DeleteRoute(*server, 32, error)) {
        WriteLog(QStringLiteral("clean-up of the route to the server: ") +
                 QString::fromStdString(error));
    }
    if (state.value(QStringLiteral("routeMode")).toInt() == kRouteAbroad) {
        routes_->Delete();
        routes_->WaitForTool(kRecoveryWaitMs);
    }
    RemoveStateFile();
}

// ---- The tunnel programs' user ---------------------------------------------------------

QString UseTunnelAccount(HelperOptions& options) {
    options.tunnelUser.clear();
    options.tunnelGroup.clear();
    if (geteuid() != 0) {
        return QStringLiteral("the service does not run as root, so it cannot change user");
    }
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    group userGroup{};
    group* groupFound = nullptr;
    if (getpwnam_r(kTunnelAccount, &user, buffer.data(), buffer.size(), &userFound) != 0 ||
        userFound == nullptr ||
        getgrnam_r(kTunnelAccount, &userGroup, buffer.data(), buffer.size(), &groupFound) != 0 ||
        groupFound == nullptr) {
        return QStringLiteral(
                   "the system has no user and group %1 (the package's postinst "
                   "makes them: systemd-sysusers rideze.conf)")
            .arg(QLatin1String(kTunnelAccount));
    }
    options.tunnelUser = QString::fromLatin1(kTunnelAccount);
    options.tunnelGroup = QString::fromLatin1(kTunnelAccount);
    return {};
}

}  // namespace rideze
