#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace rideze {

// The averaged result of one address's echo requests.
struct EchoResult {
    std::uint32_t address = 0;  // the probed IPv4 address, network byte order
    std::uint32_t status = 0;   // 0 = answered, 11010 = timed out
    std::uint32_t roundTripMs = 0;
};

// Five echo requests, one after the other, each waiting up to 1000 ms. When all five are
// answered the slowest is dropped and the other four averaged; otherwise the answered ones
// are averaged. None answered: status 11010.
EchoResult EchoProbe(std::uint32_t address, const QByteArray& payload);

// The payload of every latency echo request: 32 bytes of 0x45.
QByteArray ProbePayload();

// Whether `address` (network byte order) may be probed: a host somewhere else, never this
// network (0.0.0.0/8), loopback (127.0.0.0/8), multicast (224.0.0.0/4) or the reserved block
// 240.0.0.0/4 with the limited broadcast. A catalogue names servers; anything else in it is
// not sent an echo.
bool IsProbeTarget(std::uint32_t address);

// How each address of a batch is probed; tests shorten the time-out.
struct ProbeTiming {
    int echoCount = 5;
    int timeoutMs = 1000;
};

// Probes every entry of `addresses` (network byte order; duplicates are probed separately)
// as EchoProbe would: its echoes one after the other, each waiting up to the time-out, and
// the same averaging and status values. All entries run at once over one ICMP socket on the
// calling thread, which this blocks until the last entry is done. `onResult` is called on
// the calling thread exactly once per entry, with the entry's index, as soon as that entry
// is done. Without an ICMP socket every entry ends at once as timed out.
void RunProbeBatch(const std::vector<std::uint32_t>& addresses, const QByteArray& payload,
                   const std::function<void(const EchoResult&, std::size_t entryIndex)>& onResult,
                   ProbeTiming timing = {});

// The probe batches of one window. The window owns it; each batch's worker holds a share, so a
// window that goes while a batch runs leaves the worker safe.
struct ProbeCounters {
    // Batches started by StartProbeBatch whose worker has not finished (socket closed
    // included).
    std::atomic<int> running{0};
    // Entries of batches whose results the window has not yet applied; the window counts
    // them.
    std::atomic<int> pending{0};

    bool Idle() const { return running.load() == 0 && pending.load() == 0; }
};

// Runs a batch with ProbePayload on one new worker thread, counted in `counters`, and returns
// at once. `onResult` is called on that thread.
void StartProbeBatch(const std::shared_ptr<ProbeCounters>& counters,
                     std::vector<std::uint32_t> addresses,
                     std::function<void(EchoResult, std::size_t)> onResult);

// The last delay measured for each address. Used on the window's thread only, so it takes
// no lock. Entries are never removed.
class DelayByAddress {
public:
    // 0 when the address was never stored.
    std::uint32_t Lookup(std::uint32_t address) const;
    void Store(std::uint32_t address, std::uint32_t delayMs);

private:
    std::unordered_map<std::uint32_t, std::uint32_t> delays_;
};

// The delay of an answered probe, 0 for one that timed out.
std::uint32_t DelayOf(const EchoResult& result);

// The delay as a row shows it: `timeoutText` for 0, else "<n>ms" of ShownDelay.
QString DelayText(std::uint32_t delayMs, const QString& serverName, const QString& timeoutText);
// The number a row shows for a delay: free servers (named with "免费", "免費" or "FREE") show
// 100 ms more.
std::uint32_t ShownDelay(std::uint32_t delayMs, const QString& serverName);

}  // namespace rideze
