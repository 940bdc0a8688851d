#pragma once

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>

namespace rideze {

// Decides whether a caller of the root service may do what an action guards. The service asks
// it for every method that changes the system, while it looks up the caller's user: a caller
// running as root is allowed whatever the answer.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    // Calls `done` exactly once, on the service's thread, with whether `busName` (the caller's
    // unique name on the bus) may do `action`. May answer before returning.
    virtual void Check(const QString& action, const QString& busName,
                       std::function<void(bool allowed)> done) = 0;
};

// polkit over the system bus: org.freedesktop.PolicyKit1.Authority.CheckAuthorization for the
// caller's bus name, with user interaction allowed (an agent of the caller's session may ask
// for a password). An error is a refusal, after one more try when polkitd was not reached (a
// restart, say); every refusal goes to the service's log with polkit's own reason.
class PolkitAuthorizer final : public Authorizer {
public:
    explicit PolkitAuthorizer(QDBusConnection bus);
    void Check(const QString& action, const QString& busName,
               std::function<void(bool allowed)> done) override;

private:
    void Ask(const QString& action, const QString& busName, int tries,
             std::shared_ptr<std::function<void(bool allowed)>> done);

    QDBusConnection bus_;
};

}  // namespace rideze
