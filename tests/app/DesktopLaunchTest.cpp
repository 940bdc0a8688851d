#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QFile>
#include <cerrno>

#include "core/DesktopLaunch.h"
#include "support/AppFixture.h"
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

// A stand-in "xdg-open" first in PATH that appends what it was handed to a log, one line
// per start.
class DesktopOpenerTest : public ::testing::Test {
protected:
    DesktopOpenerTest() {
        savedPath_ = qgetenv("PATH");
        dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s|\\n' \"$*\" >> \"$0.log\"\n");
        QFile::setPermissions(dir_.File("bin/xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (dir_.File("bin") + u':').toLocal8Bit() + savedPath_);
    }
    ~DesktopOpenerTest() override { qputenv("PATH", savedPath_); }

    // Every start of the opener so far, once there have been `starts` of them.
    QStringList Handed(qsizetype starts) {
        QStringList lines;
        EXPECT_TRUE(test::Eventually([&] {
            lines =
                QString::fromUtf8(dir_.Read("bin/xdg-open.log")).split(u'\n', Qt::SkipEmptyParts);
            return lines.size() >= starts;
        }));
        return lines;
    }

    test::TempDir dir_;
    QByteArray savedPath_;
};

TEST_F(DesktopOpenerTest, WebLinksGoCheckedAndNormalised) {
    const struct {
        const char* given;
        const char* handed;
    } cases[] = {
        {"www.rideze.net/member.php?mod=register", "http://www.rideze.net/member.php?mod=register"},
        {"127.0.0.1:8080/news.html", "http://127.0.0.1:8080/news.html"},
        {"HTTPS://Www.Rideze.Net/a", "https://www.rideze.net/a"},
        {"https://a.example/\xE4\xB8\xAD", "https://a.example/%E4%B8%AD"},
    };
    QStringList expected;
    for (const auto& c : cases) {
        ASSERT_EQ(OpenWebLink(QString::fromUtf8(c.given)), OpenResult::Opened) << c.given;
        expected.append(QString::fromUtf8(c.handed) + u'|');
        EXPECT_EQ(Handed(expected.size()), expected) << c.given;
    }
}

TEST_F(DesktopOpenerTest, RefusedLinksAndNonFilesStartNothing) {
    for (const char* link : {"", "-x", "--help", "/etc/shadow", "etc/shadow", "file:///etc/shadow",
                             "javascript:x", "http://user@a.example/", "/etc/hosts"}) {
        EXPECT_EQ(OpenWebLink(QString::fromUtf8(link)), OpenResult::Refused) << link;
    }
    for (const char* path : {"", "-x", "--help", "etc/hosts", "www.rideze.net/a",
                             "http://www.rideze.net/a", "file:///etc/hosts"}) {
        EXPECT_EQ(ShellOpen(QString::fromUtf8(path)), OpenResult::Refused) << path;
    }
    // The one accepted start is all the opener ever saw.
    ASSERT_EQ(ShellOpen(QStringLiteral("/etc/hosts")), OpenResult::Opened);
    EXPECT_EQ(Handed(1), QStringList{QStringLiteral("/etc/hosts|")});
}

// Without xdg-open (or with one that cannot run) a link opens nothing, and the user is told
// so, with the address to open by hand; a link the check refused is only logged.
TEST_F(DesktopOpenerTest, AMissingOrBrokenOpenerIsToldWithTheAddress) {
    const QString link = QStringLiteral("https://www.rideze.net/member.php?mod=register");
    QFile::setPermissions(dir_.File("bin/xdg-open"), QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PATH", dir_.File("bin").toLocal8Bit());
    EXPECT_EQ(OpenWebLink(link), OpenResult::NoOpener) << "not executable: not found in PATH";
    dir_.Write("empty/.keep", "");
    qputenv("PATH", dir_.File("empty").toLocal8Bit());
    EXPECT_EQ(OpenWebLink(link), OpenResult::NoOpener);
    EXPECT_EQ(ShellOpen(QStringLiteral("/etc/hosts")), OpenResult::NoOpener);
}

class OpenFailureMessageTest : public test::AppFixture {};

TEST_F(OpenFailureMessageTest, SaysWhyAndGivesTheAddressInTheUsersLanguage) {
    const QString link = QStringLiteral("https://www.rideze.net/member.php?mod=register");
    UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_SOURCE_DIR));
    const struct {
        OpenResult result;
        QString message;
    } cases[] = {
        {OpenResult::NoOpener,
         "No program to open web pages was found (xdg-open is missing). Please open this "
         "address in your browser: " +
             link},
        {OpenResult::NotStarted,
         "The web browser could not be started. Please open this address in your browser: " + link},
        {OpenResult::Refused, ""},
        {OpenResult::Opened, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenFailureMessage(c.result, link), c.message);
    }
    UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_SOURCE_DIR), "chs");
    EXPECT_EQ(
        OpenFailureMessage(OpenResult::NoOpener, link),
        QStringLiteral("找不到打开网页的程序（缺少 xdg-open）。请在浏览器中打开此地址：") + link);
}

}  // namespace
}  // namespace rideze
