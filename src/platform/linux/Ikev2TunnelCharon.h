#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Netlink.h"
#include "platform/Process.h"
#include "platform/linux/DialTunnel.h"

namespace rideze::ikev2 {

// What the IKEv2 tunnel and the IPsec transport of L2TP share: a private charon per tunnel,
// driven with swanctl.

// Whether the kernel of this machine takes an ESP state (probed once a process, with a state
// added and at once deleted in the calling thread's network namespace: netlink::ProbeEspState).
// The IPsec transport of L2TP needs it: charon's user-space ESP (kernel-libipsec over a TUN
// device) has no transport mode. The IKEv2 tunnel always runs the user-space ESP.
bool KernelTakesEsp();

// Our charons install no route and no routing rule: the tunnel adds its routes to the main
// table itself (tunnelroutes) and records each one it added in this file of the charon's
// folder, so whoever removes the folder (hang-up, a drop, the clean-up after a killed service)
// removes exactly those.
inline QString RouteRecord(const QString& folder) {
    return folder + QStringLiteral("/routes");
}

// Ends a charon whose pid the service recorded in `folder` (only when /proc says the pid is a
// charon), removes the routes recorded there, then the folder; for leftovers of a killed
// service.
//
// Our charons run in the service's own mount namespace (its unit allows no other), each with
// its own strongswan.conf (STRONGSWAN_CONF) that puts its VICI socket and log in its folder;
// the updown script lies there too, and the service records charon's pid there. Only charon's
// own pid file has a fixed path (/run/charon.pid): charon 5.9 does not start when it cannot
// write it, nor when it names a running process (kDialErrorCharonRunning), so the service
// never runs two charons at once.
void KillLeftoverCharon(const QString& folder);

// One charon with its own strongswan.conf, VICI socket, log and pid record, all in `folder`.
// swanctl reaches it over that socket. Created by the tunnel's worker thread; Stop may also be
// called from others.
class PrivateCharon {
public:
    // `folder`: the charon's private folder (made 0700, removed by Stop).
    PrivateCharon(const DialPaths& paths, QString folder);
    ~PrivateCharon();
    PrivateCharon(const PrivateCharon&) = delete;
    PrivateCharon& operator=(const PrivateCharon&) = delete;

    // Writes strongswan.conf with `extraSettings` (lines inside the charon section) and the
    // kernel interface this machine needs, starts charon and waits for its socket. Returns a
    // DialError (kDialErrorStrongswanMissing, kDialErrorCharonRunning, …); `cancelled` is
    // asked while waiting.
    unsigned Start(const QString& extraSettings, const std::function<bool()>& cancelled);
    // Writes `name` in the folder with mode 0600 (configurations with secrets).
    bool WriteSecretFile(const QString& name, const QByteArray& content);

    // swanctl with `arguments` against this charon, run to its end.
    RunResult Swanctl(const QStringList& arguments, int timeoutMs);
    // swanctl started with its output on a pipe whose read end goes to `readFd`.
    std::shared_ptr<ChildProcess> SpawnSwanctl(const QStringList& arguments, int& readFd);

    // charon's process; nullptr before Start.
    std::shared_ptr<ChildProcess> Process() const;
    QString Folder() const { return folder_; }
    QString LogFile() const { return folder_ + QStringLiteral("/charon.log"); }
    QString SwanctlConf() const { return folder_ + QStringLiteral("/swanctl/swanctl.conf"); }
    bool UsesLibipsec() const { return libipsec_; }

    // SIGTERM, up to `timeoutMs` for charon to end, then SIGKILL; removes the routes recorded
    // in the folder, and the folder with every secret in it. Idempotent.
    void Stop(int timeoutMs);

private:
    QStringList SwanctlCommand(const QStringList& arguments) const;

    DialPaths paths_;
    QString folder_;
    bool libipsec_ = false;
    mutable std::mutex mutex_;
    std::shared_ptr<ChildProcess> charon_;
    bool stopped_ = false;
};

// The charon of one dial-up service: started at the service's first IKEv2 dial and kept for
// the next ones, so a dial costs the IKE exchanges alone. Tunnels hand it their connection and
// secrets over its VICI socket and take them back at hang-up; nothing with a secret is
// written to disk. charon is started from a thread of this object's own with a parent-death
// signal, so it ends with the service, also when the service is killed. It always does ESP in
// user space (kernel-libipsec), whether or not the kernel could: the tunnel is then a device
// of its own, which the service can name and route through alike on every machine. That TUN
// device stays while charon runs, down to the link itself: no address, no IPv6.
class ServiceCharon {
public:
    // `folder`: charon's private folder (made 0700, removed by Stop); `extraSettings`: lines
    // for the charon section of its strongswan.conf.
    ServiceCharon(const DialPaths& paths, QString folder, QString extraSettings);
    ~ServiceCharon();
    ServiceCharon(const ServiceCharon&) = delete;
    ServiceCharon& operator=(const ServiceCharon&) = delete;

    // Starts charon unless it runs (one that ended is started anew) and waits for its socket.
    // Returns a DialError; `cancelled` is asked while waiting. Any thread.
    unsigned Ensure(const std::function<bool()>& cancelled);
    QString Folder() const { return folder_; }
    QString Socket() const { return folder_ + QStringLiteral("/charon.vici"); }
    // charon's process; nullptr before the first start.
    std::shared_ptr<ChildProcess> Process() const;
    // Ends charon (SIGTERM, then SIGKILL after `timeoutMs`) and removes the folder. A later
    // Ensure starts a new one.
    void Stop(int timeoutMs);

private:
    // Runs `job` on the keeper thread and waits for it.
    void OnKeeper(const std::function<void()>& job);
    void Keep();

    const DialPaths paths_;
    const QString folder_;
    const QString extraSettings_;
    std::mutex startMutex_;  // one start or stop at a time
    mutable std::mutex mutex_;
    std::shared_ptr<ChildProcess> charon_;

    std::mutex keeperMutex_;
    std::condition_variable keeperWake_;
    std::function<void()> job_;
    bool jobDone_ = false;
    bool keeperEnd_ = false;
    std::thread keeper_;
};

// Reads a pipe line by line until it closes, handing each line to `line`.
void ReadLines(int fd, const std::function<void(const QByteArray&)>& line);

}  // namespace rideze::ikev2
