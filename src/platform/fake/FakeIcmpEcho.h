#pragma once

#include <QList>
#include <mutex>

#include "platform/IcmpEcho.h"

namespace rideze {

// Answers echo requests from a script: each SendEcho takes the next reply in order
// (nullopt = no answer within the time-out). When the script runs out, requests time out.
class FakeIcmpEcho : public IcmpEcho {
public:
    // A reply of `ms` milliseconds, or a lost request for a negative value.
    void Script(const QList<int>& replyTimesMs);
    void FailOpen(bool fail) { failOpen_ = fail; }
    int sent() const;
    int opened() const;

    std::unique_ptr<IcmpHandle> Open() override;

private:
    friend class FakeIcmpHandle;
    EchoReply Next(std::uint32_t address);

    mutable std::mutex mutex_;
    QList<int> script_;
    bool failOpen_ = false;
    int sent_ = 0;
    int opened_ = 0;
};

}  // namespace rideze
