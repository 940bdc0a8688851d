#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "engines/remote/RemoteEngines.h"
#include "platform/Process.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/NamespaceState.h"
#include "support/PrivateBus.h"

namespace rideze::test {

// An address in the home-country route table, and one abroad.
inline constexpr char kHomeAddress[] = "1.0.1.1";
inline constexpr char kAbroadAddress[] = "8.8.8.8";

// Waits until the routes of `state` are those of a tunnel in route `mode` through
// `tunnelDevice`: home traffic through `plainDevice` in mode 0 and through the tunnel
// otherwise, the home-country table (7456 routes more than `routesBefore`) in place in modes
// 0 and 2, traffic abroad through the tunnel. The route tool applies a table before or just
// after the tunnel comes up.
::testing::AssertionResult RoutesFollowMode(NamespaceState& state, int mode,
                                            const std::string& tunnelDevice,
                                            const std::string& plainDevice,
                                            std::size_t routesBefore);

// A second link out of a lab's client namespace, to its server namespace (192.168.78.0/24),
// for a user who moves to another network while connected. Deleted with the object.
class SecondLink {
public:
    SecondLink(std::string clientNs, std::string serverNs);
    ~SecondLink();
    const std::string& Error() const { return error_; }
    static constexpr char kDevice[] = "rzroam0";
    // The default route moves to this link, and `firstLink` loses its addresses and goes down,
    // as when the desktop leaves one network for another. Empty on success, else what failed.
    std::string MoveFrom(const std::string& firstLink);
    // Back to how the lab was: this link gone, `firstLink` up with its addresses and the
    // default route through `gateway`.
    std::string MoveBack(const std::string& firstLink, const std::string& gateway);

private:
    std::string clientNs_;
    std::string serverNs_;
    std::string error_;
    std::vector<std::string> firstAddresses_;  // "a.b.c.d/n" of the link it moved from
};

// Whether `events` hold a "reconnecting:…" followed by "connected" (after index `from`).
bool ReconnectedAfter(const QStringList& events, qsizetype from);

// What the suites of real tunnels through rideze-helper share: an application directory with
// the route tool and its files and the shipped languages, a private bus with the service
// running in the lab's client namespace, and the window program's engine on that bus.
class TunnelFixture : public AppFixture {
protected:
    // Stages the directory and starts the bus and the service in `netns`; `tapOpenVpn` is the
    // openvpn that makes the tunnel device (empty: none).
    void StartService(const std::string& netns, const QString& tapOpenVpn = {});
    void StopService();
    // Starts the service (again, as systemd would after it died).
    void StartHelper();

    // The window program's engine, reporting into `reports_`.
    RemoteTunnelEngine& Engine();

    // Starts an attempt and waits until the engine reported `upEvent` or the end; true when it
    // reported `upEvent`.
    bool Connect(const ConnectionRequest& request, const QString& upEvent, int timeoutMs);
    bool WaitEnded(int timeoutMs = 30000);
    // The tunnel taken down by the user; true when the engine reported the end.
    bool Disconnect();
    // The reports so far and the service's log, for a failure message.
    std::string Failure() const;

    // A window program of its own (rideze-tunnel-client) that connects with `request` and
    // waits; returns it once it reported "connected:", with `line` its last line, or nullptr.
    std::shared_ptr<ChildProcess> StartCaller(const ConnectionRequest& request, std::string& line);

    PrivateBus bus_;
    std::unique_ptr<HelperProcess> helper_;
    // Whom the service's openvpn becomes after its start; empty: it stays root.
    QString tunnelUser_;
    QString tunnelGroup_;
    // The service sees the unified control group hierarchy (HelperProcess::Options::cgroup2).
    bool cgroup2_ = false;
    std::unique_ptr<QDBusConnection> client_;
    EngineRecorder reports_;
    std::unique_ptr<RemoteTunnelEngine> engine_;

private:
    std::string netns_;
    QString tapOpenVpn_;
};

}  // namespace rideze::test
