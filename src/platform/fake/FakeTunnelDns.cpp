/*
 * Records each Apply and Restore as a line in calls_ and keeps the last successful Apply as the
 * servers in force, all under one mutex.
 */
#include "platform/fake/FakeTunnelDns.h"

#include <utility>

namespace rideze {

void FakeTunnelDns::Fail(QString error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::optional<FakeTunnelDns::InForce> FakeTunnelDns::Applied() const {
    std::lock_guard lock(mutex_);
    return inForce_;
}

QStringList FakeTunnelDns::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeTunnelDns::Apply(const QString& device, const QStringList& servers, bool routeAll,
                          QString& error) {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so failed applies are still in Calls.
    calls_.append(QStringLiteral("apply %1 %2 %3")
                      .arg(device, servers.join(u','),
                           routeAll ? QStringLiteral("route-all") : QStringLiteral("first")));
    // A failed Apply leaves what was in force before unchanged.
    if (!failure_.isEmpty()) {
        error = failure_;
        return false;
    }
    inForce_ = InForce{device, servers, routeAll};
    return true;
}

bool FakeTunnelDns::Restore(QString&) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("restore"));
    // Restore always succeeds and clears what is in force, even when nothing was.
    inForce_.reset();
    return true;
}

}  // namespace rideze
