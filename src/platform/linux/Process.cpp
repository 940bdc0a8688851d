#include "platform/Process.h"

#include "platform/Worker.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace rideze {

namespace {

using Clock = std::chrono::steady_clock;

int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Milliseconds left until `deadline`, rounded up so that a poll never wakes just short of it
// and spins; -1 when there is no deadline.
int RemainingMs(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<Clock::time_point> DeadlineAfter(int timeoutMs) {
    if (timeoutMs < 0) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Owners of the posix_spawn objects, so that every early return releases them.
class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Copies of the caller's fds that we made for one start; closed when the start is over.
class OwnedFds {
public:
    OwnedFds() = default;
    ~OwnedFds() {
        for (int& fd : fds_) {
            CloseFd(fd);
        }
    }
    OwnedFds(const OwnedFds&) = delete;
    OwnedFds& operator=(const OwnedFds&) = delete;
    void Add(int fd) { fds_.push_back(fd); }

private:
    std::vector<int> fds_;
};

// Direct system calls: the C library's pidfd wrappers are missing from older releases (and
// Debian 12's header lacks C linkage for them).
int OpenPidFd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

int SendSignalThroughPidFd(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Sends `signal` through `pidfd` (or to `pid` without one) from a child that takes the user
// id `uid` first: the kernel lets a process signal another of its own real user id.
bool SignalFromUser(uid_t uid, int pidfd, pid_t pid, int signal) {
    // _Fork runs no fork handlers, and the child makes system calls only, so whatever other
    // threads held when it was made does not matter.
    const pid_t child = _Fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // The raw call changes this thread's ids alone, which in the child is all of it.
        if (syscall(SYS_setresuid, uid, uid, uid) != 0) {
            _exit(1);
        }
        const long sent = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)
                                     : syscall(SYS_kill, pid, signal);
        _exit(sent == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::shared_ptr<ChildProcess> Fail(int err, int* error) {
    if (error != nullptr) {
        *error = err;
    }
    errno = err;
    return nullptr;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
    // The child cannot have been reaped yet (only we wait for it), so the pidfd names it for
    // sure. Without one, Wait falls back to polling.
    pidfd_ = OpenPidFd(pid_);
}

ChildProcess::~ChildProcess() {
    bool reaped = false;
    {
        std::lock_guard lock(mutex_);
        reaped = TryReapLocked();
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
    if (reaped) {
        return;
    }
    // Still running: a reaper thread waits for its end, so that it does not stay a zombie,
    // and this destructor does not block.
    const pid_t pid = pid_;
    try {
        StartWorker([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (...) {
        // No thread to spare: the child stays a zombie until this process ends, which is
        // still better than blocking or throwing from a destructor.
    }
}

bool ChildProcess::TryReapLocked() {
    if (exitCode_) {
        return true;
    }
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        exitCode_ = DecodeStatus(status);
        return true;
    }
    if (result < 0 && errno == ECHILD) {
        // Reaped behind our back (SIGCHLD ignored process-wide): ended, code unknown.
        exitCode_ = -1;
        return true;
    }
    return false;
}

std::optional<int> ChildProcess::Wait(int timeoutMs) {
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (TryReapLocked()) {
                return exitCode_;
            }
        }
        // The lock is not held while waiting, so Terminate from another thread gets through.
        const int waitMs = RemainingMs(deadline);
        if (waitMs == 0) {
            return std::nullopt;
        }
        if (pidfd_ >= 0) {
            pollfd entry{pidfd_, POLLIN, 0};
            poll(&entry, 1, waitMs);  // readable once the child has ended; EINTR just loops
        } else {
            const int sliceMs = waitMs < 0 || waitMs > 10 ? 10 : waitMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
        }
    }
}

bool ChildProcess::IsRunning() {
    return !Wait(0).has_value();
}

bool ChildProcess::Terminate() {
    return Signal(SIGKILL);
}

bool ChildProcess::Signal(int signal) {
    // Holding the lock keeps the child from being reaped meanwhile, so its pid cannot have
    // been handed to another process when we fall back to kill().
    std::lock_guard lock(mutex_);
    if (TryReapLocked()) {
        return false;
    }
    const bool sent =
        pidfd_ >= 0 ? SendSignalThroughPidFd(pidfd_, signal) == 0 : kill(pid_, signal) == 0;
    if (sent || errno != EPERM || !signalUser_) {
        return sent;
    }
    return SignalFromUser(*signalUser_, pidfd_, pid_, signal);
}

void ChildProcess::SignalAsUser(uid_t uid) {
    std::lock_guard lock(mutex_);
    signalUser_ = uid;
}

bool MakePipe(PipeFds& fds) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    fds.readFd = ends[0];
    fds.writeFd = ends[1];
    return true;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        // Not retried on EINTR: on Linux the fd is released even then.
        close(fd);
        fd = -1;
    }
}

std::shared_ptr<ChildProcess> SpawnProcess(const SpawnRequest& request, int* error) {
    const QByteArray program = QFile::encodeName(request.program);
    if (program.isEmpty()) {
        return Fail(ENOENT, error);
    }

    std::vector<QByteArray> args;
    args.reserve(static_cast<size_t>(request.arguments.size()) + 1);
    args.push_back(request.argv0.isEmpty() ? program : request.argv0.toLocal8Bit());
    for (const QString& argument : request.arguments) {
        args.push_back(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (QByteArray& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return Fail(ENOMEM, error);
    }

    // The directory change happens in the child only; ours stays, so starts on other threads
    // are unaffected. It comes first, so a relative program path is taken from there.
    if (!request.workingDir.isEmpty()) {
        const QByteArray dir = QFile::encodeName(request.workingDir);
        if (const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), dir.constData());
            rc != 0) {
            return Fail(rc, error);
        }
    }

    // A source fd numbered 0 to 2 could be overwritten by an earlier dup2 of this list (the
    // caller's stdin closed and a pipe end landed there), so such sources are first copied
    // above 2. The copies are close-on-exec, so a start on another thread cannot inherit them,
    // and dup2 gives the child a copy without that flag.
    OwnedFds copies;
    const int wanted[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int target = 0; target < 3; ++target) {
        int source = wanted[target];
        int rc = 0;
        if (source < 0) {
            rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            if (source <= 2) {
                source = fcntl(source, F_DUPFD_CLOEXEC, 3);
                if (source < 0) {
                    return Fail(errno, error);
                }
                copies.Add(source);
            }
            rc = posix_spawn_file_actions_adddup2(actions.get(), source, target);
        }
        if (rc != 0) {
            return Fail(rc, error);
        }
    }

    // Whatever this process blocks or ignores (SIGPIPE, say) must not leak into the child.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t allSignals;
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(attributes.get(), &emptyMask);
    posix_spawnattr_setsigdefault(attributes.get(), &allSignals);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // glibc reports a failed exec (missing file, no execute permission) through the return
    // value, so a non-zero result covers every way the start can fail.
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, program.constData(), actions.get(), attributes.get(),
                                   argv.data(), environ);
        rc != 0) {
        return Fail(rc, error);
    }
    return std::make_shared<ChildProcess>(pid);
}

RunResult RunProgram(const QString& program, const QStringList& arguments, int timeoutMs) {
    RunResult result;
    const auto deadline = DeadlineAfter(timeoutMs);

    QString path = program;
    if (!program.contains(u'/')) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) {
            return result;
        }
    }

    PipeFds output;
    if (!MakePipe(output)) {
        return result;
    }
    SpawnRequest request;
    request.program = path;
    request.argv0 = program;
    request.arguments = arguments;
    request.stdoutFd = output.writeFd;
    request.stderrFd = output.writeFd;
    const std::shared_ptr<ChildProcess> child = SpawnProcess(request);
    // Only the child may hold the write end, or the read below would never see its end.
    CloseFd(output.writeFd);
    if (!child) {
        CloseFd(output.readFd);
        return result;
    }
    result.started = true;

    // Read while the output is open: a child filling the pipe would stall if we waited first.
    char buffer[4096];
    bool open = true;
    while (open) {
        const int waitMs = RemainingMs(deadline);
        if (waitMs == 0) {
            break;
        }
        pollfd entry{output.readFd, POLLIN, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = read(output.readFd, buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<qsizetype>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            open = false;
        }
    }

    std::optional<int> code = child->Wait(RemainingMs(deadline));
    if (!code) {
        result.timedOut = child->Terminate();
        code = child->Wait(-1);
        // Keep what the child wrote just before it was stopped; take only what is there now
        // (and not without end), since a process it left behind may still hold the pipe.
        for (int round = 0; round < 256; ++round) {
            pollfd entry{output.readFd, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) {
                break;
            }
            const ssize_t got = read(output.readFd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            result.output.append(buffer, static_cast<qsizetype>(got));
        }
    }
    CloseFd(output.readFd);
    result.exitCode = *code;
    return result;
}

}  // namespace rideze
