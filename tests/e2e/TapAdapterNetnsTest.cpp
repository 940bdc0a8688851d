/*
 * Runs the TAP adapter check and its removal against a real openvpn binary, inside a network
 * namespace this fixture creates and deletes for the test. SetUp skips the test when namespaces
 * are unavailable or openvpn is not found. Otherwise it creates the namespace and sets made_,
 * which TearDown alone checks before deleting the namespace. Inside moves the calling thread into
 * the namespace for one call and collects, in order, every status key the work reports.
 * DeviceInside enters the namespace again to look the device up by name. Each test compares those
 * key lists and the device's presence after every step.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QStringList>
#include <string>

#include "engines/drivers/TapAdapter.h"
#include "platform/Worker.h"
#include "support/AppFixture.h"
#include "support/NetnsFixture.h"

namespace rideze {
namespace {

// The adapter operations with the real openvpn, inside a network namespace of the test's own,
// so the device they make and remove never appears in the machine's own namespace.
class TapAdapterNetnsTest : public test::AppFixture {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // When a path list is given, only /usr/sbin and /sbin are searched, not PATH.
        tools_.openvpn = QStandardPaths::findExecutable(
            QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (tools_.openvpn.isEmpty()) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        // The process id keeps this name apart from the namespace of another test process running
        // on the same machine.
        ns_ = "rideze-tap-" + std::to_string(::getpid());
        const test::CommandResult add = test::RunCommand({"ip", "netns", "add", ns_});
        ASSERT_EQ(add.exitCode, 0) << add.output;
        // This is set only after the add succeeded, so TearDown never deletes a namespace it did
        // not create.
        made_ = true;
    }

    void TearDown() override {
        if (made_) {
            test::RunCommand({"ip", "netns", "delete", ns_});
        }
    }

    // Runs `work` on this thread inside the namespace, recording the reported status keys.
    QStringList Inside(const std::function<void(const StatusReport&)>& work) {
        QStringList keys;
        // The switch lasts until this function returns, so the work and its reports run inside the
        // namespace. A failed switch is recorded as a test failure, but the work still runs.
        test::ScopedNetns inside(ns_);
        EXPECT_EQ(inside.Error(), "");
        work([&keys](const QString& key) { keys.append(key); });
        return keys;
    }

    bool DeviceInside() {
        test::ScopedNetns inside(ns_);
        // if_nametoindex returns 0 when no interface with that name exists in the current
        // namespace.
        return if_nametoindex(kTunnelDevice) != 0;
    }

    TapTools tools_;
    std::string ns_;
    bool made_ = false;
};

TEST_F(TapAdapterNetnsTest, MakesFindsAndRemovesTheDevice) {
    AutoResetEvent checked;
    TapAdapterCheck found;
    // None yet: it is made and reported.
    EXPECT_EQ(Inside([&](const StatusReport& r) { found = CheckTapAdapter(r, checked, tools_); }),
              (QStringList{"str_tap_installing", "str_tap_ok"}));
    // WaitFor(0) does not block: it only passes if the event was already set when CheckTapAdapter
    // returned.
    EXPECT_TRUE(checked.WaitFor(0));
    EXPECT_TRUE(found.present);
    // A device that has just been made is reported with an empty id. Only a later check that finds
    // the existing device gives its name.
    EXPECT_TRUE(found.id.isEmpty());
    EXPECT_TRUE(DeviceInside());

    // Present: found quietly, under its name.
    EXPECT_TRUE(Inside([&](const StatusReport& r) {
                    found = CheckTapAdapter(r, checked, tools_);
                }).isEmpty());
    EXPECT_TRUE(checked.WaitFor(0));
    EXPECT_TRUE(found.present);
    EXPECT_EQ(found.id, QByteArray(kTunnelDevice));

    // Removed, then nothing left to remove.
    EXPECT_EQ(Inside([&](const StatusReport& r) { UninstallTapDriver(r, tools_); }),
              (QStringList{"str_tap_uninstalling", "str_tap_uninstallok"}));
    EXPECT_FALSE(DeviceInside());
    // A second removal, with nothing left to remove, ends with str_tap_uninstall instead of
    // str_tap_uninstallok.
    EXPECT_EQ(Inside([&](const StatusReport& r) { UninstallTapDriver(r, tools_); }),
              (QStringList{"str_tap_uninstalling", "str_tap_uninstall"}));
}

TEST_F(TapAdapterNetnsTest, AFailingToolStillSignalsTheCheck) {
    // The cases are a path that cannot be executed and a program that runs but exits with a
    // nonzero status.
    const struct { const char* program; } cases[] = {{"/nonexistent/openvpn"}, {"/bin/false"}};
    for (const auto& c : cases) {
        TapTools broken = tools_;
        broken.openvpn = QString::fromLatin1(c.program);
        AutoResetEvent checked;
        // Starting from a stale result that says present shows that a failed check overwrites it.
        TapAdapterCheck found{true, "stale"};
        EXPECT_EQ(
            Inside([&](const StatusReport& r) { found = CheckTapAdapter(r, checked, broken); }),
            (QStringList{"str_tap_installing", "str_tap_failed"}))
            << c.program;
        EXPECT_TRUE(checked.WaitFor(0)) << c.program;
        EXPECT_FALSE(found.present) << c.program;
        EXPECT_FALSE(DeviceInside()) << c.program;
    }
}

}  // namespace
}  // namespace rideze
