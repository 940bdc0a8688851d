/*
 * Tests the process layer: SpawnProcess starting a child from a SpawnRequest, the ChildProcess
 * handle it returns, and RunProgram, which runs a program to completion and collects its output.
 * The Shell and Sleeper helpers build the usual requests, while TestPipe, FdZeroSlot and
 * ScopedWithoutKill set up pipes, descriptor 0 and thread capabilities and undo them when their
 * scope ends. The tests cover which descriptors a child receives, the errno of a failed start,
 * exit codes given as the code or 128 plus the signal, timed and cross-thread waits, reset signal
 * handling, reaping when a handle is dropped, signalling a child that changed user, and
 * RunProgram's capture and time-out.
 */
#include "platform/Process.h"

#include "ProcessTestSupport.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <csignal>
#include <future>
#include <thread>

namespace rideze {
namespace {

using test::Eventually;
using test::IsOurChild;
using test::MsSince;
using test::ProcessState;
using test::ReadLink;
using test::ReadToEnd;
using test::TempDir;
using test::WriteScript;
using Clock = std::chrono::steady_clock;

// Runs `command` under /bin/sh -c; stdin and stderr are left unset, which
// StandardFdsNotGivenAreDevNull shows become /dev/null.
std::shared_ptr<ChildProcess> Shell(const QByteArray& command, int stdoutFd = -1) {
    SpawnRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), QString::fromLocal8Bit(command)};
    request.stdoutFd = stdoutFd;
    return SpawnProcess(request);
}

// A pipe that closes both its ends when the test ends, also on failure.
struct TestPipe {
    // The destructor closes both ends, so a failing ASSERT that leaves the test early leaks no
    // descriptor.
    TestPipe() { EXPECT_TRUE(MakePipe(fds)); }
    ~TestPipe() {
        CloseFd(fds.readFd);
        CloseFd(fds.writeFd);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    PipeFds fds;
};

// ---- SpawnProcess -------------------------------------------------------------------------

class SpawnProcessTest : public ::testing::Test {
protected:
    TempDir dir_;
};

// Unset stdin, stdout and stderr must be opened on /dev/null rather than left closed.
TEST_F(SpawnProcessTest, StandardFdsNotGivenAreDevNull) {
    // A closed fd 1 would let the child's next open file receive its output.
    WriteScript(dir_, "fds.sh",
                // Substitutions run readlink with its own stdout, leaving the shell's alone.
                "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                "\"$(readlink /proc/$$/fd/2)\" > fds.txt\n");
    SpawnRequest request;
    request.program = QStringLiteral("./fds.sh");
    request.workingDir = dir_.Path();
    const auto child = SpawnProcess(request);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(10000), 0);
    EXPECT_EQ(dir_.Read("fds.txt"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(SpawnProcessTest, ChildGetsNoOtherPipeOfOurs) {
    // Opened in the parent before the spawn, so a descriptor leak would show this pipe in the
    // child's listing.
    TestPipe unrelated;
    TestPipe output;
    const QByteArray unrelatedTarget =
        ReadLink(QStringLiteral("/proc/self/fd/%1").arg(unrelated.fds.writeFd));
    ASSERT_TRUE(unrelatedTarget.startsWith("pipe:")) << unrelatedTarget.toStdString();

    const auto child =
        Shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", output.fds.writeFd);
    ASSERT_NE(child, nullptr);
    // Closing the parent's write end lets ReadToEnd stop when the child exits.
    CloseFd(output.fds.writeFd);
    const QByteArray listing = ReadToEnd(output.fds.readFd);
    EXPECT_EQ(child->Wait(10000), 0);

    EXPECT_TRUE(listing.contains("pipe:")) << "the output pipe itself should be listed";
    // The unrelated pipe's "pipe:[inode]" target must not appear among the child's descriptors.
    EXPECT_FALSE(listing.contains(unrelatedTarget)) << listing.toStdString();
}

struct SpawnFailureCase {
    const char* name;
    const char* program;  // inside the temp dir
    int expectedErrno;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SpawnFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SpawnFailureTest : public SpawnProcessTest,
                         public ::testing::WithParamInterface<SpawnFailureCase> {};

// A failed start returns null and reports the same code both through the out-parameter and in
// errno.
TEST_P(SpawnFailureTest, ReturnsNullWithErrno) {
    // A shebang alone does not make the file startable; without the executable bit, exec fails
    // with EACCES, as it does for the directory.
    dir_.Write("plain.txt", "#!/bin/sh\nexit 0\n");  // not executable
    QDir(dir_.Path()).mkdir("folder");
    int error = 0;
    // Cleared first so a stale errno from an earlier call cannot match by chance.
    errno = 0;
    SpawnRequest request;
    request.program = dir_.File(GetParam().program);
    EXPECT_EQ(SpawnProcess(request, &error), nullptr);
    EXPECT_EQ(error, GetParam().expectedErrno);
    EXPECT_EQ(errno, GetParam().expectedErrno);
}

// The third argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, SpawnFailureTest,
                         ::testing::Values(SpawnFailureCase{"Missing", "absent", ENOENT},
                                           SpawnFailureCase{"NotExecutable", "plain.txt", EACCES},
                                           SpawnFailureCase{"Directory", "folder", EACCES}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A working directory that does not exist fails the whole start with ENOENT instead of running the
// program elsewhere.
TEST_F(SpawnProcessTest, MissingWorkingDirectoryFailsTheStart) {
    WriteScript(dir_, "ok.sh", "exit 0\n");
    SpawnRequest request;
    request.program = dir_.File("ok.sh");
    request.workingDir = dir_.File("no-such-dir");
    int error = 0;
    EXPECT_EQ(SpawnProcess(request, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// Puts `fd` at descriptor 0 (close-on-exec, like a pipe end that landed there after the
// program's own stdin was closed) until the scope ends.
class FdZeroSlot {
public:
    // Saves the current descriptor 0 as a close-on-exec copy numbered 3 or above, then places `fd`
    // on 0 with O_CLOEXEC; if 0 was closed, saved_ is -1.
    explicit FdZeroSlot(int fd) : saved_(fcntl(0, F_DUPFD_CLOEXEC, 3)) {
        EXPECT_EQ(dup3(fd, 0, O_CLOEXEC), 0);
    }
    ~FdZeroSlot() { Restore(); }
    FdZeroSlot(const FdZeroSlot&) = delete;
    FdZeroSlot& operator=(const FdZeroSlot&) = delete;
    // Runs at most once; it puts the saved descriptor back on 0, or closes 0 again when nothing
    // was saved.
    void Restore() {
        if (restored_) {
            return;
        }
        restored_ = true;
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
    }

private:
    int saved_;
    bool restored_ = false;
};

TEST_F(SpawnProcessTest, StdoutFromDescriptorZero) {
    // With /dev/null opened onto 0 first, the later dup2 from 0 would copy /dev/null.
    TestPipe output;
    std::shared_ptr<ChildProcess> child;
    {
        FdZeroSlot slot(output.fds.writeFd);
        SpawnRequest request;
        request.program = QStringLiteral("/bin/sh");
        request.arguments = {QStringLiteral("-c"), QStringLiteral("echo through-zero")};
        // Descriptor 0 here is the pipe's write end, so the child's stdout must be copied from it
        // before the child's own stdin is set up.
        request.stdoutFd = 0;
        child = SpawnProcess(request);
    }
    ASSERT_NE(child, nullptr);
    // After the restore, the pipe's write end is held only by this descriptor and the child, so
    // closing it gives end-of-file once the child exits.
    CloseFd(output.fds.writeFd);
    EXPECT_EQ(ReadToEnd(output.fds.readFd), "through-zero\n");
    EXPECT_EQ(child->Wait(10000), 0);
}

TEST_F(SpawnProcessTest, StdinFromCloseOnExecDescriptorZero) {
    TestPipe input;
    TestPipe output;
    std::shared_ptr<ChildProcess> child;
    {
        FdZeroSlot slot(input.fds.readFd);
        SpawnRequest request;
        request.program = QStringLiteral("/bin/cat");
        // Descriptor 0 is close-on-exec here, so the child keeps it only if the spawn places it on
        // the child's stdin as a copy that survives the exec.
        request.stdinFd = 0;
        request.stdoutFd = output.fds.writeFd;
        child = SpawnProcess(request);
    }
    ASSERT_NE(child, nullptr);
    CloseFd(input.fds.readFd);
    CloseFd(output.fds.writeFd);
    // The four bytes fit in the pipe buffer, and closing the write end afterwards lets cat see
    // end-of-file and exit.
    ASSERT_EQ(write(input.fds.writeFd, "ping", 4), 4);
    CloseFd(input.fds.writeFd);
    EXPECT_EQ(ReadToEnd(output.fds.readFd), "ping");
    EXPECT_EQ(child->Wait(10000), 0);
}

// ---- ChildProcess -------------------------------------------------------------------------

struct ExitCase {
    const char* name;
    const char* command;
    int exitCode;
};
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

// A normal exit gives the exit code and a death by signal gives 128 plus the signal number, for
// example 128 + 15 = 143 for SIGTERM.
TEST_P(ExitCodeTest, WaitReturnsExitCodeOr128PlusSignal) {
    const auto child = Shell(GetParam().command);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(10000), GetParam().exitCode);
    EXPECT_FALSE(child->IsRunning());
    // The result stays available once the child is reaped.
    EXPECT_EQ(child->Wait(0), GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitCodeTest,
                         ::testing::Values(ExitCase{"Zero", "exit 0", 0},
                                           ExitCase{"Seven", "exit 7", 7},
                                           ExitCase{"Max", "exit 255", 255},
                                           ExitCase{"SigTerm", "kill -TERM $$", 128 + SIGTERM},
                                           ExitCase{"SigKill", "kill -KILL $$", 128 + SIGKILL}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Thirty seconds outlasts every wait in these tests, so the child ends only when a test ends it.
std::shared_ptr<ChildProcess> Sleeper() {
    SpawnRequest request;
    request.program = QStringLiteral("/bin/sleep");
    request.arguments = {QStringLiteral("30")};
    return SpawnProcess(request);
}

TEST(ChildProcessTest, WaitTimesOutThenTerminateEndsTheChild) {
    const auto child = Sleeper();
    ASSERT_NE(child, nullptr);
    const auto start = Clock::now();
    // A wait that times out returns nullopt; the bound of 140 instead of 150 leaves room for clock
    // granularity.
    EXPECT_EQ(child->Wait(150), std::nullopt);
    EXPECT_GE(MsSince(start), 140);
    EXPECT_TRUE(child->IsRunning());

    EXPECT_TRUE(child->Terminate());
    // Terminate ends the child with SIGKILL, so the code is 128 + 9 = 137.
    EXPECT_EQ(child->Wait(5000), 128 + SIGKILL);
    EXPECT_FALSE(child->IsRunning());
    // Once the child has been reaped, Terminate and Signal both return false.
    EXPECT_FALSE(child->Terminate());
    EXPECT_FALSE(child->Signal(SIGTERM));
}

TEST(ChildProcessTest, TerminateFromAnotherThreadEndsABlockingWait) {
    const auto child = Sleeper();
    ASSERT_NE(child, nullptr);
    auto waiting = std::async(std::launch::async, [child] { return child->Wait(-1); });
    // Gives the waiting thread time to block inside Wait before Terminate is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto terminating = std::async(std::launch::async, [child] { return child->Terminate(); });
    // Terminate must not wait for a lock held by the blocking Wait; the five-second bound shows
    // whether it does.
    if (terminating.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Signals by pid directly, so both threads are freed even if the handle is stuck.
        kill(child->Pid(), SIGKILL);  // unblock both, then fail
        FAIL() << "Terminate blocked behind Wait";
    }
    EXPECT_TRUE(terminating.get());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 128 + SIGKILL);
}

// A signal state of ours that a child must not inherit, set up while the start runs.
enum class InheritedSignalState { Ignored, Blocked };
const char* NameOf(InheritedSignalState state) {
    return state == InheritedSignalState::Ignored ? "Ignored" : "Blocked";
}
void PrintTo(InheritedSignalState state, std::ostream* os) {
    *os << NameOf(state);
}

class ChildSignalStateTest : public ::testing::TestWithParam<InheritedSignalState> {};

TEST_P(ChildSignalStateTest, ChildStartsWithDefaultSignalHandling) {
    struct sigaction previous {};
    if (GetParam() == InheritedSignalState::Ignored) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTERM, &ignore, &previous);
    }
    std::shared_ptr<ChildProcess> child;
    // A thread of its own, so the blocked mask stays off the test's main thread.
    std::thread([this, &child] {
        if (GetParam() == InheritedSignalState::Blocked) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &term, nullptr);
        }
        child = Sleeper();
    }).join();
    if (GetParam() == InheritedSignalState::Ignored) {
        // The old disposition is restored right after the start, so only the child could still
        // carry SIG_IGN.
        sigaction(SIGTERM, &previous, nullptr);
    }
    ASSERT_NE(child, nullptr);

    // If the child had inherited the ignored or blocked SIGTERM, sleep would keep running and the
    // wait below would time out.
    EXPECT_TRUE(child->Signal(SIGTERM));
    const auto code = child->Wait(5000);
    // A child that survived SIGTERM is killed so it does not outlive the test.
    if (!code) {
        child->Terminate();
        child->Wait(-1);
    }
    EXPECT_EQ(code, 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildSignalStateTest,
                         ::testing::Values(InheritedSignalState::Ignored,
                                           InheritedSignalState::Blocked),
                         [](const auto& testCase) { return std::string(NameOf(testCase.param)); });

TEST(ChildProcessTest, DroppingAnEndedChildReapsIt) {
    auto child = Shell("exit 0");
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->Pid();
    // Waits for the zombie state, so the handle is dropped while the child has ended but has not
    // been reaped.
    ASSERT_TRUE(Eventually([pid] { return ProcessState(pid) == 'Z'; }));
    child.reset();
    EXPECT_TRUE(Eventually([pid] { return !IsOurChild(pid); })) << "state " << ProcessState(pid);
}

TEST(ChildProcessTest, DroppingARunningChildNeitherBlocksNorLeavesAZombie) {
    auto child = Sleeper();
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->Pid();
    const auto start = Clock::now();
    // Dropping a handle whose child is still running must not wait for it; the bound is far below
    // the sleep's 30 seconds.
    child.reset();
    EXPECT_LT(MsSince(start), 1000);
    // Still unreaped, so the pid is still that child's.
    ASSERT_TRUE(IsOurChild(pid));
    kill(pid, SIGKILL);
    // After the kill, the child stops being ours without any further call from the test, so it
    // gets reaped even though its handle is gone.
    EXPECT_TRUE(Eventually([pid] { return !IsOurChild(pid); })) << "state " << ProcessState(pid);
}

// The calling thread's effective capabilities less CAP_KILL until the scope ends, as the
// service has them under its unit. Capabilities belong to a thread, and the raw calls leave
// the process's other threads alone.
class ScopedWithoutKill {
public:
    // Reads the thread's capabilities into saved_, then clears CAP_KILL from the effective set
    // only; CAP_KILL is capability 5, so CAP_TO_INDEX picks word 0 and CAP_TO_MASK the bit 1 << 5.
    ScopedWithoutKill() {
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[CAP_TO_INDEX(CAP_KILL)].effective &= ~CAP_TO_MASK(CAP_KILL);
        // dropped_ is set only on success, so the destructor restores only what was really
        // changed.
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ScopedWithoutKill() {
        if (dropped_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    ScopedWithoutKill(const ScopedWithoutKill&) = delete;
    ScopedWithoutKill& operator=(const ScopedWithoutKill&) = delete;
    bool Dropped() const { return dropped_; }

private:
    // Version 3 uses two data words; pid 0 selects the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// The real user id of `pid`, from /proc; -1 when it cannot be read.
long RealUid(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:")) {
            // The Uid line holds the real, effective, saved and filesystem ids separated by tabs;
            // simplified turns them into single spaces, so "Uid:\t65534\t65534..." yields 65534.
            return line.mid(4).simplified().split(' ').value(0).toLong();
        }
    }
    return -1;
}

TEST(ChildProcessTest, AChildThatBecameAnotherUserIsSignalledAsThatUser) {
    const passwd* nobody = getpwnam("nobody");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Without root, the nobody account or setpriv the test cannot build the situation, so it is
    // skipped rather than failed.
    if (geteuid() != 0 || nobody == nullptr || setpriv.isEmpty()) {
        GTEST_SKIP() << "needs root, the user nobody and setpriv";
    }
    const uid_t uid = nobody->pw_uid;
    // Gives up root for nobody after its start, as openvpn does with --user.
    SpawnRequest request;
    request.program = setpriv;
    request.arguments = {QStringLiteral("--reuid=%1").arg(uid),
                         QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--clear-groups"),
                         QStringLiteral("sleep"), QStringLiteral("60")};
    auto child = SpawnProcess(request);
    ASSERT_NE(child, nullptr);
    // Waits until setpriv has switched to the other user; before that the signal below would still
    // succeed as root.
    ASSERT_TRUE(Eventually([&] { return RealUid(child->Pid()) == static_cast<long>(uid); }));

    {
        const ScopedWithoutKill withoutKill;
        ASSERT_TRUE(withoutKill.Dropped());
        // Root without CAP_KILL may not signal another user's process itself...
        EXPECT_FALSE(child->Signal(SIGTERM));
        EXPECT_TRUE(child->IsRunning());
        // ...but a copy of it that became that user may.
        child->SignalAsUser(uid);
        EXPECT_TRUE(child->Terminate());
        EXPECT_EQ(child->Wait(10000), 128 + SIGKILL);
    }
    // Ends the child when a failed expectation above left it running.
    if (child->IsRunning()) {
        child->Terminate();
        child->Wait(-1);
    }
}

// ---- RunProgram ---------------------------------------------------------------------------

TEST(RunProgramTest, CollectsStdoutAndStderrInOrderWithTheExitCode) {
    // stderr goes into the same output as stdout, in the order written, and the exit code is 3.
    const RunResult result =
        RunProgram(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}, 10000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "out\nerr\n");
}

// 300000 bytes is far more than a pipe holds, so the output must be read while the program runs or
// it would block writing.
TEST(RunProgramTest, ReadsMoreOutputThanAPipeHolds) {
    const RunResult result =
        RunProgram(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero")}, 10000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.size(), 300000);
}

// A bare name is looked up in PATH, and $0 shows that the program receives the name as given.
TEST(RunProgramTest, FindsABareNameInPath) {
    const RunResult result =
        RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $0")}, 10000);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "sh\n");
}

// exec replaces the shell with sleep, so the kill at 300 ms hits the sleeping process itself, and
// the output written before the kill is kept.
TEST(RunProgramTest, KillsTheProgramAtTheTimeOut) {
    const auto start = Clock::now();
    const RunResult result =
        RunProgram(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("echo before; exec sleep 30")}, 300);
    const qint64 elapsed = MsSince(start);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, 128 + SIGKILL);
    EXPECT_EQ(result.output, "before\n");
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
}

TEST(RunProgramTest, MissingProgramIsNotStarted) {
    // Covers both an absolute path that does not exist and a bare name that is found nowhere in
    // PATH.
    for (const char* program : {"/nonexistent/rideze-tool", "rideze-no-such-tool"}) {
        const RunResult result = RunProgram(QString::fromLatin1(program), {}, 1000);
        EXPECT_FALSE(result.started) << program;
        EXPECT_TRUE(result.output.isEmpty()) << program;
    }
}

}  // namespace
}  // namespace rideze
