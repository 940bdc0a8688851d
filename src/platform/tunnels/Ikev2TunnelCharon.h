#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Netlink.h"
#include "platform/Process.h"
#include "platform/linux/LinuxFiles.h"
#include "platform/tunnels/DialTunnel.h"
#include "platform/tunnels/TiedSpawner.h"

namespace rideze::ikev2 {

// What the IKEv2 tunnels and the IPsec transport of L2TP share: charon, each of ours in a
// folder of its own.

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

// How one charon runs; its folder's layout, its start and its stop are the same for all.
struct CharonSetup {
    // The charon's private folder (made 0700, removed by Stop): its strongswan.conf, VICI
    // socket, log, pid record and swanctl's files.
    QString folder;
    // Lines for the charon section of its strongswan.conf.
    QString extraSettings;
    // ESP in user space (kernel-libipsec over a TUN device of its own, which carries no IPv6)
    // instead of the kernel's.
    bool userSpaceEsp = false;
    // charon is started from a thread of the object's own with a parent-death signal, so it
    // ends with the service, also when the service is killed.
    bool tiedToService = false;
    // swanctl drives it (Swanctl), so swanctl must be there to start it.
    bool usesSwanctl = false;
};

// One charon of ours. The IKEv2 tunnels share the dial-up service's (started at the first
// dial and kept for the next ones, so a dial costs the IKE exchanges alone; tunnels hand it
// their connection and secrets over its VICI socket and take them back at hang-up). L2TP's
// IPsec transport runs one of its own, driven with swanctl. Start and Stop may be called from
// any thread.
class Charon {
public:
    Charon(const DialPaths& paths, CharonSetup setup);
    ~Charon();
    Charon(const Charon&) = delete;
    Charon& operator=(const Charon&) = delete;

    // Starts charon unless one of ours serves (one that ended or does not answer is replaced)
    // and waits for its socket. Returns a DialError (kDialErrorStrongswanMissing,
    // kDialErrorCharonRunning, …); `cancelled` is asked while waiting, and a Stop on another
    // thread cancels as well.
    unsigned Start(const std::function<bool()>& cancelled);
    // SIGTERM, up to `timeoutMs` for charon to end, then SIGKILL; removes the routes recorded
    // in the folder, and the folder with every secret in it. A later Start starts a new one.
    void Stop(int timeoutMs);

    // Writes `name` in the folder with mode 0600 (configurations with secrets).
    bool WriteSecretFile(const QString& name, const QByteArray& content);
    // swanctl with `arguments` against this charon, run to its end.
    RunResult Swanctl(const QStringList& arguments, int timeoutMs);
    // swanctl started with its output on a pipe whose read end goes to `readFd`.
    std::shared_ptr<ChildProcess> SpawnSwanctl(const QStringList& arguments, UniqueFd& readFd);

    // charon's process; nullptr before the first start.
    std::shared_ptr<ChildProcess> Process() const;
    QString Folder() const { return setup_.folder; }
    QString Socket() const { return setup_.folder + QStringLiteral("/charon.vici"); }
    QString LogFile() const { return setup_.folder + QStringLiteral("/charon.log"); }
    QString SwanctlConf() const { return setup_.folder + QStringLiteral("/swanctl/swanctl.conf"); }
    bool UsesLibipsec() const { return setup_.userSpaceEsp; }

private:
    QStringList SwanctlCommand(const QStringList& arguments) const;
    std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request);

    const DialPaths paths_;
    const CharonSetup setup_;
    std::mutex startMutex_;             // one start or stop at a time
    std::atomic<int> stopsWaiting_{0};  // Stops waiting for a start to give up
    mutable std::mutex mutex_;
    std::shared_ptr<ChildProcess> charon_;

    // What starts a tied charon; it lives as long as the object.
    std::unique_ptr<TiedSpawner> spawner_;
};

// Reads a pipe line by line until it closes, handing each line to `line`.
void ReadLines(int fd, const std::function<void(const QByteArray&)>& line);

}  // namespace rideze::ikev2
