#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace rideze {

// A reading of the tunnel device's byte counters: the device's index (another device, after
// a reconnect, counts from 0 again) and its totals.
struct DeviceBytes {
    int device = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The tunnel's traffic as it is shown: bytes since the tunnel came up and the rate of the
// last interval, in bytes a second (unknown after the first reading and after the counters
// started again).
struct TrafficFigures {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> receivedPerSecond;
    std::optional<std::uint64_t> sentPerSecond;
};

// Turns device readings into totals and rates. A reading of another device, or one whose
// counters went back (the device was made again under the same index), starts the counting
// anew from that device's zero; what the devices before it carried stays in the totals.
class TrafficMeter {
public:
    // `nowMs`: a steady clock.
    TrafficFigures Add(const DeviceBytes& reading, std::int64_t nowMs);
    // Forgets every reading: the next is the first.
    void Reset();

private:
    std::optional<DeviceBytes> last_;
    std::int64_t lastMs_ = 0;
    // What the devices before the current one carried.
    std::uint64_t earlierReceived_ = 0;
    std::uint64_t earlierSent_ = 0;
};

// An amount of bytes as people read it: "512 B", "1.5 KB", "20.3 MB" (units of 1024).
QString ByteAmountText(std::uint64_t bytes);
// A rate: "1.5 KB/s"; "-" while it is not known.
QString ByteRateText(const std::optional<std::uint64_t>& perSecond);
// An amount with its rate when that is known: "1.5 MB (2.0 KB/s)", or "1.5 MB".
QString ByteAmountAndRateText(std::uint64_t bytes, const std::optional<std::uint64_t>& perSecond);

}  // namespace rideze
