/*
 * A root service on the system bus that exports tunnel control, the tunnel's details, and tool
 * methods. Each method that changes the system first passes through Authorize, which joins a
 * lookup of the caller's uid with the Authorizer's answer before it runs its work and sends the
 * delayed reply. The constructor wires a TunnelSupervisor with seams (firewall, DNS, app routes,
 * netlink route helpers) and builds the OpenVPN and dial-up engines; the IPsec engine is built
 * lazily. Callbacks those engines make from their own threads are queued back to this object's
 * thread behind a QPointer check. The supervisor reports through Observer, which turns its events
 * into broadcast or owner-targeted signals, while Boxes lets an engine thread block until the
 * owner answers. Start must run before any caller can reach the object; slow work (update copies,
 * driver removal, latency probes) runs on worker threads and answers the call later.
 */
#include "helper/HelperService.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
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
#include "helper/TunnelSupervisor.h"
#include "platform/Netlink.h"
#include "platform/Platform.h"
#include "platform/Worker.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/tunnels/LinuxAppRoutes.h"
#include "platform/tunnels/LinuxDialup.h"
#include "platform/tunnels/LinuxFirewall.h"
#include "platform/tunnels/LinuxTunnelDns.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.helper.debug=true"): a connect's steps on the
// monotonic clock the engine's and the caller's logs use too.
Q_LOGGING_CATEGORY(lcHelper, "rideze.helper", QtWarningMsg)

using helperbus::TunnelState;

// Whether the cgroup v2 hierarchy is mounted at `folder` (not a v1 controller's, nor the
// hybrid layout's tmpfs).
bool IsUnifiedHierarchy(const QString& folder) {
    // A failed statfs (missing folder, no permission) counts as not unified, as does any other
    // filesystem type.
    struct statfs info {};
    return ::statfs(QFile::encodeName(folder).constData(), &info) == 0 &&
           info.f_type == CGROUP2_SUPER_MAGIC;
}

// These names are appended to options_.runDir, which the constructor makes end in a slash, so they
// carry no leading slash of their own.
constexpr char kOpenVpnRunDir[] = "openvpn";
constexpr char kOpenVpnLogName[] = "openvpn.log";
constexpr char kDialupRunDir[] = "dialup";
constexpr char kIpsecCaDir[] = "dialup/ca";
// This one starts with a slash because it is appended to dialPaths.runDir, which may be given
// without a trailing slash.
constexpr char kIpsecGeneratedDir[] = "/ikev2";
// Appended to the run directory to give the dialler's phonebook path.
constexpr char kPhonebookName[] = "rideze.dll";
// How long OpenVPN's log lines gather before they go to the owner in one signal.
constexpr int kLogBatchMs = 200;

// The protocols this service has an engine for.
bool Served(Protocol protocol) {
    // Passed to CheckConnect, so a Connect for a protocol IsDialable rejects is refused before
    // polkit is asked.
    return IsDialable(protocol);
}

// Whether `pid` is an OpenVPN process: a predecessor's pid may have been reused since.
bool IsOpenVpnProcess(int pid) {
    // A pid of zero or below is refused without reading any process name.
    return pid > 0 && ProcessName(pid) == "openvpn";
}

}  // namespace

// The boxes engines wait on: an engine thread raises one and waits until the owner answers,
// the tunnel ends or the wait runs out.
class HelperService::Boxes {
public:
    // Engine thread. `raise` sends the box; called once the id is known.
    void Show(const std::function<void(uint id)>& raise, int waitMs) {
        // The counter is pre-incremented from zero, so the first box gets id 1.
        uint id = 0;
        {
            // The id is opened before raise runs: an Answer that arrives before the wait begins
            // erases it, and the wait's predicate then returns at once instead of losing that
            // answer.
            std::lock_guard lock(mutex_);
            id = ++next_;
            open_.insert(id);
        }
        // raise runs with the mutex released, so an Answer or CancelAll on the service thread is
        // never blocked behind it.
        raise(id);
        std::unique_lock lock(mutex_);
        // Returns when Answer or CancelAll removed this id, or after waitMs; the predicate also
        // absorbs spurious wakeups.
        changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return open_.count(id) == 0; });
        // After a time-out the id is still open: erasing it keeps open_ from growing, and a late
        // Answer for it then erases nothing.
        open_.erase(id);
    }
    // An id that is not open, or was never given, erases nothing; waiters still wake and each
    // rechecks only its own id.
    void Answer(uint id) {
        {
            std::lock_guard lock(mutex_);
            open_.erase(id);
        }
        changed_.notify_all();
    }
    // Releases every engine thread waiting in Show at once, whatever its id.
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
    // Ids raised and not yet answered, cancelled or timed out.
    std::set<uint> open_;
    // Guarded by mutex_ like open_.
    uint next_ = 0;
};

// What the supervisor tells the callers, as signals on the bus.
class HelperService::Observer final : public TunnelObserver {
public:
    explicit Observer(HelperService& service) : service_(service) {}
    // The uint argument is ignored: the broadcast carries only the state, as an int.
    void StateChanged(TunnelState state, uint) override {
        // Everyone hears that the state changed, nobody whose tunnel it is: State tells that
        // to its owner alone.
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(helperbus::kPath), QString::fromLatin1(helperbus::kInterface),
            QString::fromLatin1(helperbus::kSignalStateChanged));
        signal << static_cast<int>(state);
        // A signal with no destination, so every listener on the bus gets it.
        service_.bus_.send(signal);
    }
    void StatusText(const QString& owner, const QString& key) override {
        // SendTo drops the signal when the owner is empty.
        service_.SendTo(owner, helperbus::kSignalStatusText, {key});
    }
    void Connected(const QString& owner, const QString& tunnelAddress) override {
        // Since the first time it came up: a reconnect is the same tunnel.
        if (service_.connectedSinceMs_ == 0) {
            // EndDetails resets this to zero when the tunnel ends, so only the first Connected of
            // each tunnel sets it.
            service_.connectedSinceMs_ = QDateTime::currentMSecsSinceEpoch();
        }
        service_.SendTo(owner, helperbus::kSignalConnected, {tunnelAddress});
    }
    void ConnectFailed(const QString& owner, const QString& message) override {
        service_.SendTo(owner, helperbus::kSignalConnectFailed, {message});
    }
    void Disconnected(const QString& owner, bool dropped) override {
        service_.SendTo(owner, helperbus::kSignalDisconnected, {dropped});
    }
    void FailureReason(const QString& owner, const QString& key) override {
        service_.SendTo(owner, helperbus::kSignalFailureReason, {key});
    }
    void Reconnecting(const QString& owner, const QString& key) override {
        service_.SendTo(owner, helperbus::kSignalReconnecting, {key});
    }
    // Sends any OpenVPN log lines still gathering, without waiting for the batch timer.
    void Flush() override { service_.FlushLog(); }
    void TunnelEnded() override {
        // The order matters: details stop first, then waiting engine threads are released, then
        // the owner watcher goes, so the old owner leaving the bus later no longer reaches
        // OwnerGone.
        service_.EndDetails();
        service_.boxes_->CancelAll();
        delete service_.ownerWatcher_;
        service_.ownerWatcher_ = nullptr;
    }
    void KillSwitchReleased() override { WriteLog(QStringLiteral("the kill switch is lifted")); }

private:
    HelperService& service_;
};

HelperService::HelperService(QDBusConnection bus, Authorizer& authorizer, HelperOptions options)
    : bus_(std::move(bus)),
      authorizer_(authorizer),
      options_(std::move(options)),
      boxes_(std::make_unique<Boxes>()),
      observer_(std::make_unique<Observer>(*this)) {
    // Single-shot: QueueLog starts it only when it is idle, so lines gather for up to kLogBatchMs
    // after the first one and leave together.
    logTimer_.setSingleShot(true);
    logTimer_.setInterval(kLogBatchMs);
    connect(&logTimer_, &QTimer::timeout, this, &HelperService::FlushLog);
    // A repeating timer, started by WatchDetails and stopped when the last watcher leaves or the
    // tunnel ends.
    detailsTimer_.setInterval(helperbus::kDetailsIntervalMs);
    connect(&detailsTimer_, &QTimer::timeout, this, &HelperService::SendDetails);
    // For example, a runDir without a trailing slash gains one, so the run-directory names below
    // can be appended directly.
    if (!options_.runDir.endsWith(u'/')) {
        options_.runDir += u'/';
    }
    // Lets QtDBus demarshal the file descriptor list InstallUpdate receives.
    qDBusRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
    // An injected firewall is used as given; without one the service makes and owns a
    // LinuxFirewall. Tunnel DNS, app routes and dial-up follow the same pattern.
    firewall_ = options_.firewall;
    if (firewall_ == nullptr) {
        ownFirewall_ = std::make_unique<LinuxFirewall>();
        firewall_ = ownFirewall_.get();
    }
    tunnelDns_ = options_.tunnelDns;
    if (tunnelDns_ == nullptr) {
        ownTunnelDns_ =
            std::make_unique<LinuxTunnelDns>(bus_, options_.resolvConf, options_.keptResolvConf);
        tunnelDns_ = ownTunnelDns_.get();
    }
    SupervisorSeams seams;
    seams.firewall = firewall_;
    seams.appRoutes = options_.appRoutes;
    if (seams.appRoutes == nullptr) {
        ownAppRoutes_ = std::make_unique<LinuxAppRoutes>();
        seams.appRoutes = ownAppRoutes_.get();
    }
    seams.tunnelDns = tunnelDns_;
    // The supervisor gets engines through this, so the IPsec engine is built only when a tunnel
    // first asks for it.
    seams.engineFor = [this](EngineKind kind) { return EngineFor(kind); };
    seams.hasHostRoute = [](std::uint32_t server) {
        // A host route is a /32 route to the server address.
        return platform::netlink().HasRoute(server, 32);
    };
    const std::string device = options_.tapTools.device.toStdString();
    // The device name is converted once, here. Because the check short-circuits, the link is not
    // set down when flushing fails, and the first error is what reaches `error`.
    seams.cleanDevice = [device](std::string& error) {
        return platform::netlink().FlushDevice(device, error) &&
               platform::netlink().SetLinkDown(device, error);
    };
    seams.isOpenVpn = IsOpenVpnProcess;
    seams.deleteHostRoute = [](std::uint32_t server, std::string& error) {
        return platform::netlink().DeleteRoute(server, 32, error);
    };
    // True only when the kernel's route to the address leaves through the tunnel device's
    // interface index; with no route at all it is false.
    seams.routesThrough = [](std::uint32_t address, const QString& tunnelDevice) {
        const std::optional<netlink::Gateway> route = netlink::RouteTo(address);
        return route && route->oif == netlink::InterfaceIndex(tunnelDevice.toStdString());
    };
    seams.homeProbe = []() -> std::optional<std::uint32_t> {
        // A missing or unreadable list yields no probe host; only its first 4096 bytes are read.
        QFile list(RouteDir() + QLatin1String(kChinaRouteFile));
        if (!list.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return FirstRouteHost(list.read(4096));
    };
    seams.watchRoutes = [this](bool on) { WatchRoutes(on); };
    // A default route that already leaves through the tunnel device is not reported, so the tunnel
    // is never taken for the way out. An empty device name skips that test.
    seams.defaultGateway = [](const QString& tunnelDevice) -> std::optional<netlink::Gateway> {
        std::optional<netlink::Gateway> gateway = netlink::DefaultGateway();
        if (gateway && !tunnelDevice.isEmpty() &&
            gateway->oif == netlink::InterfaceIndex(tunnelDevice.toStdString())) {
            return std::nullopt;
        }
        return gateway;
    };
    // Captures routes_ itself rather than this.
    seams.homeRoutesFollow = [routes = routes_] {
        // The list's routes through the old way out go first; the tool then adds them through
        // the default route it finds now. Its runs never overlap.
        routes->Delete();
        // Failures come back through the callback and are only logged; the supervisor is not told.
        routes->Add(kRouteAbroad, [](const EngineBox& box) {
            WriteLog(QStringLiteral("the home routes could not follow the default route: ") +
                     box.key + QLatin1Char(' ') + box.value);
        });
    };
    // Deletes the current host route first; if that fails, no new route is applied and the
    // delete's error stands.
    seams.replaceHostRoute = [](std::uint32_t server, const netlink::Gateway& gateway,
                                std::string& error) {
        if (!platform::netlink().DeleteRoute(server, 32, error)) {
            return false;
        }
        netlink::Ipv4Route route;
        route.destination = server;
        route.prefixLength = 32;
        route.gateway = gateway.address;
        route.oif = gateway.oif;
        // ApplyRoutes can succeed as a call while a single route fails: the per-route result code
        // of the one route is turned into strerror text.
        std::vector<int> errors;
        if (!platform::netlink().ApplyRoutes(true, {route}, errors, error)) {
            return false;
        }
        if (!errors.empty() && errors.front() != 0) {
            error = std::strerror(errors.front());
            return false;
        }
        return true;
    };
    // Built only once the seams are complete; posted_ follows because it holds a reference to the
    // supervisor.
    supervisor_ = std::make_unique<TunnelSupervisor>(*observer_, std::move(seams), routes_,
                                                     options_.runDir, options_.tapTools.device);
    // Every queued lambda below checks this pointer, so a callback arriving after the service is
    // destroyed does nothing.
    const QPointer<HelperService> self(this);
    // Engines post their callbacks into posted_; its wake-up queues a Drain on this thread, so the
    // supervisor hears the engines only on the service thread.
    posted_ = std::make_unique<PostedEngineCallbacks>(*supervisor_, [self] {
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
    // Copied by value so that showModal needs neither this nor options_ when it runs on an engine
    // thread.
    const int boxWaitMs = options_.boxWaitMs;
    Boxes* boxes = boxes_.get();
    // Runs on an engine thread and blocks it in Show. The signal itself is queued to the service
    // thread and sent to the current owner with the box's id, which the owner returns through
    // AnswerBox. OpenVPN and the dialler share it.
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
    // Runs on the engine's thread: it writes the file there (truncated when fresh, appended
    // otherwise), then queues the same data to QueueLog for batching on the service thread.
    environment.log = [self, logPath](const QByteArray& data, bool fresh) {
        QFile file(logPath);
        if (file.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate
                            : QIODevice::WriteOnly | QIODevice::Append)) {
            // Applied on each write, after open, so the log stays readable and writable by its
            // owner only.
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
    // The pid reaches the supervisor on the service thread, in order with the other queued
    // callbacks.
    environment.onProcessStarted = [self](int pid) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, pid] {
                if (self) {
                    self->supervisor_->OpenVpnStarted(pid);
                }
            },
            Qt::QueuedConnection);
    };
    openVpn_ = std::make_unique<OpenVpnProcess>(*posted_, std::move(environment));

    // A reference into options_, so the defaults filled in here are what EngineFor and
    // RemoveIpsecFiles later read from options_.dialPaths.
    DialPaths& dialPaths = options_.dialPaths;
    if (dialPaths.runDir.isEmpty()) {
        dialPaths.runDir = options_.runDir + QLatin1String(kDialupRunDir);
    }
    if (dialPaths.caDir.isEmpty()) {
        dialPaths.caDir = options_.runDir + QLatin1String(kIpsecCaDir);
    }
    // Always taken from the platform's paths, replacing any value given in the options.
    dialPaths.hostsFile = platform::paths().hostsFile;
    DialupService* dialup = options_.dialup;
    if (dialup == nullptr) {
        ownDialup_ = std::make_unique<LinuxDialupService>(dialPaths);
        dialup = ownDialup_.get();
    }
    DialerEnvironment dialing;
    dialing.service = dialup;
    dialing.routes = routes_;
    dialing.showModal = showModal;
    // The dialler's phonebook lives in the run directory, beside the OpenVPN files.
    dialing.phonebookPath = options_.runDir + QLatin1String(kPhonebookName);
    dialer_ = std::make_unique<Dialer>(*posted_, std::move(dialing));
}

// Always tears down the previous watch first, so turning it on twice opens a fresh monitor, and
// turning it off leaves nothing running.
void HelperService::WatchRoutes(bool on) {
    // The notifier goes before the monitor, so it never watches a descriptor that has already been
    // closed.
    delete routeNotifier_;
    routeNotifier_ = nullptr;
    routeMonitor_.reset();
    if (!on) {
        return;
    }
    auto monitor = std::make_unique<netlink::RouteMonitor>();
    // If the monitor cannot open, the failure is only logged: routes go unwatched and the
    // supervisor is not told.
    if (std::string error; !monitor->Open(error)) {
        WriteLog(QStringLiteral("cannot watch the kernel's routes: ") +
                 QString::fromStdString(error));
        return;
    }
    routeMonitor_ = std::move(monitor);
    routeNotifier_ = new QSocketNotifier(routeMonitor_->Fd(), QSocketNotifier::Read, this);
    connect(routeNotifier_, &QSocketNotifier::activated, this, [this] {
        // One look at the routes for everything that changed since the last.
        bool wayOut = false;
        // Drain consumes everything pending on the socket. The supervisor is told only when Drain
        // reports a change, and wayOut is passed on as Drain set it.
        if (routeMonitor_ && routeMonitor_->Drain(&wayOut)) {
            supervisor_->RoutesChanged(wayOut);
        }
    });
}

TunnelEngine* HelperService::EngineFor(EngineKind kind) {
    switch (kind) {
        case EngineKind::OpenVpn:
            // The OpenVPN and dial-up engines exist from construction on; only IPsec is made on
            // demand.
            return openVpn_.get();
        case EngineKind::DialUp:
            return dialer_.get();
        case EngineKind::Ipsec:
            // Made on the first IPsec attempt: it dials through the dialler.
            if (!ipsec_) {
                // The IPsec engine is built on dialer_, which the constructor always makes, and it
                // shares the same posted_ queue.
                IpsecEnvironment environment(*dialer_);
                environment.caDir = options_.dialPaths.caDir;
                ipsec_ = std::make_unique<IpsecClient>(*posted_, std::move(environment));
            }
            return ipsec_.get();
        // None, or any other value, gives no engine.
        case EngineKind::None:
            break;
    }
    return nullptr;
}

HelperService::~HelperService() {
    // The notifier goes first, so no route event reaches a supervisor call during teardown.
    delete routeNotifier_;
    routeNotifier_ = nullptr;
    // An engine thread waiting on a box would keep the engine's destructor waiting.
    boxes_->CancelAll();
    // Engines go after the boxes are cancelled, and ipsec_ goes before dialer_, which it was built
    // on.
    openVpn_.reset();
    ipsec_.reset();
    dialer_.reset();
}

helperbus::TunnelState HelperService::CurrentState() const {
    return supervisor_->Current().state;
}

bool HelperService::Start(QString& error) {
    // The run directory is made if needed and set to 0700 even when it already existed.
    QDir().mkpath(options_.runDir);
    ::chmod(QFile::encodeName(options_.runDir).constData(), 0700);
    // Recovery and the leftover cleanup finish before the object is exported, so no caller can act
    // while the state of a predecessor is still being undone.
    supervisor_->Recover();
    // The dial-up programs of a killed predecessor are found by their own pid files, with or
    // without a state file.
    if (ownDialup_) {
        ownDialup_->CleanUpLeftovers();
    }
    // Only the scriptable slots and signals become bus methods and signals.
    if (!bus_.registerObject(
            QString::fromLatin1(helperbus::kPath), this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        error = QStringLiteral("cannot export the object: ") + bus_.lastError().message();
        return false;
    }
    // The well-known name is taken last, once the object it names can already answer.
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
    // The slot returns at once; the reply is sent later, from settle, through work or through an
    // error reply.
    setDelayedReply(true);
    // message() is valid only during the slot call, so it is copied for the callbacks.
    const QDBusMessage call = message();
    // The caller's user and polkit's answer are asked for at once, each without waiting for
    // the other: a root caller needs no answer from polkit, anyone else both.
    struct Pending {
        // Filled by AskCallerUid; it stays empty until that lookup answers.
        std::optional<uint> uid;
        // Set when the bus could not name the caller's user; this refuses the call whatever polkit
        // says.
        bool uidUnknown = false;
        // Filled by the Authorizer's answer.
        std::optional<bool> allowed;
        // Set once work or a refusal has run, so the second callback to arrive does nothing.
        bool settled = false;
    };
    // Shared by both callbacks: whichever leaves the state decidable settles the call, and the
    // other then finds it settled.
    const auto pending = std::make_shared<Pending>();
    const QPointer<HelperService> self(this);
    const QString name = QString::fromLatin1(action);
    // Held through a shared_ptr so that both callbacks call the same closure, which owns `work`.
    const auto settle = std::make_shared<std::function<void()>>([self, call, name, pending,
                                                                 work = std::move(work)] {
        if (!self || pending->settled) {
            return;
        }
        const auto deny = [&](const QString& text) {
            pending->settled = true;
            self->ReplyError(call, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), text);
        };
        // A failed uid lookup refuses the call even if polkit already allowed it.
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

    // The uid is asked for first. Check may answer before it returns, in which case settle runs
    // with no uid yet and simply waits.
    AskCallerUid(call, [pending, settle](std::optional<uint> uid) {
        pending->uid = uid;
        pending->uidUnknown = !uid.has_value();
        (*settle)();
    });
    authorizer_.Check(name, call.service(), [pending, settle](bool allowed) {
        pending->allowed = allowed;
        (*settle)();
    });
}

void HelperService::AskCallerUid(const QDBusMessage& call,
                                 std::function<void(std::optional<uint> uid)> done) {
    // Asks the bus daemon which Unix user owns the caller's unique name.
    QDBusMessage whose = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    whose << call.service();
    // Parented to this, and freed with deleteLater once the reply is read.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(whose), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<uint> reply = *finished;
                finished->deleteLater();
                // A bus error becomes an empty uid, which Authorize and the other callers treat as
                // unknown.
                done(reply.isError() ? std::nullopt : std::optional<uint>(reply.value()));
            });
}

void HelperService::ReplyError(const QDBusMessage& call, const QString& name, const QString& text) {
    bus_.send(call.createErrorReply(name, text));
}

void HelperService::SendToOwner(const char* name, const QList<QVariant>& arguments) {
    // Goes to the current tunnel's owner; with no owner, SendTo sends nothing.
    SendTo(supervisor_->Current().owner, name, arguments);
}

void HelperService::SendTo(const QString& caller, const char* name,
                           const QList<QVariant>& arguments) {
    // With no recipient, nothing is sent rather than a broadcast.
    if (caller.isEmpty()) {
        return;
    }
    // A targeted signal goes to the caller's unique name alone, so other bus clients do not see
    // it.
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        caller, QString::fromLatin1(helperbus::kPath), QString::fromLatin1(helperbus::kInterface),
        QString::fromLatin1(name));
    signal.setArguments(arguments);
    bus_.send(signal);
}

// ---- The tunnel ----------------------------------------------------------------------------

void HelperService::Connect(const QString& address, quint16 port, int protocol, int routeMode,
                            const QByteArray& user, const QByteArray& password,
                            const QString& proxyHost, quint16 proxyPort, const QString& language,
                            uint options, const QStringList& dnsServers) {
    // The time is taken on the monotonic clock so that it lines up with the engine's and the
    // caller's logs.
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
        // No delayed reply has been set yet, so this error answers the call directly.
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument), *refused);
        return;
    }
    // The arguments, password included, are copied into the closure until authorization settles.
    Authorize(helperbus::kActionConnect, [this, arguments](const QDBusMessage& call, uint uid) {
        qCDebug(lcHelper, "%.3f Connect authorized", MonotonicMs());
        // Checked after authorization, since the state can change while polkit asks for a
        // password.
        if (supervisor_->ShuttingDown() || supervisor_->Current().state != TunnelState::Idle) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                       supervisor_->ShuttingDown()
                           ? QStringLiteral("the service is stopping")
                           : QStringLiteral("a tunnel is already up or being made"));
            return;
        }
        // Texts the engine sends are in the caller's language; the table is read again only
        // for another language, or after an update.
        if (arguments.language != loadedLanguage_) {
            SelectLanguage(arguments.language);
            LoadLanguageTable();
            loadedLanguage_ = arguments.language;
        }

        QString error;
        const TunnelSupervisor::StartResult started =
            supervisor_->Start(arguments, call.service(), uid, error);
        if (started != TunnelSupervisor::StartResult::Started) {
            // Busy and Stopping map to the busy error, a kill switch held by another user to the
            // not-owner error, and any other result to a plain failure.
            const char* name = helperbus::kErrorFailed;
            if (started == TunnelSupervisor::StartResult::Busy ||
                started == TunnelSupervisor::StartResult::Stopping) {
                name = helperbus::kErrorBusy;
            } else if (started == TunnelSupervisor::StartResult::OthersKillSwitch) {
                name = helperbus::kErrorNotOwner;
            }
            ReplyError(call, QString::fromLatin1(name), error);
            return;
        }
        // Any earlier watcher is replaced. When the owner leaves the bus, waiting boxes are
        // released and the supervisor is told.
        delete ownerWatcher_;
        ownerWatcher_ = new QDBusServiceWatcher(call.service(), bus_,
                                                QDBusServiceWatcher::WatchForUnregistration, this);
        connect(ownerWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                [this](const QString& name) {
                    boxes_->CancelAll();
                    supervisor_->OwnerGone(name);
                });
        // The reply says only that the tunnel was started; its progress arrives later as signals
        // to the owner.
        bus_.send(call.createReply());
        qCDebug(lcHelper, "%.3f Connect answered", MonotonicMs());
    });
}

// Guarded by the connect action, like the tunnel itself.
void HelperService::RouteGroup(const QString& group, int way) {
    Authorize(helperbus::kActionConnect, [this, group, way](const QDBusMessage& call, uint uid) {
        QString error;
        // Checked on every call, so a hierarchy mounted or changed after start-up is seen.
        if (!IsUnifiedHierarchy(options_.cgroupRoot)) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorFailed),
                       QStringLiteral("programs are routed by their control group, which needs "
                                      "the unified hierarchy (cgroup v2) at ") +
                           options_.cgroupRoot);
            return;
        }
        const std::optional<AppGroup> checked =
            CheckAppGroup(options_.cgroupRoot, group, uid, way, error);
        if (!checked) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorInvalidArgument), error);
            return;
        }
        switch (supervisor_->RouteGroup(*checked, uid, error)) {
            case TunnelSupervisor::GroupResult::Added:
                bus_.send(call.createReply());
                return;
            case TunnelSupervisor::GroupResult::NotOwner:
                ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner), error);
                return;
            // Any other result of RouteGroup is a plain failure.
            default:
                ReplyError(call, QString::fromLatin1(helperbus::kErrorFailed), error);
                return;
        }
    });
}

void HelperService::Disconnect() {
    Authorize(helperbus::kActionConnect, [this](const QDBusMessage& call, uint uid) {
        // Only a tunnel of another user is refused; every other stop result answers with success.
        if (supervisor_->Stop(uid) == TunnelSupervisor::StopResult::NotOwner) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("the tunnel belongs to another user"));
            return;
        }
        bus_.send(call.createReply());
    });
}

// The out arguments stay unused: the real values leave through the delayed reply, and the returned
// 0 never reaches the caller.
int HelperService::State(QString&, uint&, bool&, int&, int&, QString&) {
    setDelayedReply(true);
    const QDBusMessage call = message();
    // No polkit check here: anyone may ask, but an unknown uid sees only the state and the empty
    // values.
    AskCallerUid(call, [this, call](std::optional<uint> uid) {
        const TunnelSupervisor::Tunnel& tunnel = supervisor_->Current();
        // The tunnel's address, owner and request, and the kill switch, only to the owner and
        // root.
        const bool idle = tunnel.state == TunnelState::Idle;
        // An idle tunnel has no owner to report, even to root.
        const bool owner = uid && !idle && (*uid == 0 || *uid == tunnel.ownerUid);
        // The kill switch is reported apart from the tunnel, since it is held independently of the
        // tunnel's state.
        const bool killSwitch = uid && supervisor_->KillSwitchHeld() &&
                                (*uid == 0 || *uid == supervisor_->KillSwitchUid());
        // The request as Connect took it; checked again, so that only these shapes leave.
        const bool tellRequest = owner && IsDialable(tunnel.protocol) && tunnel.routeMode >= 0 &&
                                 tunnel.routeMode < kRouteModeCount && IsDottedIpv4(tunnel.server);
        // Seven values, in order: state, address, owner uid, kill switch, protocol, route mode and
        // server.
        bus_.send(call.createReply(
            {static_cast<int>(tunnel.state), owner ? tunnel.address : QString(),
             owner ? tunnel.ownerUid : 0U, killSwitch,
             WireValue(tellRequest ? tunnel.protocol : Protocol::None),
             tellRequest ? tunnel.routeMode : -1, tellRequest ? tunnel.server : QString()}));
    });
    return 0;
}

void HelperService::AnswerBox(uint id) {
    setDelayedReply(true);
    const QDBusMessage call = message();
    AskCallerUid(call, [this, call, id](std::optional<uint> uid) {
        // An unknown uid is refused; root and the current owner may answer any box.
        if (!uid || (*uid != 0 && *uid != supervisor_->Current().ownerUid)) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("the box belongs to another user"));
            return;
        }
        // An id that is not open is harmless: Answer erases nothing.
        boxes_->Answer(id);
        bus_.send(call.createReply());
    });
}

// ---- The tunnel's details ------------------------------------------------------------------

bool HelperService::MaySeeDetails(std::optional<uint> uid) const {
    // An unknown uid, or an idle tunnel, is never allowed to see the details; otherwise root or
    // the tunnel's owner may.
    const TunnelSupervisor::Tunnel& tunnel = supervisor_->Current();
    return uid && tunnel.state != TunnelState::Idle && (*uid == 0 || *uid == tunnel.ownerUid);
}

QList<QVariant> HelperService::ReadDetails() {
    const TunnelSupervisor::Tunnel& tunnel = supervisor_->Current();
    // When the tunnel is idle, or the device name is not one the kernel could have given, the
    // figures stay at their defaults.
    const std::string device = tunnel.device.toStdString();
    TrafficFigures figures;
    // Only a device name the kernel could have given reaches netlink.
    if (tunnel.state != TunnelState::Idle && netlink::IsInterfaceName(device)) {
        if (const std::optional<netlink::LinkCounters> counters =
                platform::netlink().DeviceCounters(device)) {
            // Each reading feeds the meter with the link's counters and the monotonic time, and
            // the meter gives totals and per-second rates from them.
            figures = meter_.Add({counters->index, counters->rxBytes, counters->txBytes},
                                 static_cast<std::int64_t>(MonotonicMs()));
        }
    }
    // A rate the meter could not give, or one above INT64_MAX that a signed qlonglong cannot
    // carry, is sent as kRateUnknown.
    const auto rate = [](const std::optional<std::uint64_t>& perSecond) {
        return perSecond && *perSecond <= static_cast<std::uint64_t>(INT64_MAX)
                   ? static_cast<qlonglong>(*perSecond)
                   : qlonglong{helperbus::kRateUnknown};
    };
    // Five values: connected-since in epoch milliseconds (0 before the first Connected), received
    // and sent bytes, and the two rates.
    return {qlonglong{connectedSinceMs_}, qulonglong{figures.received}, qulonglong{figures.sent},
            rate(figures.receivedPerSecond), rate(figures.sentPerSecond)};
}

qlonglong HelperService::Details(qulonglong&, qulonglong&, qlonglong&, qlonglong&) {
    setDelayedReply(true);
    const QDBusMessage call = message();
    AskCallerUid(call, [this, call](std::optional<uint> uid) {
        if (!MaySeeDetails(uid)) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("no tunnel of this user"));
            return;
        }
        // A reading of its own while nobody watches: the meter then starts again at the
        // next watch, so its rate never spans a gap.
        const bool watched = !detailWatchers_.empty();
        const QList<QVariant> details = ReadDetails();
        if (!watched) {
            meter_.Reset();
        }
        bus_.send(call.createReply(details));
    });
    return 0;
}

void HelperService::WatchDetails(bool on) {
    setDelayedReply(true);
    const QDBusMessage call = message();
    AskCallerUid(call, [this, call, on](std::optional<uint> uid) {
        const QString caller = call.service();
        // Turning the watch off needs no permission: a caller that was not watching is ignored.
        if (!on) {
            StopWatchingDetails(caller);
            bus_.send(call.createReply());
            return;
        }
        if (!MaySeeDetails(uid)) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorNotOwner),
                       QStringLiteral("no tunnel of this user"));
            return;
        }
        // Only a new watcher is added. A single service watcher, made on first use with no name,
        // tracks every watcher's name.
        if (detailWatchers_.insert(caller).second) {
            if (detailWatcherGone_ == nullptr) {
                detailWatcherGone_ = new QDBusServiceWatcher(
                    QString(), bus_, QDBusServiceWatcher::WatchForUnregistration, this);
                connect(
                    detailWatcherGone_, &QDBusServiceWatcher::serviceUnregistered, this,
                    [this](const QString& name) {
                        WriteLog(QStringLiteral("a watcher of the tunnel's details left the bus"));
                        StopWatchingDetails(name);
                    });
            }
            detailWatcherGone_->addWatchedService(caller);
        }
        bus_.send(call.createReply());
        // The watcher hears at once, then once a second.
        if (!detailsTimer_.isActive()) {
            meter_.Reset();
            detailsTimer_.start();
        }
        // The new watcher alone gets an immediate reading; everyone else hears at the next tick.
        SendTo(caller, helperbus::kSignalDetailsChanged, ReadDetails());
    });
}

void HelperService::SendDetails() {
    // A single reading per tick, shared by all watchers, so the meter advances once per interval.
    const QList<QVariant> details = ReadDetails();
    for (const QString& watcher : detailWatchers_) {
        SendTo(watcher, helperbus::kSignalDetailsChanged, details);
    }
}

void HelperService::StopWatchingDetails(const QString& caller) {
    // A caller that was not watching changes nothing.
    if (detailWatchers_.erase(caller) == 0) {
        return;
    }
    // detailWatcherGone_ exists whenever the set is non-empty, since the first insert made it.
    detailWatcherGone_->removeWatchedService(caller);
    // With no watcher left, the timer stops and the meter restarts at the next watch.
    if (detailWatchers_.empty()) {
        detailsTimer_.stop();
        meter_.Reset();
    }
}

void HelperService::EndDetails() {
    // Called when the tunnel ends: every watcher is dropped without a signal, and the single
    // service watcher goes with them.
    detailWatchers_.clear();
    delete detailWatcherGone_;
    detailWatcherGone_ = nullptr;
    detailsTimer_.stop();
    meter_.Reset();
    connectedSinceMs_ = 0;
}

void HelperService::QueueLog(const QByteArray& data, bool fresh) {
    // A fresh start replaces lines not yet sent, and the flag makes the owner start its log anew.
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
    // A fresh start with no data is still sent, so the owner clears its log.
    if (logPending_.isEmpty() && !logFresh_) {
        return;
    }
    // std::exchange sends the gathered state and resets it in one step, ready for the next batch.
    SendToOwner(helperbus::kSignalOpenVpnLog,
                {std::exchange(logPending_, {}), std::exchange(logFresh_, false)});
}

void HelperService::Shutdown(std::function<void()> done, int timeoutMs) {
    // A second call while the supervisor is stopping is ignored, and its `done` is dropped.
    if (supervisor_->ShuttingDown()) {
        return;
    }
    // Engine threads waiting on boxes are released first, so nothing stalls the supervisor's stop.
    boxes_->CancelAll();
    supervisor_->Shutdown(std::move(done));
    // When the supervisor is still stopping a live tunnel, FinishShutdown forces the end after
    // timeoutMs; if it finished at once, no timer is set.
    if (supervisor_->ShuttingDown() && supervisor_->Current().state != TunnelState::Idle) {
        QTimer::singleShot(timeoutMs, this, [this] { supervisor_->FinishShutdown(); });
    }
}

// ---- Tools ---------------------------------------------------------------------------------

bool HelperService::FlushDns() {
    // The reply carries StartCommand's result for the configured flush command.
    Authorize(helperbus::kActionTools, [this](const QDBusMessage& call, uint) {
        bus_.send(call.createReply(StartCommand(options_.flushDnsCommand)));
    });
    // The returned value never reaches the caller: Authorize has made the reply delayed.
    return false;
}

bool HelperService::RepairRoutes() {
    Authorize(helperbus::kActionTools, [this](const QDBusMessage& call, uint) {
        // The reply carries the result of deleting the route list's routes.
        bus_.send(call.createReply(routes_->Delete()));
    });
    return false;
}

QString HelperService::ApplicationDirectory() {
    // Needs no authorization: it changes nothing.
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
    // Names and descriptors are paired by index, so their counts must match.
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
        // Each name must be a plain file name. The duplicate check is quadratic, but
        // kMaxUpdateFiles bounds it; for example, two entries with the same name are refused.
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
        // The descriptor's own file is checked with fstat, whatever path it came from.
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
    // Only the signature's size is checked here; the worker verifies the signature itself.
    if (signature.size() != kUpdateSignatureBytes) {
        invalid(QStringLiteral("the version file's signature is not %1 bytes")
                    .arg(kUpdateSignatureBytes));
        return;
    }
    Authorize(helperbus::kActionUpdate, [this, names, files, versionFile, signature](
                                            const QDBusMessage& call, uint uid) {
        // A single update at a time, across all users.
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
        // Read on the service thread, before the copy starts, so the worker never touches
        // options_.
        const QString appDir = AppDir();
        const QString floor = options_.releaseFloor;
        // The caller hears once: from the copy, or when it takes too long.
        const auto answered = std::make_shared<bool>(false);
        const auto answer = [self, call, answered](const QString& failure) {
            if (!self || std::exchange(*answered, true)) {
                return;
            }
            if (failure.isEmpty()) {
                self->bus_.send(call.createReply());
            } else {
                self->ReplyError(call, QString::fromLatin1(helperbus::kErrorFailed), failure);
            }
        };
        // Parented to this, so the time-out never fires after the service is gone.
        QTimer::singleShot(options_.installWaitMs, this, [answer] {
            answer(QStringLiteral("the new files could not be read in time"));
        });
        // Copying may take a while: off this thread, which keeps answering.
        try {
            // StartWorker throws std::system_error when no thread can be started; the catch below
            // handles it.
            StartWorker([self, names, files, versionFile, signature, appDir, floor, answer] {
                std::vector<UpdateFile> update;
                for (qsizetype i = 0; i < names.size(); ++i) {
                    update.push_back({names[i], files[i].fileDescriptor()});
                }
                const QString failure = InstallIntoApplicationDirectory(
                    appDir, update, versionFile.fileDescriptor(), signature,
                    [](const QString& line) { WriteLog(line); }, floor);
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, failure, answer] {
                        if (!self) {
                            return;
                        }
                        // Cleared on the service thread, once the copy has ended, whether or not
                        // it succeeded.
                        self->installing_ = false;
                        // Forces the next Connect to read the language table again, since the
                        // update may have replaced its files.
                        self->loadedLanguage_.clear();  // its files may be new
                        WriteLog(failure.isEmpty()
                                     ? QStringLiteral("update installed")
                                     : QStringLiteral("update not installed: ") + failure);
                        answer(failure);
                    },
                    Qt::QueuedConnection);
            });
        } catch (const std::system_error& error) {
            // No thread means no copy: the flag is cleared and the caller is answered at once.
            installing_ = false;
            WriteLog(QStringLiteral("cannot start the update's copy: ") +
                     QString::fromLocal8Bit(error.what()));
            answer(QStringLiteral("the service cannot install an update now"));
        }
    });
}

QString HelperService::RemoveTunnelDevice() {
    // Copied into the closure, which runs on a worker thread.
    const TapTools tools = options_.tapTools;
    RunRemoval([tools](const StatusReport& report) -> RemovalEnd {
        // The answer names what was removed, so the caller can say so.
        switch (UninstallTapDriver(report, tools)) {
            case TapRemoval::Removed:
                return {tools.device, {}};
            case TapRemoval::NothingToRemove:
                return {};
            case TapRemoval::Failed:
                break;
        }
        return {{}, QStringLiteral("the tunnel device %1 could not be removed").arg(tools.device)};
    });
    // The empty string never reaches the caller; RunRemoval sends the real answer later.
    return {};
}

QString HelperService::RemoveIpsecFiles() {
    // charon of a running IKEv2 tunnel works from those files.
    if (supervisor_->Current().state != TunnelState::Idle &&
        supervisor_->Current().engine != EngineKind::OpenVpn) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("a dial-up tunnel is up or being made"));
        return {};
    }
    const IpsecFiles files{options_.dialPaths.caDir,
                           options_.dialPaths.runDir + QLatin1String(kIpsecGeneratedDir)};
    RunRemoval([files](const StatusReport& report) -> RemovalEnd {
        // Its answer is its last step.
        QString last;
        UninstallIpsecDrivers(
            [&report, &last](const QString& key) {
                last = key;
                report(key);
            },
            files);
        return {last, {}};
    });
    return {};
}

void HelperService::RunRemoval(std::function<RemovalEnd(const StatusReport& report)> removal) {
    // Guarded by the tools action; the removal runs on a worker thread and the call is answered
    // when it ends.
    Authorize(helperbus::kActionTools, [this, removal = std::move(removal)](
                                           const QDBusMessage& call, uint) {
        const QPointer<HelperService> self(this);
        StartWorker([self, call, removal] {
            // Each status key is queued back to the service thread and sent to this caller alone
            // as a tool-status signal.
            const StatusReport report = [self, call](const QString& key) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, call, key] {
                        if (self) {
                            self->SendTo(call.service(), helperbus::kSignalToolStatus, {key});
                        }
                    },
                    Qt::QueuedConnection);
            };
            // Runs on the worker, so status signals queued by report leave before the final reply,
            // which is queued after them.
            const RemovalEnd end = removal(report);
            QMetaObject::invokeMethod(
                self.data(),
                [self, call, end] {
                    if (!self) {
                        return;
                    }
                    // A failure is logged and becomes the error reply; otherwise the answer text
                    // is the reply.
                    if (!end.failure.isEmpty()) {
                        WriteLog(end.failure);
                        self->bus_.send(call.createErrorReply(
                            QString::fromLatin1(helperbus::kErrorFailed), end.failure));
                    } else {
                        self->bus_.send(call.createReply(end.answer));
                    }
                },
                Qt::QueuedConnection);
        });
    });
}

bool HelperService::WriteHostsEntry(const QString& address) {
    // Validated before polkit is asked, so a malformed address never reaches the hosts file.
    if (!IsDottedIpv4(address)) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                       QStringLiteral("address: not a dotted IPv4 address: ") + Quoted(address));
        return false;
    }
    Authorize(helperbus::kActionTools, [this, address](const QDBusMessage& call, uint) {
        // The reply carries the result of writing the entry.
        bus_.send(call.createReply(rideze::WriteHostsEntry(address)));
    });
    return false;
}

uint HelperService::ProbeBatch(const QList<uint>& addresses) {
    // Between 1 and maxProbeAddresses entries; an empty list is refused as well.
    if (addresses.isEmpty() || addresses.size() > options_.maxProbeAddresses) {
        sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                       QStringLiteral("addresses: between 1 and %1 entries, not %2")
                           .arg(options_.maxProbeAddresses)
                           .arg(addresses.size()));
        return 0;
    }
    // Addresses arrive in network byte order; for example, the bytes 10, 0, 0, 1 print as
    // 10.0.0.1.
    const auto dotted = [](uint address) {
        return QStringLiteral("%1.%2.%3.%4")
            .arg(ntohl(address) >> 24)
            .arg((ntohl(address) >> 16) & 0xff)
            .arg((ntohl(address) >> 8) & 0xff)
            .arg(ntohl(address) & 0xff);
    };
    // Each host once: a list of one address many times over would aim every echo at it.
    std::unordered_set<uint> seen;
    seen.reserve(static_cast<std::size_t>(addresses.size()));
    for (const uint address : addresses) {
        // Every address must pass IsProbeTarget; the first that fails refuses the whole batch.
        if (!IsProbeTarget(address)) {
            sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                           QStringLiteral("addresses: not a host to probe: ") + dotted(address));
            return 0;
        }
        if (!seen.insert(address).second) {
            sendErrorReply(QString::fromLatin1(helperbus::kErrorInvalidArgument),
                           QStringLiteral("addresses: named twice: ") + dotted(address));
            return 0;
        }
    }
    Authorize(helperbus::kActionConnect, [this, addresses](const QDBusMessage& call, uint uid) {
        // One batch per user at a time and a few for all users together: each holds a thread
        // and its socket for up to the batch's time-outs.
        if (probesByUid_.count(uid) != 0) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("a probe batch of this user is still running"));
            return;
        }
        // The global cap counts running batches, one per user.
        if (static_cast<int>(probesByUid_.size()) >= options_.maxProbeBatches) {
            ReplyError(call, QString::fromLatin1(helperbus::kErrorBusy),
                       QStringLiteral("%1 probe batches are running; try again when one is done")
                           .arg(probesByUid_.size()));
            return;
        }
        // Batch ids start at 1 and tag every result and the done signal.
        const uint batch = ++nextProbeBatch_;
        const QPointer<HelperService> self(this);
        const QString caller = call.service();
        // Called from the worker thread; each signal is queued to the service thread and sent to
        // the caller that started the batch.
        const auto send = [self, caller](const char* name, const QList<QVariant>& arguments) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, caller, name, arguments] {
                    if (self) {
                        self->SendTo(caller, name, arguments);
                    }
                },
                Qt::QueuedConnection);
        };
        // The user's slot is free by the time the caller hears the batch is done.
        const auto finished = [self, uid, caller, batch] {
            QMetaObject::invokeMethod(
                self.data(),
                [self, uid, caller, batch] {
                    if (!self) {
                        return;
                    }
                    self->probesByUid_.erase(uid);
                    self->SendTo(caller, helperbus::kSignalProbeDone, {batch});
                },
                Qt::QueuedConnection);
        };
        std::vector<std::uint32_t> targets(addresses.begin(), addresses.end());
        // Taken before the worker starts, so a second call from this user sees busy at once.
        probesByUid_.insert(uid);
        try {
            // The worker owns the targets; send and finished are copies, so the callback's
            // by-reference captures live only as long as RunProbeBatch.
            StartWorker([targets = std::move(targets), batch, send, finished] {
                RunProbeBatch(targets, ProbePayload(),
                              [&](const EchoResult& result, std::size_t index) {
                                  send(helperbus::kSignalProbeResult,
                                       {batch, static_cast<uint>(index), result.address,
                                        result.status, result.roundTripMs});
                              });
                // Queued after every result, so the done signal follows them, and the user's slot
                // is freed before it goes out.
                finished();
            });
        } catch (const std::system_error& error) {
            // No thread to be had (a task limit): this call fails, the service goes on.
            probesByUid_.erase(uid);
            WriteLog(QStringLiteral("cannot start a probe batch: ") +
                     QString::fromLocal8Bit(error.what()));
            ReplyError(call, QString::fromLatin1(helperbus::kErrorFailed),
                       QStringLiteral("the service cannot start a probe batch now"));
            return;
        }
        // Sent synchronously on this thread, while results are queued to it, so the reply with the
        // batch id reaches the caller before any result.
        bus_.send(call.createReply(batch));
    });
    return 0;
}

// ---- The tunnel programs' user ---------------------------------------------------------

QString UseTunnelAccount(HelperOptions& options) {
    // Both fields are cleared first, so any failure returns with them empty.
    options.tunnelUser.clear();
    options.tunnelGroup.clear();
    // Only root can switch to another user, so without it the account is not looked up.
    if (geteuid() != 0) {
        return QStringLiteral("the service does not run as root, so it cannot change user");
    }
    // One buffer serves both lookups; only whether each entry was found is used, not the strings
    // it held.
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    group userGroup{};
    group* groupFound = nullptr;
    // The lookups return 0 with a null result when the entry does not exist, so both the error
    // code and the pointer are checked.
    if (getpwnam_r(kTunnelAccount, &user, buffer.data(), buffer.size(), &userFound) != 0 ||
        userFound == nullptr ||
        getgrnam_r(kTunnelAccount, &userGroup, buffer.data(), buffer.size(), &groupFound) != 0 ||
        groupFound == nullptr) {
        return QStringLiteral(
                   "the system has no user and group %1 (the package's postinst "
                   "makes them: systemd-sysusers rideze.conf)")
            .arg(QLatin1String(kTunnelAccount));
    }
    // The user and the group share one name.
    options.tunnelUser = QString::fromLatin1(kTunnelAccount);
    options.tunnelGroup = QString::fromLatin1(kTunnelAccount);
    return {};
}

}  // namespace rideze
