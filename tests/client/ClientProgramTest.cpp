// The client program itself, started as a user would: the options it takes, its own folders
// (the user's XDG folders, never the application directory), one running copy per user, and
// a run as an unprivileged user. And the demo's walkthrough program, which is built beside it
// but never installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

constexpr uid_t kNobody = 65534;

// The XDG variables that give a user's folders under `home`, as `NAME=value` words for env.
QStringList UserFolders(const QString& home) {
    return {QStringLiteral("HOME=") + home,
            QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config"),
            QStringLiteral("XDG_STATE_HOME=") + home + QStringLiteral("/state"),
            QStringLiteral("XDG_RUNTIME_DIR=") + home + QStringLiteral("/run"),
            QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache"),
            QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data")};
}

// Makes `home` with the runtime folder the session would provide: 0700, the user's own.
void MakeHome(const QString& home, uid_t owner = ::geteuid()) {
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/run")));
    for (const QString& path : {home, home + QStringLiteral("/run")}) {
        const QByteArray native = QFile::encodeName(path);
        ASSERT_EQ(::chmod(native.constData(), 0700), 0);
        ASSERT_EQ(::chown(native.constData(), owner, owner), 0);
    }
}

// Every entry under `root`, links not followed: kind, permission bits and contents (a link's
// target). Two equal snapshots mean nothing was written, added or removed there.
std::map<QString, QByteArray> Snapshot(const QString& root) {
    std::map<QString, QByteArray> all;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QByteArray entry = QByteArray::number(st.st_mode, 8) + ' ';
        if (S_ISLNK(st.st_mode)) {
            entry += QFile::encodeName(QFile::symLinkTarget(path));
        } else if (S_ISREG(st.st_mode)) {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            entry += f.readAll();
        }
        all[path.mid(root.size())] = entry;
    }
    return all;
}

// Runs `program` with `arguments` after --app-dir of an empty directory: an option taken by
// mistake then ends the start at the missing skin with status 1 instead of opening windows.
RunResult RunWithEmptyAppDir(const QString& program, const QStringList& arguments) {
    test::TempDir dir;
    MakeHome(dir.File("home"));
    return RunProgram(QStringLiteral("env"),
                      UserFolders(dir.File("home")) +
                          QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen"), program,
                                      QStringLiteral("--app-dir"), dir.File("app")} +
                          arguments,
                      20000);
}

TEST(ClientProgramTest, ARuntimeFolderThatIsNotTheUsersPrivateOneEndsTheStart) {
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* message;
    } cases[] = {
        {"readable by everyone", 0755, ::geteuid(), "its mode is 0755"},
        {"another user's", 0700, kNobody, "belongs to user id 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        MakeHome(dir.File("home"));
        const QString folder = dir.File("home/run/rideze");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.owner, c.owner), 0);
        const RunResult run =
            RunProgram(QStringLiteral("env"),
                       UserFolders(dir.File("home")) +
                           QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                                       QStringLiteral(RIDEZE_CLIENT), QStringLiteral("--app-dir"),
                                       dir.File("app")},
                       20000);
        const std::string output = run.output.toStdString();
        EXPECT_EQ(run.exitCode, 1) << output;
        EXPECT_TRUE(run.output.contains("rideze: refusing the single-instance folder " +
                                        QFile::encodeName(folder)))
            << output;
        EXPECT_TRUE(run.output.contains(c.message)) << output;
        EXPECT_TRUE(QDir(folder).isEmpty()) << "nothing of the client in it";
        EXPECT_FALSE(QFileInfo::exists(dir.File("home/state/rideze/err.log")))
            << "refused before anything else";
    }
}

TEST(ClientProgramTest, TakesOnlyItsOwnOptions) {
    // The walkthrough's options belong to rideze-walkthrough alone.
    const std::vector<QStringList> refused{
        {QStringLiteral("--bogus")},
        {QStringLiteral("--app-dir")},  // without its directory
        {QStringLiteral("--walkthrough")},
        {QStringLiteral("--screenshots"), QStringLiteral("/tmp")},
        {QStringLiteral("--walkthrough-ping"), QStringLiteral("10.79.0.2")},
        {QStringLiteral("--walkthrough-user"), QStringLiteral("demo")},
        {QStringLiteral("--walkthrough-password"), QStringLiteral("demo123")},
    };
    for (const QStringList& arguments : refused) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const RunResult run = RunWithEmptyAppDir(QStringLiteral(RIDEZE_CLIENT), arguments);
        const std::string output = run.output.toStdString();
        EXPECT_EQ(run.exitCode, 2) << output;
        EXPECT_TRUE(run.output.contains("unknown argument: " + arguments[0].toUtf8())) << output;
        EXPECT_TRUE(run.output.contains("usage: rideze [--app-dir DIR]\n")) << output;
    }
}

// `--version` alone answers at once, as any user, with no display, no bus and no home: nothing
// of the program starts for it.
TEST(ClientProgramTest, EveryProgramTellsItsVersion) {
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const struct {
        const char* name;
        const char* path;
    } programs[] = {
        {"rideze", RIDEZE_CLIENT}, {"rideze-cli", RIDEZE_CLI}, {"rideze-helper", RIDEZE_HELPER}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const RunResult run =
            RunProgram(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), QStringLiteral("env"),
                        QStringLiteral("-i"), QStringLiteral("HOME=/nonexistent"),
                        QStringLiteral("DBUS_SESSION_BUS_ADDRESS=disabled:"),
                        QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"),
                        QString::fromLatin1(p.path), QStringLiteral("--version")},
                       20000);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_EQ(run.output, QByteArray(p.name) + ' ' + RIDEZE_PROJECT_VERSION + '\n');
    }
}

TEST(WalkthroughProgramTest, TakesNoPasswordOnTheCommandLineAndChecksItsOptions) {
    // Whatever the spelling, a password argument is refused; the usage says where it goes.
    const std::vector<QStringList> refused{
        {QStringLiteral("--password"), QStringLiteral("demo123")},
        {QStringLiteral("--walkthrough-password"), QStringLiteral("demo123")},
        {QStringLiteral("--ping"), QStringLiteral("10.79.0.2;reboot")},
        {QStringLiteral("--user")},  // without its name
    };
    for (const QStringList& arguments : refused) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const RunResult run = RunWithEmptyAppDir(QStringLiteral(RIDEZE_WALKTHROUGH), arguments);
        const std::string output = run.output.toStdString();
        EXPECT_EQ(run.exitCode, 2) << output;
        EXPECT_TRUE(run.output.contains("usage: rideze-walkthrough")) << output;
        EXPECT_TRUE(run.output.contains("RIDEZE_WALKTHROUGH_PASSWORD")) << output;
    }
}

// The client in a network namespace with only a loopback device (the main window's latency
// probes of the demo catalogue reach nobody), an application directory of the test's own
// whose installed version file names the local account service, so the update check stays
// on loopback, and the user's folders under "home/".
class ClientRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ns_ = "rideze-client-" + std::to_string(::getpid());
        test::RunCommand({"ip", "netns", "del", ns_});
        ASSERT_EQ(test::RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        made_ = true;
        ASSERT_EQ(test::RunCommand({"ip", "-n", ns_, "link", "set", "lo", "up"}).exitCode, 0);
        inside_ = std::make_unique<test::ScopedNetns>(ns_);
        ASSERT_EQ(inside_->Error(), "");

        QDir().mkpath(dir.File("app/config"));
        ASSERT_TRUE(QFile::link(QStringLiteral(RIDEZE_APP_BUILD_DIR "/skin.dll"),
                                dir.File("app/skin.dll")));
        ASSERT_TRUE(QFile::link(QStringLiteral(RIDEZE_APP_BUILD_DIR "/language"),
                                dir.File("app/language")));
        ASSERT_TRUE(service.Start(
            QStringLiteral(RIDEZE_ACCOUNT), QStringLiteral(RIDEZE_DEMO_DATA),
            {QStringLiteral("--write-version-ini"), dir.File("app/config/version.ini"),
             QStringLiteral("--signing-key"), QStringLiteral(RIDEZE_DEMO_SIGNING_KEY)}))
            << service.Error();
    }

    void TearDown() override {
        if (first) {
            first->Signal(SIGTERM);
            if (!first->Wait(10000)) {
                first->Terminate();
                first->Wait(-1);
            }
        }
        service.Stop();
        inside_.reset();
        if (made_) {
            test::RunCommand({"ip", "netns", "del", ns_});
        }
    }

    // The client as `prefix` starts it, with the user's folders under `home` and its
    // standard output and error into `output` (-1: nowhere).
    // `extra` are more `NAME=value` words, after (and over) the usual ones.
    std::shared_ptr<ChildProcess> StartClient(const QStringList& prefix, const QString& home,
                                              int output = -1, const QStringList& extra = {}) {
        SpawnRequest request;
        request.program = QStandardPaths::findExecutable(prefix.first());
        QStringList environment = UserFolders(home);
        environment << QStringLiteral("QT_QPA_PLATFORM=offscreen") << extra;
        if (const QString asan = qEnvironmentVariable("ASAN_OPTIONS"); !asan.isEmpty()) {
            // The client's orderly end tears its web panes down, and QtWebEngine's own code
            // (not this project's) frees an object through a base of another size there and
            // leaves allocations of its own behind.
            environment << QStringLiteral("ASAN_OPTIONS=") + asan +
                               QStringLiteral(":new_delete_type_mismatch=0:detect_leaks=0");
        }
        request.arguments = prefix.mid(1) + QStringList{QStringLiteral("env")} + environment +
                            QStringList{QStringLiteral(RIDEZE_CLIENT), QStringLiteral("--app-dir"),
                                        dir.File("app")};
        request.stdoutFd = output;
        request.stderrFd = output;
        return SpawnProcess(request);
    }

    // Opens `name` in the test's directory for a child's output.
    int OutputFile(const char* name) const {
        return ::open(QFile::encodeName(dir.File(name)).constData(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    // Starts later copies until the first one logs that it showed `shown`; each ends at once
    // with status 0. Until the first copy's window is up there is nothing to bring forward.
    bool ALaterCopyShows(const std::function<std::shared_ptr<ChildProcess>()>& start,
                         const std::function<QByteArray()>& log, const QByteArray& shown) {
        return test::Eventually(
            [&] {
                std::shared_ptr<ChildProcess> later = start();
                const std::optional<int> code = later ? later->Wait(10000) : std::nullopt;
                EXPECT_EQ(code, std::optional<int>(0));
                return log().contains("another copy started: " + shown);
            },
            30000);
    }

    static QByteArray AutoLogin() {
        return "[Setting]\nusername=demo\npassword=" + QByteArray("demo123").toBase64() +
               "\nrember_pw=1\nauto_login=1\nlanguage=eng\n";
    }

    std::string ns_;
    bool made_ = false;
    std::unique_ptr<test::ScopedNetns> inside_;
    test::TempDir dir;
    test::AccountServiceProcess service;
    std::shared_ptr<ChildProcess> first;
};

// Whole runs of the client, each with its application directory either a read-only bind
// mount over itself in a mount namespace of the client's own (any write into it fails, and
// the client must do without), or writable as root's (a snapshot shows that nothing was
// written there all the same).
class WholeRunTest : public ClientRunTest {
protected:
    void SetUp() override {
        ClientRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const RunResult probe = RunProgram(QStringLiteral("unshare"), ReadOnly() + Probe(), 20000);
        QFile::remove(dir.File("app/probe"));
        if (probe.exitCode != 0) {
            GTEST_SKIP() << "no read-only bind mount in a mount namespace of its own here: "
                         << probe.output.toStdString();
        }
        MakeHome(dir.File("home"));
    }

    // unshare's arguments up to the program to run with the application directory read-only.
    QStringList ReadOnly() const {
        return {QStringLiteral("-m"),
                QStringLiteral("--"),
                QStringLiteral("sh"),
                QStringLiteral("-c"),
                QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                               "exec \"$@\""),
                dir.File("app")};
    }
    static QStringList Probe() {
        return {QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("! touch \"$0/probe\" 2>/dev/null")};
    }

    std::shared_ptr<ChildProcess> Start(bool readOnly, int output = -1) {
        const QStringList prefix = readOnly ? QStringList{QStringLiteral("unshare")} + ReadOnly()
                                            : QStringList{QStringLiteral("env")};
        return StartClient(prefix, dir.File("home"), output);
    }
    QByteArray Log() const { return dir.Read("home/state/rideze/err.log"); }
};

TEST_F(WholeRunTest, ASecondCopyBringsTheFirstForwardAndTheRunWritesOnlyTheUsersFolders) {
    struct Case {
        const char* name;
        bool readOnly;      // the application directory for this run
        QByteArray config;  // the user's config.ini before the start; empty: none
        const char* shown;  // what the first copy logs when asked
    };
    const std::vector<Case> cases{
        {"first start, read-only", true, {}, "login window shown"},
        {"first start, writable", false, {}, "login window shown"},
        {"logged in by itself, read-only", true, AutoLogin(), "main window shown"},
        {"logged in by itself, writable", false, AutoLogin(), "main window shown"},
    };
    const std::map<QString, QByteArray> appBefore = Snapshot(dir.File("app"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.File("home/config/rideze/config.ini"));
        if (!c.config.isEmpty()) {
            dir.Write("home/config/rideze/config.ini", c.config);
        }
        QFile::remove(dir.File("home/state/rideze/err.log"));
        QFile::remove(dir.File("home/state/rideze/version.ini"));
        const int output = OutputFile("first.out");
        first = Start(c.readOnly, output);
        ::close(output);
        ASSERT_NE(first, nullptr);
        // The log is started once the lock is taken; a copy started earlier could win it.
        ASSERT_TRUE(test::Eventually([this] { return Log().contains(" bit"); }, 20000))
            << dir.Read("first.out").toStdString();
        EXPECT_TRUE(ALaterCopyShows([this, &c] { return Start(c.readOnly); },
                                    [this] { return Log(); }, QByteArray(c.shown)))
            << Log().toStdString() << dir.Read("first.out").toStdString();
        EXPECT_TRUE(first->IsRunning()) << dir.Read("first.out").toStdString();

        // It started, logged and saved: each in the user's folders, private.
        EXPECT_EQ(dir.Mode("home/run/rideze"), 0700);
        EXPECT_TRUE(QFileInfo::exists(dir.File("home/run/rideze/VELMOR_2014.lock")));
        EXPECT_TRUE(QFileInfo::exists(dir.File("home/run/rideze/VELMOR_2014")));
        EXPECT_EQ(dir.Mode("home/state/rideze"), 0700);
        EXPECT_EQ(dir.Mode("home/state/rideze/err.log"), 0600);
        EXPECT_EQ(dir.Mode("home/config/rideze"), 0700);
        EXPECT_TRUE(dir.Read("home/config/rideze/config.ini").contains("language="));
        if (c.config.isEmpty()) {
            EXPECT_EQ(dir.Mode("home/config/rideze/config.ini"), 0600) << "made by the client";
        }
        // The fetched addresses went into the user's copy of the version file.
        EXPECT_EQ(dir.Mode("home/state/rideze/version.ini"), 0600);
        EXPECT_TRUE(dir.Read("home/state/rideze/version.ini").contains("loginURL="));
        EXPECT_FALSE(QFileInfo::exists(dir.File("home/state/rideze/temp_version.ini")));

        // The end of the session (SIGTERM) ends the run the orderly way: the settings are
        // saved again on the way out.
        QFile::remove(dir.File("home/config/rideze/config.ini"));
        first->Signal(SIGTERM);
        EXPECT_EQ(first->Wait(20000), std::optional<int>(0)) << dir.Read("first.out").toStdString();
        first.reset();
        EXPECT_TRUE(dir.Read("home/config/rideze/config.ini").contains("language="));
        EXPECT_EQ(Snapshot(dir.File("app")), appBefore);
    }
    EXPECT_FALSE(Log().contains("cannot")) << Log().toStdString();
}

// The client on an X server with no session bus address: libdbus would start a session bus
// of its own (dbus-launch --autolaunch) at the first ask for the session bus, and that bus would
// outlive the client. A stand-in of dbus-launch notes each start: found first on PATH, and bound
// over the installed one in a mount namespace of the client's own, so no real bus can start.
class ClientWithoutSessionBusTest : public ClientRunTest {
protected:
    void SetUp() override {
        ClientRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        MakeHome(dir.File("home"));
        dir.Write("bin/dbus-launch", "#!/bin/sh\necho \"$0 $*\" >> \"" +
                                         QFile::encodeName(dir.File("autolaunched")) +
                                         "\"\nexit 1\n");
        ASSERT_EQ(::chmod(QFile::encodeName(dir.File("bin/dbus-launch")).constData(), 0755), 0);

        // Xvfb writes its display number once it takes connections.
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        SpawnRequest request;
        request.program = xvfb;
        request.arguments = {QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp")};
        request.stdoutFd = ready[1];
        xserver_ = SpawnProcess(request);
        ::close(ready[1]);
        QByteArray number;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ready[0]);
        ASSERT_NE(xserver_, nullptr);
        ASSERT_FALSE(number.isEmpty()) << "Xvfb did not start";
        display_ = QStringLiteral(":") + QString::fromLatin1(number);
    }

    void TearDown() override {
        ClientRunTest::TearDown();
        if (xserver_) {
            xserver_->Signal(SIGTERM);
            if (!xserver_->Wait(10000)) {
                xserver_->Terminate();
                xserver_->Wait(-1);
            }
        }
    }

    // What runs `command` in a mount namespace whose dbus-launch is the stand-in, without a
    // session bus address, on the test's X server.
    QStringList WithoutSessionBus() const {
        return {QStringLiteral("unshare"),
                QStringLiteral("-m"),
                QStringLiteral("--"),
                QStringLiteral("sh"),
                QStringLiteral("-c"),
                QStringLiteral("if [ -e /usr/bin/dbus-launch ]; then "
                               "mount --bind \"$0\" /usr/bin/dbus-launch || exit 1; fi; "
                               "exec \"$@\""),
                dir.File("bin/dbus-launch"),
                QStringLiteral("env"),
                QStringLiteral("-u"),
                QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                QStringLiteral("DISPLAY=") + display_,
                QStringLiteral("PATH=") + dir.File("bin") + u':' + qEnvironmentVariable("PATH")};
    }

    std::shared_ptr<ChildProcess> xserver_;
    QString display_;
};

TEST_F(ClientWithoutSessionBusTest, NoSessionBusIsStartedAndTheWindowsComeUpWithout) {
    // The stand-in is where libdbus looks: a plain session bus call under the same
    // conditions starts it.
    const RunResult control = RunProgram(
        QStringLiteral("env"),
        WithoutSessionBus() + QStringList{QStringLiteral("dbus-send"), QStringLiteral("--session"),
                                          QStringLiteral("--dest=org.freedesktop.DBus"),
                                          QStringLiteral("/"),
                                          QStringLiteral("org.freedesktop.DBus.Peer.Ping")},
        20000);
    ASSERT_TRUE(dir.Read("autolaunched").contains("--autolaunch")) << control.output.toStdString();
    QFile::remove(dir.File("autolaunched"));

    // Logged in by itself, so the main window and its tray come up too, on the X server
    // (accessibility and the platform's theme included).
    dir.Write("home/config/rideze/config.ini", AutoLogin());
    const int output = OutputFile("first.out");
    first = StartClient(WithoutSessionBus(), dir.File("home"), output,
                        {QStringLiteral("QT_QPA_PLATFORM=xcb")});
    ::close(output);
    ASSERT_NE(first, nullptr);
    const auto log = [this] { return dir.Read("home/state/rideze/err.log"); };
    ASSERT_TRUE(test::Eventually([&] { return log().contains(" bit"); }, 20000))
        << dir.Read("first.out").toStdString();
    EXPECT_TRUE(ALaterCopyShows(
        [this] {
            return StartClient(WithoutSessionBus(), dir.File("home"), -1,
                               {QStringLiteral("QT_QPA_PLATFORM=xcb")});
        },
        log, "main window shown"))
        << log().toStdString() << dir.Read("first.out").toStdString();
    EXPECT_TRUE(first->IsRunning()) << dir.Read("first.out").toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.File("autolaunched"))) << dir.Read("autolaunched").data();

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(20000), std::optional<int>(0)) << dir.Read("first.out").toStdString();
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(dir.File("autolaunched"))) << dir.Read("autolaunched").data();
}

// The client as the unprivileged user nobody: its folders in a home of nobody's own, the
// application directory root's (nobody can only read it).
class UnprivilegedClientTest : public ClientRunTest {
protected:
    void SetUp() override {
        ClientRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        }
        // nobody may pass through the test's directory and read the application directory.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.Path()).constData(), 0755), 0);
        MakeHome(dir.File("nobody"), kNobody);
        dir.Write("nobody/config/rideze/config.ini", AutoLogin());
        for (const char* path :
             {"nobody/config", "nobody/config/rideze", "nobody/config/rideze/config.ini"}) {
            ASSERT_EQ(::chown(QFile::encodeName(dir.File(path)).constData(), kNobody, kNobody), 0);
        }
    }

    void TearDown() override {
        ClientRunTest::TearDown();
        // The web engine's processes end with the client; any that would not is ended here.
        for (const pid_t pid : helpers) {
            if (!test::Eventually([pid] { return !Running(pid); }, 10000)) {
                ADD_FAILURE() << "process " << pid << " outlived the client";
                ::kill(pid, SIGKILL);
            }
        }
    }

    // The client as nobody; the first copy notes its windows in "nobody/startup-times".
    std::shared_ptr<ChildProcess> Start(int output = -1) {
        return StartClient(
            {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
             QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
             QStringLiteral("env"),
             QStringLiteral("RIDEZE_STARTUP_TIMES=") + dir.File("nobody/startup-times")},
            dir.File("nobody"), output);
    }
    QByteArray Log() const { return dir.Read("nobody/state/rideze/err.log"); }

    // A line of /proc/PID/status, such as "Uid:".
    static QByteArray Status(pid_t pid, const QByteArray& key) {
        QFile f(QStringLiteral("/proc/%1/status").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith(key)) {
                return line.mid(key.size()).simplified();
            }
        }
        return {};
    }
    // Whether `pid` still runs; a zombie nobody reaps does not.
    static bool Running(pid_t pid) {
        const QByteArray state = Status(pid, "State:");
        return !state.isEmpty() && !state.startsWith('Z');
    }
    // Starts the client, logged in by itself, and waits for its web engine's processes.
    void StartWithWebEngine() {
        const int output = OutputFile("first.out");
        first = Start(output);
        ::close(output);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(test::Eventually([this] { return Log().contains(" bit"); }, 20000))
            << dir.Read("first.out").toStdString();
        // Logged in by itself: the main window, whose web panes start the web engine.
        ASSERT_TRUE(ALaterCopyShows([this] { return Start(); }, [this] { return Log(); },
                                    "main window shown"))
            << Log().toStdString() << dir.Read("first.out").toStdString();
        ASSERT_TRUE(test::Eventually(
            [&] {
                helpers = Descendants(first->Pid());
                for (const pid_t pid : helpers) {
                    if (CommandLine(pid).contains("QtWebEngineProcess")) {
                        return true;
                    }
                }
                return false;
            },
            30000))
            << "no web engine process started";
    }
    static QByteArray CommandLine(pid_t pid) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return f.open(QIODevice::ReadOnly) ? f.readAll().replace('\0', ' ') : QByteArray();
    }
    // Every process below `root`.
    static std::set<pid_t> Descendants(pid_t root) {
        std::map<pid_t, pid_t> parents;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const pid_t pid = entry.toInt();
            if (pid > 0) {
                parents[pid] = Status(pid, "PPid:").toInt();
            }
        }
        std::set<pid_t> found{root};
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [pid, parent] : parents) {
                if (found.count(parent) != 0 && found.insert(pid).second) {
                    grew = true;
                }
            }
        }
        found.erase(root);
        return found;
    }

    std::set<pid_t> helpers;
};

TEST_F(UnprivilegedClientTest, RunsAsTheUserWithTheWebSandboxOn) {
    StartWithWebEngine();
    if (HasFatalFailure()) {
        return;
    }
    const pid_t client = first->Pid();
    EXPECT_EQ(Status(client, "Uid:"), "65534 65534 65534 65534");
    for (const pid_t pid : helpers) {
        const QByteArray words = CommandLine(pid);
        SCOPED_TRACE(words.toStdString());
        if (words.isEmpty()) {
            continue;  // already gone
        }
        EXPECT_EQ(Status(pid, "Uid:"), "65534 65534 65534 65534");
        EXPECT_FALSE(words.contains("--no-sandbox"));
    }
    EXPECT_EQ(dir.Mode("nobody/state/rideze/err.log"), 0600);
    EXPECT_TRUE(first->IsRunning()) << dir.Read("first.out").toStdString();
}

// The web engine is a plugin the first web pane loads: the update and login windows, which
// have none, run without it, and the main window's panes bring it in.
TEST_F(UnprivilegedClientTest, MapsTheWebEngineOnlyOnceAPaneShowsAPage) {
    StartWithWebEngine();
    if (HasFatalFailure()) {
        return;
    }
    const QByteArray times = dir.Read("nobody/startup-times");
    const auto mapped = [&times](const QByteArray& window) {
        for (const QByteArray& line : times.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.value(0) == window) {
                return fields.value(3);
            }
        }
        return QByteArray("<no line>");
    };
    EXPECT_EQ(mapped("UpdateFrame"), "-") << times.toStdString();
    EXPECT_EQ(mapped("LoginFrame"), "-") << times.toStdString();
    QFile maps(QStringLiteral("/proc/%1/maps").arg(first->Pid()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_TRUE(maps.readAll().contains("libQt6WebEngineCore.so"));
}

TEST_F(UnprivilegedClientTest, AKilledClientLeavesNoWebEngineProcessBehind) {
    StartWithWebEngine();
    if (HasFatalFailure()) {
        return;
    }
    // No exit flow: the web engine's processes notice that their browser is gone.
    ASSERT_TRUE(first->Signal(SIGKILL));
    first->Wait(10000);
    first.reset();
    for (const pid_t pid : helpers) {
        EXPECT_TRUE(test::Eventually([pid] { return !Running(pid); }, 20000))
            << "process " << pid
            << " outlived the killed client: " << CommandLine(pid).toStdString();
    }
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

// The permission bits of `path`, or -1 when it is missing.
int ModeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0
               ? static_cast<int>(st.st_mode & 07777)
               : -1;
}

// Where an install staged under `stage` put `name` of the install folder `dir`; a relative
// folder lies under the prefix.
QString Staged(const QString& stage, const QString& dir, const char* name) {
    const QString folder =
        QDir::isAbsolutePath(dir) ? dir : QStringLiteral(RIDEZE_INSTALL_PREFIX "/") + dir;
    return stage + folder + u'/' + QString::fromLatin1(name);
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(InstallTest, LaysOutTheApplicationDirectory) {
    // Into a staging root: nothing reaches the machine's own directories.
    test::TempDir stage;
    const RunResult run =
        RunProgram(QStringLiteral("env"),
                   {QStringLiteral("DESTDIR=") + stage.Path(), QStringLiteral(RIDEZE_CMAKE),
                    QStringLiteral("--install"), QStringLiteral(RIDEZE_BUILD_DIR)},
                   120000);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QString app = stage.Path() + QStringLiteral(RIDEZE_INSTALL_PREFIX) + u'/';
    for (const char* file :
         {"rideze", "rideze-update", "rideze-web.so", "skin.dll", "rideze.png", "language/eng.lng",
          "openvpn/template.ovpn", "route/rideze-route", "route/addroute.tem", "route/delroute.tem",
          "route/china.tem", "share/applications/rideze.desktop"}) {
        EXPECT_TRUE(QFileInfo::exists(app + QString::fromLatin1(file))) << file;
    }
    // The demo's walkthrough stays in the build tree.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(RIDEZE_WALKTHROUGH)));
    EXPECT_FALSE(QFileInfo::exists(app + "rideze-walkthrough"));
    // The client runs as the desktop user: no launcher asks for root rights.
    EXPECT_FALSE(QFileInfo::exists(app + "rideze-launch"));
    EXPECT_TRUE(QFileInfo(app + "config").isDir());
    const QFileInfo link(app + "openvpn/openvpn");
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(QFile::permissions(app + "openvpn") & 0x0077, 0);

    // The root service: its program beside the client; its unit, activation file, bus policy,
    // interface file and polkit actions where the system's services keep theirs, for all to
    // read and root alone to change.
    EXPECT_EQ(ModeOf(app + "rideze-helper"), 0755);
    const QString unitPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR), "rideze-helper.service");
    const QString activationPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_DBUS_SERVICE_DIR), "net.rideze.Helper1.service");
    const QString policyPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_DBUS_POLICY_DIR), "net.rideze.Helper1.conf");
    const QString actionsPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_POLKIT_ACTION_DIR), "net.rideze.helper.policy");
    const QString interfacePath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_DBUS_INTERFACE_DIR), "net.rideze.Helper1.xml");
    // The declaration of the user openvpn runs as, for systemd-sysusers.
    const QString usersPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_SYSUSERS_DIR), "rideze.conf");
    // The manual pages and rideze-cli's completions, where man and the shells look.
    const QString windowPage =
        Staged(stage.Path(), QStringLiteral(RIDEZE_MAN_DIR), "man1/rideze.1.gz");
    const QString cliPage =
        Staged(stage.Path(), QStringLiteral(RIDEZE_MAN_DIR), "man1/rideze-cli.1.gz");
    const QString bashCompletion =
        Staged(stage.Path(), QStringLiteral(RIDEZE_BASH_COMPLETION_DIR), "rideze-cli");
    const QString zshCompletion =
        Staged(stage.Path(), QStringLiteral(RIDEZE_ZSH_COMPLETION_DIR), "_rideze-cli");
    for (const QString& path : {unitPath, activationPath, policyPath, actionsPath, interfacePath,
                                usersPath, windowPage, cliPage, bashCompletion, zshCompletion}) {
        EXPECT_EQ(ModeOf(path), 0644) << path.toStdString();
    }
    // The command line on the shell's PATH: a link to the installed program.
    const QFileInfo cliLink(Staged(stage.Path(), QStringLiteral(RIDEZE_BIN_DIR), "rideze-cli"));
    EXPECT_TRUE(cliLink.isSymLink());
    EXPECT_EQ(cliLink.symLinkTarget(), QStringLiteral(RIDEZE_INSTALL_PREFIX "/rideze-cli"));
    // Both name the installed helper; systemd and the bus start nothing else.
    const QByteArray unit = ReadAll(unitPath);
    for (const char* line :
         {"\nType=dbus\n", "\nBusName=net.rideze.Helper1\n",
          "\nExecStart=" RIDEZE_INSTALL_PREFIX "/rideze-helper\n",
          "\nDocumentation=file://" RIDEZE_INSTALL_PREFIX "/README.md\n",
          // The sandbox leaves the application directory writable for updates.
          "\nReadWritePaths=-/etc/hosts -/etc/resolv.conf " RIDEZE_INSTALL_PREFIX "\n"}) {
        EXPECT_TRUE(unit.contains(line)) << line << unit.toStdString();
    }
    EXPECT_FALSE(unit.contains("@RIDEZE_")) << unit.toStdString();
    EXPECT_TRUE(QFileInfo::exists(app + "README.md"));
    const QByteArray activation = ReadAll(activationPath);
    for (const char* line :
         {"\nName=net.rideze.Helper1\n", "\nExec=" RIDEZE_INSTALL_PREFIX "/rideze-helper\n",
          "\nSystemdService=rideze-helper.service\n"}) {
        EXPECT_TRUE(activation.contains(line)) << line << activation.toStdString();
    }
    EXPECT_EQ(ReadAll(policyPath),
              ReadAll(QStringLiteral(RIDEZE_HELPER_DATA_DIR "/net.rideze.Helper1.conf")));
    EXPECT_EQ(ReadAll(actionsPath),
              ReadAll(QStringLiteral(RIDEZE_HELPER_DATA_DIR "/net.rideze.helper.policy")));
    EXPECT_EQ(ReadAll(interfacePath),
              ReadAll(QStringLiteral(RIDEZE_HELPER_DATA_DIR "/net.rideze.Helper1.xml")));

    const QByteArray entry = stage.Read(QStringLiteral(RIDEZE_INSTALL_PREFIX) +
                                        QStringLiteral("/share/applications/rideze.desktop"));
    EXPECT_TRUE(entry.contains("\nExec=" RIDEZE_INSTALL_PREFIX "/rideze\n")) << entry.toStdString();
}

}  // namespace
}  // namespace rideze
