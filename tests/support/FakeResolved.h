#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace rideze::test {

// A stand-in for systemd-resolved on a test's bus: it owns org.freedesktop.resolve1, answers
// the link calls of its Manager object and records them, from a thread of its own (so that
// a blocking call from the test's thread is answered). Stopped by the destructor.
class FakeResolved {
public:
    FakeResolved();
    ~FakeResolved();
    FakeResolved(const FakeResolved&) = delete;
    FakeResolved& operator=(const FakeResolved&) = delete;

    // The bus policy that lets root own the name and anyone call it, for PrivateBus::Start's
    // extra policies; written into `dir`.
    static QString BusPolicy(const QString& dir);

    // Connects to the bus at `address` and owns the name; false when it could not.
    bool Start(const QString& address);
    void Stop();

    // An older resolved: SetLinkDefaultRoute is an unknown method.
    void LackDefaultRoute(bool lack);

    // The calls so far, one line each: "SetLinkDNS 1 10.0.0.1,10.0.0.2",
    // "SetLinkDomains 1 ~." (a routing-only domain gets "~", none: nothing after the index),
    // "SetLinkDefaultRoute 1 true", "RevertLink 1".
    QStringList Calls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace rideze::test
