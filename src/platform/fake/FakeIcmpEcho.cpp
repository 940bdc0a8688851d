/*
 * Answers echo requests without a network. FakeIcmpHandle pulls each reply synchronously from the
 * owner's single script. FakeIcmpMultiSocket asks the owner what each send does and keeps the
 * resulting replies in its own queue, ordered by due time, until Receive takes them. Scripts and
 * counters live in FakeIcmpEcho under its mutex; the socket's queue and in-flight counts are its
 * own and are not locked. Both kinds of handle hold a reference to their FakeIcmpEcho.
 */
#include "platform/fake/FakeIcmpEcho.h"

#include <queue>
#include <vector>

namespace rideze {

class FakeIcmpHandle : public IcmpHandle {
public:
    explicit FakeIcmpHandle(FakeIcmpEcho& owner) : owner_(owner) {}
    // The payload and the time-out are ignored; the outcome comes entirely from the owner's
    // script.
    EchoReply SendEcho(std::uint32_t address, const QByteArray&, int) override {
        return owner_.Next(address);
    }

private:
    FakeIcmpEcho& owner_;
};

class FakeIcmpMultiSocket : public IcmpMultiSocket {
    using Clock = std::chrono::steady_clock;

public:
    explicit FakeIcmpMultiSocket(FakeIcmpEcho& owner) : owner_(owner) {}

    SendStatus Send(std::uint32_t address, std::uint16_t sequence, const QByteArray& payload,
                    Clock::time_point& sentAt) override {
        const Clock::time_point now = Clock::now();
        // sentAt is set even when the send then comes back busy or failed.
        sentAt = now;
        const FakeIcmpEcho::MultiOutcome outcome = owner_.NextMulti(address);
        if (outcome.status != SendStatus::kSent) {
            return outcome.status;
        }
        // A clash means a reply with this sequence number is still queued. It is counted even if
        // this send's own reply will be lost.
        if (inFlight_[sequence] > 0) {
            owner_.NoteClash();
        }
        // A negative delay means the request is lost: no reply is queued and nothing counts as in
        // flight.
        if (outcome.delayMs >= 0) {
            ++inFlight_[sequence];
            MultiEchoReply reply;
            reply.address = outcome.from;
            reply.sequence = sequence;
            reply.dataSize = static_cast<std::uint16_t>(payload.size());
            // The receive time is the due time, not the moment Receive hands the reply out.
            reply.received = now + std::chrono::milliseconds(outcome.delayMs);
            pending_.push(Pending{reply, order_++});
        }
        return SendStatus::kSent;
    }

    std::optional<MultiEchoReply> Receive(int timeoutMs) override {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        // When nothing is due by the deadline, Receive sleeps the whole time-out and returns
        // nullopt; the reply stays queued. Example: a reply due in 30 ms and a 20 ms time-out
        // gives nullopt after 20 ms, and the next call returns it.
        if (pending_.empty() || pending_.top().reply.received > deadline) {
            std::this_thread::sleep_until(deadline);
            return std::nullopt;
        }
        // This returns at once if the due time has already passed.
        std::this_thread::sleep_until(pending_.top().reply.received);
        const MultiEchoReply reply = pending_.top().reply;
        pending_.pop();
        // Releasing the sequence number stops later sends with the same number from counting as
        // clashes.
        --inFlight_[reply.sequence];
        return reply;
    }

private:
    struct Pending {
        MultiEchoReply reply;
        std::uint64_t order;  // replies due at once come in send order
        // With std::greater the queue's top is the earliest reply; replies due at the same time go
        // out in send order.
        bool operator>(const Pending& other) const {
            return reply.received != other.reply.received ? reply.received > other.reply.received
                                                          : order > other.order;
        }
    };

    FakeIcmpEcho& owner_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    // Holds one counter for each of the 65536 possible 16-bit sequence numbers, indexed directly.
    std::vector<int> inFlight_ = std::vector<int>(65536, 0);
    std::uint64_t order_ = 0;
};

void FakeIcmpEcho::Script(const QList<int>& replyTimesMs) {
    std::lock_guard lock(mutex_);
    script_ = replyTimesMs;
}

int FakeIcmpEcho::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int FakeIcmpEcho::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void FakeIcmpEcho::ScriptMulti(std::uint32_t address, const QList<int>& replyTimesMs) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier script for the address and starts it again from its first entry.
    multiScripts_[address] = AddressScript{replyTimesMs, 0};
}

void FakeIcmpEcho::ReplyFrom(std::uint32_t address, std::uint32_t from) {
    std::lock_guard lock(mutex_);
    replyFrom_[address] = from;
}

void FakeIcmpEcho::FailSend(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    // Addresses only accumulate; no member removes one.
    failSend_.append(address);
}

void FakeIcmpEcho::BusySends(int count) {
    std::lock_guard lock(mutex_);
    busySends_ = count;
}

int FakeIcmpEcho::multiOpened() const {
    std::lock_guard lock(mutex_);
    return multiOpened_;
}

int FakeIcmpEcho::multiSent() const {
    std::lock_guard lock(mutex_);
    return multiSent_;
}

int FakeIcmpEcho::sequenceClashes() const {
    std::lock_guard lock(mutex_);
    return clashes_;
}

int FakeIcmpEcho::multiThreads() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(multiThreads_.size());
}

std::unique_ptr<IcmpHandle> FakeIcmpEcho::Open() {
    std::lock_guard lock(mutex_);
    if (failOpen_) {
        return nullptr;
    }
    ++opened_;
    return std::make_unique<FakeIcmpHandle>(*this);
}

bool FakeIcmpEcho::Available() {
    std::lock_guard lock(mutex_);
    return !failOpen_;
}

std::unique_ptr<IcmpMultiSocket> FakeIcmpEcho::OpenMulti() {
    std::lock_guard lock(mutex_);
    if (failOpen_) {
        return nullptr;
    }
    ++multiOpened_;
    return std::make_unique<FakeIcmpMultiSocket>(*this);
}

EchoReply FakeIcmpEcho::Next(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    ++sent_;
    EchoReply r;
    // A negative entry is consumed and reported as a time-out. An empty script times out without
    // consuming anything. For example, the script {10, -1} gives a 10 ms success, then a time-out,
    // then only time-outs.
    if (script_.isEmpty() || script_.front() < 0) {
        if (!script_.isEmpty()) {
            script_.pop_front();
        }
        r.status = kIpReqTimedOut;
        return r;
    }
    r.status = kIpSuccess;
    r.address = address;
    r.roundTripMs = static_cast<std::uint32_t>(script_.takeFirst());
    return r;
}

FakeIcmpEcho::MultiOutcome FakeIcmpEcho::NextMulti(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    // The calling thread is recorded on every multi send, including busy and failed ones.
    multiThreads_.insert(std::this_thread::get_id());
    MultiOutcome outcome;
    // The busy count is checked first, so it is used up even by sends to addresses set to fail.
    if (busySends_ > 0) {
        --busySends_;
        outcome.status = IcmpMultiSocket::SendStatus::kBusy;
        return outcome;
    }
    if (failSend_.contains(address)) {
        outcome.status = IcmpMultiSocket::SendStatus::kFailed;
        return outcome;
    }
    // Counts only sends that get past both the busy and the failure checks.
    ++multiSent_;
    // The reply comes from the address itself unless ReplyFrom redirected it.
    outcome.from = replyFrom_.value(address, address);
    const auto script = multiScripts_.find(address);
    if (script != multiScripts_.end() && !script->replies.isEmpty()) {
        outcome.delayMs = script->replies.at(script->next);
        // The script wraps around: {5, -1} gives 5 ms, lost, 5 ms, lost, and so on. Unscripted
        // addresses keep delayMs at -1, so they never answer.
        script->next = (script->next + 1) % script->replies.size();
    }
    return outcome;
}

void FakeIcmpEcho::NoteClash() {
    std::lock_guard lock(mutex_);
    ++clashes_;
}

}  // namespace rideze
