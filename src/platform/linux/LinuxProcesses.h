#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "platform/linux/LinuxFiles.h"

namespace rideze {

// What /proc says of a process. A process id alone names no process for long: it is given
// again once its process is reaped, so whoever acts on one checks what these say first.

// The fields of /proc/PID/stat a caller needs.
struct ProcessStat {
    pid_t ppid = 0;
    char state = '?';                  // 'R', 'S', …; 'Z' for a zombie
    unsigned long long startTime = 0;  // clock ticks after boot; tells a reused pid apart
    QByteArray name;                   // the command name, up to 15 bytes

    // Runs, or may still run: neither a zombie nor dead.
    bool Live() const { return state != 'Z' && state != 'X'; }
};

// nullopt when there is no such process (or `pid` is no process id).
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// The command name of /proc/PID/comm ("openvpn", "charon"); empty when there is no such
// process.
QByteArray ProcessName(pid_t pid);

// Whether `pid` names a process that is neither gone nor a zombie.
bool IsLiveProcess(pid_t pid);

// Every process id /proc lists now.
std::vector<pid_t> AllProcessIds();

// The names of the TUN devices `pid` holds open (as the kernel's fd information gives them,
// unchecked).
QStringList TunDevicesHeldBy(pid_t pid);

// A pidfd for `pid`: it keeps naming that process after it ended, so signals through it
// never reach another one that got the same pid. Invalid when the process is gone (or the
// kernel has no pidfds).
UniqueFd OpenPidFd(pid_t pid);
// Sends `signal` to the process of `pidfd`; false when it could not.
bool SignalPidFd(int pidfd, int signal);
// Waits up to `timeoutMs` for the process of `pidfd` to end; whether it has.
bool WaitPidFd(int pidfd, int timeoutMs);

// Processes that are not our children (what a program we started starts in turn, or a
// program a killed predecessor left), each held through a pidfd taken while /proc showed that
// very process. Not for several threads at once.
class ProcessTree {
public:
    ProcessTree() = default;
    ProcessTree(ProcessTree&&) = default;
    ProcessTree& operator=(ProcessTree&&) = default;

    // Holds `pid` when it is alive and `accept` takes what /proc says of it.
    bool Adopt(pid_t pid, const std::function<bool(const ProcessStat&)>& accept);
    // Holds every live process below `root` or below one held already, each once.
    void Collect(pid_t root);
    // SIGTERM to each, up to `timeoutMs` for them all, then SIGKILL to those left (waiting up
    // to `timeoutMs` for each); lets go of them all.
    void End(int timeoutMs);
    // SIGKILL to each, waiting up to `timeoutMs` for each; lets go of them all.
    void Kill(int timeoutMs);

    std::vector<pid_t> Pids() const;
    bool Empty() const { return members_.empty(); }

private:
    struct Member {
        pid_t pid = 0;
        UniqueFd pidfd;
    };
    bool Holds(pid_t pid) const;
    // Holds `pid` when the pidfd taken for it names the process `before` described.
    void Hold(pid_t pid, const ProcessStat& before);

    std::vector<Member> members_;
};

}  // namespace rideze
