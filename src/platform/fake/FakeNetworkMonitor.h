#pragma once

#include "platform/NetworkMonitor.h"

namespace rideze {

// A network manager the test steers: each change calls the callback as the real one does.
class FakeNetworkMonitor : public NetworkMonitor {
public:
    Network Primary() const override { return primary_; }
    QList<Network> Known() const override { return known_; }

    void SetPrimary(const Network& network) {
        primary_ = network;
        Changed();
    }
    void SetKnown(const QList<Network>& known) {
        known_ = known;
        Changed();
    }

private:
    Network primary_;
    QList<Network> known_;
};

}  // namespace rideze
