#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Firewall.h"

namespace rideze {

// The policy in force in memory, every call recorded. Safe from any thread.
class FakeFirewall : public Firewall {
public:
    // Makes every later Apply and Remove fail with this text; empty: succeed.
    void Fail(std::string error);

    // The policy in force; nullopt when none.
    std::optional<FirewallPolicy> InForce() const;
    // "apply" or "remove" per call, in order.
    std::vector<std::string> Calls() const;

    bool Apply(const FirewallPolicy& policy, std::string& error) override;
    bool Remove(std::string& error) override;
    bool Active() override;

private:
    mutable std::mutex mutex_;
    std::optional<FirewallPolicy> inForce_;
    std::vector<std::string> calls_;
    std::string failure_;
};

}  // namespace rideze
