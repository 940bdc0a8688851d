// NetworkManager's side of the trusted networks: the Linux monitor against a stand-in manager
// served on a private session bus of the test's, never the machine's system bus.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <memory>

#include "platform/linux/LinuxNetworkMonitor.h"
#include "support/EventsUntil.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using ProfileSettings = QMap<QString, QVariantMap>;
using Network = NetworkMonitor::Network;

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
// Path and interface of the PropertiesChanged signal the monitor follows for the primary
// connection.
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Lower-case UUIDs that the monitor's results are compared against.
const QString kHome = QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-1d2e3f4a5b6c");
const QString kCafe = QStringLiteral("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");
const QString kWired = QStringLiteral("0c5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f");

// What the monitor reads of NetworkManager: the primary connection, the active connections'
// Id and Uuid, and the profiles' connection.id and connection.uuid.
class StandInManager : public QDBusVirtualObject {
public:
    struct Profile {
        QString id;
        QString uuid;
    };

    // bus_ is the server-side connection, used to emit signals as the owner of the manager's name.
    explicit StandInManager(QDBusConnection bus) : bus_(std::move(bus)) {}

    QString introspect(const QString&) const override { return {}; }

    // Dispatch goes by path and member: the root's Get, GetAll on known active connections,
    // ListConnections and GetSettings; anything else returns false and stays unhandled.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        const QString member = m.member();
        QDBusMessage reply;
        // The primary connection's path stays readable, so the monitor still learns where to look
        // and then meets wrongly typed answers there.
        if (oddAnswers && m.path() != kRoot) {
            // Every answer but the primary connection's path of another type.
            reply = m.createReply(QVariant::fromValue(QStringList{QStringLiteral("x")}));
        } else if (m.path() == kRoot && member == QLatin1String("Get")) {
            // Properties.Get answers with a variant, so the object path is wrapped in a
            // QDBusVariant; the requested property name is ignored.
            reply = m.createReply(
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(primary_)))));
        } else if (member == QLatin1String("GetAll") && active_.contains(m.path())) {
            const Profile& p = active_[m.path()];
            reply = m.createReply(QVariantMap{{QStringLiteral("Id"), p.id},
                                              {QStringLiteral("Uuid"), p.uuid},
                                              {QStringLiteral("Default"), true}});
        } else if (member == QLatin1String("ListConnections")) {
            // Paths are numbered by list index, so the monitor sees profiles in the order
            // SetProfiles and AddProfile built them.
            QList<QDBusObjectPath> paths;
            for (qsizetype i = 0; i < profiles_.size(); ++i) {
                paths.append(QDBusObjectPath(ProfilePath(i)));
            }
            reply = m.createReply(QVariant::fromValue(paths));
        } else if (member == QLatin1String("GetSettings")) {
            // The index is the last path segment: ".../Settings/1" reads profiles_[1].
            const qsizetype i = m.path().section(u'/', -1).toInt();
            ProfileSettings settings;
            // The a{sa{sv}} reply can be marshalled only because SetUp registers ProfileSettings.
            settings[QStringLiteral("connection")] = {
                {QStringLiteral("id"), profiles_[i].id},
                {QStringLiteral("uuid"), profiles_[i].uuid},
                {QStringLiteral("type"), QStringLiteral("802-11-wireless")}};
            // An extra section the monitor has no need of, as a real settings reply would carry.
            settings[QStringLiteral("ipv4")] = {{QStringLiteral("method"), QStringLiteral("auto")}};
            reply = m.createReply(QVariant::fromValue(settings));
        } else {
            return false;
        }
        connection.send(reply);
        return true;
    }

    // For example ProfilePath(2) is "/org/freedesktop/NetworkManager/Settings/2".
    static QString ProfilePath(qsizetype i) {
        return kRoot + QStringLiteral("/Settings/") + QString::number(i);
    }

    void SetProfiles(QList<Profile> profiles) { profiles_ = std::move(profiles); }
    bool oddAnswers = false;
    // The machine moves to `profile` (nullptr: to none) and says so.
    void SwitchPrimary(const Profile* profile) {
        if (profile == nullptr) {
            // "/" is the path the manager uses for no primary connection.
            primary_ = QStringLiteral("/");
        } else {
            // Every switch makes a fresh path, even to the same profile: the first switch gives
            // ".../ActiveConnection/1". Older entries stay in active_ and still answer GetAll.
            primary_ = kRoot + QStringLiteral("/ActiveConnection/") + QString::number(++serial_);
            active_[primary_] = *profile;
        }
        QDBusMessage signal =
            QDBusMessage::createSignal(kRoot, kProperties, QStringLiteral("PropertiesChanged"));
        // PropertiesChanged carries the interface name, the changed properties and the invalidated
        // names (sa{sv}as); only PrimaryConnection changes here.
        signal << QStringLiteral("org.freedesktop.NetworkManager")
               << QVariantMap{{QStringLiteral("PrimaryConnection"),
                               QVariant::fromValue(QDBusObjectPath(primary_))}}
               << QStringList();
        bus_.send(signal);
    }
    void AddProfile(const Profile& profile) {
        profiles_.append(profile);
        QDBusMessage signal =
            QDBusMessage::createSignal(kRoot + QStringLiteral("/Settings"),
                                       QStringLiteral("org.freedesktop.NetworkManager.Settings"),
                                       QStringLiteral("NewConnection"));
        // NewConnection names the new profile's path, whose index is the last one in profiles_.
        signal << QVariant::fromValue(QDBusObjectPath(ProfilePath(profiles_.size() - 1)));
        bus_.send(signal);
    }

private:
    QDBusConnection bus_;
    QString primary_ = QStringLiteral("/");
    QMap<QString, Profile> active_;
    QList<Profile> profiles_;
    int serial_ = 0;
};

// Each test runs its own session bus, with separate client and server connections, so the monitor
// reaches the manager as another peer over the bus.
class NetworkMonitorBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must run before any GetSettings reply is marshalled.
        qDBusRegisterMetaType<ProfileSettings>();
        ASSERT_TRUE(bus_.Start(dir_.Path())) << bus_.Error();
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("nm-client")));
        server_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("nm-server")));
        ASSERT_TRUE(client_->isConnected() && server_->isConnected());
        // The manager is built but not yet served; tests call ServeManager when it should appear,
        // so one test can start the monitor first.
        manager_ = std::make_unique<StandInManager>(*server_);
    }
    void TearDown() override {
        // The monitor goes before the client connection it was given, and the manager's object
        // tree is unregistered before manager_ is destroyed.
        monitor_.reset();
        client_.reset();
        if (server_) {
            server_->unregisterObject(kRoot, QDBusConnection::UnregisterTree);
            server_.reset();
        }
        // Connections are cached by name; dropping them lets the next test connect to its own bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("nm-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("nm-server"));
    }
    void ServeManager() {
        ASSERT_TRUE(
            server_->registerVirtualObject(kRoot, manager_.get(), QDBusConnection::SubPath));
        ASSERT_TRUE(server_->registerService(kService));
    }
    void StartMonitor() {
        monitor_ = std::make_unique<LinuxNetworkMonitor>(
            *client_, [this](const QString& line) { logged_.append(line); });
        monitor_->Subscribe([this] { ++changes_; });
    }

    test::TempDir dir_;
    test::PrivateSessionBus bus_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<QDBusConnection> server_;
    std::unique_ptr<StandInManager> manager_;
    std::unique_ptr<LinuxNetworkMonitor> monitor_;
    QStringList logged_;
    int changes_ = 0;
};

TEST_F(NetworkMonitorBusTest, FollowsThePrimaryConnectionAndListsTheProfiles) {
    const StandInManager::Profile home{QStringLiteral("Home Wi-Fi"), kHome};
    // The UUID is handed over in upper case and a non-ASCII name is used; the expectation below
    // wants the lower-case UUID and the name unchanged.
    const StandInManager::Profile cafe{QStringLiteral("Café \u2615"), kCafe.toUpper()};
    manager_->SetProfiles({home, cafe});
    ServeManager();
    // The signal sent before the monitor exists reaches no one, so the monitor must ask for the
    // primary connection on start.
    manager_->SwitchPrimary(&home);
    StartMonitor();

    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Known().size() == 2; }));
    EXPECT_EQ(monitor_->Known(), (QList<Network>{{kHome, home.id}, {kCafe, cafe.id}}))
        << "in the manager's order, UUIDs in lower case";
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary().uuid == kHome; }));
    EXPECT_EQ(monitor_->Primary().name, home.id);

    // The machine moves on, then loses its network, then comes back.
    const struct {
        const StandInManager::Profile* to;
        Network expected;
    } moves[] = {{&cafe, {kCafe, cafe.id}}, {nullptr, {}}, {&home, {kHome, home.id}}};
    for (const auto& move : moves) {
        // Snapshot of the change count, so each move must fire the subscriber at least once.
        const int before = changes_;
        manager_->SwitchPrimary(move.to);
        ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary() == move.expected; }))
            << move.expected.name.toStdString();
        EXPECT_GT(changes_, before) << "the change is told";
    }

    // A profile the user adds shows in the list.
    manager_->AddProfile({QStringLiteral("Office"), kWired});
    // The new profile shows last, matching its index in the manager's list.
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Known().size() == 3; }));
    EXPECT_EQ(monitor_->Known().last(), (Network{kWired, QStringLiteral("Office")}));
    // Nothing in a well-formed run gives the monitor cause to log.
    EXPECT_TRUE(logged_.isEmpty()) << logged_.join(u'\n').toStdString();
}

TEST_F(NetworkMonitorBusTest, RefusesNamesAndUuidsThatFailTheChecks) {
    const StandInManager::Profile good{QStringLiteral("Home"), kHome};
    // A malformed UUID, a UUID one character too long, a name with a line break, an empty name and
    // a 200-character name; only the good profile survives in Known.
    const StandInManager::Profile refused[] = {
        {QStringLiteral("Lab"), QStringLiteral("not-a-uuid")},
        {QStringLiteral("Lab"), kCafe + QStringLiteral("0")},
        {QStringLiteral("two\nlines"), kCafe},
        {QString(), kCafe},
        {QString(200, u'x'), kCafe},
    };
    QList<StandInManager::Profile> profiles{good};
    for (const auto& p : refused) {
        profiles.append(p);
    }
    manager_->SetProfiles(profiles);
    ServeManager();
    manager_->SwitchPrimary(&good);
    StartMonitor();
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary().uuid == kHome; }));
    ASSERT_TRUE(test::EventsUntil([&] { return !monitor_->Known().isEmpty(); }));
    EXPECT_EQ(monitor_->Known(), (QList<Network>{{kHome, QStringLiteral("Home")}}));

    for (const auto& p : refused) {
        SCOPED_TRACE(p.uuid.toStdString());
        manager_->SwitchPrimary(&p);
        ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary() == Network{}; }))
            << "a primary connection that fails the checks counts as none";
        // Returning to the good profile each round makes the next refused switch an observable
        // change from a known primary.
        manager_->SwitchPrimary(&good);
        ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary().uuid == kHome; }));
    }
}

TEST_F(NetworkMonitorBusTest, AnswersOfAnotherTypeAreNotRead) {
    const StandInManager::Profile home{QStringLiteral("Home"), kHome};
    manager_->SetProfiles({home});
    manager_->oddAnswers = true;
    ServeManager();
    manager_->SwitchPrimary(&home);
    StartMonitor();
    // Waits only until the monitor sees the manager, while its answers are still of the wrong
    // type.
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Present(); }));
    // A good answer after the odd ones: the monitor still works and reads it.
    manager_->oddAnswers = false;
    manager_->AddProfile({QStringLiteral("Office"), kWired});
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Known().size() == 2; }));
    // A fresh switch gives a new active-connection path, whose GetAll is now answered properly.
    manager_->SwitchPrimary(&home);
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary().uuid == kHome; }));
    // With odd answers back, both the primary's GetAll and the profile list fail; the earlier
    // values are dropped, not kept.
    manager_->oddAnswers = true;
    manager_->SwitchPrimary(&home);
    manager_->AddProfile({QStringLiteral("Cafe"), kCafe});
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Known().isEmpty(); }))
        << "a list of another type counts as none";
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary() == Network{}; }));
}

TEST_F(NetworkMonitorBusTest, WithoutTheManagerNothingIsKnownUntilItComes) {
    StartMonitor();
    const StandInManager::Profile home{QStringLiteral("Home"), kHome};
    manager_->SetProfiles({home});
    // Some traffic on the bus, so that a monitor that kept asking would have asked by now.
    ASSERT_TRUE(client_->interface()->isServiceRegistered(kService).isValid());
    // With no manager on the bus, the monitor reports nothing and has logged exactly one line.
    EXPECT_FALSE(monitor_->Present());
    EXPECT_EQ(monitor_->Primary(), Network{});
    EXPECT_TRUE(monitor_->Known().isEmpty());
    EXPECT_EQ(logged_.size(), 1) << "said once: " << logged_.join(u'\n').toStdString();

    // The primary is set before the name is claimed, so the monitor learns it by asking once the
    // manager appears.
    manager_->SwitchPrimary(&home);
    ServeManager();
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Primary().uuid == kHome; }));
    ASSERT_TRUE(test::EventsUntil([&] { return monitor_->Known().size() == 1; }));

    // It leaves: what it told is no longer the machine's state.
    ASSERT_TRUE(server_->unregisterService(kService));
    ASSERT_TRUE(test::EventsUntil([&] { return !monitor_->Present(); }));
    EXPECT_EQ(monitor_->Primary(), Network{});
    EXPECT_TRUE(monitor_->Known().isEmpty());
    EXPECT_EQ(logged_.size(), 2) << logged_.join(u'\n').toStdString();
}

}  // namespace
}  // namespace rideze
