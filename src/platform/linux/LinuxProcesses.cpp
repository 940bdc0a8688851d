/*
 * Reads facts about processes from /proc and signals processes through pidfds. ReadProcessStat
 * parses a process's stat file and AllProcessIds lists the numeric /proc entries. ProcessTree
 * builds on both: Adopt and Collect take a snapshot, then hold a process only through a pidfd
 * whose process still shows the snapshot's start time and parent. End and Kill signal and wait
 * through those pidfds, then drop every member.
 */
#include "platform/linux/LinuxProcesses.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>

namespace rideze {

namespace {

using Clock = std::chrono::steady_clock;

// Returns empty for a pid of zero or below and when the file cannot be opened; callers read empty
// as "no such process".
QByteArray ReadProcFile(pid_t pid, const char* name) {
    if (pid <= 0) {
        return {};
    }
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
    const QByteArray text = ReadProcFile(pid, "stat");
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so split at the
    // last ')'.
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) {
        return std::nullopt;
    }
    // Skipping ") " makes fields[0] the state: "42 (a b) S 1 …" splits into "S", "1", …. Fewer
    // than 20 fields means fields[19], the start time, is missing.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // After the name: state(3) ppid(4) … starttime(22).
    if (fields.size() < 20 || fields[0].isEmpty()) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.name = text.mid(open + 1, close - open - 1);
    stat.state = fields[0][0];
    stat.ppid = static_cast<pid_t>(fields[1].toInt());
    // fields[0] is stat field 3, so fields[19] is field 22, the start time.
    stat.startTime = fields[19].toULongLong();
    return stat;
}

QByteArray ProcessName(pid_t pid) {
    QByteArray name = ReadProcFile(pid, "comm");
    // comm ends in a newline, so "openvpn\n" becomes "openvpn".
    if (name.endsWith('\n')) {
        name.chop(1);
    }
    return name;
}

bool IsLiveProcess(pid_t pid) {
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    return stat && stat->Live();
}

std::vector<pid_t> AllProcessIds() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        // The end check accepts only names made wholly of digits: "1234" passes, while "self"
        // (parsed as 0) and "12abc" do not.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && end != nullptr && *end == '\0') {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(dir);
    return pids;
}

QStringList TunDevicesHeldBy(pid_t pid) {
    QStringList devices;
    if (pid <= 0) {
        return devices;
    }
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    // Each entry is a link to what the descriptor opens; only links to the TUN clone device are
    // read further.
    for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget() !=
            QLatin1String("/dev/net/tun")) {
            continue;
        }
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
        if (!info.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : info.readAll().split('\n')) {
            // The fdinfo of such a descriptor has an "iff:" line, and its trimmed rest is taken as
            // the device name, so "iff:\ttun0" yields "tun0".
            if (line.startsWith("iff:")) {
                devices << QString::fromLatin1(line.mid(4).trimmed());
            }
        }
    }
    return devices;
}

// Direct system calls: the C library's pidfd wrappers are missing from older releases.
UniqueFd OpenPidFd(pid_t pid) {
    if (pid <= 0) {
        return UniqueFd();
    }
    // The system call returns -1 when the process is gone or the kernel has no pidfd_open.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

bool SignalPidFd(int pidfd, int signal) {
    // A negative fd fails without making a system call.
    return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0;
}

bool WaitPidFd(int pidfd, int timeoutMs) {
    if (pidfd < 0) {
        // An invalid fd reports the process as ended, so a caller never waits on it.
        return true;
    }
    // A negative timeout is clamped to zero, which makes poll return at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        pollfd entry{pidfd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A pidfd becomes readable when its process exits. The remaining time is recomputed on
        // each turn, so a restart after EINTR does not run past the deadline.
        const int n = ::poll(&entry, 1, std::max<int>(0, static_cast<int>(left.count())));
        // Only EINTR loops; a timeout (0) or any other error returns false.
        if (n >= 0 || errno != EINTR) {
            return n > 0;
        }
    }
}

bool ProcessTree::Holds(pid_t pid) const {
    return std::any_of(members_.begin(), members_.end(),
                       [pid](const Member& m) { return m.pid == pid; });
}

void ProcessTree::Hold(pid_t pid, const ProcessStat& before) {
    UniqueFd pidfd = OpenPidFd(pid);
    // The stat is read again after the pidfd is open: if the pid was reused in between, the start
    // time or parent differs and the process is not held.
    const std::optional<ProcessStat> after = ReadProcessStat(pid);
    // The pidfd names the process we looked at only when /proc showed the same one before
    // and after it was opened.
    if (pidfd && after && after->Live() && after->startTime == before.startTime &&
        after->ppid == before.ppid) {
        members_.push_back({pid, std::move(pidfd)});
    }
}

bool ProcessTree::Adopt(pid_t pid, const std::function<bool(const ProcessStat&)>& accept) {
    // A pid already held counts as adopted without reading /proc again.
    if (Holds(pid)) {
        return true;
    }
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    if (!stat || !stat->Live() || !accept(*stat)) {
        return false;
    }
    Hold(pid, *stat);
    // Hold may reject the pidfd, so success is judged by membership.
    return Holds(pid);
}

void ProcessTree::Collect(pid_t root) {
    // A snapshot of the live processes, ordered by pid.
    std::map<pid_t, ProcessStat> live;
    for (const pid_t pid : AllProcessIds()) {
        if (std::optional<ProcessStat> stat = ReadProcessStat(pid); stat && stat->Live()) {
            live.emplace(pid, std::move(*stat));
        }
    }
    // Walked through as well: processes whose pidfd could not be trusted are not held, but
    // what they started is.
    std::vector<pid_t> tree{root};
    for (const Member& m : members_) {
        tree.push_back(m.pid);
    }
    const auto inTree = [&tree](pid_t pid) {
        return std::find(tree.begin(), tree.end(), pid) != tree.end();
    };
    // Passes repeat until one adds nothing, because pid order can list a child before its parent
    // joins. For example, root 100 has child 300, whose child is 200: the first pass skips 200
    // (its parent 300 is not yet in the tree) and adds 300, and the second pass adds 200. A pid
    // joins the tree even when Hold rejected it.
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, stat] : live) {
            if (inTree(stat.ppid) && !inTree(pid)) {
                Hold(pid, stat);
                tree.push_back(pid);
                grew = true;
            }
        }
    }
}

void ProcessTree::End(int timeoutMs) {
    for (const Member& m : members_) {
        SignalPidFd(m.pidfd.get(), SIGTERM);
    }
    // One deadline is shared by all the SIGTERM waits, so this phase takes at most timeoutMs in
    // total, not timeoutMs for each member.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<Member> left;
    for (Member& m : members_) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!WaitPidFd(m.pidfd.get(), std::max<int>(0, static_cast<int>(rest.count())))) {
            // Survivors are kept for Kill; members that ended are dropped, which closes their
            // pidfds.
            left.push_back(std::move(m));
        }
    }
    members_ = std::move(left);
    Kill(timeoutMs);
}

void ProcessTree::Kill(int timeoutMs) {
    for (const Member& m : members_) {
        SignalPidFd(m.pidfd.get(), SIGKILL);
    }
    for (const Member& m : members_) {
        // Each wait may take the full timeout, so n survivors can take up to n × timeoutMs.
        WaitPidFd(m.pidfd.get(), timeoutMs);
    }
    // Clearing releases every pidfd, whether its process ended or not.
    members_.clear();
}

std::vector<pid_t> ProcessTree::Pids() const {
    std::vector<pid_t> pids;
    for (const Member& m : members_) {
        pids.push_back(m.pid);
    }
    return pids;
}

}  // namespace rideze
