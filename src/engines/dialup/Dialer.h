#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Connection.h"
#include "engines/routes/RouteTable.h"
#include "platform/Dialup.h"

namespace rideze {

// What the dialler needs from its surroundings; tests point it elsewhere.
struct DialerEnvironment {
    // The system's dial-up networking. Required; must outlive the dialler.
    DialupService* service = nullptr;
    // The client's route tables, shared with whoever else changes them; null: the dialler's
    // own.
    std::shared_ptr<RouteTables> routes;
    // A modal box owned by the main window; returns when the box is closed.
    ModalMessage showModal;
    // The shipped template and the private phonebook (empty: the application directory's
    // "config/template.dll" and "config/rideze.dll"). The root service keeps the phonebook in
    // its own private folder.
    QString templatePath;
    QString phonebookPath;
    // How long a dial may take to succeed or fail.
    int dialTimeoutMs = 60000;
    // Empty hooks: EnsureServiceRunning, EnsureIpsecServices, WriteHostsEntry.
    std::function<bool(const QString& name)> ensureService;
    std::function<bool()> ensureIpsecServices;
    std::function<bool(const QString& address)> writeHostsEntry;
};

// Dials and hangs up the dial-up tunnels (PPTP 0, L2TP 1, IKEv2 6): makes sure the dial-up
// services run, prepares the private phonebook, stores the entry's credentials, dials with
// progress texts, waits a bounded time for the outcome and, once connected, watches the
// connection until it ends. Route tables go on and off around it by the route mode.
//
// Start, Stop, StartHangUp and Abort are called on the owner's thread; reports go to
// `reports` from the dialler's threads (and, for the progress texts, the service's), never
// after the destructor has returned.
class Dialer final : public TunnelEngine {
public:
    Dialer(EngineCallbacks& reports, DialerEnvironment environment);
    // Aborts whatever runs and waits for the dialler's threads.
    ~Dialer() override;
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Starts DialWorker for `request` (its protocol, route mode, address, credentials, DNS
    // and IPsec switches).
    void Start(const ConnectionRequest& request) override;
    // A connection that is up is hung up (StartHangUp), a dial is aborted.
    void Stop() override;
    // Starts HangUpWorker: hangs up a connection that is up; does nothing while dialling.
    void StartHangUp();

    // Ends everything at once, for the root service when the tunnel's owner goes or the
    // service stops: hangs up any connection or dial, and a dial in progress ends without its
    // wait. The attempt ends with OnDisconnected(false), or OnDisconnected(true) when the
    // tunnel was up.
    void Abort() override;

    bool IsConnected() const { return connected_.load(); }
    // The client's address inside the tunnel, from the last connection.
    QByteArray TunnelLocalAddress() const;
    // Whether an attempt has not yet made its last report (a connection that is up counts).
    bool AttemptRunning() const { return attemptRunning_.load(); }
    // Whether a hang-up started by StartHangUp is still running.
    bool HangUpRunning() const { return hangUpRunning_.load(); }

private:
    struct Attempt;

    void DialWorker(const std::shared_ptr<Attempt>& attempt);
    // The whole attempt; true when the tunnel came up.
    bool DialUp(const std::shared_ptr<Attempt>& owner);
    // What the service told about the dial (on its thread).
    static void OnDialProgress(Attempt& attempt, unsigned state, unsigned error);
    void OnDialConnected(Attempt& attempt);
    void DisconnectWatchWorker(const std::shared_ptr<Attempt>& attempt);
    void HangUpWorker();
    void ReadTunnelAddress(DialHandle handle);
    // Takes the attempt's handle (0 when there is none or someone took it) and hangs it up.
    void HangUpHandle(Attempt& attempt);
    void DeleteRouteTableInMode0(const Attempt& attempt);
    // Removes the table of mode 0 when this attempt applied it and nothing removed it since.
    void UndoRouteTable(Attempt& attempt);
    // The last report of an attempt.
    void EndAttempt(Attempt& attempt, const std::function<void()>& report);
    bool Aborted(Attempt& attempt);

    EngineCallbacks& reports_;
    DialerEnvironment environment_;

    mutable std::mutex mutex_;
    std::shared_ptr<Attempt> current_;  // the latest attempt
    QByteArray tunnelAddress_;
    std::thread dialThread_;
    std::thread hangUpThread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> attemptRunning_{false};
    std::atomic<bool> hangUpRunning_{false};
};

// Puts "\Device\NdisWanIp" first in the TCP/IP binding list when it is there and not first
// already; nothing else of the list changes. Failures are ignored. For older systems only.
void BindNdisWanIp();

}  // namespace rideze
