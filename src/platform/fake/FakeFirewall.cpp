/*
 * Keeps the firewall policy in force in memory and records the name of every Apply and Remove
 * call, in order. Once Fail sets an error text, both calls report it.
 */
#include "platform/fake/FakeFirewall.h"

namespace rideze {

void FakeFirewall::Fail(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::optional<FirewallPolicy> FakeFirewall::InForce() const {
    std::lock_guard lock(mutex_);
    return inForce_;
}

std::vector<std::string> FakeFirewall::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeFirewall::Apply(const FirewallPolicy& policy, std::string& error) {
    std::lock_guard lock(mutex_);
    // The call is recorded before the failure check, so failed calls appear in Calls as well.
    calls_.push_back("apply");
    if (!failure_.empty()) {
        error = failure_;
        // A failed call leaves the policy in force unchanged.
        return false;
    }
    // A policy that blocks nothing leaves no policy in force, so Active reports false after
    // applying it.
    if (policy.BlocksAnything()) {
        inForce_ = policy;
    } else {
        inForce_.reset();
    }
    return true;
}

bool FakeFirewall::Remove(std::string& error) {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove");
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    inForce_.reset();
    return true;
}

bool FakeFirewall::Active() {
    std::lock_guard lock(mutex_);
    return inForce_.has_value();
}

}  // namespace rideze
