#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Connection.h"
#include "engines/drivers/TapAdapter.h"
#include "engines/routes/RouteTable.h"

namespace rideze {

class ChildProcess;

// The management socket's name: the engine listens on it inside the run directory, which only
// root may enter, and openvpn connects to it as the interface's client; whoever holds the
// other end controls the tunnel.
inline constexpr char kExitEventName[] = "rideze_exit_event";

// What the engine needs from its surroundings; tests point it elsewhere.
struct OpenVpnEnvironment {
    TapTools tapTools;
    // A modal box owned by the main window; returns when the box is closed.
    ModalMessage showModal;
    // Where the generated client.ovpn and the management socket go (made 0700); empty: the
    // OpenVPN directory, beside the template.
    QString runDir;
    // Receives what OpenVPN prints, `fresh` at the start of each run; default: "openvpn.log"
    // in the application directory (AppendOpenVpnLog).
    std::function<void(const QByteArray& data, bool fresh)> log;
    // Told the process id of each OpenVPN started, from the engine's thread.
    std::function<void(int pid)> onProcessStarted;
    // The client's route tables, shared with whoever else changes them; null: the engine's
    // own.
    std::shared_ptr<RouteTables> routes;
    // The system user and group openvpn becomes once it has opened the tunnel device and set
    // its addresses and routes, so that a fault a server reaches in it is not root's; empty:
    // it stays root (tests, a build tree).
    QString tunnelUser;
    QString tunnelGroup;
};

// Brings one OpenVPN tunnel up and down at a time. OpenVPN is started in the OpenVPN directory
// (the template's, with the CA it names) with the generated client.ovpn of the run directory; its
// standard output and error come through one pipe (error and inactivity markers read line by
// line, everything copied to "openvpn.log"), and it is driven through its management socket:
// the credentials are answered there, once per attempt, the tunnel counts as up when its state
// notification says CONNECTED,SUCCESS, and the stop is "signal SIGTERM" there. When the socket is
// not open, a stop ends the process. After any end of OpenVPN, a killed one too, nothing of the
// tunnel is left: no address on the tunnel device, no route through it, no host route to the server
// and no other route beside the tunnel that OpenVPN said it added (a pushed route through the old
// gateway, say), unless the machine had that route before.
//
// Start, Stop and Abort are called on the owner's thread; StopOpenVpn from any thread.
// Reports go to `reports` from the engine's threads.
class OpenVpnProcess final : public TunnelEngine {
public:
    OpenVpnProcess(EngineCallbacks& reports, OpenVpnEnvironment environment = {});
    // Stops a running OpenVPN and waits for the engine's threads.
    ~OpenVpnProcess() override;
    OpenVpnProcess(const OpenVpnProcess&) = delete;
    OpenVpnProcess& operator=(const OpenVpnProcess&) = delete;

    // Starts OpenVpnConnectWorker for `request`.
    void Start(const ConnectionRequest& request) override;
    // Starts OpenVpnStopWorker.
    void Stop() override;
    // StopOpenVpn, without the status text of the user's disconnect.
    void Abort() override { StopOpenVpn(); }
    // openvpn keeps sending from the old network's address until its pings run out: it is
    // told to restart its connection, which also puts its route to the server through the
    // new way out.
    bool NetworkChanged() override;

    // Asks OpenVPN to end: through the management socket when it is open, otherwise by ending
    // the process. A stop before OpenVPN was started cancels the attempt.
    void StopOpenVpn();

    // Whether an attempt's worker is still running.
    bool AttemptRunning() const { return attemptRunning_.load(); }
    // The process id of the latest OpenVPN started, 0 when none was.
    int OpenVpnPid() const;
    // The device OpenVPN named in its output ("TUN/TAP device NAME opened"), or empty.
    QByteArray TunnelAdapterName() const;

    // The password travels to OpenVPN only inside these lines; the log never sees them.
    static QByteArray UsernameCommand(const QByteArray& user);
    static QByteArray PasswordCommand(const QByteArray& password);

private:
    struct Attempt;

    void OpenVpnConnectWorker(const std::shared_ptr<Attempt>& attempt);
    void OpenVpnStopWorker();
    // Returns after OpenVPN's output pipe has closed (or when it could not start).
    void RunOpenVpn(Attempt& attempt);
    void SuperviseOpenVpn(Attempt& attempt, int outputFd);
    void OnOpenVpnOutput(Attempt& attempt, const QByteArray& line);
    void OnManagementLine(Attempt& attempt, const QByteArray& line);
    // The management interface said the tunnel is up: routes of mode 1, the report.
    void OnTunnelUp(Attempt& attempt);
    void OnOpenVpnExit(Attempt& attempt);
    // Ends the attempt before OpenVPN ran: the route table of mode 0 comes off again.
    // `failure`, when given, is shown; otherwise the attempt just ends.
    void EndWithoutTunnel(Attempt& attempt, const std::optional<QString>& failure);
    // The listening socket openvpn connects to at `path`, or -1 with errno.
    static int ListenForManagement(const QString& path);
    void AcceptManagement(Attempt& attempt);
    void CloseManagement(Attempt& attempt);
    void SendManagement(Attempt& attempt, const QByteArray& command);
    void ClearTunnel(Attempt& attempt);
    void JoinWorkers();

    EngineCallbacks& reports_;
    OpenVpnEnvironment environment_;

    mutable std::mutex mutex_;
    std::shared_ptr<Attempt> current_;       // the running attempt, if any
    std::shared_ptr<ChildProcess> process_;  // OpenVPN of the latest start
    QByteArray tunnelAdapterName_;
    std::thread connectThread_;
    std::thread stopThread_;
    std::atomic<bool> attemptRunning_{false};
};

}  // namespace rideze
