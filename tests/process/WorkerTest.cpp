/*
 * Tests StartWorker, which runs a function on another thread, and AutoResetEvent, which a waiter
 * takes with WaitFor and another thread signals with Set. Set stays latched until one wait takes
 * it, does not count repeated calls, and wakes only one of several waiters; WaitFor(ms) returns
 * false when the time runs out.
 */
#include "platform/Worker.h"

#include "ProcessTestSupport.h"

#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rideze {
namespace {

using test::Eventually;
using test::MsSince;
using Clock = std::chrono::steady_clock;

TEST(StartWorkerTest, RunsTheWorkOnAnotherThread) {
    // Held through shared pointers, so the data stays valid even if the work outlives this test.
    auto event = std::make_shared<AutoResetEvent>();
    auto id = std::make_shared<std::thread::id>();
    StartWorker([event, id] {
        *id = std::this_thread::get_id();
        event->Set();
    });
    ASSERT_TRUE(event->WaitFor(5000));
    EXPECT_NE(*id, std::this_thread::get_id());
}

TEST(AutoResetEventTest, SetIsTakenByOneWaitAndDoesNotCount) {
    AutoResetEvent event;
    event.Set();
    event.Set();
    // Two Sets leave a single signal: the first wait takes it at once and the second times out.
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(50));
}

TEST(AutoResetEventTest, WaitForTimesOutWhenNotSet) {
    AutoResetEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.WaitFor(100));
    // 95 instead of 100 leaves room for clock granularity.
    EXPECT_GE(MsSince(start), 95);
}

TEST(AutoResetEventTest, SetFromAnotherThreadEndsAWaitEarly) {
    AutoResetEvent event;
    const auto start = Clock::now();
    std::thread setter([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.Set();
    });
    EXPECT_TRUE(event.WaitFor(5000));
    EXPECT_LT(MsSince(start), 4000);
    setter.join();
}

TEST(AutoResetEventTest, EachSetReleasesExactlyOneOfSeveralWaiters) {
    AutoResetEvent event;
    constexpr int kWaiters = 3;
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (event.WaitFor(10000)) {
                ++released;
            } else {
                ++timedOut;
            }
        });
    }
    for (int round = 1; round <= kWaiters; ++round) {
        // Each round must release exactly one waiter; three rounds release all three threads.
        event.Set();
        EXPECT_TRUE(Eventually([&] { return released.load() == round; }));
        // Give a wrongly woken second waiter time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(released.load(), round);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    // Every waiter must have been released by a Set and none may have timed out.
    EXPECT_EQ(timedOut.load(), 0);
}

}  // namespace
}  // namespace rideze
