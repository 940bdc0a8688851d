/*
 * Turns cumulative byte counters read from a device into running totals and per-second rates, and
 * formats amounts and rates as text. TrafficMeter::Add keeps the previous reading and its time.
 * When the device changes or a counter goes back, the previous reading's counts are folded into
 * earlier sums, so reported totals keep growing across such breaks. Reset clears all of it. The
 * formatting functions present the figures in binary units.
 */
#include "core/TrafficMeter.h"

#include <iterator>

namespace rideze {

TrafficFigures TrafficMeter::Add(const DeviceBytes& reading, std::int64_t nowMs) {
    TrafficFigures figures;
    // Example: received 800 then 500 on the same device breaks continuity. 800 moves into
    // earlierReceived_, the total shows 800 + 500 = 1300, and no rate is given. The first reading
    // never yields a rate.
    const bool continues = last_ && last_->device == reading.device &&
                           reading.received >= last_->received && reading.sent >= last_->sent;
    if (last_ && !continues) {
        earlierReceived_ += last_->received;
        earlierSent_ += last_->sent;
    }
    // A rate needs two readings of one device some time apart; the clock going back or
    // standing still gives none.
    if (continues && nowMs > lastMs_) {
        const auto elapsed = static_cast<std::uint64_t>(nowMs - lastMs_);
        // Split so that no product overflows, however large the step.
        const auto perSecond = [elapsed](std::uint64_t bytes) {
            // Example: 1000 bytes over 300 ms gives 3 * 1000 = 3000, plus 100 * 1000 / 300 = 333,
            // so 3333 per second.
            return bytes / elapsed * 1000 + bytes % elapsed * 1000 / elapsed;
        };
        figures.receivedPerSecond = perSecond(reading.received - last_->received);
        figures.sentPerSecond = perSecond(reading.sent - last_->sent);
    }
    last_ = reading;
    lastMs_ = nowMs;
    figures.received = earlierReceived_ + reading.received;
    figures.sent = earlierSent_ + reading.sent;
    return figures;
}

void TrafficMeter::Reset() {
    last_.reset();
    lastMs_ = 0;
    earlierReceived_ = 0;
    earlierSent_ = 0;
}

QString ByteAmountText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Amounts under 1024 are shown in whole bytes, as in "512 B".
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    double amount = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // A figure that would print as 1024.0 goes up a unit.
    while (amount >= 1023.95 && unit + 1 < std::size(kUnits)) {
        amount /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(amount, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

QString ByteRateText(const std::optional<std::uint64_t>& perSecond) {
    // A missing rate shows "-" with no unit.
    return perSecond ? ByteAmountText(*perSecond) + QStringLiteral("/s") : QStringLiteral("-");
}

QString ByteAmountAndRateText(std::uint64_t bytes, const std::optional<std::uint64_t>& perSecond) {
    QString text = ByteAmountText(bytes);
    if (perSecond) {
        text += QStringLiteral(" (") + ByteRateText(perSecond) + QLatin1Char(')');
    }
    return text;
}

}  // namespace rideze
