#include "core/LatencyProbe.h"

#include <QStringView>
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <arpa/inet.h>

#include "platform/IcmpEcho.h"
#include "platform/Platform.h"
#include "platform/Worker.h"

namespace rideze {

bool IsProbeTarget(std::uint32_t address) {
    const std::uint32_t host = ntohl(address);
    const std::uint32_t first = host >> 24;
    return first != 0 && first != 127 && first < 224;
}

namespace {

using Clock = std::chrono::steady_clock;

// Sequence numbers are 16 bits. Keeping a margin free means a new request never has to wait
// for a free one while a batch of any size runs, and a number is taken again only after
// (nearly) all others had their turn, so a very late reply finds its number long retired.
constexpr std::size_t kSequenceCount = 65536;
constexpr std::size_t kMaxOutstanding = kSequenceCount - 4096;
// Sends between two looks at the receive queue, and replies taken per look: the queue must
// not overflow while thousands of requests go out.
constexpr int kSendBurst = 64;
constexpr int kReceiveBurst = 256;
// How long to wait before trying a busy socket again.
constexpr int kBusyWaitMs = 1;

// The echoes of one address, averaged the one way both EchoProbe and the batches use: when
// every echo was answered the slowest is dropped, otherwise the answered ones are averaged;
// none answered is a time-out.
class EchoTally {
public:
    void Add(bool answered, std::uint32_t roundTripMs) {
        last_ = roundTripMs;
        if (answered) {
            sum_ += roundTripMs;
            largest_ = std::max(largest_, roundTripMs);
            ++answered_;
        }
    }

    EchoResult Result(std::uint32_t address, int echoCount) const {
        EchoResult result;
        result.address = address;
        if (answered_ == 0) {
            result.status = kIpReqTimedOut;
            result.roundTripMs = last_;
            return result;
        }
        std::uint32_t sum = sum_;
        int answered = answered_;
        if (answered == echoCount) {
            // One slow outlier must not spoil the figure.
            sum -= largest_;
            --answered;
        }
        result.status = kIpSuccess;
        result.roundTripMs = answered > 0 ? sum / static_cast<std::uint32_t>(answered) : 0;
        return result;
    }

private:
    int answered_ = 0;
    std::uint32_t sum_ = 0;
    std::uint32_t largest_ = 0;
    std::uint32_t last_ = 0;
};

EchoResult TimedOut(std::uint32_t address) {
    EchoResult result;
    result.address = address;
    result.status = kIpReqTimedOut;
    return result;
}

class Batch {
public:
    Batch(const std::vector<std::uint32_t>& addresses, const QByteArray& payload,
          const std::function<void(const EchoResult&, std::size_t)>& onResult, ProbeTiming timing,
          IcmpMultiSocket& socket)
        : payload_(payload),
          onResult_(onResult),
          timing_(timing),
          timeout_(std::chrono::milliseconds(std::max(timing.timeoutMs, 0))),
          socket_(socket),
          slots_(kSequenceCount),
          remaining_(addresses.size()) {
        entries_.reserve(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            Entry entry;
            entry.address = addresses[i];
            entries_.push_back(entry);
            ready_.push_back(i);
        }
    }

    void Run() {
        // A batch that asks for no echoes at all has every entry done at once.
        if (timing_.echoCount <= 0) {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                onResult_(TimedOut(entries_[i].address), i);
            }
            return;
        }
        while (remaining_ > 0) {
            const bool busy = SendReady();
            int waitMs = 0;
            if (busy) {
                waitMs = kBusyWaitMs;
            } else if (ready_.empty() || outstanding_ >= kMaxOutstanding) {
                DropStaleExpiries();
                if (!expiries_.empty()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        expiries_.front().deadline - Clock::now());
                    waitMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
                }
            }
            for (int taken = 0; taken < kReceiveBurst; ++taken) {
                // Nothing came in from here on; time after the call might include a
                // preemption during which a reply did come.
                const Clock::time_point asked = Clock::now();
                const std::optional<MultiEchoReply> reply =
                    socket_.Receive(taken == 0 ? waitMs : 0);
                if (!reply) {
                    Expire(asked);
                    break;
                }
                Take(*reply);
                // Replies come in the order they arrived: whatever arrived before this one
                // has been seen, so requests due before it are lost.
                Expire(reply->received);
            }
        }
    }

private:
    struct Entry {
        std::uint32_t address = 0;
        int echoesDone = 0;
        EchoTally tally;
        std::optional<Clock::time_point> busySince;
    };
    struct Slot {
        bool outstanding = false;
        std::uint32_t generation = 0;
        std::size_t entry = 0;
        Clock::time_point sent;
    };
    struct Expiry {
        Clock::time_point deadline;
        std::uint16_t sequence;
        std::uint32_t generation;
    };

    // Sends the next echo of entries that wait for one, up to a burst. Returns true when the
    // socket was busy and the rest must wait a little.
    bool SendReady() {
        int sent = 0;
        while (!ready_.empty() && sent < kSendBurst && outstanding_ < kMaxOutstanding) {
            const std::size_t index = ready_.front();
            Entry& entry = entries_[index];
            const std::uint16_t sequence = FreeSequence();
            Clock::time_point at = Clock::now();
            const IcmpMultiSocket::SendStatus status =
                socket_.Send(entry.address, sequence, payload_, at);
            if (status == IcmpMultiSocket::SendStatus::kBusy) {
                // A request that cannot go out for a whole time-out is as good as lost.
                if (!entry.busySince) {
                    entry.busySince = at;
                } else if (at - *entry.busySince >= timeout_) {
                    ready_.pop_front();
                    entry.busySince.reset();
                    FinishEcho(index, std::nullopt);
                    continue;
                }
                return true;
            }
            ready_.pop_front();
            entry.busySince.reset();
            if (status == IcmpMultiSocket::SendStatus::kFailed) {
                // Nothing went out, so nothing can come back: no point waiting.
                FinishEcho(index, std::nullopt);
                continue;
            }
            Slot& slot = slots_[sequence];
            slot.outstanding = true;
            ++slot.generation;
            slot.entry = index;
            slot.sent = at;
            expiries_.push_back(Expiry{at + timeout_, sequence, slot.generation});
            ++outstanding_;
            nextSequence_ = static_cast<std::uint16_t>(sequence + 1);
            ++sent;
        }
        return false;
    }

    std::uint16_t FreeSequence() const {
        std::uint16_t sequence = nextSequence_;
        while (slots_[sequence].outstanding) {
            ++sequence;
        }
        return sequence;
    }

    void Take(const MultiEchoReply& reply) {
        Slot& slot = slots_[reply.sequence];
        // Late, duplicated, or not ours: a reply counts only for the request it answers.
        if (!slot.outstanding || entries_[slot.entry].address != reply.address ||
            reply.received - slot.sent > timeout_) {
            return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(reply.received - slot.sent, Clock::duration::zero()));
        Retire(slot);
        FinishEcho(slot.entry, static_cast<std::uint32_t>(elapsed.count()));
    }

    void Retire(Slot& slot) {
        slot.outstanding = false;
        --outstanding_;
    }

    void DropStaleExpiries() {
        while (!expiries_.empty()) {
            const Expiry& front = expiries_.front();
            const Slot& slot = slots_[front.sequence];
            if (slot.outstanding && slot.generation == front.generation) {
                return;
            }
            expiries_.pop_front();
        }
    }

    // Every request whose time-out ended before `horizon` is lost.
    void Expire(Clock::time_point horizon) {
        for (;;) {
            DropStaleExpiries();
            if (expiries_.empty() || expiries_.front().deadline >= horizon) {
                return;
            }
            Slot& slot = slots_[expiries_.front().sequence];
            expiries_.pop_front();
            Retire(slot);
            FinishEcho(slot.entry, std::nullopt);
        }
    }

    // Books one echo of entry `index`: its round trip, or nullopt when it was lost.
    void FinishEcho(std::size_t index, std::optional<std::uint32_t> roundTripMs) {
        Entry& entry = entries_[index];
        entry.tally.Add(roundTripMs.has_value(), roundTripMs.value_or(0));
        if (++entry.echoesDone < timing_.echoCount) {
            ready_.push_back(index);
            return;
        }
        --remaining_;
        onResult_(entry.tally.Result(entry.address, timing_.echoCount), index);
    }

    const QByteArray& payload_;
    const std::function<void(const EchoResult&, std::size_t)>& onResult_;
    const ProbeTiming timing_;
    const Clock::duration timeout_;
    IcmpMultiSocket& socket_;

    std::vector<Entry> entries_;
    std::deque<std::size_t> ready_;  // entries whose next echo is to be sent
    std::vector<Slot> slots_;        // by sequence number
    std::deque<Expiry> expiries_;    // in send order, so in deadline order
    std::size_t outstanding_ = 0;
    std::uint16_t nextSequence_ = 1;
    std::size_t remaining_;
};

}  // namespace

EchoResult EchoProbe(std::uint32_t address, const QByteArray& payload) {
    const std::unique_ptr<IcmpHandle> handle = platform::icmp().Open();
    if (!handle) {
        return TimedOut(address);
    }
    // One echo after the other, with the batches' default count and time-out.
    const ProbeTiming timing;
    EchoTally tally;
    for (int i = 0; i < timing.echoCount; ++i) {
        const EchoReply reply = handle->SendEcho(address, payload, timing.timeoutMs);
        tally.Add(reply.status == kIpSuccess, reply.roundTripMs);
    }
    return tally.Result(address, timing.echoCount);
}

QByteArray ProbePayload() {
    return QByteArray(32, '\x45');
}

void RunProbeBatch(const std::vector<std::uint32_t>& addresses, const QByteArray& payload,
                   const std::function<void(const EchoResult&, std::size_t entryIndex)>& onResult,
                   ProbeTiming timing) {
    if (addresses.empty()) {
        return;
    }
    const std::unique_ptr<IcmpMultiSocket> socket = platform::icmp().OpenMulti();
    if (!socket) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            onResult(TimedOut(addresses[i]), i);
        }
        return;
    }
    Batch(addresses, payload, onResult, timing, *socket).Run();
}

void StartProbeBatch(const std::shared_ptr<ProbeCounters>& counters,
                     std::vector<std::uint32_t> addresses,
                     std::function<void(EchoResult, std::size_t)> onResult) {
    counters->running.fetch_add(1);
    try {
        StartWorker([counters, addresses = std::move(addresses), onResult = std::move(onResult)] {
            RunProbeBatch(addresses, ProbePayload(),
                          [&onResult](const EchoResult& result, std::size_t index) {
                              onResult(result, index);
                          });
            // Last: the batch's socket is closed by now.
            counters->running.fetch_sub(1);
        });
    } catch (...) {
        counters->running.fetch_sub(1);
        throw;
    }
}

std::uint32_t DelayByAddress::Lookup(std::uint32_t address) const {
    const auto found = delays_.find(address);
    return found == delays_.end() ? 0 : found->second;
}

void DelayByAddress::Store(std::uint32_t address, std::uint32_t delayMs) {
    delays_[address] = delayMs;
}

std::uint32_t DelayOf(const EchoResult& result) {
    return result.status == kIpSuccess ? result.roundTripMs : 0;
}

QString DelayText(std::uint32_t delayMs, const QString& serverName, const QString& timeoutText) {
    if (delayMs == 0) {
        return timeoutText;
    }
    return QString::number(ShownDelay(delayMs, serverName)) + QLatin1StringView("ms");
}

std::uint32_t ShownDelay(std::uint32_t delayMs, const QString& serverName) {
    const bool free = serverName.contains(QStringView(u"免费")) ||
                      serverName.contains(QStringView(u"免費")) ||
                      serverName.contains(QLatin1StringView("FREE"));
    return free ? delayMs + 100 : delayMs;
}

}  // namespace rideze
