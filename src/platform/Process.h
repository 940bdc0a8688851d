#pragma once

#include <sys/types.h>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace rideze {

// A started child process. The child is reaped exactly once: by Wait, or, when the last
// owner lets go of a child still running, by a background reaper, so no zombie is left.
// The destructor never blocks. Wait, IsRunning, Terminate and Signal may be called from
// several threads at once (a blocking Wait on one thread and Terminate on another is the
// usual pair); signals go through a pidfd, so they never reach a recycled process id.
class ChildProcess {
public:
    // `pid` must be a child of this process that nothing else waits for.
    explicit ChildProcess(pid_t pid);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits up to `timeoutMs` (negative: for ever) for the child to end. Returns its exit
    // code (128 + signal number when a signal ended it), or nullopt when it still runs.
    std::optional<int> Wait(int timeoutMs);
    bool IsRunning();
    // Ends the child at once (SIGKILL). Returns false when it had already ended.
    bool Terminate();
    // Sends `signal` to the child. Returns false when it had already ended.
    bool Signal(int signal);
    // The child gives up root for the user `uid` itself (openvpn's --user). A root process
    // without CAP_KILL may not signal it then; a short-lived copy of this one that takes
    // `uid` may, so Terminate and Signal send through such a copy where they have to.
    void SignalAsUser(uid_t uid);

private:
    // Collects the exit status without blocking; true once the child has been reaped.
    bool TryReapLocked();

    const pid_t pid_;
    int pidfd_ = -1;    // -1 when the kernel offers no pidfd; then Wait polls waitpid
    std::mutex mutex_;  // guards exitCode_, signalUser_ and the reaping itself
    std::optional<int> exitCode_;
    std::optional<uid_t> signalUser_;
};

// A pipe whose both ends are closed on exec; a child gets an end only as a standard handle,
// so starts on other threads never inherit it by accident.
struct PipeFds {
    int readFd = -1;
    int writeFd = -1;
};
// Returns false (errno set) when no pipe could be made.
bool MakePipe(PipeFds& fds);
// Closes `fd` when it is open and sets it to -1.
void CloseFd(int& fd);

struct SpawnRequest {
    QString program;        // path of the executable (absolute, or relative to workingDir);
                            // PATH is not searched
    QString argv0;          // argv[0]; empty: `program`
    QStringList arguments;  // argv[1..]
    QString workingDir;     // the child's working directory; empty = ours
    int stdinFd = -1;       // -1: /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts a process with posix_spawn. The caller's working directory is never changed, so
// starts may run on many threads at once. The given standard fds may be any open fds, also
// close-on-exec ones and ones numbered 0 to 2; the child gets no other fd of ours that is
// close-on-exec, an empty signal mask and default signal dispositions. Returns nullptr (and
// the errno value in *error and errno) on failure, including a program that is missing or
// cannot be executed.
std::shared_ptr<ChildProcess> SpawnProcess(const SpawnRequest& request, int* error = nullptr);

struct RunResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray output;  // standard output and error, interleaved as written
};

// Runs a program to its end (or kills it after `timeoutMs`) and collects its output; its
// standard input is /dev/null. A `program` without "/" is looked up in PATH. When the time
// is up the program is killed, `timedOut` is set and `exitCode` is 128 + SIGKILL.
RunResult RunProgram(const QString& program, const QStringList& arguments, int timeoutMs);

}  // namespace rideze
