/*
 * Runs one private strongSwan charon per tunnel out of its own folder, and keeps a record of the
 * routes the tunnel adds so they can be taken out again. Start first clears whatever an earlier
 * run left in the folder. It then writes strongswan.conf and launches charon under unshare in a
 * new mount namespace, where the folder is bind-mounted over /run, and polls until the VICI socket
 * appears. swanctl is run through env with its config, directory and socket URI all pointing into
 * the same folder. Both Stop and KillLeftoverCharon end charon, then remove the recorded routes,
 * then delete the folder. mutex_ guards charon_ and stopped_, so a Stop from another thread stops
 * any later spawn.
 */
#include "platform/linux/Ikev2TunnelCharon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/LinuxNetlink.h"

namespace rideze::ikev2 {

Q_LOGGING_CATEGORY(lcCharon, "rideze.ikev2")

namespace {

const QString kUnshare = QStringLiteral("/usr/bin/unshare");
const QString kShell = QStringLiteral("/bin/sh");
const QString kEnv = QStringLiteral("/usr/bin/env");
const QString kIp = QStringLiteral("ip");

// Mounts the private folder over /run for charon alone and starts it there. Values arrive as
// positional arguments only.
const QString kStartScript =
    QStringLiteral("mount --bind \"$1\" /run && STRONGSWAN_CONF=/run/strongswan.conf exec \"$2\"");

// swanctl only reads certificates and talks to the socket.
const char kSwanctlPlugins[] = "random nonce openssl pem pkcs1 x509 pubkey";
// Only the shared plugins; Start appends the kernel interface plugins as the second load argument,
// chosen by KernelTakesEsp.
const char kCharonPlugins[] =
    "random nonce openssl pem pkcs1 x509 pubkey kdf hmac md4 eap-identity eap-mschapv2 vici "
    "socket-default";

// Counts as true only when unshare started, finished within 5000 ms and exited 0, so any failure
// reads as "no ESP" and leads to the user-space path.
bool ProbeKernelEsp() {
    // A transport-mode state between loopback addresses, added in a network namespace that
    // ends with the `ip` process.
    const RunResult result = RunProgram(
        kUnshare,
        {QStringLiteral("--net"),
         kIp,
         QStringLiteral("xfrm"),
         QStringLiteral("state"),
         QStringLiteral("add"),
         QStringLiteral("src"),
         QStringLiteral("127.0.0.1"),
         QStringLiteral("dst"),
         QStringLiteral("127.0.0.1"),
         QStringLiteral("proto"),
         QStringLiteral("esp"),
         QStringLiteral("spi"),
         QStringLiteral("0x100"),
         QStringLiteral("mode"),
         QStringLiteral("transport"),
         QStringLiteral("enc"),
         QStringLiteral("cbc(aes)"),
         QStringLiteral("0x00112233445566778899aabbccddeeff"),
         QStringLiteral("auth"),
         QStringLiteral("hmac(sha256)"),
         QStringLiteral("0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")},
        5000);
    return result.started && !result.timedOut && result.exitCode == 0;
}

// Guards against signalling an unrelated process that reused a recorded pid; an unreadable comm
// file (process gone) gives false.
bool ProcessIsCharon(pid_t pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly)) {
        return false;
    }
    return comm.readAll().trimmed() == "charon";
}

// The state letter sits two characters after the last ')', searched from the end because comm may
// itself contain ')'. For "123 (charon) Z 1 …" the ')' is at index 11, so index 13 holds 'Z' and
// the result is false. An unreadable file, for a process already reaped, also ends the wait.
bool IsRunningState(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

bool KernelTakesEsp() {
    // A function-local static, so the probe runs once per process even with concurrent first
    // callers; later calls return the cached answer.
    static const bool takes = [] {
        const bool esp = ProbeKernelEsp();
        qCInfo(lcCharon) << (esp ? "the kernel takes ESP states: charon uses kernel-netlink"
                                 : "the kernel takes no ESP state: charon does ESP in user "
                                   "space (kernel-libipsec over a TUN device)");
        return esp;
    }();
    return takes;
}

namespace {

const QString kRouteRecord = QStringLiteral("/routes");

// Writes four decimal fields, with destination and gateway as the same raw uint32 that inet_ntop
// reads, so ReadRecord gets them back unchanged; e.g. prefix 24 on device 3 gives "<dest> 24 <gw>
// 3\n".
QByteArray RecordLine(const netlink::Ipv4Route& route) {
    return QByteArray::number(route.destination) + ' ' + QByteArray::number(route.prefixLength) +
           ' ' + QByteArray::number(route.gateway) + ' ' + QByteArray::number(route.oif) + '\n';
}

// A missing file gives an empty list. The empty piece after the last newline, lines without
// exactly four fields, unparsable numbers, prefixes outside 0–32 and device indexes ≤ 0 are all
// skipped silently.
std::vector<netlink::Ipv4Route> ReadRecord(const QString& folder) {
    std::vector<netlink::Ipv4Route> routes;
    QFile file(folder + kRouteRecord);
    if (!file.open(QIODevice::ReadOnly)) {
        return routes;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4) {
            continue;
        }
        bool ok[4] = {};
        netlink::Ipv4Route route;
        route.destination = fields[0].toUInt(&ok[0]);
        route.prefixLength = fields[1].toInt(&ok[1]);
        route.gateway = fields[2].toUInt(&ok[2]);
        route.oif = fields[3].toInt(&ok[3]);
        if (ok[0] && ok[1] && ok[2] && ok[3] && route.prefixLength >= 0 &&
            route.prefixLength <= 32 && route.oif > 0) {
            routes.push_back(route);
        }
    }
    return routes;
}

// Replaces the whole file, so an empty list leaves an empty file; returns true only when every
// byte was written and flushed.
bool WriteRecord(const QString& folder, const std::vector<netlink::Ipv4Route>& routes) {
    QByteArray text;
    for (const netlink::Ipv4Route& route : routes) {
        text += RecordLine(route);
    }
    QFile file(folder + kRouteRecord);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text) == text.size() && file.flush();
}

}  // namespace

// Returns false when the record cannot be written (then no route is added) or the netlink call
// fails as a whole; otherwise returns true only if each absent route was added or already there.
bool AddRecordedRoutes(const QString& folder, const std::vector<netlink::Ipv4Route>& routes,
                       std::uint32_t source) {
    // Written before the routes go in, so a kill in between still leaves their record; a
    // route some other program holds is never written down.
    std::vector<netlink::Ipv4Route> absent;
    for (const netlink::Ipv4Route& route : routes) {
        // Matches on destination and prefix only, so a route to the same network through another
        // gateway still counts as present and is left alone.
        if (!netlink::HasRoute(route.destination, route.prefixLength)) {
            absent.push_back(route);
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &route.destination, text, sizeof text);
            qCDebug(lcCharon).nospace() << "a route to " << text << "/" << route.prefixLength
                                        << " is there already; left alone";
        }
    }
    std::vector<netlink::Ipv4Route> recorded = ReadRecord(folder);
    // The record first lists everything about to be added; after adding, it is cut back to the
    // routes that really went in.
    std::vector<netlink::Ipv4Route> intended = recorded;
    intended.insert(intended.end(), absent.begin(), absent.end());
    if (!WriteRecord(folder, intended)) {
        qCWarning(lcCharon) << "cannot record the tunnel's routes in" << folder;
        return false;
    }
    std::vector<int> errors;
    std::string error;
    if (!netlink::ApplyRoutesFrom(true, absent, source, errors, error)) {
        qCWarning(lcCharon) << "cannot add the tunnel's routes:" << error.c_str();
        // Rolls the record back to what it held before, since none of the absent routes can be
        // assumed added.
        WriteRecord(folder, recorded);
        return false;
    }
    bool all = true;
    for (std::size_t i = 0; i < absent.size(); ++i) {
        // One error slot per absent route, in the same order.
        if (errors[i] == 0) {
            recorded.push_back(absent[i]);
        } else if (errors[i] != EEXIST) {
            all = false;
            qCWarning(lcCharon) << "cannot add a tunnel route:" << std::strerror(errors[i]);
        }
    }
    return WriteRecord(folder, recorded) && all;
}

// If the netlink call fails as a whole, the record stays so a later call can retry. Per-route
// failures are only logged, and the record is deleted anyway.
void RemoveRecordedRoutes(const QString& folder) {
    const std::vector<netlink::Ipv4Route> routes = ReadRecord(folder);
    if (!routes.empty()) {
        std::vector<int> errors;
        std::string error;
        // Each with its gateway and device, so only the very route we added matches; one
        // through charon's device went with it (ENODEV, ESRCH).
        if (!netlink::ApplyRoutes(false, routes, errors, error)) {
            qCWarning(lcCharon) << "cannot remove the tunnel's routes:" << error.c_str();
            return;
        }
        for (const int err : errors) {
            if (err != 0 && err != ESRCH && err != ENODEV) {
                qCWarning(lcCharon) << "cannot remove a tunnel route:" << std::strerror(err);
            }
        }
    }
    // Also reached with an empty or unreadable record, which removes the stale file.
    QFile::remove(folder + kRouteRecord);
}

// pid > 1 excludes 0, 1 and negative values; kill with 0 or -1 would signal a whole process group
// or every process.
void KillLeftoverCharon(const QString& folder) {
    QFile pidFile(folder + QStringLiteral("/charon.pid"));
    if (pidFile.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const pid_t pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt(&ok));
        if (ok && pid > 1 && ProcessIsCharon(pid)) {
            qCWarning(lcCharon) << "ending a charon left behind, pid" << pid;
            ::kill(pid, SIGKILL);
            // Not our child: wait until it is gone (or only a zombie for init to reap).
            for (int i = 0; i < 100 && IsRunningState(pid); ++i) {
                // At most 100 polls of 50 ms, so about 5 s, before going on regardless.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    // Routes go first, because their record lives in the folder deleted next.
    RemoveRecordedRoutes(folder);
    if (QFileInfo::exists(folder)) {
        QDir(folder).removeRecursively();
    }
}

// Blocks until end of file or a read error, retrying on EINTR. Each line is passed without its
// '\n', and a trailing piece with no newline is still delivered. For example, chunks "ab\ncd" then
// EOF give "ab" and then "cd".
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

// Only stores the paths and folder; nothing is created or started until Start.
PrivateCharon::PrivateCharon(const DialPaths& paths, QString folder)
    : paths_(paths), folder_(std::move(folder)) {}

PrivateCharon::~PrivateCharon() {
    // Does nothing more if Stop already ran.
    Stop(paths_.programTimeoutMs);
}

unsigned PrivateCharon::Start(const QString& extraSettings,
                              const std::function<bool()>& cancelled) {
    // unshare is checked too, since charon is launched through it.
    if (!QFileInfo(paths_.charon).isExecutable() || !QFileInfo(paths_.swanctl).isExecutable() ||
        !QFileInfo(kUnshare).isExecutable()) {
        qCWarning(lcCharon) << "charon or swanctl is not installed:" << paths_.charon
                            << paths_.swanctl;
        return kDialErrorProgramMissing;
    }
    // Whatever an earlier run left in the folder goes first, its charon included.
    KillLeftoverCharon(folder_);
    // KillLeftoverCharon deleted the folder, so it is made again here together with
    // swanctl/x509ca. Only the top folder is set to 0700, which closes off everything beneath it.
    if (!QDir().mkpath(folder_ + QStringLiteral("/swanctl/x509ca")) ||
        ::chmod(QFile::encodeName(folder_).constData(), 0700) != 0) {
        qCWarning(lcCharon) << "cannot make" << folder_;
        return kDialErrorFailed;
    }
    // When the probe fails, kernel-libipsec is loaded alongside kernel-netlink rather than in its
    // place.
    libipsec_ = !KernelTakesEsp();
    const QString kernel = libipsec_ ? QStringLiteral("kernel-libipsec kernel-netlink")
                                     : QStringLiteral("kernel-netlink");
    // charon sees the folder as /run; swanctl reads the same file from outside. No routing
    // rule and routes (if any) in the main table: there the route modes' own routes are more
    // specific. kernel-netlink then installs none; kernel-libipsec still puts the two halves
    // of 0.0.0.0/0 on its TUN device (they go with it), and with allow_peer_ts it adds no
    // route to the server, which the tunnel adds and records itself (charon would replace a
    // route of the user's there and delete it when it ends).
    const QString conf = QStringLiteral(
                             "charon {\n"
                             "    load = %1 %2\n"
                             "    install_routes = no\n"
                             "    routing_table = 0\n"
                             "%3"
                             "    plugins {\n"
                             "        kernel-libipsec {\n"
                             "            allow_peer_ts = yes\n"
                             "        }\n"
                             // A route table going on or off sends thousands of events;
                             // an overflowed socket would lose the one that confirms the
                             // virtual IP, and the dial would wait for it in vain.
                             "        kernel-netlink {\n"
                             "            receive_buffer_size = 8388608\n"
                             "            force_receive_buffer_size = yes\n"
                             "        }\n"
                             "        vici {\n"
                             "            socket = unix:///run/charon.vici\n"
                             "        }\n"
                             "    }\n"
                             "    filelog {\n"
                             "        rideze {\n"
                             "            path = /run/charon.log\n"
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
                                  QString::fromLatin1(kSwanctlPlugins));
    if (!WriteSecretFile(QStringLiteral("strongswan.conf"), conf.toUtf8())) {
        return kDialErrorFailed;
    }

    // O_CLOEXEC keeps this descriptor out of unrelated children; the parent's copy is closed once
    // the spawn is done.
    const QByteArray outPath = QFile::encodeName(folder_ + QStringLiteral("/charon.out"));
    const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnRequest request;
    request.program = kUnshare;
    // The shell sees $0 = "sh", $1 = folder and $2 = charon's path. Private propagation keeps the
    // bind mount from reaching the host's /run, and exec makes charon the process that was
    // spawned.
    request.arguments = {QStringLiteral("--mount"),
                         QStringLiteral("--propagation"),
                         QStringLiteral("private"),
                         kShell,
                         QStringLiteral("-c"),
                         kStartScript,
                         QStringLiteral("sh"),
                         folder_,
                         paths_.charon};
    request.stdoutFd = out;
    request.stderrFd = out;
    {
        // Spawning under the lock means a concurrent Stop either finds the new charon_ or has
        // already set stopped_, which prevents the spawn.
        std::lock_guard lock(mutex_);
        if (stopped_) {
            if (out >= 0) {
                ::close(out);
            }
            return kDialErrorFailed;
        }
        charon_ = SpawnProcess(request);
    }
    if (out >= 0) {
        ::close(out);
    }
    const std::shared_ptr<ChildProcess> charon = Process();
    if (!charon) {
        qCWarning(lcCharon) << "cannot start" << paths_.charon;
        return kDialErrorProgramMissing;
    }
    qCInfo(lcCharon) << "charon started, pid" << charon->Pid() << "in" << folder_
                     << (libipsec_ ? "with kernel-libipsec" : "with kernel-netlink");

    // Inside charon's namespace this is /run/charon.vici.
    const QString socket = folder_ + QStringLiteral("/charon.vici");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(paths_.programTimeoutMs);
    // Polls every 20 ms until programTimeoutMs passes. If charon exits, the last 2000 bytes of its
    // output are logged. On any failure charon_ stays set, so Stop (also called by the destructor)
    // ends it.
    while (!QFileInfo(socket).exists()) {
        if (charon->Wait(20).has_value()) {
            QFile log(folder_ + QStringLiteral("/charon.out"));
            log.open(QIODevice::ReadOnly);
            qCWarning(lcCharon) << "charon ended at its start:" << log.readAll().right(2000);
            return kDialErrorProgramMissing;
        }
        // A cancellation returns failure without a warning, since nothing went wrong.
        if (cancelled() || std::chrono::steady_clock::now() > deadline) {
            if (!cancelled()) {
                qCWarning(lcCharon) << "charon did not open its socket in time";
            }
            return kDialErrorFailed;
        }
    }
    return kDialOk;
}

// The unlink followed by O_EXCL means an existing file or symlink at the path is never written
// through. Mode 0600 is set at creation, before any content exists. A write that returns 0 is
// treated as failure, and a partial file stays until the folder is removed.
bool PrivateCharon::WriteSecretFile(const QString& name, const QByteArray& content) {
    const QByteArray path = QFile::encodeName(folder_ + QLatin1Char('/') + name);
    ::unlink(path.constData());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcCharon) << "cannot write" << path;
        return false;
    }
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n =
            ::write(fd, content.constData() + done, static_cast<size_t>(content.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}

QStringList PrivateCharon::SwanctlCommand(const QStringList& arguments) const {
    QStringList command = {
        QStringLiteral("STRONGSWAN_CONF=") + folder_ + QStringLiteral("/strongswan.conf"),
        QStringLiteral("SWANCTL_DIR=") + folder_ + QStringLiteral("/swanctl"), paths_.swanctl};
    command << arguments << QStringLiteral("--uri")
            << QStringLiteral("unix://") + folder_ + QStringLiteral("/charon.vici");
    return command;
}

RunResult PrivateCharon::Swanctl(const QStringList& arguments, int timeoutMs) {
    // Uses the same strongswan.conf as charon, whose swanctl section limits which plugins swanctl
    // loads.
    return RunProgram(kEnv, SwanctlCommand(arguments), timeoutMs);
}

std::shared_ptr<ChildProcess> PrivateCharon::SpawnSwanctl(const QStringList& arguments,
                                                          int& readFd) {
    // Left at -1 on every failure; on success the caller owns the read end and must close it.
    readFd = -1;
    PipeFds pipe;
    if (!MakePipe(pipe)) {
        return nullptr;
    }
    SpawnRequest request;
    request.program = kEnv;
    request.arguments = SwanctlCommand(arguments);
    request.stdoutFd = pipe.writeFd;
    request.stderrFd = pipe.writeFd;
    std::shared_ptr<ChildProcess> child = SpawnProcess(request);
    // The parent closes its write end so that the reader, ReadLines for example, sees end of file
    // once swanctl and its descendants exit.
    CloseFd(pipe.writeFd);
    if (!child) {
        CloseFd(pipe.readFd);
        return nullptr;
    }
    readFd = pipe.readFd;
    return child;
}

std::shared_ptr<ChildProcess> PrivateCharon::Process() const {
    std::lock_guard lock(mutex_);
    return charon_;
}

void PrivateCharon::Stop(int timeoutMs) {
    std::shared_ptr<ChildProcess> charon;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Set before anything else, so a second Stop returns at once and a Start still running
        // spawns nothing new.
        stopped_ = true;
        charon = charon_;
    }
    if (charon) {
        // Escalates to Terminate only if SIGTERM was delivered and charon did not exit within
        // timeoutMs.
        if (charon->Signal(SIGTERM) && !charon->Wait(timeoutMs).has_value()) {
            qCWarning(lcCharon) << "charon did not end on SIGTERM; killing it";
            charon->Terminate();
            charon->Wait(timeoutMs);
        }
        charon->Wait(timeoutMs);
    }
    // Routes are removed once charon has ended and before the folder, which holds their record and
    // every secret file.
    RemoveRecordedRoutes(folder_);
    if (QFileInfo::exists(folder_)) {
        QDir(folder_).removeRecursively();
    }
}

}  // namespace rideze::ikev2
