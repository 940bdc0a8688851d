// rideze-helper asking the real polkit: polkitd on the test's private bus reads the project's
// policy file, so the actions the service names and the defaults the package ships are
// checked as a desktop user's call meets them. The service runs in a network namespace of
// the test's own, so an authorization that wrongly passes changes nothing of the machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <string>
#include <vector>

#include "support/AppFixture.h"
#include "support/NetnsFixture.h"
#include "support/PrivateBus.h"

namespace rideze {
namespace {

using test::RunCommand;

constexpr uid_t kNobody = 65534;
constexpr char kDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

class PolkitTest : public test::AppFixture {
protected:
    void SetUp() override {
        std::string why = test::NetnsUnavailableReason();
        if (why.empty()) {
            why = test::PolkitDaemon::UnavailableReason();
        }
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // The unprivileged callers and polkitd reach the bus's socket below the workspace.
        QFile::setPermissions(dir.Path(),
                              QFile::permissions(dir.Path()) | QFile::ExeGroup | QFile::ExeOther);
        ns_ = "rideze-polkit-" + std::to_string(::getpid());
        RunCommand({"ip", "netns", "del", ns_});
        ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        made_ = true;
        ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lo", "up"}).exitCode, 0);
        ASSERT_TRUE(bus_.Start(dir.File("bus"), {test::PolkitDaemon::BusPolicy()})) << bus_.Error();

        test::HelperProcess::Options options;
        options.busAddress = bus_.Address();
        options.appDir = dir.Path();
        options.runDir = dir.File("run");
        options.netns = ns_;
        options.authorization = QStringLiteral("polkit");
        options.logPath = dir.File("helper.log");
        ASSERT_TRUE(helper_.Start(options)) << helper_.Error() << dir.Read("helper.log").data();
    }

    void TearDown() override {
        polkit_.Stop();
        if (made_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    void StartPolkit(const QByteArray& rules = {}) {
        ASSERT_TRUE(polkit_.Start(bus_.Address(), dir.File("polkit"), rules)) << polkit_.Error();
    }

    test::CommandResult CallAs(uid_t uid, const std::vector<std::string>& call) {
        return test::CallHelperAs(bus_.Address(), uid, call);
    }

    // A call guarded by the connect action that reaches nothing outside the namespace: one
    // probe of 10.200.0.1 (16828426 in network byte order read as a little-endian number),
    // which has no route there.
    test::CommandResult ProbeAs(uid_t uid) {
        return CallAs(uid, {"net.rideze.Helper1.ProbeBatch", "array:uint32:16828426"});
    }

    static bool Denied(const test::CommandResult& result) {
        return result.exitCode != 0 && result.output.find(kDenied) != std::string::npos;
    }

    test::PrivateBus bus_;
    test::HelperProcess helper_;
    test::PolkitDaemon polkit_;
    std::string ns_;
    bool made_ = false;
};

TEST_F(PolkitTest, TheShippedDefaultsRefuseACallerWithoutASessionAndARuleCanAllowIt) {
    // A caller outside any login session gets the "any" defaults: an administrator's password,
    // which nobody can give without an agent.
    StartPolkit();
    const test::CommandResult probe = ProbeAs(kNobody);
    EXPECT_TRUE(Denied(probe)) << probe.output;
    const test::CommandResult repair = CallAs(kNobody, {"net.rideze.Helper1.RepairRoutes"});
    EXPECT_TRUE(Denied(repair)) << repair.output;

    // The site's own rule grants the connect action: the same call now passes, the tools'
    // action stays refused.
    StartPolkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (action.id == \"net.rideze.helper.connect\" && subject.user == \"nobody\")\n"
        "    return polkit.Result.YES;\n"
        "});\n");
    const test::CommandResult allowed = ProbeAs(kNobody);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.output << dir.Read("polkit/polkitd.log").data();
    EXPECT_NE(allowed.output.find("uint32"), std::string::npos) << allowed.output;
    const test::CommandResult stillRefused = CallAs(kNobody, {"net.rideze.Helper1.RepairRoutes"});
    EXPECT_TRUE(Denied(stillRefused)) << stillRefused.output;
    // The service's log says that polkit refused, and what polkit said.
    const QByteArray log = dir.Read("helper.log");
    EXPECT_TRUE(log.contains("polkit refused net.rideze.helper.tools for :")) << log.toStdString();
}

// An authorized caller is never refused, however often it asks.
TEST_F(PolkitTest, AnAuthorizedCallPassesEveryTimeInALongRow) {
    StartPolkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (action.id == \"net.rideze.helper.connect\" && subject.user == \"nobody\")\n"
        "    return polkit.Result.YES;\n"
        "});\n");
    int refused = 0;
    std::string first;
    // A disconnect with nothing to end: guarded by the action, and bounded by nothing else (a
    // probe batch is, one per user at a time).
    for (int i = 0; i < 200; ++i) {
        const test::CommandResult disconnect = CallAs(kNobody, {"net.rideze.Helper1.Disconnect"});
        if (disconnect.exitCode != 0) {
            ++refused;
            if (first.empty()) {
                first = disconnect.output;
            }
        }
    }
    EXPECT_EQ(refused, 0) << first << dir.Read("helper.log").data();
}

TEST_F(PolkitTest, WithoutPolkitEveryCallerButRootIsRefused) {
    const test::CommandResult probe = ProbeAs(kNobody);
    EXPECT_TRUE(Denied(probe)) << probe.output;
    const test::CommandResult connect =
        CallAs(kNobody, {"net.rideze.Helper1.Connect", "string:10.77.0.1", "uint16:1194", "int32:2",
                         "int32:1", "array:byte:100,101,109,111", "array:byte:120",
                         "string:", "uint16:0", "string:eng", "uint32:0", "array:string:"});
    EXPECT_TRUE(Denied(connect)) << connect.output;
    EXPECT_FALSE(QFile::exists(dir.File("run/openvpn/client.ovpn")));
    // Reading the state needs no authorization; root needs none either.
    EXPECT_EQ(CallAs(kNobody, {"net.rideze.Helper1.State"}).exitCode, 0);
    const test::CommandResult root = ProbeAs(0);
    EXPECT_EQ(root.exitCode, 0) << root.output;
    // Why, in the service's log: nobody answers for polkit on this bus.
    const QByteArray log = dir.Read("helper.log");
    EXPECT_TRUE(log.contains("polkit could not decide net.rideze.helper.connect"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("ServiceUnknown")) << log.toStdString();
}

}  // namespace
}  // namespace rideze
