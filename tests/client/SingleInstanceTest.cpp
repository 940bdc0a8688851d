/*
 * Tests the one-copy-per-user guard. The first copy claims a lock in a private runtime folder,
 * registers a show callback and then listens on a local socket beside the lock. Later copies claim
 * the Second role and ask the first to show itself. The tests check the folder and socket
 * permissions, the takeover of a leftover socket, the dropping of unknown clients, a first copy
 * that never listens, and the refusal of folders other users could reach. A single
 * QCoreApplication, made once for the suite, drives the event loop that serves the socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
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
        // Qt keeps references to argc and argv for the application's whole life, so they are
        // static. The application is never deleted and outlives every test.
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
        // AskFirstToShow blocks, so it runs on another thread; the first copy's server lives on
        // this one.
        auto answer =
            std::async(std::launch::async, [&later] { return later.AskFirstToShow(3000); });
        // Every 5 ms the waiting thread pumps events so the first copy can accept and answer.
        // Without this the ask would only ever run out its wait.
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            QCoreApplication::processEvents();
        }
        return answer.get();
    }

    // The folder does not exist yet; the first Claim has to create it.
    QString Dir() const { return dir.Path() + "run"; }

    test::TempDir dir;
};

TEST_F(SingleInstanceTest, ALaterCopyBringsTheFirstForward) {
    SingleInstance first(Dir(), "VELMOR_2014");
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    int shown = 0;
    first.OnShowRequest([&shown] { ++shown; });
    ASSERT_TRUE(first.Listen()) << first.Error().toStdString();
    // Only the user may reach the lock and the socket: the missing folder was made 0700.
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(Dir()).constData(), &info), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them fails the check.
    // The socket check at 0777 drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(QFile::exists(Dir() + "/VELMOR_2014.lock"));
    ASSERT_EQ(stat(QFile::encodeName(Dir() + "/VELMOR_2014").constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Two rounds show that the first copy keeps serving after it answers one request, with the
    // count rising to 1 and then 2.
    for (int i = 1; i <= 2; ++i) {
        SingleInstance later(Dir(), "VELMOR_2014");
        ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
        EXPECT_TRUE(AskWhileServing(later)) << later.Error().toStdString();
        EXPECT_EQ(shown, i);
    }
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstCopyAndAStaleSocketIsReplaced) {
    {
        // When this scope ends, the first copy is destroyed and its lock is released.
        SingleInstance first(Dir(), "VELMOR_2014");
        ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
        ASSERT_TRUE(first.Listen());
    }
    // A copy that died leaves the socket file; the lock went with its process.
    QDir().mkpath(Dir());
    // This live listener at the socket path holds no lock. Claim decides by the lock alone. Listen
    // must then take over the path, or later's request would reach this server and shown would
    // stay 0.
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

// Whatever else connects to the socket is dropped without a show; the copies still talk.
TEST_F(SingleInstanceTest, AStrangerOnTheSocketIsDroppedAndLaterCopiesAreStillServed) {
    SingleInstance first(Dir(), "VELMOR_2014");
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);
    int shown = 0;
    first.OnShowRequest([&shown] { ++shown; });
    ASSERT_TRUE(first.Listen()) << first.Error().toStdString();

    const struct {
        const char* what;
        QByteArray sent;
    } strangers[] = {
        {"a long line without an end", QByteArray(200, 'x')},
        {"another request", "hide\n"},
        {"nothing, then gone", ""},
    };
    for (const auto& stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        // Each stranger connects with a raw socket, so none of SingleInstance's own request
        // framing is used.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(Dir() + "/VELMOR_2014");
        memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (!stranger.sent.isEmpty()) {
            ASSERT_EQ(send(fd, stranger.sent.constData(), static_cast<size_t>(stranger.sent.size()),
                           MSG_NOSIGNAL),
                      stranger.sent.size());
        } else {
            // Shutting down only the write side sends end-of-file and leaves the read side open to
            // see the server close.
            shutdown(fd, SHUT_WR);
        }
        // The first copy closes the connection without an answer (a reset when bytes of ours
        // were left unread).
        auto closed = std::async(std::launch::async, [fd] {
            char byte = 0;
            // recv returns 0 on an orderly close or -1 on a reset; either result passes the check
            // below.
            return recv(fd, &byte, 1, 0);
        });
        while (closed.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            QCoreApplication::processEvents();
        }
        EXPECT_LE(closed.get(), 0);
        close(fd);
    }
    // None of the three connections may count as a show request.
    EXPECT_EQ(shown, 0);

    SingleInstance later(Dir(), "VELMOR_2014");
    ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
    EXPECT_TRUE(AskWhileServing(later)) << later.Error().toStdString();
    EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstanceTest, AFirstCopyThatCannotListenStillKeepsOthersOut) {
    SingleInstance first(Dir(), "VELMOR_2014");
    ASSERT_EQ(first.Claim(), SingleInstance::Role::First);  // never listens
    SingleInstance later(Dir(), "VELMOR_2014");
    ASSERT_EQ(later.Claim(), SingleInstance::Role::Second);
    // The lock alone makes later Second, yet with nothing listening the ask must fail within its
    // 500 wait and report an error.
    EXPECT_FALSE(later.AskFirstToShow(500));
    EXPECT_FALSE(later.Error().isEmpty());
}

TEST_F(SingleInstanceTest, AFolderThatIsNotTheUsersPrivateOneIsRefusedAndLeftAlone) {
    // Whoever else can write there could hold the lock or answer in the first copy's place.
    const struct {
        const char* name;
        std::function<void(const QString& folder)> make;
        const char* message;
    } cases[] = {
        {"another user's folder",
         [](const QString& f) {
             QDir().mkpath(f);
             ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0700), 0);
             // chown to another user needs privilege, so this case assumes the test runs with it.
             ASSERT_EQ(::chown(QFile::encodeName(f).constData(), 65534, 65534), 0);
         },
         "belongs to user id 65534, not to this user"},
        {"readable by everyone",
         [](const QString& f) {
             QDir().mkpath(f);
             ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0755), 0);
         },
         "its mode is 0755; other users must have no access"},
        {"writable by the group",
         [](const QString& f) {
             QDir().mkpath(f);
             ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0770), 0);
         },
         "its mode is 0770"},
        {"a link to a private folder",
         [this](const QString& f) {
             QDir().mkpath(dir.File("elsewhere"));
             ASSERT_EQ(::chmod(QFile::encodeName(dir.File("elsewhere")).constData(), 0700), 0);
             ASSERT_TRUE(QFile::link(dir.File("elsewhere"), f));
         },
         "it is not a folder"},
        {"a file", [this](const QString&) { dir.Write("run", "not a folder"); },
         "it is not a folder"},
        {"a folder whose parent is missing", [](const QString&) {}, "cannot be created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the last case's name contains "parent"; it points at a folder under a missing
        // parent instead of Dir().
        const bool parentMissing = std::string(c.name).find("parent") != std::string::npos;
        const QString folder = parentMissing ? dir.File("missing/run") : Dir();
        // QFile::remove clears a file or link left by the previous case; removeRecursively clears
        // a folder.
        QFile::remove(Dir());
        QDir(Dir()).removeRecursively();
        c.make(folder);
        // lstat records the link itself, not its target, so a retargeted or changed link would
        // show.
        struct stat before {};
        ::lstat(QFile::encodeName(folder).constData(), &before);

        SingleInstance instance(folder, "VELMOR_2014");
        EXPECT_EQ(instance.Claim(), SingleInstance::Role::Failed);
        EXPECT_TRUE(instance.Error().contains(QString::fromUtf8(c.message)))
            << instance.Error().toStdString();
        EXPECT_TRUE(instance.Error().contains(folder)) << "the message names the folder";
        struct stat after {};
        ::lstat(QFile::encodeName(folder).constData(), &after);
        // An unchanged mode and owner, with no lock file, show that Claim neither repaired the
        // folder nor used it.
        EXPECT_EQ(after.st_mode, before.st_mode) << "never taken over";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_FALSE(QFile::exists(folder + "/VELMOR_2014.lock"));
    }
}

}  // namespace
}  // namespace rideze
