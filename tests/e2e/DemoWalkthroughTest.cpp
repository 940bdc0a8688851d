// scripts/demo as a newcomer runs it, on this build tree: the lab, the account service over
// https and the walkthrough program driving the client's windows under Xvfb along a whole
// connection; and what the demo leaves behind when it ends, normally or interrupted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

constexpr int kDemoMs = 240000;

// The walkthrough's password in this process's environment, which the programs it starts
// inherit, until the scope ends.
class ScopedPassword {
public:
    explicit ScopedPassword(const QByteArray& password) { qputenv(kVariable, password); }
    ~ScopedPassword() { qunsetenv(kVariable); }
    ScopedPassword(const ScopedPassword&) = delete;
    ScopedPassword& operator=(const ScopedPassword&) = delete;

private:
    static constexpr char kVariable[] = "RIDEZE_WALKTHROUGH_PASSWORD";
};

class DemoWalkthroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        const QStringList sbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
        for (const char* program : {"xvfb-run", "xauth", "openvpn", "fping"}) {
            const QString name = QString::fromLatin1(program);
            if (QStandardPaths::findExecutable(name).isEmpty() &&
                QStandardPaths::findExecutable(name, sbin).isEmpty()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
    }

    QStringList Arguments() const {
        return {QStringLiteral("--walkthrough"), QStringLiteral("--no-build"),
                QStringLiteral("--build-dir"),   QStringLiteral(RIDEZE_BUILD_DIR),
                QStringLiteral("--screenshots"), Shots()};
    }

    QString Shots() const { return dir.File(QStringLiteral("shots")); }

    // What the demo printed about itself: its work directory and the lab's client namespace.
    static QString Captured(const QString& output, const QString& pattern) {
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(output);
        return match.hasMatch() ? match.captured(1) : QString();
    }
    static QString WorkDir(const QString& output) {
        return Captured(output, QStringLiteral("application directory (/\\S+)/app"));
    }
    static QString ClientNamespace(const QString& output) {
        return Captured(output, QStringLiteral("client namespace (rzc-\\S+),"));
    }

    // Processes whose command line names `text`.
    static QStringList ProcessesNaming(const QString& text) {
        QStringList found;
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& pid : pids) {
            QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly)) {
                const QByteArray words = cmdline.readAll().replace('\0', ' ');
                if (words.contains(text.toLocal8Bit())) {
                    found << pid + u' ' + QString::fromLocal8Bit(words);
                }
            }
        }
        return found;
    }

    // Nothing of the demo may outlive it: namespaces, processes, its work directory.
    void ExpectCleanedUp(const QString& output) {
        const QString work = WorkDir(output);
        const QString ns = ClientNamespace(output);
        ASSERT_FALSE(work.isEmpty()) << output.toStdString();
        ASSERT_FALSE(ns.isEmpty()) << output.toStdString();
        const QString suffix = ns.mid(4);
        for (const char* prefix : {"rzc-", "rzs-", "rzi-"}) {
            EXPECT_FALSE(
                QFile::exists(QStringLiteral("/run/netns/") + QLatin1String(prefix) + suffix))
                << prefix << suffix.toStdString() << " left behind";
        }
        EXPECT_FALSE(QFile::exists(work)) << work.toStdString();
        EXPECT_TRUE(test::Eventually([&work] { return ProcessesNaming(work).isEmpty(); }, 10000))
            << ProcessesNaming(work).join(u'\n').toStdString();
    }

    test::TempDir dir;
};

// The machine's resolver file as a file: its bytes, and which file it is. Replacing it, even
// with the same bytes, gives another inode.
std::string ResolverFile() {
    struct stat info {};
    if (lstat("/etc/resolv.conf", &info) != 0) {
        return "absent";
    }
    QFile file(QStringLiteral("/etc/resolv.conf"));
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return std::to_string(info.st_ino) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + "\n" + bytes.toStdString();
}

TEST_F(DemoWalkthroughTest, WalksAWholeConnectionAndPicturesEveryWindow) {
    const std::string resolver = ResolverFile();
    const RunResult run = RunProgram(QStringLiteral(RIDEZE_DEMO_SCRIPT), Arguments(), kDemoMs);
    const QString output = QString::fromUtf8(run.output);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut) << output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << output.toStdString();

    // Every step, in order, the ping answered from the inside host through each tunnel:
    // OpenVPN's, then IKEv2's.
    const char* const steps[] = {
        "step 1: update check window", "step 2: login window",
        "step 3: login: as demo",      "step 4: main window",
        "step 5: region and server",   "step 6: latency column",
        "step 7: protocol: OVPN-UDP",  "step 8: route mode: 0",
        "step 9: connected",           "step 10: ping through the tunnel: 10.79.0.2",
        "step 11: disconnected",       "step 12: protocol: IPSEC",
        "step 13: connected",          "step 14: ping through the tunnel: 10.79.0.2",
        "step 15: disconnected",       "step 16: exit",
        "walkthrough: finished",       "==> walkthrough complete",
    };
    qsizetype at = 0;
    for (const char* step : steps) {
        const qsizetype found = output.indexOf(QString::fromUtf8(step), at);
        EXPECT_GE(found, 0) << "missing or out of order: " << step << "\n" << output.toStdString();
        at = found >= 0 ? found : at;
    }
    EXPECT_FALSE(output.contains(QStringLiteral("FAILED")));

    // A picture of each window in each state, each one a real image of a window.
    const char* const pictures[] = {
        "01-update-check.png",      "02-login.png",
        "03-login-filled.png",      "04-main.png",
        "05-main-latency.png",      "06-protocol-chooser.png",
        "07-main-ready.png",        "08-main-connected.png",
        "09-main-disconnected.png", "10-protocol-chooser.png",
        "11-main-connected.png",    "12-main-disconnected.png",
    };
    for (const char* name : pictures) {
        const QImage image(QDir(Shots()).filePath(QString::fromLatin1(name)));
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_GE(image.width(), 60) << name;
    }
    // The connected window differs from the disconnected one (status, button).
    EXPECT_NE(QImage(QDir(Shots()).filePath(QStringLiteral("08-main-connected.png"))),
              QImage(QDir(Shots()).filePath(QStringLiteral("09-main-disconnected.png"))));
    EXPECT_TRUE(QFile::exists(QDir(Shots()).filePath(QStringLiteral("logs/client.log"))));

    // The account traffic went over https: the service served nothing else, the client
    // trusted it through the demo's own authority, and the walk's login reached it.
    QFile accountLog(QDir(Shots()).filePath(QStringLiteral("logs/account.log")));
    ASSERT_TRUE(accountLog.open(QIODevice::ReadOnly)) << output.toStdString();
    const QString served = QString::fromUtf8(accountLog.readAll());
    EXPECT_TRUE(served.contains(QStringLiteral("rideze-account: serving https only")))
        << served.toStdString();
    EXPECT_TRUE(served.contains(
        QRegularExpression(QStringLiteral("POST /windows/login\\.php 200 \\d+ login demo "
                                          "\\(\\w+\\): accepted"))))
        << served.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("==> account service on https://")));

    // The windows ran as an unprivileged user; the tunnel was the root service's.
    const QString user = Captured(output, QStringLiteral("walkthrough under Xvfb as (\\S+) "));
    EXPECT_FALSE(user.isEmpty()) << output.toStdString();
    EXPECT_NE(user, QStringLiteral("root"));
    EXPECT_TRUE(output.contains(QStringLiteral("==> rideze-helper on the demo's own system bus")));
    EXPECT_TRUE(QFile::exists(QDir(Shots()).filePath(QStringLiteral("logs/helper.log"))));

    // The tunnels' name servers went into the demo's own resolver file, never the machine's.
    EXPECT_EQ(ResolverFile(), resolver);
    ExpectCleanedUp(output);
}

TEST_F(DemoWalkthroughTest, AnInterruptedDemoLeavesNothingBehind) {
    // Interrupted while the tunnel is up: openvpn, the route tool's changes, Xvfb and the
    // service all run in the namespaces then.
    const QString log = dir.File(QStringLiteral("demo.out"));
    const int fd =
        ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SpawnRequest request;
    request.program = QStringLiteral(RIDEZE_DEMO_SCRIPT);
    request.arguments = Arguments();
    request.stdoutFd = fd;
    request.stderrFd = fd;
    const std::shared_ptr<ChildProcess> demo = SpawnProcess(request);
    ::close(fd);
    ASSERT_NE(demo, nullptr);
    const auto output = [this] { return QString::fromUtf8(dir.Read(QStringLiteral("demo.out"))); };

    const bool connected = test::Eventually(
        [&] {
            return output().contains(QStringLiteral("step 9: connected")) || !demo->IsRunning();
        },
        kDemoMs);
    if (!connected || !output().contains(QStringLiteral("step 9: connected"))) {
        demo->Terminate();
        demo->Wait(-1);
        FAIL() << "the walkthrough did not connect:\n" << output().toStdString();
    }
    ASSERT_TRUE(demo->Signal(SIGINT));
    const std::optional<int> code = demo->Wait(60000);
    if (!code) {
        demo->Terminate();
        demo->Wait(-1);
    }
    ASSERT_TRUE(code.has_value()) << "the demo did not end after SIGINT";
    EXPECT_EQ(*code, 130) << output().toStdString();
    EXPECT_TRUE(output().contains(QStringLiteral("==> cleaning up")));
    ExpectCleanedUp(output());
}

TEST_F(DemoWalkthroughTest, AWalkthroughThatCannotGoOnSaysWhereAndWhyAndFails) {
    // The walkthrough alone on loopback with a password the service refuses, given the only
    // way it takes one, its environment: the demo's status rests on the program's.
    const QString bin = QStringLiteral(RIDEZE_BUILD_DIR "/bin/");
    ASSERT_TRUE(QDir().mkpath(dir.File(QStringLiteral("app/config"))));
    for (const char* name : {"skin.dll", "language"}) {
        ASSERT_TRUE(QFile::link(bin + QLatin1String(name),
                                dir.File(QStringLiteral("app/") + QLatin1String(name))));
    }
    test::AccountServiceProcess service;
    ASSERT_TRUE(service.Start(bin + QStringLiteral("rideze-account"),
                              QStringLiteral(RIDEZE_DEMO_DATA),
                              {QStringLiteral("--write-version-ini"),
                               dir.File(QStringLiteral("app/config/version.ini"))}))
        << service.Error();

    const ScopedPassword password("wrong123");
    const RunResult run =
        RunProgram(QStringLiteral("env"),
                   {QStringLiteral("XDG_RUNTIME_DIR=") + dir.Path(),
                    QStringLiteral("XDG_STATE_HOME=") + dir.File(QStringLiteral("state")),
                    QStringLiteral("XDG_CONFIG_HOME=") + dir.File(QStringLiteral("config")),
                    QStringLiteral("xvfb-run"), QStringLiteral("-a"),
                    bin + QStringLiteral("rideze-walkthrough"), QStringLiteral("--app-dir"),
                    dir.File(QStringLiteral("app")), QStringLiteral("--screenshots"), Shots()},
                   120000);
    const std::string output = run.output.toStdString();
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut) << output;
    EXPECT_EQ(run.exitCode, 1) << output;
    EXPECT_TRUE(run.output.contains("step 3: login: as demo")) << output;
    EXPECT_TRUE(run.output.contains("walkthrough: FAILED at step 4 (main window): login refused"))
        << output;
    EXPECT_FALSE(run.output.contains("step 4:")) << output;
    EXPECT_FALSE(QImage(QDir(Shots()).filePath(QStringLiteral("04-login-refused.png"))).isNull());
}

}  // namespace
}  // namespace rideze
