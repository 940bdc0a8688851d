/*
 * Feeds TrafficMeter::Add device byte readings with millisecond timestamps and checks the totals
 * and per-second rates it returns, then checks the text for amounts and rates. Totals carry across
 * device changes and counter restarts. A rate needs an earlier reading on the same device and a
 * clock that moved forward, and is nullopt otherwise.
 */
#include "core/TrafficMeter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace rideze {
namespace {

// A reading, the time it is taken, and the figures Add must return for it. Each Case replays its
// steps on a fresh meter.
struct Step {
    DeviceBytes reading;
    std::int64_t atMs = 0;
    TrafficFigures expected;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The rate is bytes per second over the interval: 2000 more received in 2000 ms gives 1000. A new
// device id or a counter that went down starts a new base added to the carried totals, so 5000
// then 20 on device 7 totals 5020, and sent 300 twice totals 600, with no rate for that step. kMax
// over 3000 ms gives kMax/3 without overflow.
TEST(TrafficMeterTest, TotalsAndRatesFollowTheDeviceThroughRestartsAndNewDevices) {
    const std::vector<Case> cases = {
        {"the first reading has totals but no rate",
         {{{7, 5000, 300}, 1000, {5000, 300, std::nullopt, std::nullopt}}}},
        {"a second reading gives the rate of the interval",
         {{{7, 5000, 300}, 1000, {5000, 300, std::nullopt, std::nullopt}},
          {{7, 7000, 1300}, 3000, {7000, 1300, 1000, 500}}}},
        {"an idle interval is a rate of zero, not unknown",
         {{{7, 10, 10}, 0, {10, 10, std::nullopt, std::nullopt}},
          {{7, 10, 10}, 1000, {10, 10, 0, 0}}}},
        {"another device counts from its own zero and keeps what the first carried",
         {{{7, 5000, 300}, 1000, {5000, 300, std::nullopt, std::nullopt}},
          {{9, 100, 40}, 2000, {5100, 340, std::nullopt, std::nullopt}},
          {{9, 1100, 540}, 3000, {6100, 840, 1000, 500}}}},
        {"counters that went back on the same device start anew",
         {{{7, 5000, 300}, 1000, {5000, 300, std::nullopt, std::nullopt}},
          {{7, 20, 300}, 2000, {5020, 600, std::nullopt, std::nullopt}}}},
        {"a clock that stands still gives no rate",
         {{{7, 0, 0}, 1000, {0, 0, std::nullopt, std::nullopt}},
          {{7, 50, 50}, 1000, {50, 50, std::nullopt, std::nullopt}}}},
        {"a huge step does not overflow the rate",
         {{{7, 0, 0}, 0, {0, 0, std::nullopt, std::nullopt}},
          {{7, kMax, 0}, 3000, {kMax, 0, kMax / 3, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficMeter meter;
        for (const Step& step : c.steps) {
            const TrafficFigures got = meter.Add(step.reading, step.atMs);
            EXPECT_EQ(got.received, step.expected.received);
            EXPECT_EQ(got.sent, step.expected.sent);
            EXPECT_EQ(got.receivedPerSecond, step.expected.receivedPerSecond);
            EXPECT_EQ(got.sentPerSecond, step.expected.sentPerSecond);
        }
    }
}

// Reset drops both the carried totals and the previous reading, so the next reading counts alone
// and has no rate.
TEST(TrafficMeterTest, AResetForgetsEarlierDevicesAndTheLastReading) {
    TrafficMeter meter;
    meter.Add({7, 5000, 300}, 1000);
    meter.Add({9, 100, 40}, 2000);
    meter.Reset();
    const TrafficFigures got = meter.Add({9, 200, 80}, 3000);
    EXPECT_EQ(got.received, 200U);
    EXPECT_EQ(got.sent, 80U);
    EXPECT_FALSE(got.receivedPerSecond.has_value());
}

// Units step by 1024 and show one decimal place. 1048575 bytes reads 1.0 MB and the 64-bit maximum
// reads 16.0 EB. An unknown rate reads "-", and the combined text leaves out an unknown rate
// altogether.
TEST(TrafficMeterTest, AmountsAndRatesReadAsPeopleReadThem) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1024 * 1024 - 1, "1.0 MB"},
        {1024 * 1024, "1.0 MB"},
        {std::uint64_t{5} << 30, "5.0 GB"},
        {kMax, "16.0 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ByteAmountText(c.bytes).toStdString(), c.text) << c.bytes;
    }
    EXPECT_EQ(ByteRateText(1536).toStdString(), "1.5 KB/s");
    EXPECT_EQ(ByteRateText(std::nullopt).toStdString(), "-");
    EXPECT_EQ(ByteAmountAndRateText(1536, 2048).toStdString(), "1.5 KB (2.0 KB/s)");
    EXPECT_EQ(ByteAmountAndRateText(1536, std::nullopt).toStdString(), "1.5 KB");
}

}  // namespace
}  // namespace rideze
