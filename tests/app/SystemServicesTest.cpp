/*
 * Drives EnsureServiceRunning and EnsureIpsecServices through a fake service manager and a fake
 * message box, installed for each case with PlatformOverride. The fake records the calls in order
 * and the box records what it showed, so the tests fix both the call sequence and which failures
 * tell the user. A ServicePolling value bounds how the service state is polled while waiting.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "core/SystemServices.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using SystemServicesTest = test::AppFixture;

// A running service needs only open and query. A stopped one is set to automatic, started, then
// queried until it runs. Failing to open, or a query that fails after the start, shows no box,
// unlike a failing first query, config or start.
TEST_F(SystemServicesTest, ServiceStartFollowsTheServiceManager) {
    using B = FakeServiceControl::Behaviour;
    const ServicePolling fast{5, 200};
    const struct {
        B behaviour;
        bool result;
        QStringList calls;
        QStringList boxes;
    } cases[] = {
        {B::AlreadyRunning, true, {"open S", "query S"}, {}},
        {B::StartsNormally,
         true,
         {"open S", "query S", "auto S", "start S", "query S", "query S", "query S"},
         {}},
        {B::CannotOpen, false, {"open S"}, {}},
        {B::QueryFails, false, {"open S", "query S"}, {"查询状态失败"}},
        {B::ConfigFails, false, {"open S", "query S", "auto S"}, {"设置服务自动失败"}},
        {B::StartFails, false, {"open S", "query S", "auto S", "start S"}, {"服务启动失败"}},
        {B::QueryFailsLater, false, {"open S", "query S", "auto S", "start S", "query S"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls.join(", ").toStdString());
        FakeServiceControl scm;
        FakeMessageBox boxes;
        PlatformServices o;
        o.services = &scm;
        o.messageBox = &boxes;
        // The override lasts for this scope, so each case sees only its own fresh fakes.
        PlatformOverride scope(o);
        scm.Set("S", c.behaviour);
        EXPECT_EQ(EnsureServiceRunning("S", fast), c.result);
        EXPECT_EQ(scm.calls(), c.calls);
        EXPECT_EQ(boxes.shown(), c.boxes);
    }
}

// With {10, 150} the call may return false only after at least 150 ms and more than three queries.
// The 5 s ceiling catches a loop that ignores the bound.
TEST_F(SystemServicesTest, ServiceThatNeverRunsGivesUpAfterTheBound) {
    services.Set("S", FakeServiceControl::Behaviour::NeverRunning);
    const auto start = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(EnsureServiceRunning("S", ServicePolling{10, 150}));
    const auto took = QDateTime::currentMSecsSinceEpoch() - start;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_GT(services.calls().count("query S"), 3);
}

// IKEEXT is opened only when the major version is 6 or higher; 5 or an unknown version skip it. A
// PolicyAgent start failure fails the whole call before IKEEXT is reached.
TEST_F(SystemServicesTest, IpsecServicesDependOnTheSystemVersion) {
    const struct {
        std::optional<int> major;
        bool ikeextAsked;
    } cases[] = {{10, true}, {6, true}, {5, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        FakeServiceControl scm;
        PlatformServices o;
        o.services = &scm;
        PlatformOverride scope(o);
        os.major = c.major;
        EXPECT_TRUE(EnsureIpsecServices());
        EXPECT_EQ(scm.calls().contains("open IKEEXT"), c.ikeextAsked);
    }
    services.Set("PolicyAgent", FakeServiceControl::Behaviour::StartFails);
    EXPECT_FALSE(EnsureIpsecServices());
    EXPECT_FALSE(services.calls().contains("open IKEEXT"));
}

}  // namespace
}  // namespace rideze
