#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QFile>
#include <cerrno>

#include "core/DesktopLaunch.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Whether this process has a child that ended and was not reaped; the child is left as it is.
bool HasUnreapedChild() {
    siginfo_t info{};
    const int rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && info.si_pid != 0;
}

TEST(StartCommandTest, RunsWithoutWaitingAndLeavesNoZombie) {
    const test::TempDir dir;
    const QString marker = dir.File("ran");
    ASSERT_TRUE(StartCommand({"sh", "-c", "echo ok > \"$0\"", marker}));
    EXPECT_TRUE(test::Eventually([&] { return QFile::exists(marker); }));
    EXPECT_TRUE(test::Eventually([] { return !HasUnreapedChild(); }));
    // And a child that is still running when the call returns is reaped once it ends.
    const QString late = dir.File("late");
    ASSERT_TRUE(StartCommand({"sh", "-c", "sleep 0.2; echo ok > \"$0\"", late}));
    EXPECT_TRUE(test::Eventually([&] { return QFile::exists(late); }));
    EXPECT_TRUE(test::Eventually([] { return !HasUnreapedChild(); }));
}

TEST(StartCommandTest, RefusesWhatCannotStart) {
    EXPECT_FALSE(StartCommand({}));
    EXPECT_FALSE(StartCommand({""}));
    EXPECT_FALSE(StartCommand({"rideze-no-such-program"}));
    EXPECT_FALSE(StartCommand({"/nonexistent/program"}));
}

TEST(ShellOpenTest, RefusesAnEmptyTargetAndOptions) {
    EXPECT_FALSE(ShellOpen(""));
    EXPECT_FALSE(ShellOpen("--help"));
    EXPECT_FALSE(ShellOpen("-x"));
}

TEST(ShellOpenTargetTest, AddressesWithoutASchemeGoToTheBrowser) {
    const struct {
        const char* given;
        const char* handed;
    } cases[] = {
        {"www.rideze.net/member.php?mod=register", "http://www.rideze.net/member.php?mod=register"},
        {"127.0.0.1:8080/news.html", "http://127.0.0.1:8080/news.html"},
        {"https://www.rideze.net/a", "https://www.rideze.net/a"},
        {"http://x/y", "http://x/y"},
        {"/etc/hosts", "/etc/hosts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellOpenTarget(QString::fromLatin1(c.given)), QString::fromLatin1(c.handed));
    }
}

}  // namespace
}  // namespace rideze
