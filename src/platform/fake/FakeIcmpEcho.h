#pragma once

#include <QHash>
#include <QList>
#include <mutex>
#include <set>
#include <thread>

#include "platform/IcmpEcho.h"

namespace rideze {

// Answers echo requests from a script: each SendEcho takes the next reply in order
// (nullopt = no answer within the time-out). When the script runs out, requests time out.
//
// Multi-target sockets answer in real time from per-address scripts: a request to an address
// takes the next entry of that address's script (a reply that many milliseconds after the
// send, or none for a negative value); at the end the script starts over. Unscripted
// addresses never answer. A reply's receive time is exactly its due time, however late the
// caller picks it up, as a kernel time stamp would be.
class FakeIcmpEcho : public IcmpEcho {
public:
    // A reply of `ms` milliseconds, or a lost request for a negative value.
    void Script(const QList<int>& replyTimesMs);
    // Fails Open and OpenMulti.
    void FailOpen(bool fail) { failOpen_ = fail; }
    int sent() const;
    int opened() const;

    void ScriptMulti(std::uint32_t address, const QList<int>& replyTimesMs);
    // Replies to requests for `address` come from `from` instead.
    void ReplyFrom(std::uint32_t address, std::uint32_t from);
    // Sends to `address` fail at once.
    void FailSend(std::uint32_t address);
    // The next `count` send attempts on multi sockets find the socket busy.
    void BusySends(int count);
    int multiOpened() const;
    int multiSent() const;
    // Requests sent with a sequence number whose earlier request's reply was still on its way.
    int sequenceClashes() const;
    // How many distinct threads used multi sockets.
    int multiThreads() const;

    std::unique_ptr<IcmpHandle> Open() override;
    std::unique_ptr<IcmpMultiSocket> OpenMulti() override;
    bool Available() override;

private:
    friend class FakeIcmpHandle;
    friend class FakeIcmpMultiSocket;
    EchoReply Next(std::uint32_t address);

    // What a multi socket's send to `address` does: nullopt when the send fails or is busy
    // (`busy` tells which), else the reply delay (negative: lost) and the reply's source.
    struct MultiOutcome {
        IcmpMultiSocket::SendStatus status = IcmpMultiSocket::SendStatus::kSent;
        int delayMs = -1;
        std::uint32_t from = 0;
    };
    MultiOutcome NextMulti(std::uint32_t address);
    void NoteClash();

    mutable std::mutex mutex_;
    QList<int> script_;
    bool failOpen_ = false;
    int sent_ = 0;
    int opened_ = 0;

    struct AddressScript {
        QList<int> replies;
        qsizetype next = 0;
    };
    QHash<std::uint32_t, AddressScript> multiScripts_;
    QHash<std::uint32_t, std::uint32_t> replyFrom_;
    QList<std::uint32_t> failSend_;
    int busySends_ = 0;
    int multiOpened_ = 0;
    int multiSent_ = 0;
    int clashes_ = 0;
    std::set<std::thread::id> multiThreads_;
};

}  // namespace rideze
