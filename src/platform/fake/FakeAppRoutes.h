#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/AppRoutes.h"

namespace rideze {

// Records what the service puts in force; a refusal can be arranged.
class FakeAppRoutes final : public AppRoutes {
public:
    bool Apply(const AppRoutePolicy& policy, std::string& error) override {
        if (!refusal.empty()) {
            error = refusal;
            return false;
        }
        applied.push_back(policy);
        inForce = policy;
        return true;
    }
    bool Remove(std::string& error) override {
        if (!refusal.empty()) {
            error = refusal;
            return false;
        }
        ++removals;
        inForce = AppRoutePolicy{};
        return true;
    }

    bool GroupExists(const std::string& path) override { return gone.count(path) == 0; }

    std::string refusal;         // non-empty: every call fails with it
    std::set<std::string> gone;  // groups that are no longer there
    std::vector<AppRoutePolicy> applied;
    AppRoutePolicy inForce;
    int removals = 0;
};

}  // namespace rideze
