/*
 * Runs commands for namespace tests and builds a lab of one probe namespace and several host
 * namespaces. RunCommand spawns a child, drains its standard output and standard error together
 * until both close or a deadline kills the child, and then reaps it; IpQuery retries it for ip.
 * ScopedNetns moves the calling thread into a named namespace and back. NetnsLab joins the probe
 * to each host by a veth pair on its own 10.201.N.0/30, starts echo responders in the hosts, and
 * deletes everything in its destructor.
 */
#include "support/NetnsFixture.h"

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace rideze::test {

namespace {

using Clock = std::chrono::steady_clock;

// Maps a wait status to a shell-like code: an exit status as is, a death by signal as 128 plus the
// signal, so SIGKILL gives 137, and anything else gives -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

int WaitChild(pid_t pid) {
    int status = 0;
    // Retries waitpid after a signal interrupts it; any other failure, such as a child already
    // reaped, gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return DecodeStatus(status);
}

// Starts `argv` with standard input from /dev/null, standard output to `stdoutFd` and
// standard error to `stderrFd`. Returns the pid, or -1 with the reason in `error`.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before exec: stdin becomes /dev/null and the given fds are
    // copied onto 1 and 2, while the pipe ends, opened O_CLOEXEC, close at exec.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
    // strerror(rc).
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

std::string Join(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        // Spaces go only between words: {"ip","netns","list"} gives "ip netns list"; nothing is
        // quoted, so the result is for messages only.
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
    CommandResult result;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // started stays false and output holds the reason.
        result.output = std::strerror(errno);
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        result.output = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const pid_t pid = Spawn(argv, out[1], err[1], result.output);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closes its write ends, so the read ends reach EOF once the child and anything
    // holding its copies close them; otherwise the loop would run to the deadline.
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    result.started = true;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both pipes are read as data comes, so a child that fills one is never stuck on it.
    pollfd pfds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* streams[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char chunk[4096];
    while (open > 0) {
        // The remaining time is rounded up, so a sub-millisecond remainder is not polled as 0;
        // once the deadline has passed, no poll runs and ready is 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = left.count() > 0 ? ::poll(pfds, 2, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A passed deadline, or a poll error other than EINTR, counts as a timeout: the child gets
        // SIGKILL and its remaining output is not read.
        if (ready <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(pfds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // EOF or a read error closes that stream only; the other is read until it ends too.
            if (got <= 0) {
                ::close(pfds[i].fd);
                pfds[i].fd = -1;  // poll skips it from now on
                --open;
                continue;
            }
            streams[i]->append(chunk, static_cast<size_t>(got));
            result.output.append(chunk, static_cast<size_t>(got));
        }
    }
    for (const pollfd& p : pfds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    // The child is reaped only after both pipes end, so a child that writes more than a pipe holds
    // is never left blocked; after a kill this also collects it.
    result.exitCode = WaitChild(pid);
    return result;
}

std::string IpQuery(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Up to five runs, 100 ms apart; a run counts only if it starts, finishes in time, exits 0 and
    // writes nothing to standard error.
    constexpr int kAttempts = 5;
    CommandResult result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it pass
        }
        result = RunCommand(argv);
        if (result.started && !result.timedOut && result.exitCode == 0 &&
            result.standardError.empty()) {
            return result.standardOutput;
        }
    }
    // After the last failure, that run's output comes back with the failure appended, so callers
    // that compare the text see it there.
    return result.standardOutput + "\n`" + Join(argv) + "` failed " + std::to_string(kAttempts) +
           " times (exit " + std::to_string(result.exitCode) +
           (result.timedOut ? ", timed out" : "") + "): " + result.standardError;
}

bool ProcessGone(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    // The command name in stat is in parentheses and may contain ')' or spaces, so the state is
    // read after the last ')': "12 (a) b) Z ..." gives 'Z', a zombie that has exited but is not
    // reaped. Without any ')' the process counts as still there.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

std::string NetnsUnavailableReason() {
    if (::geteuid() != 0) {
        return "building network namespaces needs root";
    }
    if (::access("/proc/thread-self/ns/net", R_OK) != 0) {
        return "this kernel has no per-thread network namespace files";
    }
    const CommandResult list = RunCommand({"ip", "netns", "list"}, 5000);
    if (!list.started) {
        return "iproute2's ip is not installed: " + list.output;
    }
    if (list.exitCode != 0) {
        return "ip netns is unavailable: " + list.output;
    }
    return {};
}

ScopedNetns::ScopedNetns(const std::string& name) {
    // The current namespace stays open so the destructor can return to it; any failure here leaves
    // entered_ false and error_ set.
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
        error_ = std::string("cannot open our network namespace: ") + std::strerror(errno);
        return;
    }
    const std::string path = "/run/netns/" + name;
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    if (::setns(target, CLONE_NEWNET) != 0) {
        error_ = "cannot enter " + name + ": " + std::strerror(errno);
    } else {
        entered_ = true;
    }
    ::close(target);
}

ScopedNetns::~ScopedNetns() {
    // A thread left in a test namespace would run every later test there, and the namespace
    // could not go away: better to stop here.
    if (entered_ && ::setns(saved_, CLONE_NEWNET) != 0) {
        std::perror("returning to the original network namespace");
        std::abort();
    }
    if (saved_ >= 0) {
        ::close(saved_);
    }
}

// The pid suffix keeps names apart between concurrent test processes; two labs in one process
// would share the same names.
NetnsLab::NetnsLab(int hostCount) : suffix_(std::to_string(::getpid())) {
    probeNs_ = "rz-probe-" + suffix_;
    for (int i = 0; i < hostCount; ++i) {
        hostNs_.push_back("rz-host" + std::to_string(i) + "-" + suffix_);
    }
    // Left over by a run that died with our pid, "add" would fail on these.
    for (const std::string& ns : hostNs_) {
        RunCommand({"ip", "netns", "del", ns});
    }
    RunCommand({"ip", "netns", "del", probeNs_});

    // Each failed Run sets error_ and stops the build; the destructor still deletes everything,
    // and deleting a namespace that was never made only fails.
    if (!Run({"ip", "netns", "add", probeNs_}) ||
        !Run({"ip", "-n", probeNs_, "link", "set", "lo", "up"})) {
        return;
    }
    for (int i = 0; i < hostCount; ++i) {
        const std::string& host = hostNs_[static_cast<size_t>(i)];
        const std::string probeLink = "rzp" + std::to_string(i) + "-" + suffix_;
        const std::string hostLink = "rzh" + std::to_string(i) + "-" + suffix_;
        // Host i gets 10.201.i.0/30, with .1 on the probe end and .2 on the host end, which is
        // what HostAddress gives.
        const std::string net = "10.201." + std::to_string(i) + ".";
        if (!Run({"ip", "netns", "add", host}) ||
            !Run({"ip", "-n", host, "link", "set", "lo", "up"})) {
            return;
        }
        // Both ends are made inside the namespaces: the probe's end in the probe namespace,
        // its peer straight in the host's.
        if (!Run({"ip", "-n", probeNs_, "link", "add", probeLink, "type", "veth", "peer", "name",
                  hostLink, "netns", host})) {
            return;
        }
        // The link is recorded as soon as the pair exists, so the destructor deletes it even when
        // a later step fails.
        probeLinks_.push_back(probeLink);
        if (!Run({"ip", "-n", probeNs_, "addr", "add", net + "1/30", "dev", probeLink}) ||
            !Run({"ip", "-n", host, "addr", "add", net + "2/30", "dev", hostLink}) ||
            !Run({"ip", "-n", probeNs_, "link", "set", probeLink, "up"}) ||
            !Run({"ip", "-n", host, "link", "set", hostLink, "up"})) {
            return;
        }
        // Set so that the host's kernel sends no echo replies of its own.
        const std::string sysctl = WriteNetSysctl(host, "ipv4/icmp_echo_ignore_all", "1");
        if (!sysctl.empty()) {
            error_ = sysctl;
            return;
        }
    }
}

NetnsLab::~NetnsLab() {
    // Responders go first, then the probe ends of the veth pairs, which take their peers with
    // them, then the namespaces.
    StopResponders();
    for (const std::string& link : probeLinks_) {
        RunCommand({"ip", "-n", probeNs_, "link", "del", link});
    }
    for (const std::string& ns : hostNs_) {
        RunCommand({"ip", "netns", "del", ns});
    }
    RunCommand({"ip", "netns", "del", probeNs_});
}

std::uint32_t NetnsLab::HostAddress(int host) const {
    return htonl((10u << 24) | (201u << 16) | (static_cast<std::uint32_t>(host) << 8) | 2u);
}

std::string NetnsLab::HostAddressText(int host) const {
    return "10.201." + std::to_string(host) + ".2";
}

bool NetnsLab::Run(const std::vector<std::string>& argv) {
    const CommandResult result = RunCommand(argv);
    if (result.started && !result.timedOut && result.exitCode == 0) {
        return true;
    }
    error_ = "`" + Join(argv) + "` failed (exit " + std::to_string(result.exitCode) +
             (result.timedOut ? ", timed out" : "") + "): " + result.output;
    return false;
}

std::string NetnsLab::StartResponder(int host, int delayMs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + std::strerror(errno);
    }
    const std::vector<std::string> argv = {"ip",
                                           "netns",
                                           "exec",
                                           HostNs(host),
                                           RIDEZE_ECHO_RESPONDER,
                                           "--delay-ms",
                                           std::to_string(delayMs)};
    std::string error;
    // The responder's standard output goes into the pipe, and its standard error stays ours.
    const pid_t pid = Spawn(argv, fds[1], STDERR_FILENO, error);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return error;
    }
    // The pid is recorded before the handshake, so StopResponders reaps it even when it never says
    // ready.
    responders_.push_back(pid);

    // "ip netns exec" becomes the responder (same pid), which says "ready" once it listens.
    std::string said;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    // Reads up to the first newline within 5 s for the whole wait; anything but exactly "ready\n",
    // including extra bytes read past it, counts as a failed start.
    while (said.find('\n') == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[64];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        said.append(chunk, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (said != "ready\n") {
        return "the echo responder in " + HostNs(host) + " did not start: " + Join(argv) +
               " said \"" + said + "\"";
    }
    return {};
}

std::string NetnsLab::WriteNetSysctl(const std::string& ns, const std::string& key,
                                     const std::string& value) {
    // Files under /proc/sys/net belong to the namespace of the thread that opens them.
    ScopedNetns inside(ns);
    if (!inside.Error().empty()) {
        return inside.Error();
    }
    const std::string path = "/proc/sys/net/" + key;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + " in " + ns + ": " + std::strerror(errno);
    }
    const std::string line = value + "\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    // errno is saved before close can change it.
    const int writeError = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        return "cannot write " + path + " in " + ns + ": " + std::strerror(writeError);
    }
    return {};
}

void NetnsLab::StopResponders() {
    for (const pid_t pid : responders_) {
        ::kill(pid, SIGTERM);
        // Each responder gets up to 2 s after SIGTERM, checked every 5 ms, before SIGKILL; WNOHANG
        // lets the loop reap it as soon as it exits.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            WaitChild(pid);
        }
    }
    responders_.clear();
}

}  // namespace rideze::test
