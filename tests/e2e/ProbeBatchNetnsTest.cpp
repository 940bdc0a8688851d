// Latency batches over a real ICMP socket, against echo responders in network namespaces of
// our own: one socket for the whole batch, each entry timed on its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LatencyProbe.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxIcmpEcho.h"
#include "support/NetnsFixture.h"

namespace rideze {
namespace {

using test::NetnsLab;
using test::NetnsUnavailableReason;
using test::ScopedNetns;
using Clock = std::chrono::steady_clock;
using Kind = LinuxIcmpEcho::SocketKind;

// How much later than the responder's delay an average may be.
constexpr std::uint32_t kSlackMs = 30;

// The Linux seam, counting what is opened through it.
class CountingIcmp : public IcmpEcho {
public:
    explicit CountingIcmp(Kind kind) : real_(kind) {}
    std::unique_ptr<IcmpHandle> Open() override {
        ++handles;
        return real_.Open();
    }
    std::unique_ptr<IcmpMultiSocket> OpenMulti() override {
        ++multiSockets;
        return real_.OpenMulti();
    }
    bool Available() override { return real_.Available(); }
    std::atomic<int> handles{0};
    std::atomic<int> multiSockets{0};

private:
    LinuxIcmpEcho real_;
};

struct Timed {
    int calls = 0;
    EchoResult result;
    long atMs = 0;  // since the batch started
};

class ProbeBatchNetnsTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const std::string why = NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    static PlatformServices Services(IcmpEcho& icmp) {
        PlatformServices services;
        services.icmp = &icmp;
        return services;
    }

    // Builds `hosts` host namespaces; the probe namespace lets root open ping sockets, so
    // the socket kind is the parameter's.
    NetnsLab& MakeLab(int hosts) {
        lab_ = std::make_unique<NetnsLab>(hosts);
        if (lab_->Error().empty()) {
            EXPECT_EQ(
                lab_->WriteNetSysctl(lab_->ProbeNs(), "ipv4/ping_group_range", "0 2147483647"), "");
        }
        return *lab_;
    }

    // Runs one batch on the calling thread, recording when each entry's result came.
    static std::vector<Timed> RunTimed(const std::vector<std::uint32_t>& addresses,
                                       std::vector<std::size_t>* order = nullptr) {
        std::vector<Timed> results(addresses.size());
        const Clock::time_point start = Clock::now();
        RunProbeBatch(addresses, ProbePayload(), [&](const EchoResult& result, std::size_t i) {
            ++results.at(i).calls;
            results[i].result = result;
            results[i].atMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            if (order != nullptr) {
                order->push_back(i);
            }
        });
        return results;
    }

    static void ExpectDelay(const Timed& t, int delayMs) {
        EXPECT_EQ(t.calls, 1);
        EXPECT_EQ(t.result.status, kIpSuccess);
        EXPECT_GE(t.result.roundTripMs, static_cast<std::uint32_t>(delayMs));
        EXPECT_LE(t.result.roundTripMs, static_cast<std::uint32_t>(delayMs) + kSlackMs);
    }

    CountingIcmp icmp_{GetParam()};
    PlatformOverride override_{Services(icmp_)};
    std::unique_ptr<NetnsLab> lab_;
};

// Two late hosts (one listed twice), a silent one and one without a route, in one batch.
TEST_P(ProbeBatchNetnsTest, OneSocketTimesEveryEntryOnItsOwn) {
    const int delays[] = {20, 80};
    NetnsLab& lab = MakeLab(3);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, delays[0]), "");
    ASSERT_EQ(lab.StartResponder(1, delays[1]), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    const std::uint32_t unroutable = htonl((10u << 24) | (202u << 16) | 1u);

    std::vector<std::size_t> order;
    const std::vector<Timed> r = RunTimed({lab.HostAddress(1), lab.HostAddress(2),
                                           lab.HostAddress(0), unroutable, lab.HostAddress(0)},
                                          &order);

    EXPECT_EQ(icmp_.multiSockets.load(), 1);
    EXPECT_EQ(icmp_.handles.load(), 0);
    ExpectDelay(r[0], delays[1]);
    ExpectDelay(r[2], delays[0]);
    ExpectDelay(r[4], delays[0]);
    EXPECT_EQ(r[1].result.status, kIpReqTimedOut);
    EXPECT_EQ(r[3].result.status, kIpReqTimedOut);
    EXPECT_EQ(r[1].result.address, lab.HostAddress(2));
    // The unroutable entry is done at once, each answered host after five of its delays,
    // the silent host after five time-outs.
    EXPECT_LT(r[3].atMs, 500);
    EXPECT_LT(r[2].atMs, 5 * (delays[0] + static_cast<int>(kSlackMs)));
    EXPECT_LT(r[0].atMs, 5 * (delays[1] + static_cast<int>(kSlackMs)));
    EXPECT_GE(r[1].atMs, 4990);
    EXPECT_LT(r[1].atMs, 6000);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), 3u);
    EXPECT_EQ(order.back(), 1u);
    for (const std::size_t i : {0, 2, 4}) {
        std::printf("[ measured ] batch entry %zu: average %u ms, done after %ld ms\n", i,
                    r[i].result.roundTripMs, r[i].atMs);
    }
    std::printf("[ measured ] silent host done after %ld ms\n", r[1].atMs);
}

// Two batches at once on the same hosts, each with its own socket: sequence numbers of both
// start alike, so only the identifier keeps the replies apart. The second starts a little
// later; a batch taking the other's reply would see a round trip off by that much.
TEST_P(ProbeBatchNetnsTest, ConcurrentBatchesKeepTheirOwnReplies) {
    const int delays[] = {40, 120};
    NetnsLab& lab = MakeLab(2);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, delays[0]), "");
    ASSERT_EQ(lab.StartResponder(1, delays[1]), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    const std::vector<std::uint32_t> addresses = {lab.HostAddress(0), lab.HostAddress(1),
                                                  lab.HostAddress(0), lab.HostAddress(1)};

    std::vector<Timed> results[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int b = 0; b < 2; ++b) {
        // Threads started here begin in the probe namespace.
        threads.emplace_back([&, b] {
            start.arrive_and_wait();
            if (b == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            results[b] = RunTimed(addresses);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(icmp_.multiSockets.load(), 2);
    for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(results[b].size(), addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            SCOPED_TRACE("batch " + std::to_string(b) + ", entry " + std::to_string(i));
            EXPECT_EQ(results[b][i].result.address, addresses[i]);
            ExpectDelay(results[b][i], delays[i % 2]);
        }
    }
}

std::string KindName(const ::testing::TestParamInfo<Kind>& kind) {
    return kind.param == Kind::kDatagram ? "Datagram" : "Raw";
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, ProbeBatchNetnsTest,
                         ::testing::Values(Kind::kDatagram, Kind::kRaw), KindName);

}  // namespace
}  // namespace rideze
