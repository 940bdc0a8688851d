#include "engines/openvpn/OpenVpnProcess.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/AdapterAddress.h"
#include "core/FailureReason.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "engines/ProcessStart.h"
#include "engines/openvpn/ClientConfig.h"
#include "engines/openvpn/OpenVpnOutput.h"
#include "engines/openvpn/PushedOptions.h"
#include "platform/Netlink.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.openvpn.debug=true"): the connect path's steps on the
// monotonic clock, which every process on the machine shares, so they line up with the
// service's and the caller's.
Q_LOGGING_CATEGORY(lcOpenVpn, "rideze.openvpn", QtWarningMsg)

constexpr int kChunkBytes = 1024;
// Each answer is the text and "\r\n" in 128 bytes.
constexpr qsizetype kAnswerBytes = 125;
constexpr unsigned kInactivityLimit = 3;
// OpenVPN asked to stop says goodbye to the server first (explicit-exit-notify); one that
// has not ended after this long is ended by force.
constexpr int kStopGraceMs = 10000;

// Text for the management interface's parser: one quoted word, backslash and quote escaped.
QByteArray QuotedWord(const QByteArray& value) {
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

// A value a management line can carry: no line break or NUL could end the command early.
bool SendableCredential(const QByteArray& value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

std::optional<std::uint32_t> Ipv4Of(const QString& dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted.toLatin1().constData(), &address) != 1) {
        return std::nullopt;
    }
    return address.s_addr;
}

// The user id of the system user `name`, nullopt when there is none.
std::optional<uid_t> UidOf(const QString& name) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(QFile::encodeName(name).constData(), &entry, buffer.data(), buffer.size(),
                   &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// The first cause openvpn names for an attempt that has no tunnel yet; the lines that follow
// it are its consequences.
void ReportFailureReason(EngineCallbacks& reports, bool& reported, bool tunnelUp, const char* key) {
    if (key != nullptr && !reported && !tunnelUp) {
        reported = true;
        reports.OnFailureReason(QString::fromLatin1(key));
    }
}

}  // namespace

struct OpenVpnProcess::Attempt {
    Attempt() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Attempt() {
        CloseFd(wakeFd);
        CloseFd(managementFd);
        CloseFd(listenFd);
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    ConnectionRequest request;
    TapAdapterCheck adapter;
    QByteArray user;
    QByteArray password;
    QString openVpnDir;  // the template, its CA and the openvpn program
    QString runDir;      // client.ovpn and the management socket

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> restartRequested{false};  // NetworkChanged; the worker sends it
    // From that restart until the tunnel is up again: the old network's routes may have gone
    // with its link before openvpn takes them down.
    bool networkRestart = false;
    int wakeFd = -1;  // StopOpenVpn writes it; the worker polls it

    // Worker thread only from here on.
    std::shared_ptr<ChildProcess> process;
    // The engine's socket openvpn connects to as its management client, until it has.
    int listenFd = -1;
    int managementFd = -1;
    bool credentialsAnswered = false;
    bool stopSent = false;
    std::chrono::steady_clock::time_point stopSentAt;
    unsigned inactivity = 0;
    bool tunnelUp = false;  // reported connected; its end is then a drop
    bool reasonReported = false;
    QByteArray outputLine;
    QByteArray managementLine;
    bool serverRouteBefore = false;
    // The main table's routes before openvpn started, and those it said it added since.
    bool routesReadBefore = false;
    std::set<std::pair<std::uint32_t, int>> routesBefore;
    std::set<std::pair<std::uint32_t, int>> routesAdded;
    // The name servers of the server's latest push reply, which may come in parts.
    QStringList pushedDns;
    bool pushContinued = false;
};

OpenVpnProcess::OpenVpnProcess(EngineCallbacks& reports, OpenVpnEnvironment environment)
    : reports_(reports), environment_(std::move(environment)) {
    if (!environment_.routes) {
        environment_.routes = std::make_shared<RouteTables>();
    }
    if (!environment_.log) {
        environment_.log = AppendOpenVpnLog;
    }
}

OpenVpnProcess::~OpenVpnProcess() {
    StopOpenVpn();
    JoinWorkers();
}

void OpenVpnProcess::JoinWorkers() {
    if (stopThread_.joinable()) {
        stopThread_.join();
    }
    if (connectThread_.joinable()) {
        connectThread_.join();
    }
}

QByteArray OpenVpnProcess::UsernameCommand(const QByteArray& user) {
    return "username \"Auth\" " + QuotedWord(user.left(kAnswerBytes)) + "\r\n";
}

QByteArray OpenVpnProcess::PasswordCommand(const QByteArray& password) {
    return "password \"Auth\" " + QuotedWord(password.left(kAnswerBytes)) + "\r\n";
}

int OpenVpnProcess::OpenVpnPid() const {
    std::lock_guard lock(mutex_);
    return process_ ? process_->Pid() : 0;
}

QByteArray OpenVpnProcess::TunnelAdapterName() const {
    std::lock_guard lock(mutex_);
    return tunnelAdapterName_;
}

void OpenVpnProcess::Start(const ConnectionRequest& request) {
    // The last attempt has reported its end before the controller starts another, so this
    // join is short: the worker is past its last report.
    if (connectThread_.joinable()) {
        connectThread_.join();
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->request = UnsharedCopy(request);
    attempt->user = attempt->request.user;
    attempt->password = attempt->request.password;
    attempt->openVpnDir = OpenVpnDir();
    attempt->runDir = environment_.runDir.isEmpty()
                          ? attempt->openVpnDir
                          : QString(environment_.runDir.constData(), environment_.runDir.size());
    if (!attempt->runDir.endsWith(u'/')) {
        attempt->runDir += u'/';
    }
    {
        std::lock_guard lock(mutex_);
        current_ = attempt;
        tunnelAdapterName_.clear();
    }
    attemptRunning_.store(true);
    connectThread_ = std::thread([this, attempt] { OpenVpnConnectWorker(attempt); });
}

void OpenVpnProcess::Stop() {
    if (stopThread_.joinable()) {
        stopThread_.join();
    }
    stopThread_ = std::thread([this] { OpenVpnStopWorker(); });
}

bool OpenVpnProcess::NetworkChanged() {
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
    }
    if (!attempt || attempt->stopRequested.load()) {
        return false;
    }
    attempt->restartRequested.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(attempt->wakeFd, &one, sizeof one);
    return true;
}

void OpenVpnProcess::OpenVpnStopWorker() {
    reports_.SetStatusText(QStringLiteral("str_disconnecing"));
    StopOpenVpn();
}

void OpenVpnProcess::StopOpenVpn() {
    std::shared_ptr<Attempt> attempt;
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
        process = process_;
    }
    if (attempt) {
        // The worker owns the management socket; it sends the stop or ends the process.
        attempt->stopRequested.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(attempt->wakeFd, &one, sizeof one);
        return;
    }
    if (process) {
        process->Terminate();
    }
}

void OpenVpnProcess::OpenVpnConnectWorker(const std::shared_ptr<Attempt>& attempt) {
    qCDebug(lcOpenVpn, "%.3f worker started", MonotonicMs());
    AutoResetEvent checked;
    attempt->adapter = CheckTapAdapter([this](const QString& key) { reports_.SetStatusText(key); },
                                       checked, environment_.tapTools);
    checked.Wait();
    qCDebug(lcOpenVpn, "%.3f adapter checked", MonotonicMs());

    if (attempt->stopRequested.load()) {
        reports_.OnDisconnected(false);
    } else if (attempt->adapter.present) {
        RunOpenVpn(*attempt);
    } else {
        if (environment_.showModal) {
            environment_.showModal(
                {QStringLiteral("ok"), QStringLiteral("msg_tap_not_install"), {}});
        }
        reports_.OnDisconnected(false);
    }

    std::lock_guard lock(mutex_);
    if (current_ == attempt) {
        current_.reset();
    }
    attemptRunning_.store(false);
}

void OpenVpnProcess::EndWithoutTunnel(Attempt& attempt, const std::optional<QString>& failure) {
    if (attempt.request.routeMode == kRouteAbroad) {
        environment_.routes->Delete();
    }
    if (failure) {
        WriteLog(*failure);
        reports_.OnConnectFailed(*failure);
    } else {
        reports_.OnDisconnected(false);
    }
}

void OpenVpnProcess::RunOpenVpn(Attempt& attempt) {
    const bool abroad = attempt.request.routeMode == kRouteAbroad;
    if (abroad) {
        environment_.routes->Add(kRouteAbroad, environment_.showModal);
    }

    if (!SendableCredential(attempt.user) || !SendableCredential(attempt.password)) {
        EndWithoutTunnel(attempt, TextOr(Lang(QStringLiteral("msg_bad_credentials")),
                                         QStringLiteral("The user name or password holds a line "
                                                        "break, which OpenVPN cannot be given.")));
        return;
    }

    // Whoever reaches the management socket controls the tunnel: the directory that holds it
    // is for root only.
    const QByteArray dir = QFile::encodeName(attempt.runDir);
    if ((mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) ||
        chmod(dir.constData(), 0700) != 0) {
        EndWithoutTunnel(attempt, attempt.runDir + ": " + QString::fromLocal8Bit(strerror(errno)));
        return;
    }

    PipeFds output;
    if (!MakePipe(output)) {
        EndWithoutTunnel(attempt, QString::fromLocal8Bit(strerror(errno)));
        return;
    }

    const ConfigOutcome config =
        WriteClientConfig(attempt.openVpnDir, attempt.runDir, attempt.request);
    switch (config.status) {
        case ConfigStatus::kWritten:
            break;
        case ConfigStatus::kTemplateMissing: {
            if (environment_.showModal) {
                environment_.showModal({QStringLiteral("ok"), QStringLiteral("msg_no_route_file"),
                                        QStringLiteral("template.ovpn")});
            }
            CloseFd(output.readFd);
            CloseFd(output.writeFd);
            EndWithoutTunnel(attempt, std::nullopt);
            return;
        }
        case ConfigStatus::kOpenFailed:
            reports_.SetStatusText(QStringLiteral("str_openfile_failed"));
            CloseFd(output.readFd);
            CloseFd(output.writeFd);
            EndWithoutTunnel(attempt, std::nullopt);
            return;
        case ConfigStatus::kRefused:
            CloseFd(output.readFd);
            CloseFd(output.writeFd);
            EndWithoutTunnel(attempt, config.message);
            return;
    }

    qCDebug(lcOpenVpn, "%.3f configuration written", MonotonicMs());

    // openvpn is the management interface's client: when this process ends, its socket
    // closes and openvpn ends too (a management client's disconnect is its SIGTERM), so no
    // tunnel outlives the program that watches it. A socket a killed run left goes first.
    const QString socketPath = attempt.runDir + kExitEventName;
    struct stat info {};
    if (lstat(QFile::encodeName(socketPath).constData(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::unlink(QFile::encodeName(socketPath).constData());
    }
    attempt.listenFd = ListenForManagement(socketPath);
    if (attempt.listenFd < 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        CloseFd(output.readFd);
        CloseFd(output.writeFd);
        EndWithoutTunnel(attempt, socketPath + QStringLiteral(": ") + why);
        return;
    }

    if (const auto server = Ipv4Of(attempt.request.address)) {
        attempt.serverRouteBefore = platform::netlink().HasRoute(*server, 32);
    }
    // Without this list no route openvpn adds is removed at the end: it might be the
    // machine's own.
    const auto routes = platform::netlink().MainTableRoutes();
    attempt.routesReadBefore = routes.has_value();
    if (routes) {
        attempt.routesBefore.insert(routes->begin(), routes->end());
    }

    qCDebug(lcOpenVpn, "%.3f routes looked up", MonotonicMs());

    QStringList arguments{QStringLiteral("--config"),
                          attempt.runDir + QStringLiteral("client.ovpn"),
                          QStringLiteral("--management"),
                          attempt.runDir + QString::fromLatin1(kExitEventName),
                          QStringLiteral("unix"),
                          QStringLiteral("--management-client"),
                          QStringLiteral("--management-query-passwords")};
    // openvpn opens the device and sets its addresses and routes as root, then becomes the
    // tunnel user; it keeps the device over its own restarts, which it may not open again.
    std::optional<uid_t> tunnelUid;
    if (!environment_.tunnelUser.isEmpty()) {
        arguments << QStringLiteral("--user") << environment_.tunnelUser;
        tunnelUid = UidOf(environment_.tunnelUser);
    }
    if (!environment_.tunnelGroup.isEmpty()) {
        arguments << QStringLiteral("--group") << environment_.tunnelGroup;
    }
    if (!environment_.tunnelUser.isEmpty() || !environment_.tunnelGroup.isEmpty()) {
        arguments << QStringLiteral("--persist-tun");
    }
    auto process = StartHiddenProcess(QStringLiteral("openvpn"), QStringLiteral("openvpn"),
                                      arguments, -1, output.writeFd, output.writeFd);
    CloseFd(output.writeFd);
    if (process && tunnelUid) {
        // The stop by force must reach it after it changed user, without CAP_KILL.
        process->SignalAsUser(*tunnelUid);
    }
    if (!process) {
        WriteLog(QStringLiteral("创建进程出错"));
        CloseFd(output.readFd);
        reports_.OnFailureReason(QString::fromLatin1(kFailOpenVpnMissing));
        EndWithoutTunnel(attempt,
                         FillPlaceholder(TextOr(Lang(QStringLiteral("msg_no_route_file")),
                                                QStringLiteral("The program # cannot be started.")),
                                         QStringLiteral("openvpn")));
        return;
    }
    qCDebug(lcOpenVpn, "%.3f openvpn started", MonotonicMs());
    attempt.process = process;
    {
        std::lock_guard lock(mutex_);
        process_ = process;
    }
    if (environment_.onProcessStarted) {
        environment_.onProcessStarted(process->Pid());
    }

    reports_.SetStatusText(QStringLiteral("str_connecting"));
    attempt.inactivity = 0;
    environment_.log(QByteArrayLiteral("Openvpn Connect..."), true);

    SuperviseOpenVpn(attempt, output.readFd);
    CloseFd(output.readFd);
    // The pipe closes when OpenVPN ends; collect it so the clean-up sees it gone.
    process->Wait(kStopGraceMs);
    if (process->IsRunning()) {
        process->Terminate();
        process->Wait(-1);
    }
    OnOpenVpnExit(attempt);
    CloseManagement(attempt);
}

void OpenVpnProcess::SuperviseOpenVpn(Attempt& attempt, int outputFd) {
    char buffer[kChunkBytes];
    for (;;) {
        // The management connection once openvpn has made it; until then the socket it makes
        // it to.
        const int managementOrListener =
            attempt.managementFd >= 0 ? attempt.managementFd : attempt.listenFd;
        pollfd fds[3] = {
            {outputFd, POLLIN, 0}, {attempt.wakeFd, POLLIN, 0}, {managementOrListener, POLLIN, 0}};
        int timeoutMs = -1;
        if (attempt.stopSent) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - attempt.stopSentAt)
                                    .count();
            if (waited >= kStopGraceMs) {
                attempt.process->Terminate();
                attempt.stopSent = false;
            } else {
                timeoutMs = static_cast<int>(kStopGraceMs - waited);
            }
        }
        const int ready = poll(fds, managementOrListener >= 0 ? 3 : 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }

        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(attempt.wakeFd, &count, sizeof count);
            const bool restart = attempt.restartRequested.exchange(false);
            if (restart && !attempt.stopRequested.load()) {
                // A soft restart: openvpn keeps its process and reports RECONNECTING, then
                // CONNECTED again.
                if (attempt.managementFd >= 0 && attempt.tunnelUp) {
                    qCDebug(lcOpenVpn, "%.3f the network changed: restarting", MonotonicMs());
                    SendManagement(attempt, QByteArrayLiteral("signal SIGUSR1\r\n"));
                    attempt.networkRestart = true;
                }
                continue;
            }
            if (attempt.managementFd >= 0) {
                SendManagement(attempt, QByteArrayLiteral("signal SIGTERM\r\n"));
            }
            if (attempt.managementFd >= 0) {
                if (!attempt.stopSent) {
                    attempt.stopSent = true;
                    attempt.stopSentAt = std::chrono::steady_clock::now();
                }
            } else {
                attempt.process->Terminate();
            }
        }

        if (attempt.managementFd < 0 && attempt.listenFd >= 0 && fds[2].revents != 0) {
            AcceptManagement(attempt);
        } else if (attempt.managementFd >= 0 && fds[2].revents != 0) {
            const ssize_t got = read(attempt.managementFd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                CloseManagement(attempt);
            } else {
                attempt.managementLine.append(buffer, got);
                qsizetype end;
                while ((end = attempt.managementLine.indexOf('\n')) >= 0) {
                    OnManagementLine(attempt, attempt.managementLine.left(end));
                    attempt.managementLine.remove(0, end + 1);
                }
                if (attempt.managementLine.size() > kChunkBytes) {
                    attempt.managementLine.clear();
                }
            }
        }

        if (fds[0].revents != 0) {
            const ssize_t got = read(outputFd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;  // OpenVPN has ended (or the pipe broke)
            }
            environment_.log(QByteArray(buffer, got), false);
            // Text ends at a NUL byte, as OpenVPN's own lines never hold one.
            const QByteArray chunk(buffer, static_cast<qsizetype>(strnlen(buffer, got)));
            attempt.outputLine += chunk;
            // Markers are looked for line by line, so one split across two reads is found
            // and an error line is not hidden by a success line read with it.
            qsizetype end;
            while ((end = attempt.outputLine.indexOf('\n')) >= 0) {
                const QByteArray line = attempt.outputLine.left(end);
                attempt.outputLine.remove(0, end + 1);
                OnOpenVpnOutput(attempt, line);
            }
            if (attempt.outputLine.size() >= kChunkBytes) {
                const QByteArray line = attempt.outputLine;
                attempt.outputLine.clear();
                OnOpenVpnOutput(attempt, line);
            }
        }
    }
}

void OpenVpnProcess::OnOpenVpnOutput(Attempt& attempt, const QByteArray& line) {
    qCDebug(lcOpenVpn, "%.3f output: %s", MonotonicMs(), line.left(60).constData());
    // The tunnel's state comes from the management interface (OnManagementLine): this output
    // carries text the server sends (pushed options, refusal reasons), so a marker here never
    // makes the tunnel count as up. An error line or repeated inactivity can only end it.
    ReportFailureReason(reports_, attempt.reasonReported, attempt.tunnelUp,
                        FailureReasonOfOutputLine(line));
    const OutputLineKind kind = ClassifyOutputLine(line);
    if (kind == OutputLineKind::Failed && attempt.networkRestart && IsRouteAlreadyGoneLine(line)) {
        return;
    }
    if (kind == OutputLineKind::Failed) {
        StopOpenVpn();
    } else if (kind == OutputLineKind::Inactivity) {
        if (++attempt.inactivity >= kInactivityLimit) {
            StopOpenVpn();
        }
    }

    if (const std::optional<PushReply> pushed = ParsePushReply(line)) {
        if (!attempt.pushContinued) {
            attempt.pushedDns.clear();
        }
        attempt.pushedDns += pushed->dnsServers;
        attempt.pushContinued = pushed->continued;
        // A reply read after the tunnel came up (the pipe and the socket are read in turn,
        // or the server pushed again) still counts.
        if (attempt.tunnelUp && !attempt.pushContinued) {
            reports_.OnTunnelDns(attempt.pushedDns);
        }
    }

    if (const std::optional<AddedRoute> route = RouteAddedIn(line)) {
        attempt.routesAdded.insert({route->destination, route->prefixLength});
    }

    if (const std::optional<QByteArray> named = DeviceNamedIn(line)) {
        const QByteArray& name = *named;
        // Text a server pushes can end up in this output: only the device this engine made
        // is taken, so that the clean-up never reaches another one.
        if (PlausibleDeviceName(name) && name == environment_.tapTools.device.toLatin1()) {
            std::lock_guard lock(mutex_);
            tunnelAdapterName_ = name;
        } else {
            WriteLog(QStringLiteral("openvpn named a device that is not the tunnel's: ") +
                     QString::fromLatin1(name.left(64)));
        }
    }
}

void OpenVpnProcess::OnTunnelUp(Attempt& attempt) {
    attempt.inactivity = 0;
    attempt.tunnelUp = true;
    QByteArray tunnelAddress;
    QByteArray adapter = TunnelAdapterName();
    if (adapter.isEmpty()) {
        // The output pipe and the socket are read in turn, so the device line may still be
        // unread; the configuration names the device, and openvpn opened that one.
        adapter = environment_.tapTools.device.toLatin1();
        std::lock_guard lock(mutex_);
        tunnelAdapterName_ = adapter;
    }
    if (!adapter.isEmpty()) {
        QString address = AdapterAddressByName(QString::fromLatin1(adapter));
        const QByteArray tapId = attempt.adapter.id;
        if (address == QLatin1String("0.0.0.0") && !tapId.isEmpty()) {
            address = AdapterAddressByName(QString::fromLatin1(tapId));
        }
        tunnelAddress = address.toLatin1();
    }
    const QString device = QString::fromLatin1(adapter);
    if (attempt.request.routeMode == kRouteSpecified) {
        environment_.routes->Add(kRouteSpecified, environment_.showModal, device);
    }
    qCDebug(lcOpenVpn, "%.3f tunnel up", MonotonicMs());
    reports_.OnTunnelDns(attempt.pushedDns);
    reports_.OnConnected(tunnelAddress, device);
    reports_.SetStatusText(QStringLiteral("str_connect_ok"));
}

void OpenVpnProcess::OnManagementLine(Attempt& attempt, const QByteArray& line) {
    qCDebug(lcOpenVpn, "%.3f management: %s", MonotonicMs(), line.left(40).constData());
    ReportFailureReason(reports_, attempt.reasonReported, attempt.tunnelUp,
                        FailureReasonOfManagementLine(line));
    if (const auto state = ParseManagementState(line)) {
        if (state->name == "RECONNECTING" && attempt.tunnelUp && !attempt.stopRequested.load()) {
            // openvpn remakes the tunnel by itself and takes its routes down meanwhile: the
            // tunnel carries nothing until it reports CONNECTED again.
            reports_.OnReconnecting(QString::fromLatin1(
                state->detail == "ping-restart" ? kReconnectServerSilent : kReconnectBroken));
            return;
        }
        if (state->name != "CONNECTED") {
            return;
        }
        attempt.networkRestart = false;
        // "CONNECTED,ERROR": openvpn could not set up all it was told to (a pushed route,
        // say). The error rule ends that tunnel, and a tunnel the engine is ending is never
        // reported as connected.
        if (state->detail != "SUCCESS") {
            WriteLog(QStringLiteral("openvpn connected with errors; ending the tunnel"));
            StopOpenVpn();
        } else if (!attempt.stopRequested.load()) {
            OnTunnelUp(attempt);
        }
        return;
    }
    if (!IsCredentialQuery(line) || attempt.credentialsAnswered) {
        return;
    }
    // User name first, password second, and never again in this attempt: a second query
    // means the server refused them.
    attempt.credentialsAnswered = true;
    SendManagement(attempt, UsernameCommand(attempt.user));
    SendManagement(attempt, PasswordCommand(attempt.password));
}

int OpenVpnProcess::ListenForManagement(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void OpenVpnProcess::AcceptManagement(Attempt& attempt) {
    const int fd = accept4(attempt.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;  // a client that left again, or none: the next one is waited for
    }
    // Only the openvpn this attempt started controls the tunnel: the folder is root's, and
    // the peer must be that process.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        attempt.process == nullptr || peer.pid != attempt.process->Pid()) {
        WriteLog(
            QStringLiteral("a process that is not the tunnel's openvpn reached its "
                           "management socket: refused"));
        ::close(fd);
        return;
    }
    CloseFd(attempt.listenFd);
    attempt.managementFd = fd;
    qCDebug(lcOpenVpn, "%.3f management connected", MonotonicMs());
    if (attempt.stopRequested.load()) {
        // A stop that came while the socket was not open has ended the process already.
        return;
    }
    // openvpn waits for the credentials on this socket, so the notifications are on before
    // the tunnel can come up.
    SendManagement(attempt, QByteArrayLiteral("state on\r\n"));
}

void OpenVpnProcess::CloseManagement(Attempt& attempt) {
    CloseFd(attempt.managementFd);
    attempt.managementLine.clear();
}

void OpenVpnProcess::SendManagement(Attempt& attempt, const QByteArray& command) {
    qsizetype sent = 0;
    while (sent < command.size() && attempt.managementFd >= 0) {
        const ssize_t n = send(attempt.managementFd, command.constData() + sent,
                               static_cast<size_t>(command.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            CloseManagement(attempt);
            return;
        }
        sent += n;
    }
}

void OpenVpnProcess::ClearTunnel(Attempt& attempt) {
    // A killed OpenVPN removes nothing; one that ended itself has, and this finds nothing.
    QByteArray device = TunnelAdapterName();
    if (device.isEmpty()) {
        device = environment_.tapTools.device.toLatin1();
    }
    std::string error;
    if (!platform::netlink().FlushDevice(device.toStdString(), error)) {
        WriteLog(QStringLiteral("openvpn clean-up of %1: %2")
                     .arg(QString::fromLatin1(device), QString::fromStdString(error)));
    }
    // The device stays for the next attempt, but down: no IPv6 address or route of its own.
    if (!platform::netlink().SetLinkDown(device.toStdString(), error)) {
        WriteLog(QStringLiteral("openvpn clean-up of %1: %2")
                     .arg(QString::fromLatin1(device), QString::fromStdString(error)));
    }
    const auto server = Ipv4Of(attempt.request.address);
    if (server && !attempt.serverRouteBefore && platform::netlink().HasRoute(*server, 32) &&
        !platform::netlink().DeleteRoute(*server, 32, error)) {
        WriteLog(QStringLiteral("openvpn clean-up of the route to %1: %2")
                     .arg(attempt.request.address, QString::fromStdString(error)));
    }
    // The routes beside the tunnel (to a proxy, or pushed through the old gateway): those
    // through the device went with it. openvpn removes its own when it ends; a killed one, or
    // one that no longer may, leaves them.
    if (!attempt.routesReadBefore) {
        return;
    }
    for (const auto& [destination, length] : attempt.routesAdded) {
        if (!attempt.routesBefore.count({destination, length}) &&
            !platform::netlink().DeleteRoute(destination, length, error)) {
            const in_addr address{destination};
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            WriteLog(QStringLiteral("openvpn clean-up of the route to %1/%2: %3")
                         .arg(QString::fromLatin1(text))
                         .arg(length)
                         .arg(QString::fromStdString(error)));
        }
    }
}

void OpenVpnProcess::OnOpenVpnExit(Attempt& attempt) {
    ClearTunnel(attempt);
    if (attempt.request.routeMode == kRouteAbroad) {
        environment_.routes->Delete();
    }
    reports_.OnDisconnected(std::exchange(attempt.tunnelUp, false));
    attempt.inactivity = 0;
}

}  // namespace rideze
