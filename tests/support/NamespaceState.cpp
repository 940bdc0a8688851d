/*
 * Reads a client namespace's network state by running `ip -n NETNS`, with IpQuery's retries.
 * Snapshot joins the addresses, the IPv4 and IPv6 routes of all tables and the rules into one
 * text, waiting once beforehand for links and duplicate address detection to settle. Becomes polls
 * Snapshot against an expected text and reports the lines that differ. The other queries pull one
 * field out of ip's output, run fping, or match /proc comm names against the namespace's pids.
 */
#include "support/NamespaceState.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <utility>

#include "support/EventsUntil.h"
#include "support/NetnsFixture.h"

namespace rideze::test {

namespace {

// Only newline-terminated lines are kept: "a\nb" gives just "a", so an unterminated last line is
// dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

}  // namespace

NamespaceState::NamespaceState(std::string netns, std::vector<std::string> persistentDevices,
                               std::vector<std::string> serviceDevices)
    : netns_(std::move(netns)),
      persistent_(std::move(persistentDevices)),
      service_(std::move(serviceDevices)) {}

std::string NamespaceState::Ip(const std::vector<std::string>& words) const {
    std::vector<std::string> args{"-n", netns_};
    args.insert(args.end(), words.begin(), words.end());
    return IpQuery(args);
}

std::string NamespaceState::Snapshot() {
    // settled_ is set only when the wait succeeds, so after a timeout the next Snapshot waits
    // again, up to 10 s each time.
    if (!settled_) {
        settled_ = EventsUntil([&] { return Settled(); }, 10000);
    }
    std::string addresses = Ip({"addr", "show"});
    // Erases " qdisc NAME" up to the next space: "mtu 1500 qdisc noqueue state UP" becomes "mtu
    // 1500 state UP"; each removal deletes its match, so searching again from the start ends.
    for (std::size_t at; (at = addresses.find(" qdisc ")) != std::string::npos;) {
        addresses.erase(at, addresses.find(' ', at + 7) - at);
    }
    if (!service_.empty()) {
        // A service device's own two lines ("N: name: <flags>…", "link/…"); its addresses
        // name it at their end and stay.
        std::string kept;
        bool skipLink = false;
        for (const std::string& line : Lines(addresses)) {
            bool header = false;
            for (const std::string& device : service_) {
                // A header starts with no space and has "name:" right after its first ": ", as in
                // "5: tun0: <...>"; address lines are indented, so they pass.
                const std::size_t colon = line.find(": ");
                header = header || (colon != std::string::npos && line[0] != ' ' &&
                                    line.compare(colon + 2, device.size() + 1, device + ":") == 0);
            }
            // skipLink lasts one line: only the link/ line directly under a dropped header is
            // dropped too, and any other line resets it.
            if (header || (skipLink && line.rfind("    link/", 0) == 0)) {
                skipLink = header;
                continue;
            }
            skipLink = false;
            kept += line + "\n";
        }
        addresses = kept;
    }
    return addresses + Ip({"route", "show", "table", "all"}) +
           Ip({"-6", "route", "show", "table", "all"}) + Ip({"rule"});
}

::testing::AssertionResult NamespaceState::Becomes(const std::string& expected, int timeoutMs) {
    std::string now;
    // Each poll stores its reading in `now`, so after a timeout the diff is against the last
    // reading, not a fresh one.
    if (EventsUntil([&] { return (now = Snapshot()) == expected; }, timeoutMs)) {
        return ::testing::AssertionSuccess();
    }
    const std::vector<std::string> was = Lines(expected);
    const std::vector<std::string> is = Lines(now);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    // The diff goes by membership, not position: a line that only moved, or that appears twice on
    // one side only, is reported in neither list.
    for (const std::string& line : was) {
        if (std::find(is.begin(), is.end(), line) == is.end()) {
            failure << "\n- " << line;
        }
    }
    for (const std::string& line : is) {
        if (std::find(was.begin(), was.end(), line) == was.end()) {
            failure << "\n+ " << line;
        }
    }
    return failure;
}

bool NamespaceState::Settled() const {
    // Loopback and persistent devices are skipped; every other link in the one-line listing must
    // show "state UP".
    for (const std::string& line : Lines(Ip({"-o", "link", "show"}))) {
        bool skip = line.find(" lo:") != std::string::npos;
        for (const std::string& device : persistent_) {
            skip = skip || line.find(" " + device + ":") != std::string::npos;
        }
        if (!skip && line.find("state UP") == std::string::npos) {
            return false;
        }
    }
    // An IPv6 address still marked tentative means duplicate address detection is still running.
    return Ip({"-6", "addr", "show"}).find("tentative") == std::string::npos;
}

std::string NamespaceState::DeviceFor(const std::string& address) const {
    const std::string out = Ip({"route", "get", address});
    const std::size_t dev = out.find(" dev ");
    if (dev == std::string::npos) {
        return {};
    }
    const std::size_t start = dev + 5;
    return out.substr(start, out.find(' ', start) - start);
}

std::string NamespaceState::AddressOf(const std::string& device) const {
    const std::string out = Ip({"-4", "-o", "addr", "show", "dev", device});
    const std::size_t inet = out.find("inet ");
    if (inet == std::string::npos) {
        return {};
    }
    const std::size_t start = inet + 5;
    return out.substr(start, out.find('/', start) - start);
}

std::size_t NamespaceState::MainRouteCount() const {
    const std::string out = Ip({"-4", "route", "show"});
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

bool NamespaceState::Pings(const std::string& address) const {
    // fping is one of our dependencies; ping may not be installed.
    return RunCommand({"ip", "netns", "exec", netns_, "fping", "-c", "1", "-t", "2000", address})
               .exitCode == 0;
}

bool NamespaceState::PingsSoon(const std::string& address) const {
    // Up to 20 s: a tunnel that has just come up went unanswered for over 10 s under
    // AddressSanitizer on a machine busy with the suites before it.
    for (int i = 0; i < 10; ++i) {
        if (Pings(address)) {
            return true;
        }
    }
    return false;
}

std::vector<int> NamespaceState::Processes(const std::string& comm) const {
    const CommandResult run = RunCommand({"ip", "netns", "pids", netns_});
    std::vector<int> pids;
    for (const QByteArray& word : QByteArray::fromStdString(run.standardOutput).split('\n')) {
        // Words that are not numbers give 0 and fail pid > 0 before the file is opened; a process
        // that exits in between fails to open and is skipped as well.
        const int pid = word.trimmed().toInt();
        QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
        if (pid > 0 && file.open(QIODevice::ReadOnly) &&
            file.readAll().trimmed() == QByteArray::fromStdString(comm)) {
            pids.push_back(pid);
        }
    }
    return pids;
}

}  // namespace rideze::test
