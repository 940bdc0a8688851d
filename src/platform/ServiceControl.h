#pragma once

#include <QString>
#include <optional>

namespace rideze {

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// The system's service manager. Windows service names are passed as they are; the
// implementation maps them to what stands for them on this system, and a name without a
// counterpart cannot be opened.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // Whether the manager can be reached and the service opened for configuration and start.
    virtual bool Open(const QString& name) = 0;
    // Current state, or nullopt when the query fails.
    virtual std::optional<ServiceState> QueryState(const QString& name) = 0;
    // Makes the service start at boot; other settings unchanged.
    virtual bool SetAutomaticStart(const QString& name) = 0;
    // Asks for a start without waiting for it to finish.
    virtual bool Start(const QString& name) = 0;
};

}  // namespace rideze
