#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/SingleInstance.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "client_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv);
        }
    }

    // Runs `ask` on another thread while this one serves events, as the first copy's loop
    // would; returns what it returned.
    bool AskWhileServing(SingleInstance& later) {
        auto answer =
            std::async(std::launch::async, [&later] { return later.AskFirstToShow(3000); });
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            QCoreApplication::processEvents();
        }
        return answer.get();
    }

    QString Dir() const { return dir.Path() + "run"; }

    test::TempDir dir;
};

TEST_F(SingleInstanceTest, ALaterCopyBringsTheFirstForward) {
    SingleInstance first(Dir(), "VELMOR_2014");
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    int shown = 0;
    first.OnShowRequest([&shown] { ++shown; });
    ASSERT_TRUE(first.Listen()) << first.Error().toStdString();
    // Only root may reach the lock and the socket.
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(Dir()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);

    for (int i = 1; i <= 2; ++i) {
        SingleInstance later(Dir(), "VELMOR_2014");
        ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
        EXPECT_TRUE(AskWhileServing(later)) << later.Error().toStdString();
        EXPECT_EQ(shown, i);
    }
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstCopyAndAStaleSocketIsReplaced) {
    {
        SingleInstance first(Dir(), "VELMOR_2014");
        ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
        ASSERT_TRUE(first.Listen());
    }
    // A copy that died leaves the socket file; the lock went with its process.
    QDir().mkpath(Dir());
    QLocalServer leftover;
    leftover.listen(Dir() + "/VELMOR_2014");
    SingleInstance next(Dir(), "VELMOR_2014");
    ASSERT_EQ(next.Claim(), SingleInstance::Role::First);
    int shown = 0;
    next.OnShowRequest([&shown] { ++shown; });
    ASSERT_TRUE(next.Listen()) << next.Error().toStdString();
    SingleInstance later(Dir(), "VELMOR_2014");
    ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
    EXPECT_TRUE(AskWhileServing(later));
    EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstanceTest, AFirstCopyThatCannotListenStillKeepsOthersOut) {
    SingleInstance first(Dir(), "VELMOR_2014");
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);  // never listens
    SingleInstance later(Dir(), "VELMOR_2014");
    ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
    EXPECT_FALSE(later.AskFirstToShow(500));
    EXPECT_FALSE(later.Error().isEmpty());
}

TEST_F(SingleInstanceTest, AnUnusableDirectoryFails) {
    dir.Write("file", "not a directory");
    SingleInstance instance(dir.File("file"), "VELMOR_2014");
    EXPECT_EQ(instance.Claim(), SingleInstance::Role::Failed);
    EXPECT_FALSE(instance.Error().isEmpty());
}

}  // namespace
}  // namespace rideze
