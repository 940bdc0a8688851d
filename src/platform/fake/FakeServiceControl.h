#pragma once

#include <QHash>
#include <QStringList>
#include <mutex>

#include "platform/ServiceControl.h"

namespace rideze {

// A scriptable service manager. Each service has a behaviour; the fake records every call.
class FakeServiceControl : public ServiceControl {
public:
    enum class Behaviour {
        AlreadyRunning,   // reports running at once
        StartsNormally,   // stopped; after Start reports start-pending twice, then running
        CannotOpen,       // Open fails
        QueryFails,       // the first status query fails
        ConfigFails,      // SetAutomaticStart fails
        StartFails,       // Start fails
        NeverRunning,     // starts but stays start-pending for ever
        QueryFailsLater,  // starts, then status queries fail
    };

    void Set(const QString& name, Behaviour b);
    // Calls seen, as "open X", "query X", "auto X", "start X".
    QStringList calls() const;

    bool Open(const QString& name) override;
    std::optional<ServiceState> QueryState(const QString& name) override;
    bool SetAutomaticStart(const QString& name) override;
    bool Start(const QString& name) override;

private:
    struct Service {
        Behaviour behaviour = Behaviour::AlreadyRunning;
        bool started = false;
        int pendingQueries = 0;
    };
    mutable std::mutex mutex_;
    QHash<QString, Service> services_;
    QStringList calls_;
};

}  // namespace rideze
