/*
 * Scripts each named service: Start sets its started flag, and QueryState answers from the
 * behaviour and that flag, counting start-pending replies for services that start normally. Every
 * method appends its call to calls_ under one mutex before answering.
 */
#include "platform/fake/FakeServiceControl.h"

namespace rideze {

void FakeServiceControl::Set(const QString& name, Behaviour b) {
    std::lock_guard lock(mutex_);
    services_[name] = Service{b, false, 0};
}

QStringList FakeServiceControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeServiceControl::Open(const QString& name) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("open ") + name);
    // value() on an unknown name yields a default Service, whose behaviour is AlreadyRunning, so
    // services never Set can be opened.
    return services_.value(name).behaviour != Behaviour::CannotOpen;
}

std::optional<ServiceState> FakeServiceControl::QueryState(const QString& name) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("query ") + name);
    // operator[] keeps an unknown service in the table, so the counter changed below persists
    // between queries.
    Service& s = services_[name];
    switch (s.behaviour) {
        case Behaviour::AlreadyRunning:
            return ServiceState::Running;
        case Behaviour::QueryFails:
            return std::nullopt;
        case Behaviour::QueryFailsLater:
            if (s.started) {
                return std::nullopt;
            }
            return ServiceState::Stopped;
        case Behaviour::NeverRunning:
            return s.started ? ServiceState::StartPending : ServiceState::Stopped;
        // Behaviours without a case of their own: after Start, pendingQueries 0 and 1 each give
        // StartPending and step up, and from 2 on every query gives Running.
        default:
            if (!s.started) {
                return ServiceState::Stopped;
            }
            if (s.pendingQueries < 2) {
                ++s.pendingQueries;
                return ServiceState::StartPending;
            }
            return ServiceState::Running;
    }
}

bool FakeServiceControl::SetAutomaticStart(const QString& name) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("auto ") + name);
    return services_.value(name).behaviour != Behaviour::ConfigFails;
}

bool FakeServiceControl::Start(const QString& name) {
    std::lock_guard lock(mutex_);
    calls_.append(QStringLiteral("start ") + name);
    Service& s = services_[name];
    if (s.behaviour == Behaviour::StartFails) {
        return false;
    }
    s.started = true;
    return true;
}

}  // namespace rideze
