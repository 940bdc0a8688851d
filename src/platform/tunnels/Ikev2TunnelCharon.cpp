#include "platform/tunnels/Ikev2TunnelCharon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/linux/LinuxNetlink.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/tunnels/TunnelRoutes.h"
#include "platform/tunnels/Vici.h"

namespace rideze::ikev2 {

Q_LOGGING_CATEGORY(lcCharon, "rideze.ikev2")

namespace {

const QString kEnv = QStringLiteral("/usr/bin/env");
// charon's own pid file, fixed when it was built (/var/run/charon.pid; /var/run is /run).
// charon 5.9 does not start when it cannot write it, or when it names a running process.
const QString kSystemPidFile = QStringLiteral("/run/charon.pid");
// The service's own record of its charon's pid, in the charon's folder.
const QString kPidRecord = QStringLiteral("/charon.pid");
// Bound on charon's answer to a command that asks only whether it serves.
constexpr int kServeProbeMs = 2000;

// swanctl only reads certificates and talks to the socket.
const char kSwanctlPlugins[] = "random nonce openssl pem pkcs1 x509 pubkey";
// MD4 for MSCHAPv2 comes from the openssl plugin (its legacy provider) where no md4 plugin is
// installed; charon skips a plugin in the list that is not there.
const char kCharonPlugins[] =
    "random nonce openssl pem pkcs1 x509 pubkey kdf hmac md4 eap-identity eap-mschapv2 updown "
    "vici socket-default";

// strongswan.conf of a charon whose files are all in `folder` (a safe path: it goes into the
// file as it is), for charon and swanctl alike.
QByteArray CharonConf(const QString& folder, bool libipsec, const QString& extraSettings) {
    const QString kernel = libipsec ? QStringLiteral("kernel-libipsec kernel-netlink")
                                    : QStringLiteral("kernel-netlink");
    // No routing rule and routes (if any) in the main table: there the route modes' own
    // routes are more specific. kernel-netlink then installs none; kernel-libipsec still puts the
    // two halves of 0.0.0.0/0 on its TUN device (they go with it), and with allow_peer_ts it adds
    // no route to the server, which the tunnel adds and records itself (charon would replace a
    // route of the user's there and delete it when it ends).
    return QStringLiteral(
               "charon {\n"
               "    load = %1 %2\n"
               "    install_routes = no\n"
               "    routing_table = 0\n"
               // Route tables of thousands of routes go on and off while charon runs
               // between tunnels; it needs none of their events (its routes are ours).
               // An overflowed event socket would lose the one that confirms the
               // virtual IP, and the dial would wait for it in vain.
               "    process_route = no\n"
               // Ports of the kernel's choosing: a strongSwan of the system's own (Debian's
               // charon package starts one at boot) holds 500 and 4500, and a client needs
               // neither (servers answer the port a request came from).
               "    port = 0\n"
               "    port_nat_t = 0\n"
               "%3"
               "    plugins {\n"
               "        kernel-libipsec {\n"
               "            allow_peer_ts = yes\n"
               "        }\n"
               // Room for a burst of address and link events all the same.
               "        kernel-netlink {\n"
               "            receive_buffer_size = 8388608\n"
               "            force_receive_buffer_size = yes\n"
               "        }\n"
               "        vici {\n"
               "            socket = unix://%5/charon.vici\n"
               "        }\n"
               "    }\n"
               "    filelog {\n"
               "        rideze {\n"
               "            path = %5/charon.log\n"
               "            default = 1\n"
               "            ike = 2\n"
               "            flush_line = yes\n"
               "        }\n"
               "    }\n"
               "    syslog {\n"
               "        daemon {\n"
               "            default = -1\n"
               "        }\n"
               "    }\n"
               "}\n"
               "swanctl {\n"
               "    load = %4\n"
               "}\n")
        .arg(QString::fromLatin1(kCharonPlugins), kernel, extraSettings,
             QString::fromLatin1(kSwanctlPlugins), folder)
        .toUtf8();
}

// Starts charon with the strongswan.conf in `folder`, in the service's own mount namespace
// (the unit allows no other); its output goes to `out`.
SpawnRequest CharonRequest(const DialPaths& paths, const QString& folder, int out) {
    SpawnRequest request;
    request.program = kEnv;
    request.arguments = {
        QStringLiteral("STRONGSWAN_CONF=") + folder + QStringLiteral("/strongswan.conf"),
        paths.charon};
    request.stdoutFd = out;
    request.stderrFd = out;
    return request;
}

// Whether charon serves on `socket`: it answers a command, which it does only once past its
// start-up checks. Its socket listens a moment before them, and closes again with a charon
// that ends in them (its pid file).
bool Serves(const QString& socket, int timeoutMs) {
    vici::Connection probe;
    return QFileInfo::exists(socket) && probe.Open(socket) &&
           probe.Call("version", vici::Message(), nullptr, timeoutMs).has_value();
}

QByteArray Tail(const QString& file) {
    QFile log(file);
    return log.open(QIODevice::ReadOnly) ? log.readAll().right(2000) : QByteArray();
}

// Waits until charon serves on its VICI socket; a DialError.
unsigned WaitForSocket(const std::shared_ptr<ChildProcess>& charon, const QString& folder,
                       int timeoutMs, const std::function<bool()>& cancelled) {
    const QString socket = folder + QStringLiteral("/charon.vici");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Serves(socket, kServeProbeMs)) {
        if (charon->Wait(5).has_value()) {
            // Its own log says why (its output only what came before the log was open).
            const QByteArray said = Tail(folder + QStringLiteral("/charon.out")) +
                                    Tail(folder + QStringLiteral("/charon.log"));
            if (said.contains("already running")) {
                qCWarning(lcCharon).noquote()
                    << "another charon is running on this system (" + kSystemPidFile +
                           " names it); ours cannot start beside it. Stop the strongSwan "
                           "service that runs it.";
                return kDialErrorCharonRunning;
            }
            if (said.contains("unable to create pidfile")) {
                // charon 5.9 will not run without its pid file.
                qCWarning(lcCharon).noquote()
                    << "charon cannot write its pid file " + kSystemPidFile +
                           " (read-only for this service) and does not start";
                return kDialErrorFailed;
            }
            qCWarning(lcCharon) << "charon ended at its start:" << said;
            return kDialErrorStrongswanMissing;
        }
        if (cancelled() || std::chrono::steady_clock::now() > deadline) {
            if (!cancelled()) {
                qCWarning(lcCharon) << "charon did not open its socket in time";
            }
            return kDialErrorFailed;
        }
    }
    return kDialOk;
}

// Makes `folder` anew, 0700, with the subfolders swanctl reads.
bool MakeFolder(const QString& folder) {
    return QDir().mkpath(folder + QStringLiteral("/swanctl/x509ca")) &&
           ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

// The pid in `file` (one number), 0 when there is none.
pid_t PidIn(const QString& file) {
    QFile pidFile(file);
    if (!pidFile.open(QIODevice::ReadOnly)) {
        return 0;
    }
    bool ok = false;
    const int pid = pidFile.read(64).trimmed().toInt(&ok);
    return ok && pid > 1 ? static_cast<pid_t>(pid) : 0;
}

// A charon of ours that was killed could not remove charon's own pid file; once its pid is
// reused, that file would stop the next charon. Removed when it names `pid`, which has ended;
// emptied where it cannot be removed (the service's unit mounts it as the one writable file of
// /run), which charon takes for no pid at all.
void ForgetSystemPidFile(pid_t pid) {
    if (pid > 1 && PidIn(kSystemPidFile) == pid && !IsLiveProcess(pid) &&
        !QFile::remove(kSystemPidFile)) {
        QFile(kSystemPidFile).resize(0);
    }
}

// The checks before a charon starts in `folder`: its programs are there, and the folder's
// path may go into strongswan.conf and the updown script's command line as it is.
unsigned CheckCharon(const QString& folder, const QStringList& programs) {
    for (const QString& program : programs) {
        if (!IsExecutableFile(program)) {
            qCWarning(lcCharon) << "strongSwan is not installed or cannot be run:" << program;
            return kDialErrorStrongswanMissing;
        }
    }
    if (!dialcheck::IsSafePath(folder)) {
        qCWarning(lcCharon) << "charon's folder holds characters its configuration cannot take:"
                            << folder;
        return kDialErrorFailed;
    }
    return kDialOk;
}

// An idle tunnel device carries no IPv6: nothing can leak through it, and between tunnels
// it is the bare link.
void DisableIpv6On(pid_t charon) {
    QString device;
    for (int i = 0; i < 100 && device.isEmpty(); ++i) {
        for (const QString& name : TunDevicesHeldBy(charon)) {
            if (dialcheck::IsInterfaceName(name)) {
                device = name;
                break;
            }
        }
        if (device.isEmpty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (device.isEmpty()) {
        qCWarning(lcCharon) << "charon's TUN device was not found";
        return;
    }
    std::string error;
    if (!netlink::DisableIpv6(device.toStdString(), error)) {
        qCWarning(lcCharon) << "cannot turn IPv6 off on" << device << ":" << error.c_str();
    }
}

// Ends a charon of ours: SIGTERM, up to `timeoutMs` for it to end, then SIGKILL.
void EndCharon(const std::shared_ptr<ChildProcess>& charon, int timeoutMs) {
    if (charon->Signal(SIGTERM) && !charon->Wait(timeoutMs).has_value()) {
        qCWarning(lcCharon) << "charon did not end on SIGTERM; killing it";
        charon->Terminate();
    }
    charon->Wait(timeoutMs);
    ForgetSystemPidFile(charon->Pid());
}

}  // namespace

bool KernelTakesEsp() {
    static const bool takes = [] {
        std::string error;
        const bool esp = netlink::ProbeEspState(error);
        if (!error.empty()) {
            qCInfo(lcCharon) << "ESP probe:" << error.c_str();
        }
        qCInfo(lcCharon) << (esp ? "the kernel takes ESP states: L2TP's IPsec transport can run"
                                 : "the kernel takes no ESP state: no IPsec transport for L2TP");
        return esp;
    }();
    return takes;
}

void KillLeftoverCharon(const QString& folder) {
    const pid_t pid = PidIn(folder + kPidRecord);
    ProcessTree leftover;
    if (pid > 1 &&
        leftover.Adopt(pid, [](const ProcessStat& stat) { return stat.name == "charon"; })) {
        qCWarning(lcCharon) << "ending a charon left behind, pid" << pid;
        // Not our child: waited for until it is gone (or only a zombie for init to reap).
        leftover.Kill(5000);
    }
    ForgetSystemPidFile(pid);
    tunnelroutes::RemoveRecordedRoutes(RouteRecord(folder));
    if (QFileInfo::exists(folder)) {
        QDir(folder).removeRecursively();
    }
}

void ReadLines(int fd, const std::function<void(const QByteArray&)>& line) {
    QByteArray pending;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            line(pending.left(end));
            pending.remove(0, end + 1);
        }
    }
    if (!pending.isEmpty()) {
        line(pending);
    }
}

Charon::Charon(const DialPaths& paths, CharonSetup setup)
    : paths_(paths), setup_(std::move(setup)) {
    if (setup_.tiedToService) {
        spawner_ = std::make_unique<TiedSpawner>();
    }
}

Charon::~Charon() {
    Stop(paths_.programTimeoutMs);
}

std::shared_ptr<ChildProcess> Charon::Spawn(const SpawnRequest& request) {
    // SIGKILL: a charon left without its service has nobody to hang up for.
    return spawner_ ? spawner_->Spawn(request, QStringLiteral("KILL")) : SpawnProcess(request);
}

std::shared_ptr<ChildProcess> Charon::Process() const {
    std::lock_guard lock(mutex_);
    return charon_;
}

unsigned Charon::Start(const std::function<bool()>& cancelled) {
    std::lock_guard start(startMutex_);
    const auto givenUp = [&] { return stopsWaiting_.load() > 0 || (cancelled && cancelled()); };
    const QString& folder = setup_.folder;
    const std::shared_ptr<ChildProcess> earlier = Process();
    if (earlier && earlier->IsRunning()) {
        if (Serves(Socket(), kServeProbeMs)) {
            return kDialOk;
        }
        // A charon that is being killed closes its socket before it ends; its device must be
        // gone before the next one makes its own under the same name.
        qCWarning(lcCharon) << "charon does not answer; ending it";
        earlier->Terminate();
    }
    QStringList programs{paths_.charon, kEnv};
    if (setup_.tiedToService) {
        programs << TiedSpawner::Setpriv();
    }
    if (setup_.usesSwanctl) {
        programs << paths_.swanctl;
    }
    const unsigned usable = CheckCharon(folder, programs);
    if (usable != kDialOk) {
        return usable;
    }
    if (earlier) {
        qCWarning(lcCharon) << "charon has ended; starting it anew";
        earlier->Wait(paths_.programTimeoutMs);
    }
    // Whatever an earlier charon left in the folder goes first, a killed service's included.
    KillLeftoverCharon(folder);
    if (givenUp()) {
        return kDialErrorFailed;
    }
    if (!MakeFolder(folder)) {
        qCWarning(lcCharon) << "cannot make" << folder;
        return kDialErrorFailed;
    }
    QString why;
    if (!WritePrivateFile(folder + QStringLiteral("/strongswan.conf"),
                          CharonConf(folder, setup_.userSpaceEsp, setup_.extraSettings), &why)) {
        qCWarning(lcCharon).noquote() << why;
        return kDialErrorFailed;
    }
    const QByteArray outPath = QFile::encodeName(folder + QStringLiteral("/charon.out"));
    UniqueFd out(::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::shared_ptr<ChildProcess> started = Spawn(CharonRequest(paths_, folder, out.get()));
    out.reset();
    if (!started) {
        qCWarning(lcCharon) << "cannot start" << paths_.charon;
        return kDialErrorStrongswanMissing;
    }
    {
        std::lock_guard lock(mutex_);
        charon_ = started;
    }
    // setpriv and env exec charon: the pid is charon's. A service killed after this point
    // leaves the record for the next one's clean-up.
    if (!WritePrivateFile(folder + kPidRecord, QByteArray::number(started->Pid()) + '\n', &why)) {
        qCWarning(lcCharon).noquote() << why;
    }
    qCInfo(lcCharon) << "charon started, pid" << started->Pid() << "in" << folder
                     << (setup_.userSpaceEsp ? "with kernel-libipsec" : "with kernel-netlink");
    const unsigned ready = WaitForSocket(started, folder, paths_.programTimeoutMs, givenUp);
    if (ready != kDialOk) {
        EndCharon(started, paths_.programTimeoutMs);
        return ready;
    }
    if (setup_.userSpaceEsp) {
        DisableIpv6On(started->Pid());
    }
    return kDialOk;
}

void Charon::Stop(int timeoutMs) {
    // A start under way gives up (it asks between its steps) instead of being waited out.
    ++stopsWaiting_;
    std::lock_guard start(startMutex_);
    --stopsWaiting_;
    std::shared_ptr<ChildProcess> charon;
    {
        std::lock_guard lock(mutex_);
        charon = std::exchange(charon_, nullptr);
    }
    if (charon) {
        EndCharon(charon, timeoutMs);
    }
    tunnelroutes::RemoveRecordedRoutes(RouteRecord(setup_.folder));
    if (QFileInfo::exists(setup_.folder)) {
        QDir(setup_.folder).removeRecursively();
    }
}

bool Charon::WriteSecretFile(const QString& name, const QByteArray& content) {
    QString why;
    if (!WritePrivateFile(setup_.folder + QLatin1Char('/') + name, content, &why)) {
        qCWarning(lcCharon).noquote() << why;
        return false;
    }
    return true;
}

QStringList Charon::SwanctlCommand(const QStringList& arguments) const {
    const QString& folder = setup_.folder;
    QStringList command = {
        QStringLiteral("STRONGSWAN_CONF=") + folder + QStringLiteral("/strongswan.conf"),
        QStringLiteral("SWANCTL_DIR=") + folder + QStringLiteral("/swanctl"), paths_.swanctl};
    command << arguments << QStringLiteral("--uri") << QStringLiteral("unix://") + Socket();
    return command;
}

RunResult Charon::Swanctl(const QStringList& arguments, int timeoutMs) {
    return RunProgram(kEnv, SwanctlCommand(arguments), timeoutMs);
}

std::shared_ptr<ChildProcess> Charon::SpawnSwanctl(const QStringList& arguments, UniqueFd& readFd) {
    readFd.reset();
    PipeFds pipe;
    if (!MakePipe(pipe)) {
        return nullptr;
    }
    UniqueFd readEnd(pipe.readFd);
    UniqueFd writeEnd(pipe.writeFd);
    SpawnRequest request;
    request.program = kEnv;
    request.arguments = SwanctlCommand(arguments);
    request.stdoutFd = writeEnd.get();
    request.stderrFd = writeEnd.get();
    std::shared_ptr<ChildProcess> child = SpawnProcess(request);
    if (child) {
        readFd = std::move(readEnd);
    }
    return child;
}

}  // namespace rideze::ikev2
