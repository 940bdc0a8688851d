/*
 * Follows NetworkManager over D-Bus: which saved profile carries the primary connection, and which
 * profiles it keeps. The constructor subscribes to the service appearing and leaving, to the
 * manager's PropertiesChanged, and to profiles being added or removed; each of these starts an
 * asynchronous re-read. Every read takes a fresh value of its counter, primaryRead_ or knownRead_,
 * and its callbacks drop any answer once that counter has moved on, so answers to a superseded
 * read or from a manager that left are ignored. Changed() fires only when primary_ or known_
 * really differ, and Note suppresses a line that repeats the last one.
 */
#include "platform/linux/LinuxNetworkMonitor.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <memory>
#include <optional>

namespace rideze {

namespace {

using ProfileSettings = QMap<QString, QVariantMap>;

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kManagerInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kProfileInterface =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kActiveInterface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// More profiles than anyone keeps; a manager that lists more is not asked about the rest.
constexpr int kMaxProfiles = 256;

// The reply's first value when it is a D-Bus container of exactly `signature` (a manager that
// answers something else is not read).
std::optional<QDBusArgument> ContainerOf(const QDBusMessage& reply, const char* signature) {
    // Error replies and replies without arguments give nullopt, as do non-container first values.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    const QVariant first = reply.arguments().constFirst();
    if (first.userType() != qMetaTypeId<QDBusArgument>()) {
        return std::nullopt;
    }
    auto argument = first.value<QDBusArgument>();
    // The match is literal: "a{sv}" for a property map, "ao" for a path list, "a{sa{sv}}" for
    // profile settings.
    if (argument.currentSignature() != QLatin1String(signature)) {
        return std::nullopt;
    }
    return argument;
}

// For example "/x/1" is under "/x", but "/x", "/x/" and "/xy" are not.
bool IsUnder(const QString& path, const QString& folder) {
    return path.startsWith(folder + u'/') && path.size() > folder.size() + 1;
}

// The profile's name and UUID when both pass their checks.
std::optional<NetworkMonitor::Network> NetworkOf(const QString& name, const QString& uuid) {
    if (!IsNetworkName(name) || !IsConnectionUuid(uuid)) {
        return std::nullopt;
    }
    // The UUID is lowercased, so the same profile compares equal whatever case the manager used.
    return NetworkMonitor::Network{uuid.toLower(), name};
}

}  // namespace

LinuxNetworkMonitor::LinuxNetworkMonitor(QDBusConnection bus,
                                         std::function<void(const QString&)> log)
    : bus_(std::move(bus)), log_(std::move(log)) {
    // Registered before any reply arrives, because ReadKnown demarshals GetSettings answers into
    // this map type.
    qDBusRegisterMetaType<ProfileSettings>();
    if (!bus_.isConnected()) {
        Note(QStringLiteral("no bus to ask NetworkManager on: networks are not followed"));
        return;
    }
    watcher_ = new QDBusServiceWatcher(
        kService, bus_,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { Appeared(); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { Vanished(); });
    bus_.connect(kService, kManagerPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                 SLOT(OnManagerProperties(QString, QVariantMap, QStringList)));
    for (const char* signal : {"NewConnection", "ConnectionRemoved"}) {
        bus_.connect(kService, kSettingsPath, kSettingsInterface, QString::fromLatin1(signal), this,
                     SLOT(OnProfilesChanged()));
    }
    const QDBusConnectionInterface* daemon = bus_.interface();
    // This is a blocking call. When the service is already there, reading starts at once;
    // otherwise Appeared waits for the watcher's registration signal.
    if (daemon != nullptr && daemon->isServiceRegistered(kService).value()) {
        Appeared();
    } else {
        Note(QStringLiteral("NetworkManager is not on the bus: networks are not followed"));
    }
}

LinuxNetworkMonitor::~LinuxNetworkMonitor() = default;

void LinuxNetworkMonitor::Appeared() {
    present_ = true;
    // Cleared so that a note repeated after the manager returns is logged again.
    lastNote_.clear();
    ReadPrimary();
    ReadKnown();
}

void LinuxNetworkMonitor::Vanished() {
    present_ = false;
    // Bumping both counters makes every read still in flight discard its answers.
    ++primaryRead_;
    ++knownRead_;
    Note(QStringLiteral("NetworkManager left the bus: networks are not followed"));
    // Nothing is reported when nothing was known.
    if (primary_ != Network{} || !known_.isEmpty()) {
        primary_ = {};
        known_.clear();
        Changed();
    }
}

void LinuxNetworkMonitor::OnManagerProperties(const QString& interface, const QVariantMap& changed,
                                              const QStringList& invalidated) {
    // Only PrimaryConnection matters; other manager properties and other interfaces are ignored.
    if (interface == kManagerInterface &&
        (changed.contains(QStringLiteral("PrimaryConnection")) ||
         invalidated.contains(QStringLiteral("PrimaryConnection")))) {
        ReadPrimary();
    }
}

void LinuxNetworkMonitor::OnProfilesChanged() {
    ReadKnown();
}

void LinuxNetworkMonitor::ReadPrimary() {
    // Each callback captures `read`, so a later ReadPrimary or Vanished makes these answers stale.
    const std::uint64_t read = ++primaryRead_;
    QDBusMessage get =
        QDBusMessage::createMethodCall(kService, kManagerPath, kProperties, QStringLiteral("Get"));
    get << kManagerInterface << QStringLiteral("PrimaryConnection");
    Ask(get, [this, read](const QDBusMessage& reply) {
        if (read != primaryRead_ || reply.type() != QDBusMessage::ReplyMessage) {
            return;
        }
        // An unreadable reply gives an empty path, which is handled like "/".
        const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant();
        const QString path = qvariant_cast<QDBusObjectPath>(value).path();
        if (!IsUnder(path, kManagerPath + QStringLiteral("/ActiveConnection"))) {
            // "/" while no connection carries the default route.
            if (primary_ != Network{}) {
                primary_ = {};
                Changed();
            }
            return;
        }
        QDBusMessage getAll =
            QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("GetAll"));
        getAll << kActiveInterface;
        // The check is repeated here because another read may have started between the two calls.
        Ask(getAll, [this, read](const QDBusMessage& active) {
            if (read != primaryRead_ || active.type() != QDBusMessage::ReplyMessage) {
                return;
            }
            const std::optional<QDBusArgument> map = ContainerOf(active, "a{sv}");
            const auto properties = map ? qdbus_cast<QVariantMap>(*map) : QVariantMap();
            const auto network = NetworkOf(properties.value(QStringLiteral("Id")).toString(),
                                           properties.value(QStringLiteral("Uuid")).toString());
            if (!network) {
                Note(QStringLiteral("NetworkManager named a primary connection that is refused"));
            }
            // A refused profile leaves primary_ empty rather than keeping the previous one.
            const Network now = network.value_or(Network{});
            if (now != primary_) {
                primary_ = now;
                Changed();
            }
        });
    });
}

void LinuxNetworkMonitor::ReadKnown() {
    const std::uint64_t read = ++knownRead_;
    const QDBusMessage list = QDBusMessage::createMethodCall(
        kService, kSettingsPath, kSettingsInterface, QStringLiteral("ListConnections"));
    Ask(list, [this, read](const QDBusMessage& reply) {
        if (read != knownRead_ || reply.type() != QDBusMessage::ReplyMessage) {
            return;
        }
        const std::optional<QDBusArgument> listed = ContainerOf(reply, "ao");
        QList<QDBusObjectPath> paths =
            listed ? qdbus_cast<QList<QDBusObjectPath>>(*listed) : QList<QDBusObjectPath>();
        // Profiles past the first kMaxProfiles are never asked about.
        if (paths.size() > kMaxProfiles) {
            paths.resize(kMaxProfiles);
        }
        // The answers come in any order; the list keeps the manager's.
        struct Gathered {
            // One slot per listed path, filled by index, so the result keeps the manager's order
            // however the answers arrive.
            QList<std::optional<Network>> networks;
            // Answers still outstanding; finish publishes only when this reaches zero.
            qsizetype waiting = 0;
        };
        auto gathered = std::make_shared<Gathered>();
        gathered->networks.resize(paths.size());
        // Runs after every answer and once after the loop. Duplicates keep their first position,
        // so two profiles with the same UUID and name appear once.
        const auto finish = [this, read, gathered] {
            if (read != knownRead_ || gathered->waiting > 0) {
                return;
            }
            QList<Network> known;
            for (const auto& network : gathered->networks) {
                if (network && !known.contains(*network)) {
                    known.append(*network);
                }
            }
            if (known != known_) {
                known_ = known;
                Changed();
            }
        };
        for (qsizetype i = 0; i < paths.size(); ++i) {
            // A path outside the settings folder gets no request, and its slot stays empty.
            if (!IsUnder(paths[i].path(), kSettingsPath)) {
                continue;
            }
            ++gathered->waiting;
            const QDBusMessage get = QDBusMessage::createMethodCall(
                kService, paths[i].path(), kProfileInterface, QStringLiteral("GetSettings"));
            Ask(get, [gathered, finish, i](const QDBusMessage& answer) {
                // Decremented before the checks, so an error answer still counts and cannot stall
                // finish; its slot stays empty.
                --gathered->waiting;
                if (const auto map = ContainerOf(answer, "a{sa{sv}}")) {
                    const auto settings = qdbus_cast<ProfileSettings>(*map);
                    const QVariantMap connection = settings.value(QStringLiteral("connection"));
                    gathered->networks[i] =
                        NetworkOf(connection.value(QStringLiteral("id")).toString(),
                                  connection.value(QStringLiteral("uuid")).toString());
                }
                finish();
            });
        }
        // Publishes at once when no request was sent, for example an empty or malformed list,
        // which yields an empty known_.
        finish();
    });
}

void LinuxNetworkMonitor::Ask(const QDBusMessage& call,
                              std::function<void(const QDBusMessage&)> done) {
    // The watcher is parented to the monitor, so a pending call's watcher goes away with it.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* w) {
                // deleteLater frees the watcher only after this slot returns, so reading
                // w->reply() below is still valid.
                w->deleteLater();
                done(w->reply());
            });
}

void LinuxNetworkMonitor::Note(const QString& line) {
    // Only a line differing from the previous one reaches log_; alternating lines are each logged.
    if (line == lastNote_) {
        return;
    }
    lastNote_ = line;
    if (log_) {
        log_(line);
    }
}

}  // namespace rideze
