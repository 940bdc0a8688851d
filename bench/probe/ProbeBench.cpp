// rideze-probe-bench: runs one latency batch over the addresses of a file, as the client
// does for its server list, and reports what it cost.
//
//   rideze-probe-bench ADDRESS_FILE
//
// ADDRESS_FILE holds one dotted IPv4 address per line. Prints, in file order,
// "result ADDRESS STATUS MS DONE_AFTER_MS" per entry, then "total_ms", "peak_threads"
// (sampled from /proc/self/status while the batch runs) and "vmhwm_kb" (peak resident size).

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/LatencyProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value of the "Key:" line of /proc/self/status, or -1.
long StatusField(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream input(argv[1]);
    if (!input) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string> texts;
    std::vector<std::uint32_t> addresses;
    for (std::string line; std::getline(input, line);) {
        if (line.empty()) {
            continue;
        }
        in_addr address{};
        if (inet_pton(AF_INET, line.c_str(), &address) != 1) {
            std::fprintf(stderr, "not an IPv4 address: %s\n", line.c_str());
            return 1;
        }
        texts.push_back(line);
        addresses.push_back(address.s_addr);
    }

    struct Done {
        rideze::EchoResult result;
        long atMs = -1;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Done> done(addresses.size());
    std::size_t finished = 0;

    long peakThreads = StatusField("Threads");
    const Clock::time_point start = Clock::now();
    rideze::StartProbeBatch(
        std::make_shared<rideze::ProbeCounters>(), addresses,
        [&](rideze::EchoResult result, std::size_t index) {
            const long atMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            std::lock_guard lock(mutex);
            done[index] = Done{result, atMs};
            ++finished;
            changed.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        while (finished < addresses.size()) {
            changed.wait_for(lock, std::chrono::milliseconds(5));
            lock.unlock();
            const long threads = StatusField("Threads");
            peakThreads = threads > peakThreads ? threads : peakThreads;
            lock.lock();
        }
    }
    const long totalMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::printf("result %s %u %u %ld\n", texts[i].c_str(), done[i].result.status,
                    done[i].result.roundTripMs, done[i].atMs);
    }
    std::printf("total_ms %ld\n", totalMs);
    std::printf("peak_threads %ld\n", peakThreads);
    std::printf("vmhwm_kb %ld\n", StatusField("VmHWM"));
    return 0;
}
