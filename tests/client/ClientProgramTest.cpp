// The client program itself, started as a user would: the options it takes, its refusal
// without root, and a second copy that brings the first one's window forward and ends. And
// the demo's walkthrough program, which is built beside it but never installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <memory>
#include <vector>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

TEST(ClientProgramTest, WithoutRootItSaysWhyAndEnds) {
    // nobody runs it, with no display to show a box on.
    const RunResult run =
        RunProgram(QStringLiteral("env"),
                   {QStringLiteral("-u"), QStringLiteral("DISPLAY"), QStringLiteral("-u"),
                    QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("setpriv"),
                    QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups"), QStringLiteral(RIDEZE_CLIENT)},
                   20000);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("needs root")) << run.output.toStdString();
}

// Runs `program` with `arguments` after --app-dir of an empty directory: an option taken by
// mistake then ends the start at the missing skin with status 1 instead of opening windows.
RunResult RunWithEmptyAppDir(const QString& program, const QStringList& arguments) {
    test::TempDir dir;
    return RunProgram(QStringLiteral("env"),
                      QStringList{QStringLiteral("RIDEZE_RUNTIME_DIR=") + dir.File("run"),
                                  QStringLiteral("QT_QPA_PLATFORM=offscreen"), program,
                                  QStringLiteral("--app-dir"), dir.File("app")} +
                          arguments,
                      20000);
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

class SecondCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies, service and all run in a namespace with only a loopback device: the main
        // window's latency probes of the demo catalogue reach nobody.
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

        // An application directory of the test's own, its version file naming the local
        // account service, so the update check stays on loopback.
        QDir().mkpath(dir.File("app/config"));
        ASSERT_TRUE(QFile::link(QStringLiteral(RIDEZE_APP_BUILD_DIR "/skin.dll"),
                                dir.File("app/skin.dll")));
        ASSERT_TRUE(QFile::link(QStringLiteral(RIDEZE_APP_BUILD_DIR "/language"),
                                dir.File("app/language")));
        ASSERT_TRUE(service.Start(
            QStringLiteral(RIDEZE_ACCOUNT), QStringLiteral(RIDEZE_DEMO_DATA),
            {QStringLiteral("--write-version-ini"), dir.File("app/config/version.ini")}))
            << service.Error();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("RIDEZE_RUNTIME_DIR", dir.File("run").toLocal8Bit());
    }

    void TearDown() override {
        if (first) {
            first->Signal(SIGTERM);
            if (!first->Wait(10000)) {
                first->Terminate();
                first->Wait(-1);
            }
        }
        qunsetenv("RIDEZE_RUNTIME_DIR");
        service.Stop();
        inside_.reset();
        if (made_) {
            test::RunCommand({"ip", "netns", "del", ns_});
        }
    }

    // `output`: where its standard output and error go (-1: nowhere).
    std::shared_ptr<ChildProcess> StartClient(int output = -1) {
        SpawnRequest request;
        request.program = QStringLiteral(RIDEZE_CLIENT);
        request.arguments = {QStringLiteral("--app-dir"), dir.File("app")};
        request.stdoutFd = output;
        request.stderrFd = output;
        return SpawnProcess(request);
    }

    QByteArray Log() const { return dir.Read("app/err.log"); }

    std::string ns_;
    bool made_ = false;
    std::unique_ptr<test::ScopedNetns> inside_;
    test::TempDir dir;
    test::AccountServiceProcess service;
    std::shared_ptr<ChildProcess> first;
};

TEST_F(SecondCopyTest, ASecondCopyBringsTheFirstCopysWindowForwardAndEnds) {
    struct Case {
        const char* name;
        QByteArray config;  // config/config.ini of the first copy
        const char* shown;  // what the first copy logs when asked
    };
    const QByteArray autoLogin =
        "[Setting]\nusername=demo\npassword=" + QByteArray("demo123").toBase64() +
        "\nrember_pw=1\nauto_login=1\nlanguage=eng\n";
    const std::vector<Case> cases{
        {"at the login window", "[Setting]\nlanguage=eng\n", "login window shown"},
        {"once logged in", autoLogin, "main window shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("app/config/config.ini", c.config);
        QFile::remove(dir.File("app/err.log"));
        const int output = open(QFile::encodeName(dir.File("first.out")).constData(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        first = StartClient(output);
        close(output);
        ASSERT_NE(first, nullptr);
        // The log is started once the lock is taken; a copy started earlier could win it.
        ASSERT_TRUE(test::Eventually([this] { return Log().contains(" bit"); }, 20000))
            << dir.Read("first.out").toStdString();
        // Until the first copy's window is up there is nothing to bring forward; each later
        // copy still ends at once with status 0.
        EXPECT_TRUE(test::Eventually(
            [this, &c] {
                std::shared_ptr<ChildProcess> second = StartClient();
                const std::optional<int> code = second ? second->Wait(10000) : std::nullopt;
                EXPECT_EQ(code, std::optional<int>(0));
                return Log().contains(QByteArray("another copy started: ") + c.shown);
            },
            30000))
            << Log().toStdString();
        EXPECT_TRUE(first->IsRunning()) << dir.Read("first.out").toStdString();
        first->Signal(SIGTERM);
        first->Wait(10000);
        first.reset();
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
         {"rideze", "rideze-update", "rideze-launch", "skin.dll", "rideze.png", "language/eng.lng",
          "openvpn/template.ovpn", "route/rideze-route", "route/addroute.tem", "route/delroute.tem",
          "route/china.tem", "share/applications/rideze.desktop"}) {
        EXPECT_TRUE(QFileInfo::exists(app + QString::fromLatin1(file))) << file;
    }
    // The demo's walkthrough stays in the build tree.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(RIDEZE_WALKTHROUGH)));
    EXPECT_FALSE(QFileInfo::exists(app + "rideze-walkthrough"));
    EXPECT_TRUE(QFileInfo(app + "config").isDir());
    const QFileInfo link(app + "openvpn/openvpn");
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(QFile::permissions(app + "openvpn") & 0x0077, 0);

    // The root service: its program beside the client; its unit, activation file, bus policy
    // and polkit actions where the system's services keep theirs, for all to read and root
    // alone to change.
    EXPECT_EQ(ModeOf(app + "rideze-helper"), 0755);
    const QString unitPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR), "rideze-helper.service");
    const QString activationPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_DBUS_SERVICE_DIR), "net.rideze.Helper1.service");
    const QString policyPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_DBUS_POLICY_DIR), "net.rideze.Helper1.conf");
    const QString actionsPath =
        Staged(stage.Path(), QStringLiteral(RIDEZE_POLKIT_ACTION_DIR), "net.rideze.helper.policy");
    for (const QString& path : {unitPath, activationPath, policyPath, actionsPath}) {
        EXPECT_EQ(ModeOf(path), 0644) << path.toStdString();
    }
    // Both name the installed helper; systemd and the bus start nothing else.
    const QByteArray unit = ReadAll(unitPath);
    for (const char* line : {"\nType=dbus\n", "\nBusName=net.rideze.Helper1\n",
                             "\nExecStart=" RIDEZE_INSTALL_PREFIX "/rideze-helper\n",
                             "\nDocumentation=file://" RIDEZE_INSTALL_PREFIX "/README.md\n",
                             // The sandbox leaves the application directory writable for updates.
                             "\nReadWritePaths=/etc " RIDEZE_INSTALL_PREFIX "\n"}) {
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

    const QByteArray entry = stage.Read(QStringLiteral(RIDEZE_INSTALL_PREFIX) +
                                        QStringLiteral("/share/applications/rideze.desktop"));
    EXPECT_TRUE(entry.contains("Exec=" RIDEZE_INSTALL_PREFIX "/rideze-launch"))
        << entry.toStdString();
}

}  // namespace
}  // namespace rideze
