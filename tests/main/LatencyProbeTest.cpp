// Echo probes against the scripted ICMP handle, latency batches against the scripted
// multi-target socket, and how delays are shown.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LatencyProbe.h"
#include "platform/Platform.h"
#include "platform/fake/FakeIcmpEcho.h"

namespace rideze {
namespace {

using Clock = std::chrono::steady_clock;

// 10.0.0.0 + n, network byte order.
std::uint32_t Host(std::uint32_t n) {
    return htonl((10u << 24) + n);
}

// Lost echoes wait this long; scripted replies come well inside it.
constexpr ProbeTiming kQuick{5, 60};

// One per batch entry. `calls` must end at exactly 1; `result` keeps the last result delivered.
struct Outcome {
    int calls = 0;
    EchoResult result;
};

class LatencyProbeTest : public ::testing::Test {
protected:
    // Points the platform's ICMP service at the fixture's fake. `icmp` is declared before
    // `override_`, so the fake is built before the override takes its address and outlives it on
    // destruction.
    static PlatformServices Services(FakeIcmpEcho& icmp) {
        PlatformServices services;
        services.icmp = &icmp;
        return services;
    }

    // Runs a batch on this thread, checking that every result comes on this thread; `order`
    // receives the entry indices in the order their results came.
    std::vector<Outcome> Run(const std::vector<std::uint32_t>& addresses,
                             ProbeTiming timing = kQuick,
                             std::vector<std::size_t>* order = nullptr) {
        std::vector<Outcome> outcomes(addresses.size());
        // This is a snapshot, because the fake's open count grows across batches in one test; only
        // this batch's opens are checked below.
        const int opened = icmp.multiOpened();
        const std::thread::id self = std::this_thread::get_id();
        RunProbeBatch(
            addresses, ProbePayload(),
            [&](const EchoResult& result, std::size_t index) {
                EXPECT_EQ(std::this_thread::get_id(), self);
                EXPECT_LT(index, outcomes.size());
                // EXPECT_LT has already recorded the failure; returning keeps a bad index from
                // writing past the vector.
                if (index >= outcomes.size()) {
                    return;
                }
                ++outcomes[index].calls;
                outcomes[index].result = result;
                if (order != nullptr) {
                    order->push_back(index);
                }
            },
            timing);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            EXPECT_EQ(outcomes[i].calls, 1) << "entry " << i;
            EXPECT_EQ(outcomes[i].result.address, addresses[i]) << "entry " << i;
        }
        // At most one rather than exactly one, so a batch that opens no socket, as under FailOpen,
        // still passes.
        EXPECT_LE(icmp.multiOpened() - opened, 1) << "one socket per batch";
        EXPECT_LE(icmp.multiThreads(), 1) << "one thread drives the socket";
        return outcomes;
    }

    FakeIcmpEcho icmp;
    PlatformOverride override_{Services(icmp)};
};

TEST_F(LatencyProbeTest, EchoProbeAveragesTheAnsweredEchoes) {
    const struct {
        const char* name;
        QList<int> replies;  // negative: lost
        std::uint32_t status;
        std::uint32_t ms;
    } cases[] = {
        {"five answers drop the largest", {10, 20, 30, 40, 100}, 0, 25},
        {"four answers keep every one", {10, 20, -1, 30, 100}, 0, 40},
        {"one answer", {-1, -1, -1, 7, -1}, 0, 7},
        {"integer division", {1, 2, -1, -1, -1}, 0, 1},
        {"none answered", {-1, -1, -1, -1, -1}, 11010, 0},
    };
    const std::uint32_t address = inet_addr("192.0.2.7");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icmp.Script(c.replies);
        // The fake's send count accumulates over the cases, so each case measures its own
        // difference. Every probe sends five echoes whatever gets lost.
        const int before = icmp.sent();
        const EchoResult r = EchoProbe(address, QByteArray(32, 'a'));
        EXPECT_EQ(icmp.sent() - before, 5);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.address, address);
        EXPECT_EQ(r.roundTripMs, c.ms);
    }
}

TEST_F(LatencyProbeTest, EchoProbeWithoutAnIcmpHandleTimesOut) {
    // With the handle failing to open, EchoProbe reports the same status as the "none answered"
    // case above.
    icmp.FailOpen(true);
    const EchoResult r = EchoProbe(inet_addr("192.0.2.1"), QByteArray(32, 'a'));
    EXPECT_EQ(r.status, 11010U);
}

// Every case is one entry of the same batch, so they also run side by side on one socket.
// Where all replies come in time, EchoProbe given the same script must agree.
TEST_F(LatencyProbeTest, EachEntryAveragesItsEchoesLikeEchoProbe) {
    const struct {
        const char* name;
        QList<int> replies;  // per echo: ms until the reply, negative: none
        std::uint32_t status;
        std::uint32_t ms;
        bool sameAsEchoProbe;
    } cases[] = {
        {"five answers drop the slowest", {12, 40, 8, 10, 6}, 0, 9, true},
        {"three answers keep every one", {5, -1, 9, -1, 13}, 0, 9, true},
        {"one answer", {-1, -1, -1, 7, -1}, 0, 7, true},
        {"integer division", {1, 2, -1, -1, -1}, 0, 1, true},
        {"none answered", {-1, -1, -1, -1, -1}, 11010, 0, true},
        {"a reply after the time-out is lost", {5, 200, 5, 5, 5}, 0, 5, false},
        {"all replies too late", {90, 90, 90, 90, 90}, 11010, 0, false},
    };
    // Each case gets its own host, so the scripts do not mix. Cases are 0-based, but hosts start
    // at 10.0.0.1.
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        addresses.push_back(Host(i + 1));
        icmp.ScriptMulti(addresses.back(), cases[i].replies);
    }
    const std::vector<Outcome> outcomes = Run(addresses);
    // Seven entries of five echoes each is 35 sends, including those whose replies come too late.
    EXPECT_EQ(icmp.multiSent(), static_cast<int>(5 * std::size(cases)));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomes[i].result.status, c.status);
        EXPECT_EQ(outcomes[i].result.roundTripMs, c.ms);
        // The last two cases rest on the batch's kQuick time-out, which EchoProbe is not given, so
        // they are left out. Example, first case: {12, 40, 8, 10, 6} drops the slowest 40, and
        // (12+8+10+6)/4 = 9.
        if (c.sameAsEchoProbe) {
            icmp.Script(c.replies);
            const EchoResult single = EchoProbe(addresses[i], ProbePayload());
            EXPECT_EQ(outcomes[i].result.status, single.status);
            EXPECT_EQ(outcomes[i].result.roundTripMs, single.roundTripMs);
        }
    }
}

TEST_F(LatencyProbeTest, ResultsComeAsEntriesFinishNotInListOrder) {
    const std::uint32_t slow = Host(1);
    const std::uint32_t silent = Host(2);
    const std::uint32_t fast = Host(3);
    // `silent` is left unscripted, so it never answers. It reports last because it must wait out
    // the time-out, after slow's 30 ms and fast's 1 ms.
    icmp.ScriptMulti(slow, {30});
    icmp.ScriptMulti(fast, {1});
    std::vector<std::size_t> order;
    const std::vector<Outcome> outcomes = Run({slow, silent, fast}, kQuick, &order);
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(outcomes[0].result.roundTripMs, 30u);
    EXPECT_EQ(outcomes[1].result.status, kIpReqTimedOut);
    EXPECT_EQ(outcomes[2].result.roundTripMs, 1u);
}

TEST_F(LatencyProbeTest, DuplicateAddressesGetAResultEach) {
    const std::uint32_t a = Host(1);
    const std::uint32_t b = Host(2);
    icmp.ScriptMulti(a, {4});
    const std::vector<Outcome> outcomes = Run({a, b, a, a});
    // Four entries times five echoes: repeats of an address are probed separately, not merged.
    EXPECT_EQ(icmp.multiSent(), 20);
    for (const std::size_t i : {0, 2, 3}) {
        EXPECT_EQ(outcomes[i].result.status, kIpSuccess) << i;
        EXPECT_EQ(outcomes[i].result.roundTripMs, 4u) << i;
    }
    EXPECT_EQ(outcomes[1].result.status, kIpReqTimedOut);
}

TEST_F(LatencyProbeTest, WithoutASocketEveryEntryTimesOutAtOnce) {
    icmp.FailOpen(true);
    const Clock::time_point start = Clock::now();
    // ProbeTiming{} is the real one-second time-out. Finishing under 500 ms shows that a failed
    // open does not wait for it.
    const std::vector<Outcome> outcomes = Run({Host(1), Host(2), Host(1)}, ProbeTiming{});
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.result.status, kIpReqTimedOut);
    }
}

// With the real one-second time-out: an echo that cannot be sent must not wait it out.
TEST_F(LatencyProbeTest, AnEchoThatCannotBeSentIsLostAtOnce) {
    const std::uint32_t unreachable = Host(1);
    const std::uint32_t near = Host(2);
    // Only `unreachable`'s sends fail. `near` must still get its 3 ms result while the whole batch
    // stays under the 900 ms bound.
    icmp.FailSend(unreachable);
    icmp.ScriptMulti(near, {3});
    const Clock::time_point start = Clock::now();
    const std::vector<Outcome> outcomes = Run({unreachable, near}, ProbeTiming{});
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(outcomes[0].result.status, kIpReqTimedOut);
    EXPECT_EQ(outcomes[1].result.status, kIpSuccess);
    EXPECT_EQ(outcomes[1].result.roundTripMs, 3u);
}

TEST_F(LatencyProbeTest, ABusySocketIsTriedAgainNotDropped) {
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        addresses.push_back(Host(i));
        icmp.ScriptMulti(Host(i), {2});
    }
    // Forty retries a millisecond or more apart: well inside the time-out.
    icmp.BusySends(40);
    for (const Outcome& o : Run(addresses, ProbeTiming{})) {
        EXPECT_EQ(o.result.status, kIpSuccess);
        EXPECT_EQ(o.result.roundTripMs, 2u);
    }
    // 20 hosts times 5 echoes: every echo was sent in the end, and busy attempts are not counted
    // as sends.
    EXPECT_EQ(icmp.multiSent(), 100);
}

TEST_F(LatencyProbeTest, ASocketBusyForAWholeTimeOutLosesTheEcho) {
    icmp.ScriptMulti(Host(1), {2});
    // Busy for practically every attempt, so no echo ever leaves within the 20 ms time-out.
    icmp.BusySends(1 << 30);
    const std::vector<Outcome> outcomes = Run({Host(1)}, ProbeTiming{5, 20});
    EXPECT_EQ(outcomes[0].result.status, kIpReqTimedOut);
    EXPECT_EQ(icmp.multiSent(), 0);
}

TEST_F(LatencyProbeTest, AReplyFromAnotherAddressDoesNotCount) {
    const std::uint32_t spoofed = Host(1);
    const std::uint32_t honest = Host(2);
    icmp.ScriptMulti(spoofed, {2});
    // Replies to `spoofed`'s echoes are set to come from `honest`'s address. They count for
    // neither entry, so honest still averages its own 5 ms.
    icmp.ReplyFrom(spoofed, honest);
    icmp.ScriptMulti(honest, {5});
    const std::vector<Outcome> outcomes = Run({spoofed, honest});
    EXPECT_EQ(outcomes[0].result.status, kIpReqTimedOut);
    EXPECT_EQ(outcomes[1].result.status, kIpSuccess);
    EXPECT_EQ(outcomes[1].result.roundTripMs, 5u);
}

// 15,000 entries of five echoes need more than the 65,536 sequence numbers. Every tenth
// host answers its first echo only after 2.5 s, so the numbers of those echoes are still
// outstanding when the others' requests wrap around to them.
TEST_F(LatencyProbeTest, SequenceNumbersAreReusedOnlyWhenFree) {
    // 15000 × 5 = 75000 echoes, more than 65536 sequence numbers.
    constexpr std::uint32_t kEntries = 15000;
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        addresses.push_back(Host(i + 1));
        // Every tenth entry scripts {2500, 3, 3, 3, 3}: dropping the slowest leaves 3 ms. Each
        // other entry has one reply of i % 7 + 1 ms; e.g. i = 8 gives 2.
        icmp.ScriptMulti(addresses.back(), i % 10 == 0 ? QList<int>{2500, 3, 3, 3, 3}
                                                       : QList<int>{static_cast<int>(i % 7) + 1});
    }
    // The 3000 ms time-out keeps the 2500 ms replies in time, so they hold their sequence numbers
    // while the count wraps.
    const std::vector<Outcome> outcomes = Run(addresses, ProbeTiming{5, 3000});
    EXPECT_EQ(icmp.multiSent(), static_cast<int>(5 * kEntries));
    EXPECT_EQ(icmp.sequenceClashes(), 0);
    int wrong = 0;
    for (std::uint32_t i = 0; i < kEntries; ++i) {
        const EchoResult& r = outcomes[i].result;
        const std::uint32_t expected = i % 10 == 0 ? 3 : i % 7 + 1;
        // Every wrong entry is counted, but only the first five are reported, so the output stays
        // short.
        if ((r.status != kIpSuccess || r.roundTripMs != expected) && ++wrong <= 5) {
            ADD_FAILURE() << "entry " << i << ": status " << r.status << ", " << r.roundTripMs
                          << " ms instead of " << expected;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(LatencyProbeTest, StartProbeBatchRunsOnOneWorkerThread) {
    const std::vector<std::uint32_t> addresses = {Host(1), Host(2), Host(1)};
    icmp.ScriptMulti(Host(1), {1});
    icmp.ScriptMulti(Host(2), {2});

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::thread::id> threads;
    std::vector<EchoResult> results(addresses.size());
    // The worker updates these counters, and the test polls `running` at the end. Being shared,
    // they stay alive whichever side finishes last.
    const auto counters = std::make_shared<ProbeCounters>();
    StartProbeBatch(counters, addresses, [&](EchoResult result, std::size_t index) {
        // Results arrive on the worker thread, so the vectors are only touched under the mutex.
        // `at` turns a bad index into an exception instead of a stray write.
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        results.at(index) = result;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate guards against spurious wakeups. Ten seconds bounds a hang if a result never
    // comes.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10),
                              [&] { return threads.size() == addresses.size(); }));
    for (const std::thread::id id : threads) {
        EXPECT_EQ(id, threads.front());
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(icmp.multiOpened(), 1);
    EXPECT_EQ(icmp.multiThreads(), 1);
    EXPECT_EQ(results[0].roundTripMs, 1u);
    EXPECT_EQ(results[1].roundTripMs, 2u);
    EXPECT_EQ(results[2].roundTripMs, 1u);
    lock.unlock();
    // The worker still closes its socket after the last result: let it finish before the
    // fake goes away.
    for (int i = 0; i < 10000 && counters->running.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(counters->running.load(), 0);
}

// A delay of 0 always shows the given timeout text. Only "FREE" in capitals or 免费/免費 adds 100 ms
// to what is shown, e.g. 40 becomes "140ms". Lower-case or mixed-case "free" and the spaced "免 费"
// do not.
TEST(DelayTextTest, ShowsDelaysAndMarksUpFreeServers) {
    const struct {
        std::uint32_t ms;
        QString name;
        QString shown;
    } cases[] = {
        {0, "Tokyo 1", "timeout"},
        {0, "FREE Tokyo", "timeout"},
        {1, "Tokyo 1", "1ms"},
        {250, "Tokyo 1", "250ms"},
        {40, "FREE line", "140ms"},
        {40, "Line (FREE)", "140ms"},
        {40, "free line", "40ms"},
        {40, "Free line", "40ms"},
        {40, QString::fromUtf8("东京免费"), "140ms"},
        {40, QString::fromUtf8("免費線路"), "140ms"},
        {40, QString::fromUtf8("免 费"), "40ms"},
        {4000000000u, "Far", "4000000000ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DelayText(c.ms, c.name, "timeout"), c.shown) << c.name.toStdString();
    }
}

TEST(DelayTextTest, DelayOfAndTheLastDelayByAddress) {
    // A timed-out result counts as 0 whatever round-trip time it carries.
    EXPECT_EQ(DelayOf(EchoResult{1, kIpSuccess, 37}), 37u);
    EXPECT_EQ(DelayOf(EchoResult{1, kIpReqTimedOut, 37}), 0u);

    DelayByAddress delays;
    EXPECT_EQ(delays.Lookup(Host(1)), 0u);
    delays.Store(Host(1), 20);
    delays.Store(Host(2), 30);
    // A second Store for the same address replaces the first. An address never stored looks up as
    // 0.
    delays.Store(Host(1), 25);
    EXPECT_EQ(delays.Lookup(Host(1)), 25u);
    EXPECT_EQ(delays.Lookup(Host(2)), 30u);
    EXPECT_EQ(delays.Lookup(Host(3)), 0u);
}

TEST(ProbeTargetTest, OnlyHostsElsewhereAreProbed) {
    const struct {
        std::uint32_t host;  // host byte order
        bool probed;
    } cases[] = {
        {0x0a000001, true},   // 10.0.0.1
        {0xcb007105, true},   // 203.0.113.5
        {0xdfffffff, true},   // 223.255.255.255, the last unicast address
        {0x01000000, true},   // 1.0.0.0
        {0x00000000, false},  // 0.0.0.0
        {0x00ffffff, false},  // 0.255.255.255
        {0x7f000001, false},  // 127.0.0.1
        {0x7fffffff, false},  // 127.255.255.255
        {0xe0000001, false},  // 224.0.0.1
        {0xefffffff, false},  // 239.255.255.255
        {0xf0000001, false},  // 240.0.0.1
        {0xffffffff, false},  // 255.255.255.255
    };
    // The table is in host order, and IsProbeTarget takes network order, hence htonl. The cases
    // cover the edges of the excluded ranges 0/8, 127/8 and everything from 224 up.
    for (const auto& c : cases) {
        EXPECT_EQ(IsProbeTarget(htonl(c.host)), c.probed) << std::hex << c.host;
    }
}

}  // namespace
}  // namespace rideze
