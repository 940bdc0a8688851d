// The client program itself, started as a user would: its refusal without root, and a second
// copy that brings the first one's window forward and ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <memory>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/Eventually.h"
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

TEST(ClientProgramTest, UnknownArgumentsAreRefused) {
    const RunResult run =
        RunProgram(QStringLiteral(RIDEZE_CLIENT), {QStringLiteral("--bogus")}, 20000);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.output.contains("usage"));
}

class SecondCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    }

    std::shared_ptr<ChildProcess> StartClient() {
        SpawnRequest request;
        request.program = QStringLiteral(RIDEZE_CLIENT);
        request.arguments = {QStringLiteral("--app-dir"), dir.File("app")};
        return SpawnProcess(request);
    }

    QByteArray Log() const { return dir.Read("app/err.log"); }

    test::TempDir dir;
    test::AccountServiceProcess service;
    std::shared_ptr<ChildProcess> first;
};

TEST_F(SecondCopyTest, ASecondCopyBringsTheLoginWindowForwardAndEnds) {
    first = StartClient();
    ASSERT_NE(first, nullptr);
    // Until the update check is over there is no window to bring forward; each later copy
    // still ends at once with status 0, whatever the first one shows.
    ASSERT_TRUE(test::Eventually(
        [this] {
            std::shared_ptr<ChildProcess> second = StartClient();
            const std::optional<int> code = second ? second->Wait(10000) : std::nullopt;
            EXPECT_EQ(code, std::optional<int>(0));
            return Log().contains("another copy started: login window shown");
        },
        30000))
        << Log().toStdString();
    EXPECT_TRUE(first->IsRunning());
    EXPECT_FALSE(Log().contains("main window shown"));
}

}  // namespace
}  // namespace rideze
