// Echo probes against real hosts: loopback, and echo responders in network namespaces of
// our own whose kernels do not answer, so every reply comes late by a delay we choose.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/LatencyProbe.h"
#include "platform/linux/LinuxIcmpEcho.h"
#include "support/NetnsFixture.h"

namespace rideze {

// Names the socket kind in test output.
void PrintTo(LinuxIcmpEcho::SocketKind kind, std::ostream* out) {
    *out << (kind == LinuxIcmpEcho::SocketKind::kDatagram ? "datagram" : "raw");
}

namespace {

using test::NetnsLab;
using test::NetnsUnavailableReason;
using test::ScopedNetns;
using Clock = std::chrono::steady_clock;
using Kind = LinuxIcmpEcho::SocketKind;

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// How much later than the responder's delay the average of a probe may be.
constexpr std::uint32_t kSlackMs = 30;

QByteArray Payload(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}

std::string AddressText(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Opens `count` handles in the calling thread's namespace; their payload sizes differ
// (32 + index), so a reply's data size shows which handle's request it answers.
std::vector<std::unique_ptr<IcmpHandle>> OpenHandles(IcmpEcho& icmp, int count) {
    std::vector<std::unique_ptr<IcmpHandle>> handles;
    for (int i = 0; i < count; ++i) {
        handles.push_back(icmp.Open());
        if (!handles.back()) {
            ADD_FAILURE() << "cannot open handle " << i;
            return {};
        }
    }
    return handles;
}

// Runs the handles on eight threads at once (each thread drives its share one after the
// other), each handle sending `rounds` requests to `address`. Every request must get its
// own reply: in time, from `address`, as long as that handle's payload.
void ExpectOwnRepliesOnEightThreads(IcmpEcho& icmp, std::uint32_t address) {
    constexpr int kThreads = 8;
    constexpr int kHandlesPerThread = 4;
    constexpr int kRounds = 10;
    std::vector<std::unique_ptr<IcmpHandle>> handles =
        OpenHandles(icmp, kThreads * kHandlesPerThread);
    ASSERT_EQ(handles.size(), static_cast<size_t>(kThreads * kHandlesPerThread));

    std::vector<std::vector<std::string>> faults(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                for (int h = t * kHandlesPerThread; h < (t + 1) * kHandlesPerThread; ++h) {
                    const int size = 32 + h;
                    const EchoReply reply =
                        handles[static_cast<size_t>(h)]->SendEcho(address, Payload(size), 1000);
                    if (reply.status != kIpSuccess || reply.address != address ||
                        reply.dataSize != size) {
                        faults[static_cast<size_t>(t)].push_back(
                            "handle " + std::to_string(h) + " round " + std::to_string(round) +
                            ": status " + std::to_string(reply.status) + ", from " +
                            AddressText(reply.address) + ", " + std::to_string(reply.dataSize) +
                            " bytes instead of " + std::to_string(size));
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::vector<std::string>& threadFaults : faults) {
        for (const std::string& fault : threadFaults) {
            ADD_FAILURE() << fault;
        }
    }
}

// --- Loopback of the namespace the tests run in ---

class LinuxIcmpEchoLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        probe_ = icmp_.Open();
        if (!probe_) {
            if (::geteuid() != 0) {
                GTEST_SKIP() << "no ICMP socket: ping sockets are not allowed for our group "
                                "and raw ones need root";
            }
            FAIL() << "root cannot open an ICMP socket";
        }
    }

    LinuxIcmpEcho icmp_;
    std::unique_ptr<IcmpHandle> probe_;
};

TEST_F(LinuxIcmpEchoLoopbackTest, LoopbackAnswersAtOnce) {
    const EchoReply reply = probe_->SendEcho(kLoopback, Payload(32), 1000);
    EXPECT_EQ(reply.status, kIpSuccess);
    EXPECT_EQ(AddressText(reply.address), "127.0.0.1");
    EXPECT_LT(reply.roundTripMs, 50u);
    EXPECT_EQ(reply.dataSize, 32);
}

TEST_F(LinuxIcmpEchoLoopbackTest, ManyHandlesOnEightThreadsGetTheirOwnReplies) {
    ExpectOwnRepliesOnEightThreads(icmp_, kLoopback);
}

// --- Namespaces of our own ---

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Builds the probe namespace and `hosts` silent host namespaces.
    NetnsLab& MakeLab(int hosts) {
        lab_ = std::make_unique<NetnsLab>(hosts);
        return *lab_;
    }

    std::unique_ptr<NetnsLab> lab_;
};

class EchoProbeNetnsTest : public NetnsTest {};

// Each case probes a responder of its own delay, through the socket kind the probe
// namespace allows.
TEST_F(EchoProbeNetnsTest, AveragesTheDelayOfLateReplies) {
    struct Case {
        int host;
        int delayMs;
        bool pingSocketsAllowed;
    };
    const Case cases[] = {{0, 40, false}, {1, 120, false}, {0, 40, true}, {1, 120, true}};
    NetnsLab& lab = MakeLab(2);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, 40), "");
    ASSERT_EQ(lab.StartResponder(1, 120), "");

    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delayMs) + " ms, " +
                     (c.pingSocketsAllowed ? "datagram" : "raw") + " socket");
        ASSERT_EQ(lab.WriteNetSysctl(lab.ProbeNs(), "ipv4/ping_group_range",
                                     c.pingSocketsAllowed ? "0 2147483647" : "1 0"),
                  "");
        ScopedNetns inside(lab.ProbeNs());
        ASSERT_EQ(inside.Error(), "");

        const EchoResult result = EchoProbe(lab.HostAddress(c.host), Payload(32));

        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(AddressText(result.address), lab.HostAddressText(c.host));
        EXPECT_GE(result.roundTripMs, static_cast<std::uint32_t>(c.delayMs));
        EXPECT_LE(result.roundTripMs, static_cast<std::uint32_t>(c.delayMs) + kSlackMs);
        std::printf("[ measured ] EchoProbe, %s socket, delay %d ms: average %u ms\n",
                    c.pingSocketsAllowed ? "datagram" : "raw", c.delayMs, result.roundTripMs);
    }
}

TEST_F(EchoProbeNetnsTest, SilentHostTimesOutAfterFiveSeconds) {
    NetnsLab& lab = MakeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");

    const Clock::time_point start = Clock::now();
    const EchoResult result = EchoProbe(lab.HostAddress(0), Payload(32));
    const long elapsed = ElapsedMs(start);

    EXPECT_EQ(result.status, 11010u);
    EXPECT_EQ(AddressText(result.address), lab.HostAddressText(0));
    EXPECT_GE(elapsed, 4500);
    EXPECT_LE(elapsed, 7000);
}

// With no route at all nothing can be sent, and the probe does not wait for a reply.
TEST_F(EchoProbeNetnsTest, UnroutableAddressTimesOutAtOnce) {
    NetnsLab& lab = MakeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    const std::uint32_t unroutable = htonl((10u << 24) | (202u << 16) | 1u);

    const Clock::time_point start = Clock::now();
    const EchoResult result = EchoProbe(unroutable, Payload(32));

    EXPECT_EQ(result.status, 11010u);
    EXPECT_EQ(result.address, unroutable);
    EXPECT_LT(ElapsedMs(start), 500);
}

// The same cases for both socket kinds, opened explicitly.
class LinuxIcmpEchoNetnsTest : public NetnsTest, public ::testing::WithParamInterface<Kind> {
protected:
    // A lab whose probe namespace allows ping sockets to root.
    NetnsLab& MakeProbeLab(int hosts) {
        NetnsLab& lab = MakeLab(hosts);
        if (lab.Error().empty()) {
            const std::string error =
                lab.WriteNetSysctl(lab.ProbeNs(), "ipv4/ping_group_range", "0 2147483647");
            EXPECT_EQ(error, "");
        }
        return lab;
    }

    LinuxIcmpEcho icmp_{GetParam()};
};

// Both handles send the same sequence numbers, so only the identifier tells their replies
// apart. A handle taking the other's reply would see the other host's delay: over 200 ms
// where 40 is due, or about 40 where 200 is.
TEST_P(LinuxIcmpEchoNetnsTest, ConcurrentHandlesTakeOnlyTheirOwnReplies) {
    const int delays[] = {40, 200};
    NetnsLab& lab = MakeProbeLab(2);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, delays[0]), "");
    ASSERT_EQ(lab.StartResponder(1, delays[1]), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    std::vector<std::unique_ptr<IcmpHandle>> handles = OpenHandles(icmp_, 2);
    ASSERT_EQ(handles.size(), 2u);

    std::vector<EchoReply> replies[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int h = 0; h < 2; ++h) {
        threads.emplace_back([&, h] {
            start.arrive_and_wait();
            for (int i = 0; i < 5; ++i) {
                replies[h].push_back(handles[static_cast<size_t>(h)]->SendEcho(lab.HostAddress(h),
                                                                               Payload(32), 1000));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int h = 0; h < 2; ++h) {
        std::uint32_t sum = 0;
        for (const EchoReply& reply : replies[h]) {
            SCOPED_TRACE("host " + std::to_string(h));
            EXPECT_EQ(reply.status, kIpSuccess);
            EXPECT_EQ(AddressText(reply.address), lab.HostAddressText(h));
            EXPECT_GE(reply.roundTripMs, static_cast<std::uint32_t>(delays[h]));
            if (h == 0) {
                EXPECT_LT(reply.roundTripMs, static_cast<std::uint32_t>(delays[1]));
            }
            sum += reply.roundTripMs;
        }
        std::printf("[ measured ] concurrent handle, delay %d ms: average %u ms\n", delays[h],
                    sum / 5);
    }
}

// A burst at one host: every request is answered after the delay, not one after another,
// and each handle gets the reply of its own size.
TEST_P(LinuxIcmpEchoNetnsTest, BurstToOneHostIsAnsweredInParallel) {
    constexpr int kHandles = 6;
    constexpr int kDelayMs = 150;
    NetnsLab& lab = MakeProbeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, kDelayMs), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    std::vector<std::unique_ptr<IcmpHandle>> handles = OpenHandles(icmp_, kHandles);
    ASSERT_EQ(handles.size(), static_cast<size_t>(kHandles));

    std::vector<EchoReply> replies(kHandles);
    std::latch start(kHandles);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHandles; ++h) {
        threads.emplace_back([&, h] {
            start.arrive_and_wait();
            replies[static_cast<size_t>(h)] = handles[static_cast<size_t>(h)]->SendEcho(
                lab.HostAddress(0), Payload(32 + h), 2000);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int h = 0; h < kHandles; ++h) {
        SCOPED_TRACE("handle " + std::to_string(h));
        const EchoReply& reply = replies[static_cast<size_t>(h)];
        EXPECT_EQ(reply.status, kIpSuccess);
        EXPECT_EQ(reply.dataSize, 32 + h);
        EXPECT_GE(reply.roundTripMs, static_cast<std::uint32_t>(kDelayMs));
        // Answered one after another, all but the first would take twice the delay or more.
        EXPECT_LT(reply.roundTripMs, static_cast<std::uint32_t>(2 * kDelayMs));
    }
}

// The reply to a request that timed out arrives while the next request waits; it answers
// the old sequence number and must not be taken for the new one.
TEST_P(LinuxIcmpEchoNetnsTest, LateReplyDoesNotAnswerTheNextRequest) {
    constexpr int kDelayMs = 300;
    NetnsLab& lab = MakeProbeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ASSERT_EQ(lab.StartResponder(0, kDelayMs), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    std::unique_ptr<IcmpHandle> handle = icmp_.Open();
    ASSERT_TRUE(handle);

    const EchoReply first = handle->SendEcho(lab.HostAddress(0), Payload(32), 100);
    EXPECT_EQ(first.status, kIpReqTimedOut);
    const EchoReply second = handle->SendEcho(lab.HostAddress(0), Payload(32), 1000);
    EXPECT_EQ(second.status, kIpSuccess);
    EXPECT_GE(second.roundTripMs, static_cast<std::uint32_t>(kDelayMs));
}

TEST_P(LinuxIcmpEchoNetnsTest, SilentHostTimesOutAfterTheTimeOut) {
    NetnsLab& lab = MakeProbeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    std::unique_ptr<IcmpHandle> handle = icmp_.Open();
    ASSERT_TRUE(handle);

    const Clock::time_point start = Clock::now();
    const EchoReply reply = handle->SendEcho(lab.HostAddress(0), Payload(32), 300);
    const long elapsed = ElapsedMs(start);

    EXPECT_EQ(reply.status, kIpReqTimedOut);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 600);
}

TEST_P(LinuxIcmpEchoNetnsTest, ManyHandlesOnEightThreadsGetTheirOwnReplies) {
    NetnsLab& lab = MakeProbeLab(1);
    ASSERT_EQ(lab.Error(), "");
    ScopedNetns inside(lab.ProbeNs());
    ASSERT_EQ(inside.Error(), "");
    ExpectOwnRepliesOnEightThreads(icmp_, kLoopback);
}

std::string KindName(const ::testing::TestParamInfo<Kind>& kind) {
    return kind.param == Kind::kDatagram ? "Datagram" : "Raw";
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, LinuxIcmpEchoNetnsTest,
                         ::testing::Values(Kind::kDatagram, Kind::kRaw), KindName);

}  // namespace
}  // namespace rideze
