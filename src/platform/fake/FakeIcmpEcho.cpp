#include "platform/fake/FakeIcmpEcho.h"

namespace rideze {

class FakeIcmpHandle : public IcmpHandle {
public:
    explicit FakeIcmpHandle(FakeIcmpEcho& owner) : owner_(owner) {}
    EchoReply SendEcho(std::uint32_t address, const QByteArray&, int) override {
        return owner_.Next(address);
    }

private:
    FakeIcmpEcho& owner_;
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

std::unique_ptr<IcmpHandle> FakeIcmpEcho::Open() {
    std::lock_guard lock(mutex_);
    if (failOpen_) {
        return nullptr;
    }
    ++opened_;
    return std::make_unique<FakeIcmpHandle>(*this);
}

EchoReply FakeIcmpEcho::Next(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    ++sent_;
    EchoReply r;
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

}  // namespace rideze
