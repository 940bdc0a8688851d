#include "platform/tunnels/PppTunnel.h"

#include "platform/Process.h"
#include "platform/linux/LinuxFiles.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/tunnels/TunnelRoutes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rideze {

Q_LOGGING_CATEGORY(lcPpp, "rideze.ppp")

namespace {

using Clock = std::chrono::steady_clock;

// Names of the files a tunnel kind keeps in the run folder. One tunnel of a kind runs at a
// time (the service refuses a second dial), so fixed names let a later start clean up.
struct PppFiles {
    QString options;    // pppd options with the credentials (0600)
    QString pid;        // the pid of the program we started
    QString config;     // xl2tpd's configuration
    QString control;    // xl2tpd's control pipe
    QString xl2tpdPid;  // xl2tpd's own pid file
    QString routes;     // the routes the tunnel added (tunnelroutes)
};

constexpr char kPptpPrefix[] = "ppp-pptp";
constexpr char kL2tpPrefix[] = "ppp-l2tp";

PppFiles FilesFor(const QString& runDir, const char* prefix) {
    const QString base = QDir(runDir).filePath(QString::fromLatin1(prefix));
    return {base + ".options", base + ".pid",        base + ".conf",
            base + ".control", base + ".xl2tpd.pid", base + ".routes"};
}

// The longest name and secret pppd takes (MAXNAMELEN, MAXSECRETLEN less the final NUL).
constexpr int kMaxPppText = 255;

// Entry names become pppd's linkname and ipparam and xl2tpd's section name.
bool IsSafeName(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9_][A-Za-z0-9._-]{0,63}\\z"));
    return pattern.match(text).hasMatch();
}

// Credentials are written as one double-quoted word of a pppd options file: printable, and
// nothing that could end the word or start an escape.
bool IsQuotableText(const QString& text) {
    if (text.size() > kMaxPppText) {
        return false;
    }
    for (const QChar c : text) {
        if (!c.isPrint() || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
            c == QLatin1Char('\\')) {
            return false;
        }
    }
    return true;
}

QString Quoted(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}

void RemoveFile(const QString& path) {
    unlink(QFile::encodeName(path).constData());
}

// ---- pppd's and its companions' output ------------------------------------------------------

enum class LineEvent {
    None,
    ControlConnected,  // pptp's control connection / xl2tpd's tunnel is up
    CallConnected,     // the call is up and pppd has its link
    Authenticating,
    AuthSucceeded,
    AuthFailed,
    NoAnswer,   // the server does not answer (the dial ends with it once the programs end)
    GaveUp,     // xl2tpd gave up on the server; it keeps running, so the dial ends at once
    Interface,  // the PPP device pppd uses; the value is its name, unchecked
    LocalAddress,
    PppdExited,  // xl2tpd saw its pppd end
    Closed,      // xl2tpd's tunnel or call was closed; the value is the reason
};

struct ParsedLine {
    LineEvent event = LineEvent::None;
    QString value;  // the address, or pppd's exit status
};

ParsedLine ParseLine(const QString& line) {
    static const QRegularExpression local(
        QStringLiteral("\\blocal\\s+IP address\\s+([0-9.]+)\\s*$"));
    // All of the rest of the line: the name is checked as a whole.
    static const QRegularExpression usingInterface(QStringLiteral("^Using interface (.*)$"));
    static const QRegularExpression pppdExit(QStringLiteral(
        "pppd (?:exited for call \\d+ with code (\\d+)|terminated for call|exited for call)"));
    static const QRegularExpression closed(
        QStringLiteral("Connection (?:\\d+ )?closed to \\S+, (?:port|serial) \\d+ \\(([^)]*)\\)"));
    static const QRegularExpression authResult(
        QStringLiteral("\\b(?:MS-CHAP|CHAP|PAP|EAP)\\S* authentication (succeeded|failed)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression connectFailed(QStringLiteral(
        "connect: (?:Connection refused|Connection timed out|No route to host|Network is "
        "unreachable)"));
    if (const auto m = local.match(line); m.hasMatch()) {
        return {LineEvent::LocalAddress, m.captured(1)};
    }
    if (const auto m = usingInterface.match(line); m.hasMatch()) {
        return {LineEvent::Interface, m.captured(1)};
    }
    if (const auto m = pppdExit.match(line); m.hasMatch()) {
        // No code when a signal ended pppd or xl2tpd could not tell.
        return {LineEvent::PppdExited, m.captured(1)};
    }
    if (const auto m = closed.match(line); m.hasMatch()) {
        return {LineEvent::Closed, m.captured(1)};
    }
    if (const auto m = authResult.match(line); m.hasMatch()) {
        return {m.captured(1) == QLatin1String("succeeded") ? LineEvent::AuthSucceeded
                                                            : LineEvent::AuthFailed,
                {}};
    }
    if (line.contains(QLatin1String("rcvd [CHAP Challenge")) ||
        line.contains(QLatin1String("sent [PAP AuthReq"))) {
        return {LineEvent::Authenticating, {}};
    }
    if (line.contains(QLatin1String("Client connection established")) ||
        line.contains(QLatin1String("Connection established to "))) {
        return {LineEvent::ControlConnected, {}};
    }
    if (line.contains(QLatin1String("Outgoing call established")) ||
        line.contains(QLatin1String("Call established with ")) ||
        line.startsWith(QLatin1String("Connect: ppp"))) {
        return {LineEvent::CallConnected, {}};
    }
    if (line.contains(QLatin1String("Maximum retries exceeded for tunnel"))) {
        return {LineEvent::GaveUp, {}};
    }
    if (line.contains(QLatin1String("Could not open control connection")) ||
        connectFailed.match(line).hasMatch() ||
        line.contains(QLatin1String("LCP: timeout sending Config-Requests"))) {
        return {LineEvent::NoAnswer, {}};
    }
    return {};
}

// The progress states in the order a dial goes through them.
constexpr unsigned kStates[] = {kDialOpenPort,        kDialPortOpened,          kDialConnectDevice,
                                kDialDeviceConnected, kDialAllDevicesConnected, kDialAuthenticate,
                                kDialConnected};

// ---- the configuration ----------------------------------------------------------------------

bool RequiresMppe(const DialEntry& entry) {
    // PPTP has nothing but MPPE to hide the link: "optional" would let the server (or whoever
    // answers for it) run PPP in clear, so it counts as "require" there.
    return entry.type == DialEntry::Type::Pptp || entry.encryption != QLatin1String("optional");
}

// pppd's options for the entry (not the credentials), as option words.
QStringList PppOptionWords(const DialEntry& entry) {
    QStringList words;
    // We authenticate to the server; the server is not asked to authenticate to us.
    words << QStringLiteral("noauth") << QStringLiteral("refuse-eap");
    const QString auth =
        entry.authentication.isEmpty() ? QStringLiteral("mschapv2") : entry.authentication;
    // Only the entry's method is left to answer the server's request with.
    const QStringList methods{QStringLiteral("pap"), QStringLiteral("chap"),
                              QStringLiteral("mschap"), QStringLiteral("mschap-v2")};
    const QString chosen = auth == QLatin1String("mschapv2") ? QStringLiteral("mschap-v2") : auth;
    for (const QString& method : methods) {
        if (method != chosen) {
            words << QStringLiteral("refuse-") + method;
        }
    }
    if (RequiresMppe(entry)) {
        words << QStringLiteral("require-mppe-128");
    }
    words << QStringLiteral("nobsdcomp") << QStringLiteral("nodeflate")
          << QStringLiteral("noipdefault")
          << QStringLiteral("nodefaultroute")
          // A dead server shows as a drop instead of a silent tunnel.
          << QStringLiteral("lcp-echo-interval") << QStringLiteral("20")
          << QStringLiteral("lcp-echo-failure")
          << QStringLiteral("3")
          // The log goes to standard error, which we read.
          << QStringLiteral("logfd") << QStringLiteral("2") << QStringLiteral("ipparam")
          << entry.name << QStringLiteral("linkname") << entry.name;
    return words;
}

QByteArray CredentialLines(const DialEntry& entry) {
    QString text;
    text += QStringLiteral("name %1\n").arg(Quoted(entry.userName));
    text += QStringLiteral("user %1\n").arg(Quoted(entry.userName));
    text += QStringLiteral("password %1\n").arg(Quoted(entry.password));
    return text.toUtf8();
}

QByteArray Xl2tpdConfig(const DialEntry& entry, const QString& server, const PppFiles& files) {
    QString text;
    text += QStringLiteral("[global]\n");
    // No section takes tunnels from others: refuse any a peer may try to open to us.
    text += QStringLiteral("access control = yes\n");
    text += QStringLiteral("[lac %1]\n").arg(entry.name);
    text += QStringLiteral("lns = %1\n").arg(server);
    text += QStringLiteral("pppoptfile = %1\n").arg(files.options);
    text += QStringLiteral("require authentication = no\n");
    text += QStringLiteral("length bit = yes\n");
    text += QStringLiteral("autodial = no\n");
    text += QStringLiteral("redial = no\n");
    return text.toUtf8();
}

// ---- the tunnel ------------------------------------------------------------------------------

// What the monitor thread and the tunnel object share; kept alive by both.
class PppLink {
public:
    PppLink(const DialEntry& entry, const DialPaths& paths, QString server, PppFiles files,
            DialNotifier notifier, IpsecTransportStart ipsec, std::weak_ptr<TiedSpawner> tied)
        : entry_(entry),
          paths_(paths),
          server_(std::move(server)),
          files_(std::move(files)),
          notifier_(std::move(notifier)),
          ipsec_(std::move(ipsec)),
          tied_(std::move(tied)) {}

    void Run();
    void HangUp();
    std::optional<QByteArray> Address() {
        std::lock_guard lock(mutex_);
        return address_;
    }
    QString Device() {
        std::lock_guard lock(mutex_);
        return connected_ && !ended_ && !stopping_ ? device_ : QString();
    }
    bool Watch(std::function<void()> gone) {
        std::lock_guard lock(mutex_);
        if (!connected_ || ended_ || stopping_) {
            return false;
        }
        gone_ = std::move(gone);
        return true;
    }
    bool OnMonitorThread() const { return monitorThread_.load() == std::this_thread::get_id(); }

private:
    bool IsL2tp() const { return entry_.type == DialEntry::Type::L2tp; }
    bool Spawn();
    void TryConnectCall();
    void HandleLine(const QString& line);
    void ReadOutput(bool drain);
    void Advance(unsigned state);
    void Fail(unsigned error);
    void LinkEnded();
    void StopPrograms();
    void ScanDescendants(ChildProcess& child) {
        std::lock_guard lock(mutex_);
        descendants_.Collect(child.Pid());
    }
    void RemoveSecrets() { RemoveFile(files_.options); }
    // The tunnel's routes once pppd has its device and `local` address; false when they
    // could not all go in (or the hang-up has begun).
    bool AddRoutes(const QString& local);
    void RemoveRoutes();
    void RemoveFiles();
    void Notify(unsigned state, unsigned error);

    const DialEntry entry_;
    const DialPaths paths_;
    const QString server_;
    const PppFiles files_;
    const DialNotifier notifier_;
    const IpsecTransportStart ipsec_;
    const std::weak_ptr<TiedSpawner> tied_;

    std::atomic<std::thread::id> monitorThread_{};

    std::mutex mutex_;  // guards what follows up to the monitor thread's own state
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<void> transport_;
    std::optional<QByteArray> address_;
    QString device_;  // the link's device, checked; set with `address_`
    std::function<void()> gone_;
    bool connected_ = false;
    bool ended_ = false;     // the connection (or the dial) is over; nothing more is told
    bool stopping_ = false;  // HangUp has begun
    // What the programs started (pptp under pppd, pppd under xl2tpd): not our children.
    ProcessTree descendants_;

    std::mutex stopMutex_;  // one StopPrograms at a time
    // Routes go in and out one at a time, so none is added after the hang-up removed them.
    std::mutex routesMutex_;

    // The monitor thread's own state.
    UniqueFd outFd_;
    UniqueFd pidfd_;
    QByteArray pending_;
    std::size_t stateIndex_ = 0;  // the next state of kStates to tell
    bool controlUp_ = false;
    bool callRequested_ = false;
    bool callUp_ = false;                       // xl2tpd's call is up: pppd runs
    std::optional<netlink::Gateway> toServer_;  // the way to the server before the tunnel
    QString linkDevice_;                        // what pppd named its device, checked
    unsigned pendingError_ = kDialOk;           // what a line said went wrong
    unsigned closeError_ = kDialOk;             // xl2tpd closed the call under a running pppd
    Clock::time_point lastProgress_ = Clock::now();
};

void PppLink::Notify(unsigned state, unsigned error) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || ended_) {
            return;
        }
    }
    if (notifier_) {
        notifier_(state, error);
    }
}

void PppLink::Advance(unsigned state) {
    // Every state up to `state` is told once and in order, also those no line stood for.
    constexpr std::size_t count = sizeof(kStates) / sizeof(kStates[0]);
    while (stateIndex_ < count && kStates[stateIndex_] <= state) {
        const unsigned next = kStates[stateIndex_++];
        lastProgress_ = Clock::now();
        if (next == kDialConnected) {
            std::lock_guard lock(mutex_);
            if (stopping_ || ended_) {
                return;
            }
            connected_ = true;
        }
        Notify(next, kDialOk);
    }
}

void PppLink::Fail(unsigned error) {
    // The programs, the routes and the secrets are gone by the time the caller learns of the
    // failure.
    StopPrograms();
    RemoveRoutes();
    RemoveSecrets();
    const unsigned state = stateIndex_ == 0 ? kDialOpenPort : kStates[stateIndex_ - 1];
    Notify(state, error);
    std::lock_guard lock(mutex_);
    ended_ = true;
}

void PppLink::LinkEnded() {
    std::function<void()> gone;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        gone = std::move(gone_);
        gone_ = nullptr;
    }
    StopPrograms();
    RemoveRoutes();
    RemoveSecrets();
    if (gone) {
        gone();
    }
}

bool PppLink::AddRoutes(const QString& local) {
    std::lock_guard routes(routesMutex_);
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || ended_) {
            return false;
        }
    }
    const int oif = netlink::InterfaceIndex(linkDevice_.toStdString());
    if (linkDevice_.isEmpty() || oif == 0) {
        qCWarning(lcPpp) << "pppd named no PPP device that exists:" << linkDevice_;
        return false;
    }
    in_addr server{};
    in_addr source{};
    if (!toServer_ || inet_pton(AF_INET, server_.toLatin1().constData(), &server) != 1 ||
        inet_pton(AF_INET, local.toLatin1().constData(), &source) != 1) {
        return false;
    }
    // The server's own packets (the control connection, GRE, L2TP) keep their way; the rest
    // goes through the link from its address.
    if (!tunnelroutes::AddRecordedRoutes(
            files_.routes, {tunnelroutes::ServerRoute(server.s_addr, *toServer_)}, 0) ||
        !tunnelroutes::AddRecordedRoutes(files_.routes, tunnelroutes::HalvesThrough(oif),
                                         source.s_addr)) {
        qCWarning(lcPpp) << "cannot route traffic through" << linkDevice_;
        return false;
    }
    return true;
}

void PppLink::RemoveRoutes() {
    std::lock_guard routes(routesMutex_);
    tunnelroutes::RemoveRecordedRoutes(files_.routes);
}

bool PppLink::Spawn() {
    PipeFds pipe;
    if (!MakePipe(pipe)) {
        return false;
    }
    UniqueFd readEnd(pipe.readFd);
    UniqueFd writeEnd(pipe.writeFd);
    SpawnRequest request;
    if (IsL2tp()) {
        request.program = paths_.xl2tpd;
        request.arguments = {QStringLiteral("-D"), QStringLiteral("-c"), files_.config,
                             QStringLiteral("-p"), files_.xl2tpdPid,     QStringLiteral("-C"),
                             files_.control};
    } else {
        request.program = paths_.pppd;
        // pppd runs the pty command through a shell: every part of it passed an allowlist.
        request.arguments << QStringLiteral("pty")
                          << QStringLiteral("%1 %2 --nolaunchpppd").arg(paths_.pptp, server_)
                          << QStringLiteral("nodetach") << PppOptionWords(entry_)
                          << QStringLiteral("file") << files_.options;
    }
    request.stdoutFd = writeEnd.get();
    request.stderrFd = writeEnd.get();
    int error = 0;
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            // pppd (and xl2tpd) end with the service, also a killed one: they would keep the
            // tunnel and its routes up with nobody to take them down. SIGTERM lets pppd hang up
            // and take its device down; xl2tpd ends the pppd it started.
            const std::shared_ptr<TiedSpawner> tied = tied_.lock();
            child = tied && IsExecutableFile(TiedSpawner::Setpriv())
                        ? tied->Spawn(request, QStringLiteral("TERM"), &error)
                        : SpawnProcess(request, &error);
            child_ = child;
        }
    }
    writeEnd.reset();
    if (!child) {
        return false;
    }
    outFd_ = std::move(readEnd);
    fcntl(outFd_.get(), F_SETFL, fcntl(outFd_.get(), F_GETFL) | O_NONBLOCK);
    pidfd_ = OpenPidFd(child->Pid());
    QFile pidFile(files_.pid);
    if (pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        pidFile.write(QByteArray::number(child->Pid()) + '\n');
    }
    return true;
}

void PppLink::TryConnectCall() {
    const QByteArray path = QFile::encodeName(files_.control);
    const UniqueFd fd(open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return;  // not there yet, or xl2tpd does not read it yet
    }
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const QByteArray command = "c " + entry_.name.toLatin1() + '\n';
        if (write(fd.get(), command.constData(), command.size()) == command.size()) {
            callRequested_ = true;
        }
    }
}

void PppLink::HandleLine(const QString& line) {
    const ParsedLine parsed = ParseLine(line);
    switch (parsed.event) {
        case LineEvent::None:
            break;
        case LineEvent::ControlConnected:
            controlUp_ = true;
            Advance(kDialDeviceConnected);
            break;
        case LineEvent::CallConnected:
            controlUp_ = true;
            callUp_ = true;
            Advance(kDialAllDevicesConnected);
            break;
        case LineEvent::Authenticating:
        case LineEvent::AuthSucceeded:
            Advance(kDialAuthenticate);
            break;
        case LineEvent::AuthFailed:
            Advance(kDialAuthenticate);
            pendingError_ = kDialErrorAuthenticationFailure;
            break;
        case LineEvent::NoAnswer:
            if (pendingError_ == kDialOk) {
                pendingError_ = kDialErrorNoAnswer;
            }
            break;
        case LineEvent::GaveUp:
            if (stateIndex_ < std::size(kStates)) {
                Fail(kDialErrorNoAnswer);
            }
            break;
        case LineEvent::Interface:
            // A name outside the allowlist never reaches a route: without a device the link
            // cannot carry traffic, and the dial fails once pppd has its address.
            if (dialcheck::IsInterfaceName(parsed.value)) {
                linkDevice_ = parsed.value;
            } else {
                qCWarning(lcPpp) << "pppd named a device outside the allowlist:" << parsed.value;
                linkDevice_.clear();
            }
            break;
        case LineEvent::LocalAddress:
            if (dialcheck::IsDottedIpv4(parsed.value) && stateIndex_ < std::size(kStates)) {
                // pppd has read its options long ago: the password need not stay on disk.
                RemoveSecrets();
                if (!AddRoutes(parsed.value)) {
                    Fail(kDialErrorFailed);
                    break;
                }
                {
                    std::lock_guard lock(mutex_);
                    address_ = parsed.value.toLatin1();
                    device_ = linkDevice_;
                }
                Advance(kDialConnected);
            }
            break;
        case LineEvent::PppdExited:
        case LineEvent::Closed: {
            // xl2tpd outlives its pppd and its tunnel: the end is told from its lines.
            bool connected = false;
            {
                std::lock_guard lock(mutex_);
                connected = connected_;
            }
            if (connected) {
                LinkEnded();
                break;
            }
            if (parsed.event == LineEvent::Closed) {
                const unsigned error = parsed.value == QLatin1String("Timeout") ? kDialErrorNoAnswer
                                                                                : kDialErrorFailed;
                if (!callUp_) {
                    Fail(pendingError_ != kDialOk ? pendingError_ : error);
                } else if (closeError_ == kDialOk) {
                    // pppd runs: its end follows and may say more than the closing.
                    closeError_ = error;
                }
                break;
            }
            bool known = false;
            const int code = parsed.value.toInt(&known);
            if (pendingError_ != kDialOk) {
                Fail(pendingError_);
            } else if (known && code != 5) {  // 5: xl2tpd ended it
                Fail(PppExitError(code, controlUp_));
            } else {
                Fail(closeError_ != kDialOk ? closeError_ : kDialErrorFailed);
            }
            break;
        }
    }
}

void PppLink::ReadOutput(bool drain) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(outFd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                outFd_.reset();  // every writer is gone
            }
            break;
        }
        if (!drain) {
            break;
        }
    }
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        HandleLine(QString::fromUtf8(line));
    }
    if (!outFd_ && !pending_.isEmpty()) {
        HandleLine(QString::fromUtf8(std::exchange(pending_, {})));
    }
}

void PppLink::Run() {
    monitorThread_ = std::this_thread::get_id();
    Advance(kDialConnectDevice);

    // The way to the server before the tunnel: its own packets keep going that way.
    in_addr server{};
    if (inet_pton(AF_INET, server_.toLatin1().constData(), &server) == 1) {
        toServer_ = netlink::RouteTo(server.s_addr);
    }
    if (!toServer_) {
        qCWarning(lcPpp) << "no route to the server" << server_;
        Fail(kDialErrorNoAnswer);
        return;
    }

    if (IsL2tp() && !entry_.preSharedKey.isEmpty()) {
        unsigned error = kDialOk;
        std::shared_ptr<void> transport =
            ipsec_ ? ipsec_(server_, entry_.preSharedKey, paths_, error) : nullptr;
        if (!transport) {
            Fail(error != kDialOk ? error : kDialErrorFailed);
            return;
        }
        std::lock_guard lock(mutex_);
        transport_ = std::move(transport);
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
    }
    if (!Spawn()) {
        Fail(IsL2tp() ? kDialErrorL2tpMissing : kDialErrorPptpMissing);
        return;
    }
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        child = child_;
    }
    auto lastScan = Clock::time_point{};
    lastProgress_ = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                break;
            }
        }
        if (IsL2tp() && !callRequested_) {
            TryConnectCall();
        }
        // Whatever the programs start is noted early, so that it can be ended even after
        // its parent is gone.
        if (Clock::now() - lastScan >= std::chrono::milliseconds(100)) {
            ScanDescendants(*child);
            lastScan = Clock::now();
        }
        pollfd fds[2] = {{outFd_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
        const int waitMs = IsL2tp() && !callRequested_ ? 20 : 100;
        poll(fds, 2, waitMs);
        if (outFd_ && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            // A program that writes exists: note it before its line is acted on.
            ScanDescendants(*child);
            lastScan = Clock::now();
            ReadOutput(false);
        }
        if (const auto code = child->Wait(0)) {
            if (outFd_) {
                ReadOutput(true);
            }
            bool connected = false;
            {
                std::lock_guard lock(mutex_);
                connected = connected_;
            }
            if (connected) {
                LinkEnded();
            } else if (pendingError_ != kDialOk) {
                Fail(pendingError_);
            } else if (IsL2tp()) {
                Fail(kDialErrorFailed);
            } else {
                Fail(PppExitError(*code, controlUp_));
            }
            break;
        }
        bool connected = false;
        {
            std::lock_guard lock(mutex_);
            connected = connected_;
        }
        if (!connected &&
            Clock::now() - lastProgress_ > std::chrono::milliseconds(paths_.programTimeoutMs)) {
            // xl2tpd that never took the call is a local fault, not a silent server.
            const unsigned silent =
                IsL2tp() && !callRequested_ ? kDialErrorFailed : kDialErrorNoAnswer;
            Fail(pendingError_ != kDialOk ? pendingError_ : silent);
            break;
        }
    }
    pidfd_.reset();
    outFd_.reset();
}

void PppLink::StopPrograms() {
    std::lock_guard stop(stopMutex_);
    std::shared_ptr<ChildProcess> child;
    ProcessTree descendants;
    {
        std::lock_guard lock(mutex_);
        child = child_;
        if (child) {
            descendants_.Collect(child->Pid());
        }
        descendants = std::exchange(descendants_, ProcessTree());
    }
    const int timeoutMs = paths_.programTimeoutMs;
    if (child && child->IsRunning()) {
        child->Signal(SIGTERM);
        if (!child->Wait(timeoutMs)) {
            child->Terminate();
            child->Wait(timeoutMs);
        }
    }
    descendants.End(timeoutMs);
    std::shared_ptr<void> transport;
    {
        std::lock_guard lock(mutex_);
        transport = std::move(transport_);
        transport_.reset();
    }
    // The transport ends when its last owner lets go, after the tunnel inside it.
    transport.reset();
}

void PppLink::RemoveFiles() {
    RemoveRoutes();
    RemoveFile(files_.options);
    RemoveFile(files_.pid);
    RemoveFile(files_.config);
    RemoveFile(files_.control);
    RemoveFile(files_.xl2tpdPid);
}

void PppLink::HangUp() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    StopPrograms();
    // Inside one of our own callbacks the monitor cannot be waited for: tell the end here.
    if (OnMonitorThread()) {
        std::function<void()> gone;
        {
            std::lock_guard lock(mutex_);
            if (connected_ && !ended_) {
                gone = std::move(gone_);
            }
            ended_ = true;
            gone_ = nullptr;
        }
        if (gone) {
            gone();
        }
    }
    RemoveFiles();
}

class PppTunnelImpl final : public PppTunnel {
public:
    PppTunnelImpl(std::shared_ptr<PppLink> link, QString dns)
        : link_(std::move(link)), dns_(std::move(dns)) {
        std::shared_ptr<PppLink> shared = link_;
        monitor_ = std::thread([shared] { shared->Run(); });
    }
    ~PppTunnelImpl() override {
        if (link_->OnMonitorThread()) {
            link_->HangUp();
            if (monitor_.joinable()) {
                monitor_.detach();  // the link stays alive with the thread
            }
        } else {
            HangUp();
        }
    }

    void HangUp() override {
        if (link_->OnMonitorThread()) {
            // From inside one of our callbacks: the monitor cannot be waited for, and another
            // thread may be waiting for it already.
            link_->HangUp();
            return;
        }
        std::lock_guard lock(hangUpMutex_);
        link_->HangUp();
        if (monitor_.joinable()) {
            monitor_.join();
        }
        // The monitor has told the end (a connected link's `gone`) and nothing runs after
        // it; what it made after the first round (a pid file, the transport) goes now.
        link_->HangUp();
    }
    std::optional<QByteArray> Address() override { return link_->Address(); }
    QString Device() override { return link_->Device(); }
    bool Watch(std::function<void()> gone) override { return link_->Watch(std::move(gone)); }
    QString DnsAddress() const override { return dns_; }

private:
    std::shared_ptr<PppLink> link_;
    const QString dns_;
    std::mutex hangUpMutex_;
    std::thread monitor_;
};

}  // namespace

QString PppEntryProblem(const DialEntry& entry, const DialPaths& paths) {
    if (entry.type != DialEntry::Type::Pptp && entry.type != DialEntry::Type::L2tp) {
        return QStringLiteral("the entry is no PPTP or L2TP entry");
    }
    if (!IsSafeName(entry.name)) {
        return QStringLiteral("the entry's name is not a plain name");
    }
    if (!dialcheck::IsDottedIpv4(entry.server) && !dialcheck::IsHostName(entry.server)) {
        return QStringLiteral("the server is neither a dotted IPv4 address nor a host name");
    }
    if (!entry.dnsAddress.isEmpty() && !dialcheck::IsDottedIpv4(entry.dnsAddress)) {
        return QStringLiteral("the DNS server is not a dotted IPv4 address");
    }
    static const QStringList methods{QString(), QStringLiteral("mschapv2"),
                                     QStringLiteral("mschap"), QStringLiteral("chap"),
                                     QStringLiteral("pap")};
    if (!methods.contains(entry.authentication)) {
        return QStringLiteral("the authentication method is not one PPP offers");
    }
    if (!entry.encryption.isEmpty() && entry.encryption != QLatin1String("require") &&
        entry.encryption != QLatin1String("optional")) {
        return QStringLiteral("the encryption is neither \"require\" nor \"optional\"");
    }
    // MPPE takes its keys from MS-CHAP: with another method pppd could never bring it up.
    if (RequiresMppe(entry) && (entry.authentication == QLatin1String("chap") ||
                                entry.authentication == QLatin1String("pap"))) {
        return QStringLiteral("required encryption needs MS-CHAP authentication");
    }
    if (entry.userName.isEmpty() || !IsQuotableText(entry.userName)) {
        return QStringLiteral(
            "the user name is empty or holds quotes, backslashes or control "
            "characters");
    }
    if (!IsQuotableText(entry.password)) {
        return QStringLiteral("the password holds quotes, backslashes or control characters");
    }
    if (!IsQuotableText(entry.preSharedKey)) {
        return QStringLiteral("the pre-shared key holds quotes, backslashes or control characters");
    }
    // The hosts file is only read; these reach configurations and command lines.
    for (const QString& path : {paths.runDir, paths.pppd, paths.pptp, paths.xl2tpd}) {
        // They go into pppd's pty command (run by a shell), xl2tpd's configuration and
        // command lines.
        if (!dialcheck::IsSafePath(path)) {
            return QStringLiteral("the path %1 holds characters a command line cannot take")
                .arg(path);
        }
    }
    return {};
}

QString ResolveThroughHostsFile(const QString& server, const QString& hostsFile) {
    if (dialcheck::IsDottedIpv4(server)) {
        return server;
    }
    if (!dialcheck::IsHostName(server)) {
        return {};
    }
    return dialcheck::LookUpHostsFile(hostsFile, server).value_or(QString());
}

unsigned PppExitError(int exitStatus, bool linkUp) {
    switch (exitStatus) {
        case 4:  // no PPP support in the kernel
            return kDialErrorPppNotSupported;
        case 9:  // the pty command (pptp; L2TP has none) could not be run
            return kDialErrorPptpMissing;
        case 19:  // we failed to authenticate ourselves to the peer
            return kDialErrorAuthenticationFailure;
        case 0:   // ended at the peer's request
        case 8:   // the connect script failed
        case 15:  // the peer stopped answering echo requests
        case 16:  // the line (the tunnel program) hung up
            return linkUp ? kDialErrorRemoteDisconnection : kDialErrorNoAnswer;
        case 10:  // negotiation failed: with no link, nobody answered
            return linkUp ? kDialErrorFailed : kDialErrorNoAnswer;
        case 12:  // idle, or the connect time limit
        case 13:
            return kDialErrorRemoteDisconnection;
        default:
            return kDialErrorFailed;
    }
}

std::unique_ptr<DialTunnel> StartPppTunnelWith(const DialEntry& entry, const DialPaths& paths,
                                               DialNotifier notifier, unsigned& error,
                                               IpsecTransportStart ipsec,
                                               std::weak_ptr<TiedSpawner> tied) {
    error = kDialOk;
    // Without the kernel's PPP support pppd can never make a link: say so before anything.
    if (!IsCharacterDevice(paths.devPpp)) {
        error = kDialErrorPppNotSupported;
        return nullptr;
    }
    if (!PppEntryProblem(entry, paths).isEmpty()) {
        error = kDialErrorFailed;
        return nullptr;
    }
    const bool l2tp = entry.type == DialEntry::Type::L2tp;
    if (!IsExecutableFile(paths.pppd) || !IsExecutableFile(l2tp ? paths.xl2tpd : paths.pptp)) {
        error = l2tp ? kDialErrorL2tpMissing : kDialErrorPptpMissing;
        return nullptr;
    }
    const QString server = ResolveThroughHostsFile(entry.server, paths.hostsFile);
    if (server.isEmpty()) {
        error = kDialErrorNoAnswer;
        return nullptr;
    }
    const PppFiles files = FilesFor(paths.runDir, l2tp ? kL2tpPrefix : kPptpPrefix);
    // What an earlier run may have left under the same names.
    for (const QString& path :
         {files.options, files.pid, files.config, files.control, files.xl2tpdPid}) {
        RemoveFile(path);
    }
    tunnelroutes::RemoveRecordedRoutes(files.routes);
    QByteArray options = CredentialLines(entry);
    if (l2tp) {
        // xl2tpd starts pppd with this file alone: every option goes in it, one a line.
        const QStringList words = PppOptionWords(entry);
        for (qsizetype i = 0; i < words.size(); ++i) {
            const bool takesValue = words[i] == QLatin1String("lcp-echo-interval") ||
                                    words[i] == QLatin1String("lcp-echo-failure") ||
                                    words[i] == QLatin1String("logfd") ||
                                    words[i] == QLatin1String("ipparam") ||
                                    words[i] == QLatin1String("linkname");
            options += words[i].toUtf8();
            if (takesValue && i + 1 < words.size()) {
                options += ' ' + words[++i].toUtf8();
            }
            options += '\n';
        }
    }
    QString why;
    if (!WritePrivateFile(files.options, options, &why) ||
        (l2tp && !WritePrivateFile(files.config, Xl2tpdConfig(entry, server, files), &why))) {
        qCWarning(lcPpp).noquote() << why;
        RemoveFile(files.options);
        RemoveFile(files.config);
        error = kDialErrorFailed;
        return nullptr;
    }
    auto link = std::make_shared<PppLink>(entry, paths, server, files, std::move(notifier),
                                          std::move(ipsec), std::move(tied));
    return std::make_unique<PppTunnelImpl>(std::move(link), entry.dnsAddress);
}

void CleanUpPppLeftovers(const DialPaths& paths) {
    static const QList<QByteArray> ours{"pppd", "pptp", "xl2tpd"};
    for (const char* prefix : {kPptpPrefix, kL2tpPrefix}) {
        const PppFiles files = FilesFor(paths.runDir, prefix);
        for (const QString& pidPath : {files.pid, files.xl2tpdPid}) {
            QFile file(pidPath);
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            bool ok = false;
            const int pid = file.readAll().trimmed().toInt(&ok);
            if (!ok || pid <= 1) {
                continue;
            }
            // Only a program of ours: the pid may have been given to another since.
            ProcessTree tree;
            if (!tree.Adopt(pid,
                            [](const ProcessStat& stat) { return ours.contains(stat.name); })) {
                continue;
            }
            tree.Collect(pid);
            tree.End(paths.programTimeoutMs);
        }
        // With the programs gone, the routes they carried.
        tunnelroutes::RemoveRecordedRoutes(files.routes);
        for (const QString& path :
             {files.options, files.pid, files.config, files.control, files.xl2tpdPid}) {
            RemoveFile(path);
        }
    }
}

}  // namespace rideze
