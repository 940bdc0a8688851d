// The /proc readers and the pidfd process tree, against processes the test starts itself.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/LinuxFiles.h"
#include "platform/linux/LinuxProcesses.h"

namespace rideze {
namespace {

constexpr int kEndMs = 5000;

// A pid no process can have: above the kernel's largest.
pid_t NoSuchPid() {
    QFile max(QStringLiteral("/proc/sys/kernel/pid_max"));
    if (!max.open(QIODevice::ReadOnly)) {
        return 1 << 22;  // the largest pid_max the kernel allows
    }
    return static_cast<pid_t>(max.readAll().trimmed().toInt() + 1);
}

// A forked child that names itself `name` and then waits to be killed; killed and reaped when
// the object goes.
class NamedChild {
public:
    explicit NamedChild(const char* name) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, name);
            const char ready = 1;
            (void)!write(writeEnd.get(), &ready, 1);
            for (;;) {
                pause();
            }
        }
        writeEnd.reset();
        char ready = 0;
        if (pid_ > 0 && read(readEnd.get(), &ready, 1) != 1) {
            ADD_FAILURE() << "the child did not start";
        }
    }
    ~NamedChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NamedChild(const NamedChild&) = delete;
    NamedChild& operator=(const NamedChild&) = delete;

    pid_t Pid() const { return pid_; }
    // Kills the child and waits until it is a zombie, without reaping it.
    void KillToZombie() {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

private:
    pid_t pid_ = -1;
};

TEST(ProcessIdentityTest, NameAndStatOfLiveAndMissingProcesses) {
    const struct {
        const char* what;
        pid_t pid;
        QByteArray name;
    } cases[] = {
        {"this process", getpid(), QByteArray(program_invocation_short_name).left(15)},
        {"no such process", NoSuchPid(), {}},
        {"pid 0", 0, {}},
        {"negative pid", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProcessName(c.pid), c.name);
        const std::optional<ProcessStat> stat = ReadProcessStat(c.pid);
        EXPECT_EQ(stat.has_value(), !c.name.isEmpty());
        EXPECT_EQ(IsLiveProcess(c.pid), !c.name.isEmpty());
        if (stat) {
            EXPECT_EQ(stat->name, c.name);
            EXPECT_EQ(stat->ppid, getppid());
            EXPECT_GT(stat->startTime, 0u);
        }
    }
}

TEST(ProcessIdentityTest, ANameWithParenthesesAndSpacesDoesNotShiftTheFields) {
    NamedChild child("a) (b c) d");
    ASSERT_GT(child.Pid(), 0);
    EXPECT_EQ(ProcessName(child.Pid()), "a) (b c) d");
    const std::optional<ProcessStat> stat = ReadProcessStat(child.Pid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->name, "a) (b c) d");
    EXPECT_EQ(stat->ppid, getpid());
    EXPECT_TRUE(stat->Live());
    const auto pids = AllProcessIds();
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.Pid()), pids.end());
}

TEST(ProcessIdentityTest, AZombieIsNoLiveProcess) {
    NamedChild child("zombie");
    ASSERT_GT(child.Pid(), 0);
    child.KillToZombie();
    const std::optional<ProcessStat> stat = ReadProcessStat(child.Pid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_FALSE(stat->Live());
    EXPECT_FALSE(IsLiveProcess(child.Pid()));
    ProcessTree tree;
    EXPECT_FALSE(tree.Adopt(child.Pid(), [](const ProcessStat&) { return true; }));
}

// A shell started by the test whose own children print their pids; everything it started is
// killed when the object goes, also when a test fails half-way.
class Shell {
public:
    explicit Shell(const QString& script) {
        PipeFds pipe;
        if (!MakePipe(pipe)) {
            return;
        }
        out_.reset(pipe.readFd);
        UniqueFd writeEnd(pipe.writeFd);
        SpawnRequest request;
        request.program = QStringLiteral("/bin/sh");
        request.arguments = {QStringLiteral("-c"), script};
        request.stdoutFd = writeEnd.get();
        child_ = SpawnProcess(request);
    }
    ~Shell() {
        if (!child_) {
            return;
        }
        ProcessTree rest;
        rest.Collect(child_->Pid());
        rest.Kill(kEndMs);
        child_->Terminate();
        child_->Wait(kEndMs);
    }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    ChildProcess& Process() { return *child_; }
    bool Started() const { return child_ != nullptr; }
    // The next line the shell printed, as a pid; 0 when it printed none.
    pid_t NextPid() {
        QByteArray line;
        char c = 0;
        while (read(out_.get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return static_cast<pid_t>(line.toInt());
    }

private:
    UniqueFd out_;
    std::shared_ptr<ChildProcess> child_;
};

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST(ProcessTreeTest, CollectsWhatTheRootStartedAndEndsOnlyThat) {
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"children that end on SIGTERM", "sleep 1000 & echo $!; sleep 1000 & echo $!; wait"},
        // Ignored signals stay ignored across exec: SIGKILL has to follow.
        {"children that ignore SIGTERM",
         "trap '' TERM; sleep 1000 & echo $!; sleep 1000 & echo $!; wait"},
        {"a grandchild", "sh -c 'sleep 1000 & echo $!; wait' & echo $!; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shell outsider(QStringLiteral("sleep 1000"));
        Shell shell(QString::fromLatin1(c.script));
        ASSERT_TRUE(outsider.Started());
        ASSERT_TRUE(shell.Started());
        const pid_t first = shell.NextPid();
        const pid_t second = shell.NextPid();
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);

        ProcessTree tree;
        tree.Collect(shell.Process().Pid());
        EXPECT_EQ(Sorted(tree.Pids()), Sorted({first, second}));
        // A second look adds nothing held already.
        tree.Collect(shell.Process().Pid());
        EXPECT_EQ(tree.Pids().size(), 2u);

        tree.End(200);
        EXPECT_TRUE(tree.Empty());
        EXPECT_FALSE(IsLiveProcess(first));
        EXPECT_FALSE(IsLiveProcess(second));
        EXPECT_TRUE(outsider.Process().IsRunning());
    }
}

TEST(ProcessTreeTest, AdoptsOnlyWhatTheCheckAccepts) {
    Shell shell(QStringLiteral("exec sleep 1000"));
    ASSERT_TRUE(shell.Started());
    const pid_t pid = shell.Process().Pid();
    // exec may not have happened yet: the name is sh's until it has.
    ProcessTree other;
    EXPECT_FALSE(other.Adopt(pid, [](const ProcessStat& stat) { return stat.name == "xl2tpd"; }));
    EXPECT_TRUE(other.Empty());
    ProcessTree missing;
    EXPECT_FALSE(missing.Adopt(NoSuchPid(), [](const ProcessStat&) { return true; }));

    ProcessTree tree;
    ASSERT_TRUE(tree.Adopt(pid, [pid](const ProcessStat& stat) { return stat.ppid == getpid(); }));
    EXPECT_EQ(tree.Pids(), std::vector<pid_t>{pid});
    tree.Kill(kEndMs);
    EXPECT_TRUE(tree.Empty());
    EXPECT_EQ(shell.Process().Wait(kEndMs), 128 + SIGKILL);
}

TEST(PidFdTest, SignalsReachTheProcessAndWaitSeesItsEnd) {
    Shell shell(QStringLiteral("exec sleep 1000"));
    ASSERT_TRUE(shell.Started());
    const UniqueFd pidfd = OpenPidFd(shell.Process().Pid());
    ASSERT_TRUE(pidfd.valid());
    EXPECT_FALSE(WaitPidFd(pidfd.get(), 0));
    EXPECT_TRUE(SignalPidFd(pidfd.get(), SIGTERM));
    EXPECT_TRUE(WaitPidFd(pidfd.get(), kEndMs));
    EXPECT_EQ(shell.Process().Wait(kEndMs), 128 + SIGTERM);
    // After the end (and the reaping) the pidfd names no process any more.
    EXPECT_FALSE(SignalPidFd(pidfd.get(), SIGTERM));
    EXPECT_FALSE(OpenPidFd(NoSuchPid()).valid());
}

}  // namespace
}  // namespace rideze
