#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include "core/Connection.h"

namespace rideze {

class ChildProcess;

// The route table around a tunnel. The client never reads the route files: it starts the
// route tool "rideze-route" in the route directory (RouteDir()) with the name of the file to
// apply and lets it work. Runs of the tool never overlap: a start waits (a bounded time) for
// the previous run to end, so a quick reconnect cannot have its routes added before the last
// attempt's routes were removed.

inline constexpr char kRouteTool[] = "rideze-route";
inline constexpr char kAddRouteFile[] = "addroute.tem";
inline constexpr char kDeleteRouteFile[] = "delroute.tem";
inline constexpr char kChinaRouteFile[] = "china.tem";

// The route tables of one client: every caller that changes them (the tunnel engine, the exit
// flow, the settings window's route repair) shares one object, which keeps the runs of the
// tool from overlapping. Thread-safe.
class RouteTables {
public:
    RouteTables() = default;
    RouteTables(const RouteTables&) = delete;
    RouteTables& operator=(const RouteTables&) = delete;

    // Mode 0 applies "addroute.tem"; any other mode "china.tem", which must exist (otherwise
    // msg_no_route_file naming it goes to `showModal` and nothing starts). A failed start logs
    // "Add route table error _code" and the error number. `vpnDevice` is the device the
    // tunnel's engine reported, which the files' word "vpn" stands for; empty before the
    // tunnel is up.
    void Add(int mode, const ModalMessage& showModal, const QString& vpnDevice = {});

    // Applies "delroute.tem". True when the route tool was started; otherwise logs
    // "delete route table error _code" and the error number, shows str_deleteroutefail in the
    // system message box and returns false.
    bool Delete();

    // Waits up to `timeoutMs` for the last run of the route tool to end; true when none runs.
    // For callers that must see the routes in place (tests, the demo).
    bool WaitForTool(int timeoutMs);
    // Whether a run of the route tool has not ended yet.
    bool Running() { return !WaitForTool(0); }

private:
    // Starts the tool for `file` once the previous run has ended. Returns 0, or the error
    // number when nothing was started.
    int StartTool(const char* file, const char* flags);

    std::mutex mutex_;
    std::shared_ptr<ChildProcess> lastRun_;
};

}  // namespace rideze
