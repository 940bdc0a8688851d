#include "engines/dialup/Dialer.h"

#include <QDebug>
#include <cstring>
#include <string>
#include <utility>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/FailureReason.h"
#include "core/HostsFile.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "engines/dialup/Phonebook.h"
#include "platform/OsInfo.h"
#include "platform/Platform.h"
#include "platform/Registry.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

constexpr const char* kDialupServices[] = {"RasAuto", "Netman", "TapiSrv"};

constexpr char kLinkageKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage\\";
constexpr char kBindValue[] = "Bind";
constexpr char16_t kNdisWanIp[] = u"\\Device\\NdisWanIp";
constexpr qsizetype kNdisWanIpUnits = 17;
// The binding list is read into a buffer of this many bytes; a longer one is not read.
constexpr qsizetype kMaxBindBytes = 1024;
// The longest the dial waits for the route table of mode 0 to be in place.
constexpr int kRouteTableWaitMs = 30000;

// The language text of `key`, or the key itself when the language has none.
QString Text(const char* key) {
    const QString name = QString::fromLatin1(key);
    return TextOr(Lang(name), name);
}

// A dial that failed with `error`: "Dialling failed: 691 - <the error's text>".
QString DialFailure(unsigned error, const QString& why) {
    const QString code = QString::number(error);
    return JoinDetail(Text("str_call_failed"),
                      why.isEmpty() ? code : code + QStringLiteral(" - ") + why);
}

// The status text of a progress state; null for the states that show nothing.
const char* StatusKeyOf(unsigned state) {
    switch (state) {
        case kDialOpenPort:
            return "str_port_opening";
        case kDialPortOpened:
            return "str_port_opened";
        case kDialConnectDevice:
            return "str_device_connecting";
        case kDialDeviceConnected:
            return "str_device_connected";
        case kDialAuthenticate:
            return "str_authenticating";
        default:
            return nullptr;
    }
}

// The cause a dial error names, for the codes that name one (the tunnel programs' own
// outcomes are mapped to these codes by the dial-up service: pppd's exit 19, IKEv2's refusals).
const char* FailureReasonOfDialError(unsigned error) {
    switch (error) {
        case kDialErrorAuthenticationFailure:
            return kFailPassword;
        case kDialErrorNoAnswer:
            return kFailNoAnswer;
        case kDialErrorCertificate:
            return kFailCertificate;
        // The service's own text names the packages too, but at its end, past what the
        // window's one-line label shows.
        case kDialErrorStrongswanMissing:
            return kFailStrongswanMissing;
        case kDialErrorPptpMissing:
            return kFailPptpMissing;
        case kDialErrorL2tpMissing:
            return kFailL2tpMissing;
        default:
            return nullptr;
    }
}

bool IsLastState(unsigned state, unsigned error) {
    return error != kDialOk || state == kDialConnected || state == kDialDisconnected;
}

}  // namespace

struct Dialer::Attempt {
    ConnectionRequest request;
    EngineCallbacks* reports = nullptr;  // the progress texts, while `listening`
    AutoResetEvent dialEvent;
    AutoResetEvent watchEvent;

    std::mutex mutex;
    DialHandle handle = 0;
    bool listening = false;  // progress is taken; cleared once the worker stops waiting
    bool outcome = false;    // the dial's last notification came
    unsigned outcomeState = 0;
    unsigned outcomeError = kDialOk;
    bool aborted = false;

    // Worker thread only.
    bool routeTableApplied = false;
};

Dialer::Dialer(EngineCallbacks& reports, DialerEnvironment environment)
    : reports_(reports), environment_(std::move(environment)) {
    if (!environment_.routes) {
        environment_.routes = std::make_shared<RouteTables>();
    }
    if (!environment_.ensureService) {
        environment_.ensureService = [](const QString& name) { return EnsureServiceRunning(name); };
    }
    if (!environment_.ensureIpsecServices) {
        environment_.ensureIpsecServices = [] { return EnsureIpsecServices(); };
    }
    if (!environment_.writeHostsEntry) {
        environment_.writeHostsEntry = [](const QString& address) {
            return WriteHostsEntry(address);
        };
    }
}

Dialer::~Dialer() {
    Abort();
    if (dialThread_.joinable()) {
        dialThread_.join();
    }
    if (hangUpThread_.joinable()) {
        hangUpThread_.join();
    }
}

QByteArray Dialer::TunnelLocalAddress() const {
    std::lock_guard lock(mutex_);
    return QByteArray(tunnelAddress_.constData(), tunnelAddress_.size());
}

void Dialer::Start(const ConnectionRequest& request) {
    if (attemptRunning_.load()) {
        // One tunnel at a time: the service would refuse the second dial the same way.
        WriteLog(QStringLiteral("拨号未结束, 不能再次拨号"));
        const QString message =
            DialFailure(kDialErrorPortNotAvailable,
                        environment_.service != nullptr
                            ? environment_.service->ErrorText(kDialErrorPortNotAvailable)
                            : QString());
        reports_.OnConnectFailed(message);
        return;
    }
    // The last attempt has made its last report, so its worker is at its end.
    if (dialThread_.joinable()) {
        dialThread_.join();
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->request = UnsharedCopy(request);
    attempt->reports = &reports_;
    {
        std::lock_guard lock(mutex_);
        current_ = attempt;
    }
    attemptRunning_.store(true);
    dialThread_ = std::thread([this, attempt] { DialWorker(attempt); });
}

void Dialer::Stop() {
    if (connected_.load()) {
        StartHangUp();
    } else {
        Abort();
    }
}

void Dialer::StartHangUp() {
    if (hangUpThread_.joinable()) {
        hangUpThread_.join();
    }
    hangUpRunning_.store(true);
    hangUpThread_ = std::thread([this] {
        HangUpWorker();
        hangUpRunning_.store(false);
    });
}

void Dialer::Abort() {
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
    }
    if (!attempt) {
        return;
    }
    {
        std::lock_guard lock(attempt->mutex);
        attempt->aborted = true;
    }
    HangUpHandle(*attempt);
    // The worker waits on one of them: the dial's outcome, or the connection's end.
    attempt->dialEvent.Set();
    attempt->watchEvent.Set();
}

void Dialer::HangUpWorker() {
    if (!connected_.load()) {
        return;  // a dial in progress is not interrupted
    }
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
    }
    if (!attempt) {
        return;
    }
    reports_.SetStatusText(QStringLiteral("str_disconnecing"));
    HangUpHandle(*attempt);
    // The service tells the watch of the end; the hang-up has returned, so the connection is
    // gone in any case.
    attempt->watchEvent.Set();
}

void Dialer::HangUpHandle(Attempt& attempt) {
    DialHandle handle = 0;
    {
        std::lock_guard lock(attempt.mutex);
        handle = std::exchange(attempt.handle, 0);
    }
    if (handle != 0 && environment_.service != nullptr) {
        environment_.service->HangUp(handle);
    }
}

bool Dialer::Aborted(Attempt& attempt) {
    std::lock_guard lock(attempt.mutex);
    return attempt.aborted;
}

void Dialer::DeleteRouteTableInMode0(const Attempt& attempt) {
    if (attempt.request.routeMode == kRouteAbroad) {
        environment_.routes->Delete();
    }
}

void Dialer::UndoRouteTable(Attempt& attempt) {
    if (std::exchange(attempt.routeTableApplied, false)) {
        environment_.routes->Delete();
    }
}

void Dialer::EndAttempt(Attempt& attempt, const std::function<void()>& report) {
    {
        std::lock_guard lock(attempt.mutex);
        attempt.listening = false;
    }
    // Cleared first: the owner may start the next attempt as soon as it has the report.
    attemptRunning_.store(false);
    report();
}

void Dialer::DialWorker(const std::shared_ptr<Attempt>& attempt) {
    if (DialUp(attempt)) {
        DisconnectWatchWorker(attempt);
    }
}

bool Dialer::DialUp(const std::shared_ptr<Attempt>& owner) {
    Attempt& attempt = *owner;
    const ConnectionRequest& request = attempt.request;
    const bool abroad = request.routeMode == kRouteAbroad;
    // Every end without a tunnel takes back the table this attempt applied, whatever the
    // cause: a refusal, a time-out, an abort or an error of the dial.
    auto failed = [this, &attempt](const QString& message) {
        UndoRouteTable(attempt);
        EndAttempt(attempt, [this, &message] { reports_.OnConnectFailed(message); });
    };
    auto reportReason = [this](unsigned error) {
        if (const char* reason = FailureReasonOfDialError(error)) {
            reports_.OnFailureReason(QString::fromLatin1(reason));
        }
    };
    auto ended = [this, &attempt] {
        UndoRouteTable(attempt);
        EndAttempt(attempt, [this] { reports_.OnDisconnected(false); });
    };
    // Ends an attempt that Abort stopped before the dial's outcome.
    auto endAborted = [this, &attempt, &ended] {
        HangUpHandle(attempt);
        ended();
    };

    if (environment_.service == nullptr) {
        failed(Text("str_rasservicefail"));
        return false;
    }
    // The address reaches the phonebook, the hosts file and the tunnel programs.
    if (!IsDottedIpv4(request.address)) {
        WriteLog(QStringLiteral("拨号服务器地址不合法: ") + Quoted(request.address));
        failed(Text("msg_bad_server_address"));
        return false;
    }
    if (PhonebookEntryName(request.protocol).isEmpty()) {
        WriteLog(QStringLiteral("拨号协议无对应条目: ") + ProtocolName(request.protocol));
        failed(Text("msg_err_comtype"));
        return false;
    }

    for (const char* name : kDialupServices) {
        if (!environment_.ensureService(QString::fromLatin1(name))) {
            if (abroad) {
                environment_.routes->Delete();
            }
            failed(Text("str_rasservicefail"));
            return false;
        }
    }

    PhonebookEnvironment phonebook;
    phonebook.templatePath = environment_.templatePath;
    phonebook.phonebookPath =
        environment_.phonebookPath.isEmpty() ? DefaultPhonebook() : environment_.phonebookPath;
    phonebook.showModal = environment_.showModal;
    phonebook.writeHostsEntry = environment_.writeHostsEntry;

    const std::optional<int> major = platform::os().MajorVersion();
    if (!major || *major < 6) {
        BindNdisWanIp();
    }

    if (abroad) {
        environment_.routes->Add(kRouteAbroad, environment_.showModal);
        attempt.routeTableApplied = true;
        // The table is thousands of routes: the dial starts once they are in, so the tunnel
        // program does not meet a storm of route changes while it sets up its own address.
        environment_.routes->WaitForTool(kRouteTableWaitMs);
    }
    if (Aborted(attempt)) {
        endAborted();
        return false;
    }

    QString entryName;
    if (CreatePhonebook(request.protocol, request.address, request.useDns, entryName, phonebook) !=
        PhonebookStatus::kReady) {
        // The box or the log line has told why; the attempt still has to end.
        ended();
        return false;
    }

    const QString user = QString::fromLocal8Bit(request.user);
    const QString password = QString::fromLocal8Bit(request.password);
    if (request.protocol == Protocol::L2tp) {
        DialCredentials credentials;
        credentials.userName = user;
        bool clear = false;
        if (request.ipsecAllowed) {
            if (!environment_.ensureIpsecServices()) {
                failed(Text("str_l2tpoveripsecfail"));
                return false;
            }
            credentials.password = QString::fromLatin1(deployment::kL2tpPreSharedKey);
            credentials.mask = kCredentialPreSharedKey;
        } else {
            credentials.password = password;
            credentials.mask = kCredentialUserName;
            clear = true;
        }
        environment_.service->SetCredentials(phonebook.phonebookPath, entryName, credentials,
                                             clear);
    }

    DialParameters parameters;
    parameters.entryName = entryName;
    parameters.phoneNumber = request.protocol == Protocol::Ipsec
                                 ? QString::fromLatin1(deployment::kServiceHostName)
                                 : request.address;
    parameters.userName = user;
    parameters.password = password;

    {
        std::lock_guard lock(attempt.mutex);
        attempt.handle = 0;
        attempt.outcome = false;
    }
    reports_.SetStatusText(QStringLiteral("str_calling"));
    if (Aborted(attempt)) {
        endAborted();
        return false;
    }

    {
        std::lock_guard lock(attempt.mutex);
        attempt.listening = true;
    }
    DialHandle handle = 0;
    const unsigned refused = environment_.service->Dial(
        phonebook.phonebookPath, parameters,
        [owner](unsigned state, unsigned error) { OnDialProgress(*owner, state, error); }, handle);
    bool aborted = false;
    {
        std::lock_guard lock(attempt.mutex);
        attempt.handle = handle;
        aborted = attempt.aborted;
        if (refused != kDialOk) {
            attempt.listening = false;
        }
    }
    if (aborted) {
        endAborted();
        return false;
    }
    if (refused != kDialOk) {
        HangUpHandle(attempt);
        reportReason(refused);
        failed(DialFailure(refused, environment_.service->ErrorText(refused)));
        return false;
    }

    attempt.dialEvent.WaitFor(environment_.dialTimeoutMs);
    bool outcome = false;
    unsigned state = 0;
    unsigned error = kDialOk;
    {
        std::lock_guard lock(attempt.mutex);
        attempt.listening = false;
        outcome = attempt.outcome;
        state = attempt.outcomeState;
        error = attempt.outcomeError;
        aborted = attempt.aborted;
    }
    if (aborted) {
        endAborted();
        return false;
    }
    if (!outcome) {
        // No outcome in time.
        HangUpHandle(attempt);
        failed(JoinDetail(Text("str_call_failed"), Text("str_ping_timeout")));
        return false;
    }
    if (error != kDialOk) {
        const QString message = DialFailure(error, environment_.service->ErrorText(error));
        HangUpHandle(attempt);
        reportReason(error);
        failed(message);
        return false;
    }
    if (state == kDialDisconnected) {
        // The dial ended without a tunnel and without an error.
        HangUpHandle(attempt);
        ended();
        return false;
    }
    OnDialConnected(attempt);
    return true;
}

void Dialer::OnDialProgress(Attempt& attempt, unsigned state, unsigned error) {
    std::lock_guard lock(attempt.mutex);
    if (!attempt.listening) {
        return;  // the worker has stopped waiting for this dial
    }
    if (IsLastState(state, error)) {
        attempt.listening = false;
        attempt.outcome = true;
        attempt.outcomeState = state;
        attempt.outcomeError = error;
        attempt.dialEvent.Set();
        return;
    }
    if (const char* key = StatusKeyOf(state)) {
        // Under the lock, so that no text follows the attempt's end.
        attempt.reports->SetStatusText(QString::fromLatin1(key));
    }
}

void Dialer::OnDialConnected(Attempt& attempt) {
    reports_.SetStatusText(QStringLiteral("str_connect_ok"));
    connected_.store(true);
    DialHandle handle = 0;
    {
        std::lock_guard lock(attempt.mutex);
        handle = attempt.handle;
    }
    ReadTunnelAddress(handle);
    // The server's name servers go to the service before the tunnel is reported up.
    if (handle != 0) {
        QStringList servers;
        for (const QString& server : environment_.service->TunnelDns(handle)) {
            if (servers.size() < 3 && IsDottedIpv4(server)) {
                servers.append(server);
            }
        }
        if (!servers.isEmpty()) {
            reports_.OnTunnelDns(servers);
        }
    }
    QString device = handle != 0 ? environment_.service->TunnelDevice(handle) : QString();
    if (!device.isEmpty() && !IsDeviceName(device)) {
        WriteLog(QStringLiteral("拨号连接的设备名不合法: ") + Quoted(device));
        device.clear();
    }
    if (attempt.request.routeMode == kRouteSpecified) {
        environment_.routes->Add(kRouteSpecified, environment_.showModal, device);
    }
    reports_.OnConnected(TunnelLocalAddress(), device);
}

void Dialer::ReadTunnelAddress(DialHandle handle) {
    if (handle == 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tunnelAddress_.clear();
    }
    const std::optional<QByteArray> address = environment_.service->TunnelAddress(handle);
    if (!address) {
        return;
    }
    if (!IsDottedIpv4(QString::fromLatin1(*address))) {
        WriteLog(QStringLiteral("拨号连接的隧道地址不合法: ") +
                 Quoted(QString::fromLatin1(*address)));
        return;
    }
    std::lock_guard lock(mutex_);
    tunnelAddress_ = QByteArray(address->constData(), address->size());
}

void Dialer::DisconnectWatchWorker(const std::shared_ptr<Attempt>& attempt) {
    DialHandle handle = 0;
    bool aborted = false;
    {
        std::lock_guard lock(attempt->mutex);
        handle = attempt->handle;
        aborted = attempt->aborted;
    }
    bool watching = false;
    if (handle != 0 && !aborted) {
        watching = environment_.service->WatchDisconnection(
            handle, [attempt] { attempt->watchEvent.Set(); });
    }
    if (watching) {
        attempt->watchEvent.Wait();
    } else if (!aborted) {
        // Nothing would tell of its end: the connection is taken as gone now.
        WriteLog(QStringLiteral("拨号连接无法监视, 已断开"));
    }
    // The service keeps what it knows of the connection until it is hung up.
    HangUpHandle(*attempt);
    connected_.store(false);
    DeleteRouteTableInMode0(*attempt);
    EndAttempt(*attempt, [this] { reports_.OnDisconnected(true); });
}

void BindNdisWanIp() {
    Registry& registry = platform::registry();
    const QString key = QString::fromLatin1(kLinkageKey);
    const QString name = QString::fromLatin1(kBindValue);
    if (registry.OpenKey(key, false) != RegStatus::Ok) {
        return;
    }
    RegValue value;
    if (registry.QueryValue(key, name, value) != RegStatus::Ok ||
        value.data.size() > kMaxBindBytes) {
        return;
    }
    // The list as UTF-16 units: strings ended by NUL, the list by an empty string. Moving one
    // string with its NUL keeps every other byte and the size.
    const qsizetype units = value.data.size() / 2;
    std::u16string all(static_cast<std::size_t>(units), u'\0');
    std::memcpy(all.data(), value.data.constData(), static_cast<std::size_t>(units) * 2);
    std::size_t found = std::u16string::npos;
    std::size_t position = 0;
    while (position < all.size()) {
        std::size_t end = all.find(u'\0', position);
        if (end == std::u16string::npos) {
            end = all.size();
        }
        if (end == position) {
            break;
        }
        if (end - position == kNdisWanIpUnits && end < all.size() &&
            all.compare(position, kNdisWanIpUnits, kNdisWanIp) == 0) {
            found = position;
            break;
        }
        position = end + 1;
    }
    if (found == std::u16string::npos || found == 0) {
        return;
    }
    const std::size_t length = kNdisWanIpUnits + 1;
    const std::u16string moved =
        all.substr(found, length) + all.substr(0, found) + all.substr(found + length);
    RegValue rewritten = value;
    std::memcpy(rewritten.data.data(), moved.data(), moved.size() * 2);
    if (registry.SetValue(key, name, rewritten) != RegStatus::Ok) {
        qDebug("BindNdisWanIp: the binding list could not be written");
    }
}

}  // namespace rideze
