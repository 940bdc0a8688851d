/*
 * Tests StartHiddenProcess, which starts a program from a named sub-directory of the current
 * directory, passing arguments and three descriptors for stdin, stdout and stderr, where -1 is
 * given for any stream that should get none. The fixture makes a temporary application directory
 * and holds it as the current directory for each test. The tests check the child's working
 * directory, argv and standard descriptors, and that the parent's own current directory never
 * changes, even with starts from four threads at once. A derived fixture points the application
 * directory, language table and state folder at the temp directory so that the error log for a
 * missing program can be read back.
 */
#include "engines/ProcessStart.h"

#include "ProcessTestSupport.h"
#include "core/Language.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace rideze {
namespace {

using test::Eventually;
using test::ReadToEnd;
using test::ScopedCurrentDir;
using test::TempDir;
using test::WriteScript;

// An application directory with a "route" sub-directory that is our current directory for
// the test, as the client's application directory is at run time.
class StartHiddenProcessTest : public ::testing::Test {
protected:
    // canonicalFilePath resolves symbolic links, so the result compares equal to the physical
    // paths that pwd -P and /proc/<pid>/cwd report; it is empty if route does not exist yet.
    QString RouteDir() const { return QFileInfo(app_.File("route")).canonicalFilePath(); }

    // Declared before cwd_, so the directory exists when cwd_ switches into it and is removed only
    // after cwd_ has switched back.
    TempDir app_;
    ScopedCurrentDir cwd_{app_.Path()};
};

TEST_F(StartHiddenProcessTest, ProgramWithoutHandlesRunsInItsSubDirectory) {
    WriteScript(app_, "route/tool.sh",
                // Substitutions run readlink with its own stdout, leaving the shell's alone.
                "printf '%s\\n' \"$(pwd -P)\" \"$(readlink /proc/$$/fd/0)\" "
                "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > ran.txt\n");
    const QString before = QDir::currentPath();
    // Arguments are the program name, its sub-directory, the argument list, then the stdin, stdout
    // and stderr descriptors; all three are -1 here, and the script shows each of them as
    // /dev/null.
    const auto child = StartHiddenProcess("tool.sh", "route", {}, -1, -1, -1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(10000), 0);
    // The start must reach the sub-directory without moving the parent's own current directory.
    EXPECT_EQ(QDir::currentPath(), before);
    EXPECT_EQ(app_.Read("route/ran.txt"),
              (RouteDir() + "\n/dev/null\n/dev/null\n/dev/null\n").toLocal8Bit());
}

TEST_F(StartHiddenProcessTest, ChildSeesProgramFileAsArgv0AndTheArguments) {
    // A script would show the interpreter's argv, so a real binary stands in for the tool.
    ASSERT_TRUE(QDir(app_.Path()).mkpath("route"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", app_.File("route/tool")));
    // Multiple operands keep the sleep running long enough for its /proc entries to be read.
    const auto child = StartHiddenProcess("tool", "route", {"30", "5"}, -1, -1, -1);
    ASSERT_NE(child, nullptr);
    QByteArray cmdline;
    // The kernel fills in the command line at the exec, a moment after the start returns.
    Eventually([&] {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(child->Pid()));
        cmdline = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Before the exec, cmdline still shows the parent's command line, so this waits for the
        // program's own argv[0].
        return cmdline.startsWith("tool");
    });
    // Read while the child is still alive, because the cwd link of an ended process can no longer
    // be followed.
    const QString cwd = QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(child->Pid()));
    child->Terminate();
    child->Wait(-1);
    // The explicit length keeps the embedded NULs: "tool\0" is 5 bytes, "30\0" 3 and "5\0" 2, 10
    // in all, with argv[0] being the bare file name and not a path.
    EXPECT_EQ(cmdline, QByteArray("tool\0"
                                  "30\0"
                                  "5\0",
                                  10));
    EXPECT_EQ(cwd, RouteDir());
}

TEST_F(StartHiddenProcessTest, StdoutAndStderrThroughAPipeReachTheParent) {
    WriteScript(app_, "route/talk.sh", "echo \"hello $1\"\necho problem >&2\n");
    PipeFds pipe;
    ASSERT_TRUE(MakePipe(pipe));
    const auto child =
        StartHiddenProcess("talk.sh", "route", {"world"}, -1, pipe.writeFd, pipe.writeFd);
    // Closes the parent's copy of the write end; otherwise the reader would never see end-of-file
    // and the loop below would block after the child exits.
    CloseFd(pipe.writeFd);
    ASSERT_NE(child, nullptr);

    PipeReader reader(pipe.readFd);
    std::vector<QByteArray> lines;
    QByteArray line;
    // ReadPipeLine returns false at end-of-file and hands back each line without its newline.
    while (ReadPipeLine(reader, line)) {
        lines.push_back(line);
    }
    CloseFd(pipe.readFd);
    EXPECT_EQ(child->Wait(10000), 0);
    EXPECT_EQ(lines, (std::vector<QByteArray>{"hello world", "problem"}));
}

// Four threads each make eight starts, 32 in all; every child must print the route directory,
// which fails if one start could see a current directory changed by another.
TEST_F(StartHiddenProcessTest, StartsFromFourThreadsAtOnce) {
    WriteScript(app_, "route/where.sh", "pwd -P\n");
    const QString before = QDir::currentPath();
    constexpr int kThreads = 4;
    constexpr int kStartsPerThread = 8;
    struct Outcome {
        int started = 0;
        int exitedCleanly = 0;
        std::vector<QByteArray> dirs;
    };
    std::array<Outcome, kThreads> outcomes;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only to its own Outcome, so the counters need no locking.
        threads.emplace_back([&outcome = outcomes[static_cast<size_t>(t)]] {
            for (int i = 0; i < kStartsPerThread; ++i) {
                PipeFds pipe;
                // A failed pipe skips the start, which leaves started below kStartsPerThread and
                // fails the check below.
                if (!MakePipe(pipe)) {
                    continue;
                }
                const auto child =
                    StartHiddenProcess("where.sh", "route", {}, -1, pipe.writeFd, -1);
                // The parent's write end is closed before reading, so ReadToEnd returns once the
                // child has exited.
                CloseFd(pipe.writeFd);
                if (child) {
                    ++outcome.started;
                    outcome.dirs.push_back(ReadToEnd(pipe.readFd));
                    if (child->Wait(10000) == 0) {
                        ++outcome.exitedCleanly;
                    }
                }
                CloseFd(pipe.readFd);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const QByteArray expected = (RouteDir() + "\n").toLocal8Bit();
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.started, kStartsPerThread);
        EXPECT_EQ(outcome.exitedCleanly, kStartsPerThread);
        for (const QByteArray& dir : outcome.dirs) {
            EXPECT_EQ(dir, expected);
        }
    }
    EXPECT_EQ(QDir::currentPath(), before);
}

// The language texts of a temporary application directory, and the log in a state folder
// beside it.
class StartHiddenProcessLogTest : public StartHiddenProcessTest {
protected:
    // Saves the global application directory and language so TearDown can put them back, then
    // points the error log's state folder at app_/state through a PlatformOverride held for the
    // whole test.
    void SetUp() override {
        savedAppDir_ = AppDir();
        savedLanguage_ = CurrentLanguageCode();
        SetAppDir(app_.Path());
        PlatformServices folders;
        folders.paths.stateDir = app_.File("state");
        userFolders_ = std::make_unique<PlatformOverride>(folders);
        // A second "#" shows that only the first one is replaced.
        app_.Write("language/eng.lng", "[String]\nmsg_no_route_file=Program # was not found (#)\n");
        SelectLanguage("eng");
        // The table is reloaded after the selection so the message text comes from the file
        // written just above.
        LoadLanguageTable();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order, dropping the folder override first.
        userFolders_.reset();
        // SetAppDir cannot go back to "not set"; then the temp dir stays named, harmlessly.
        if (!savedAppDir_.isEmpty()) {
            SetAppDir(savedAppDir_);
        }
        SelectLanguage(savedLanguage_);
        LoadLanguageTable();
    }
    QByteArray Log() const { return app_.Read("state/err.log"); }

    QString savedAppDir_;
    QString savedLanguage_;
    std::unique_ptr<PlatformOverride> userFolders_;
};

TEST_F(StartHiddenProcessLogTest, MissingProgramIsLoggedByName) {
    // Checks that the log really goes to the temp folder before any message is written.
    ASSERT_EQ(ErrLogPath(), app_.File("state/err.log"));
    QDir(app_.Path()).mkpath("route");
    EXPECT_EQ(StartHiddenProcess("cmroute.tool", "route", {}, -1, -1, -1), nullptr);
    // The program name replaces the first "#" only, so "(#)" stays as written.
    EXPECT_EQ(Log(), "Program cmroute.tool was not found (#)\n");
}

TEST_F(StartHiddenProcessLogTest, MissingSubDirectoryIsLoggedLikeAMissingProgram) {
    // The openvpn sub-directory is never created, and the message is the same as for a missing
    // file.
    EXPECT_EQ(StartHiddenProcess("openvpn", "openvpn", {}, -1, -1, -1), nullptr);
    EXPECT_EQ(Log(), "Program openvpn was not found (#)\n");
}

TEST_F(StartHiddenProcessLogTest, FailedStartOfAPresentProgramReturnsNullAndLogsNothing) {
    // Written without the executable bit, so the file exists but cannot be started.
    app_.Write("route/plain.tool", "not a program\n");  // present, but not executable
    EXPECT_EQ(StartHiddenProcess("plain.tool", "route", {}, -1, -1, -1), nullptr);
    // The not-found message is logged only for a program that is absent; a start that fails for
    // another reason returns null silently.
    EXPECT_TRUE(Log().isEmpty()) << Log().toStdString();
}

}  // namespace
}  // namespace rideze
