// The reboot as logind gets it: on a private bus of the test's own, never the machine's
// system bus, with a stand-in for logind that only records the call.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFileInfo>
#include <QStandardPaths>
#include <memory>

#include "platform/Process.h"
#include "platform/linux/LinuxServices.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Records every call it gets and answers it.
class FakeLogind : public QDBusVirtualObject {
public:
    // Empty introspection data is enough here because QtDBus hands every message for the
    // registered path to handleMessage, whatever interfaces are advertised.
    QString introspect(const QString&) const override { return {}; }
    // Keeps a copy of each message for the test to inspect, then sends an empty reply so the
    // caller's call completes; returning true marks the message as handled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.append(message);
        connection.send(message.createReply());
        return true;
    }
    // Filled only while this thread's event loop dispatches incoming messages, so the test must
    // pump events before reading it.
    QList<QDBusMessage> calls;
};

// Each test gets its own dbus-daemon, listening on a socket in a temporary folder and stopped in
// TearDown, so nothing reaches the machine's buses.
class LogindRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh)";
        }
        // QtDBus needs an application object; one is created only when none exists, so an instance
        // left by an earlier test is reused.
        if (QCoreApplication::instance() == nullptr) {
            app_ = std::make_unique<QCoreApplication>(argc_, argv_);
        }
        // Putting the socket in the test's temporary folder makes the address unique to this test
        // run.
        address_ = QStringLiteral("unix:path=") + dir_.File("bus");
        // The policy lets any user own any name and send or receive anything, which lets the
        // test's own connection claim the org.freedesktop.login1 name.
        dir_.Write("bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>" +
                       address_.toUtf8() +
                       "</listen><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        SpawnRequest request;
        request.program = daemon;
        // --nofork keeps the daemon itself as the spawned child, so daemon_ can signal and wait
        // for the bus process.
        request.arguments = {QStringLiteral("--nofork"),
                             QStringLiteral("--config-file=") + dir_.File("bus.conf")};
        daemon_ = SpawnProcess(request);
        ASSERT_NE(daemon_, nullptr);
        // The socket file appears only once the daemon listens; connecting before that would fail.
        ASSERT_TRUE(test::Eventually([this] { return QFileInfo::exists(dir_.File("bus")); }));
    }

    void TearDown() override {
        // QtDBus caches connections by name, and connectToBus with a cached name returns the old
        // connection; dropping both names makes the next test connect to its own new bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("rideze-restart"));
        if (daemon_) {
            // A polite SIGTERM with ten seconds to exit, then Terminate and an unbounded wait, so
            // no daemon outlives the test.
            daemon_->Signal(SIGTERM);
            if (!daemon_->Wait(10000)) {
                daemon_->Terminate();
                daemon_->Wait(-1);
            }
        }
    }

    // QCoreApplication keeps references to argc and argv, so both live in members that outlast
    // app_; name_ is a writable array rather than a string literal.
    int argc_ = 1;
    char name_[16] = "platform_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
    test::TempDir dir_;
    QString address_;
    std::shared_ptr<ChildProcess> daemon_;
};

TEST_F(LogindRestartTest, AsksLogindToRebootInteractivelyOverTheBus) {
    FakeLogind logind;
    QDBusConnection service =
        QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind));

    // Restart only sends the call; the fake's handler runs later, when events are processed.
    ASSERT_TRUE(LogindRestart(address_).Restart());
    // processEvents inside the predicate is what lets handleMessage run on this thread and record
    // the call.
    ASSERT_TRUE(test::Eventually([&logind] {
        QCoreApplication::processEvents();
        return !logind.calls.isEmpty();
    }));
    ASSERT_EQ(logind.calls.size(), 1);
    const QDBusMessage& call = logind.calls.first();
    EXPECT_EQ(call.type(), QDBusMessage::MethodCallMessage);
    EXPECT_EQ(call.path(), "/org/freedesktop/login1");
    EXPECT_EQ(call.interface(), "org.freedesktop.login1.Manager");
    EXPECT_EQ(call.member(), "Reboot");
    // interactive = true: polkit may ask the user instead of refusing.
    EXPECT_EQ(call.arguments(), QVariantList{true});
    // Interactive authorization is a message header flag, separate from the boolean argument
    // checked above.
    EXPECT_TRUE(call.isInteractiveAuthorizationAllowed());
    // The fake lives on the stack, so it is unregistered before it goes.
    service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
}

// No daemon listens on that path (the fixture's daemon uses "bus"), so the connection fails and
// Restart reports false.
TEST_F(LogindRestartTest, NoBusNoRestart) {
    EXPECT_FALSE(
        LogindRestart(QStringLiteral("unix:path=") + dir_.File("nobody-listens")).Restart());
}

}  // namespace
}  // namespace rideze
