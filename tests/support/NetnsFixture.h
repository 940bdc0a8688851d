#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace rideze::test {

struct CommandResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;           // 128 + signal when a signal ended it
    std::string output;          // standard output and error as they came, for messages
    std::string standardOutput;  // standard output alone, for comparisons
    std::string standardError;
};

// Runs `argv` (argv[0] looked up in PATH) to its end, killing it after `timeoutMs`.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs = 10000);

// The standard output of `ip ARGS...`, a query that changes nothing. `ip` sometimes fails for
// a moment while other namespaces of the machine are made or removed ("Peer netns reference
// is invalid"), so a run that fails or says anything on standard error is repeated a few
// times. When every run failed, what the last one said follows its output, so a comparison
// shows it.
std::string IpQuery(const std::vector<std::string>& args);

// Empty when this process can build network namespaces (root, `ip netns` works); otherwise
// why it cannot, for GTEST_SKIP.
std::string NetnsUnavailableReason();

// Whether process `pid` is gone, or ended and waiting for its parent to collect it.
bool ProcessGone(int pid);

// Moves the calling thread into the named network namespace until the scope ends. Network
// namespaces belong to threads: sockets the thread opens meanwhile live in that namespace,
// and threads it starts meanwhile start there too.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& name);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    // Empty when the thread is inside the namespace.
    const std::string& Error() const { return error_; }

private:
    int saved_ = -1;
    bool entered_ = false;
    std::string error_;
};

// A probe namespace joined to `hostCount` host namespaces, each by its own veth pair on a
// /30: host i is 10.201.i.2, the probe's end 10.201.i.1. Nothing is added to the namespace
// the test runs in. Host namespaces do not answer echo requests themselves (an echo
// responder started with StartResponder does). Names end in the process id so that suites
// may run in parallel. Everything is removed by the destructor, whatever state it is in.
class NetnsLab {
public:
    explicit NetnsLab(int hostCount = 1);
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Empty when the namespaces are ready.
    const std::string& Error() const { return error_; }

    const std::string& ProbeNs() const { return probeNs_; }
    const std::string& HostNs(int host) const { return hostNs_.at(static_cast<size_t>(host)); }
    std::uint32_t HostAddress(int host) const;  // network byte order
    std::string HostAddressText(int host) const;

    // Starts the echo responder in host `host`'s namespace, answering after `delayMs`, and
    // waits until it listens. Returns an empty text, or what went wrong.
    std::string StartResponder(int host, int delayMs);

    // Writes /proc/sys/net/<key> (e.g. "ipv4/ping_group_range") as seen from namespace `ns`.
    std::string WriteNetSysctl(const std::string& ns, const std::string& key,
                               const std::string& value);

private:
    bool Run(const std::vector<std::string>& argv);
    void StopResponders();

    std::string suffix_;
    std::string probeNs_;
    std::vector<std::string> hostNs_;
    std::vector<std::string> probeLinks_;
    std::vector<pid_t> responders_;
    std::string error_;
};

}  // namespace rideze::test
