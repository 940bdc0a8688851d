// IKEv2 with EAP-MSCHAPv2 over the service's charon, driven over its VICI socket.

#include <arpa/inet.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/tunnels/DialTunnel.h"
#include "platform/tunnels/Ikev2TunnelCharon.h"
#include "platform/linux/LinuxFiles.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/tunnels/TunnelRoutes.h"
#include "platform/tunnels/Vici.h"

namespace rideze {

Q_LOGGING_CATEGORY(lcIkev2, "rideze.ikev2")

namespace {

using ikev2::Charon;

const QByteArray kConnection = "rideze";

// Retransmits bound a server that does not answer (about 16 s per exchange, short of charon's
// own minutes, long enough for a busy machine's answer), and dead-peer detection notices a
// server that went away. Random local ports: an IKE daemon of the machine's own may hold 500
// and 4500.
const QString kCharonSettings = QStringLiteral(
    "    port = 0\n"
    "    port_nat_t = 0\n"
    "    retransmit_tries = 3\n"
    "    retransmit_timeout = 2.0\n"
    "    retransmit_base = 1.5\n"
    "    install_virtual_ip = yes\n"
    // The name servers of the IKE configuration go to the updown script of the connection.
    "    plugins {\n"
    "        updown {\n"
    "            dns_handler = yes\n"
    "        }\n"
    "    }\n");

// The connection's updown script and the file it writes, in charon's folder. Its text is
// fixed: the servers are only printf's arguments after a fixed format, written as lines of
// data, and the tunnel checks each line when it reads them. charon runs it through a shell
// by its path, so $0 names it and its folder.
const QString kUpdownScript = QStringLiteral("tunnel-dns.sh");
const QString kDnsFile = QStringLiteral("tunnel-dns");
const QByteArray kUpdownText =
    "#!/bin/sh\n"
    "dir=${0%/*}\n"
    "case \"$PLUTO_VERB\" in\n"
    "up-*)\n"
    "    printf '%s\\n' \"${PLUTO_DNS4_1-}\" \"${PLUTO_DNS4_2-}\" \"${PLUTO_DNS4_3-}\" \\\n"
    "        >\"$dir/tunnel-dns.new\" && exec /bin/mv -f \"$dir/tunnel-dns.new\" "
    "\"$dir/tunnel-dns\"\n"
    "    ;;\n"
    "esac\n"
    "exit 0\n";

// charon may answer the initiation before it has run the script (both follow the CHILD_SA's
// install): a short wait for its file, then the tunnel goes on without name servers.
constexpr int kDnsWaitMs = 3000;

// Bound on one VICI command that is not an initiation.
constexpr int kCommandMs = 5000;

// What charon said about a failed initiation, as a dial error.
unsigned ClassifyFailure(const QByteArray& output) {
    static const char* const certificate[] = {"no trusted",
                                              "constraint check failed",
                                              "no issuer certificate",
                                              "certificate invalid",
                                              "not trusted",
                                              "certificate status is not available",
                                              "no end entity cert"};
    static const char* const authentication[] = {
        "EAP_MSCHAPV2 method failed", "received AUTHENTICATION_FAILED",
        "EAP method EAP_MSCHAPV2 failed", "received EAP_FAILURE", "EAP-MS-CHAPv2 failed"};
    static const char* const noAnswer[] = {"peer not responding", "giving up after"};
    for (const char* marker : certificate) {
        if (output.contains(marker)) {
            return kDialErrorCertificate;
        }
    }
    for (const char* marker : authentication) {
        if (output.contains(marker)) {
            return kDialErrorAuthenticationFailure;
        }
    }
    for (const char* marker : noAnswer) {
        if (output.contains(marker)) {
            return kDialErrorNoAnswer;
        }
    }
    return kDialErrorFailed;
}

// The state one tunnel's worker thread shares with the tunnel object; held by both, so the
// worker may outlive the object when the object is dropped from a callback.
struct Session {
    DialEntry entry;
    DialPaths paths;
    DialNotifier notifier;
    std::shared_ptr<Charon> charon;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool connected = false;
    bool ended = false;  // the worker has torn everything down
    std::optional<QByteArray> address;
    QStringList dns;  // checked; set with `address`
    QString device;   // charon's TUN device, checked; set once the tunnel's routes go through it
    std::function<void()> gone;
    // The connections the worker waits on now; HangUp interrupts them.
    vici::Connection* control = nullptr;
    vici::Connection* listener = nullptr;
    std::unique_ptr<vici::Connection> watch;  // events of the tunnel once it is up

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // Makes `connection` the one HangUp interrupts; false when the hang-up came first.
    bool Expose(vici::Connection*& slot, vici::Connection* connection) {
        std::lock_guard lock(mutex);
        if (stopping) {
            return false;
        }
        slot = connection;
        return true;
    }
    void Hide(vici::Connection*& slot) {
        std::lock_guard lock(mutex);
        slot = nullptr;
    }

    vici::Message Connection(const QString& serverAddress) const;
    bool LoadCredentials(vici::Connection& vici, unsigned& error);
    void Run();
    // Connects; true once the CHILD_SA is up with its address.
    unsigned Connect();
    // Puts the updown script in charon's folder and removes what an earlier tunnel wrote.
    bool PrepareDns();
    // The name servers the script wrote for this tunnel; empty when none came in time.
    QStringList ReadDns();
    // Whether charon still has the connection with its CHILD_SA installed.
    bool StillUp(vici::Connection& vici);
    // Waits until the connection ends (false: HangUp ended it).
    void Watch();
    // The tunnel's routes in the main table, each recorded in charon's folder: the server's
    // host route the way it went before (before the initiation), then the two halves of the
    // address space from the tunnel's address once the CHILD_SA and the address are up.
    bool AddServerRoute(std::uint32_t server, const netlink::Gateway& toServer);
    bool AddRoutes(std::uint32_t vip);
    void TearDown();
};

bool Succeeded(const std::optional<vici::Tree>& answer) {
    return answer && answer->Value("success") == QByteArray("yes");
}

QByteArray Complaint(const vici::Connection& vici, const std::optional<vici::Tree>& answer) {
    if (!answer) {
        return vici.Error().toUtf8();
    }
    return answer->Value("errmsg").value_or(QByteArray("no reason given"));
}

vici::Message Session::Connection(const QString& serverAddress) const {
    const QString identity = !entry.serverIdentity.isEmpty() ? entry.serverIdentity : entry.server;
    vici::Message message;
    message.Section(kConnection)
        .Value("version", "2")
        .List("remote_addrs", {serverAddress.toLatin1()})
        .List("vips", {"0.0.0.0"})
        .Value("dpd_delay", "2s")
        .Section("local")
        .Value("auth", "eap-mschapv2")
        .Value("eap_id", entry.userName.toUtf8())
        .End()
        .Section("remote")
        .Value("auth", "pubkey")
        .Value("id", identity.toUtf8())
        .End()
        .Section("children")
        .Section(kConnection)
        .List("remote_ts", {"0.0.0.0/0"})
        .Value("dpd_action", "clear")
        .Value("updown", QFile::encodeName(charon->Folder() + QLatin1Char('/') + kUpdownScript))
        .End()
        .End()
        .End();
    return message;
}

// The authorities the server's certificate must chain to and the user's EAP secret, in
// charon's memory only; whatever an earlier tunnel left there goes first.
bool Session::LoadCredentials(vici::Connection& vici, unsigned& error) {
    error = kDialErrorFailed;
    if (!Succeeded(vici.Call("clear-creds", {}, nullptr, kCommandMs))) {
        qCWarning(lcIkev2) << "charon did not clear its credentials:" << vici.Error();
        return false;
    }
    const QFileInfoList cas = QDir(paths.caDir)
                                  .entryInfoList({QStringLiteral("*.pem"), QStringLiteral("*.crt")},
                                                 QDir::Files | QDir::Readable);
    int loaded = 0;
    for (const QFileInfo& ca : cas) {
        QFile file(ca.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        vici::Message cert;
        cert.Value("type", "X509").Value("flag", "CA").Value("data", file.read(60000));
        const std::optional<vici::Tree> answer = vici.Call("load-cert", cert, nullptr, kCommandMs);
        if (Succeeded(answer)) {
            ++loaded;
        } else {
            qCWarning(lcIkev2) << "charon refused the CA certificate" << ca.fileName() << ":"
                               << Complaint(vici, answer);
        }
    }
    if (loaded == 0) {
        qCWarning(lcIkev2) << "no CA certificate in" << paths.caDir;
        error = kDialErrorCertificate;
        return false;
    }
    vici::Message secret;
    secret.Value("type", "EAP")
        .Value("data", entry.password.toUtf8())
        .List("owners", {entry.userName.toUtf8()});
    const std::optional<vici::Tree> answer = vici.Call("load-shared", secret, nullptr, kCommandMs);
    if (!Succeeded(answer)) {
        qCWarning(lcIkev2) << "charon refused the EAP secret:" << Complaint(vici, answer);
        return false;
    }
    return true;
}

unsigned Session::Connect() {
    QString serverAddress = entry.server;
    if (!dialcheck::IsDottedIpv4(serverAddress)) {
        const std::optional<QString> found =
            dialcheck::LookUpHostsFile(paths.hostsFile, entry.server);
        if (!found) {
            qCWarning(lcIkev2) << "the server" << entry.server << "is not in" << paths.hostsFile;
            return kDialErrorNoAnswer;
        }
        serverAddress = *found;
    }
    in_addr server{};
    inet_pton(AF_INET, serverAddress.toLatin1().constData(), &server);
    // The way to the server before the tunnel: its own packets keep going that way.
    const std::optional<netlink::Gateway> toServer = netlink::RouteTo(server.s_addr);
    if (!toServer) {
        qCWarning(lcIkev2) << "no route to the server" << serverAddress;
        return kDialErrorNoAnswer;
    }
    notifier(kDialConnectDevice, kDialOk);
    // Where a dial's time goes, for the debug log.
    QElapsedTimer clock;
    clock.start();
    const unsigned started = charon->Start([this] { return Stopping(); });
    if (started != kDialOk) {
        return started;
    }
    const qint64 charonReady = clock.elapsed();
    if (!PrepareDns()) {
        return kDialErrorFailed;
    }

    vici::Connection vici;
    if (!vici.Open(charon->Socket())) {
        qCWarning(lcIkev2) << "cannot reach charon:" << vici.Error();
        return kDialErrorFailed;
    }
    if (!Expose(control, &vici)) {
        return kDialErrorFailed;
    }
    struct Hidden {
        Session* session;
        ~Hidden() { session->Hide(session->control); }
    } hidden{this};
    unsigned error = kDialOk;
    if (!LoadCredentials(vici, error)) {
        return Stopping() ? kDialErrorFailed : error;
    }
    const std::optional<vici::Tree> loaded =
        vici.Call("load-conn", Connection(serverAddress), nullptr, kCommandMs);
    if (!Succeeded(loaded)) {
        qCWarning(lcIkev2) << "charon refused the connection:" << Complaint(vici, loaded);
        return kDialErrorFailed;
    }
    if (!AddServerRoute(server.s_addr, *toServer)) {
        return kDialErrorFailed;
    }
    const qint64 connectionLoaded = clock.elapsed();

    // charon's log of the initiation: the IKE_AUTH exchange starts the authentication, the
    // virtual IP comes before the CHILD_SA.
    if (!vici.Register("control-log", kCommandMs)) {
        qCWarning(lcIkev2) << "charon does not stream its log:" << vici.Error();
        return kDialErrorFailed;
    }
    QByteArray output;
    bool authenticating = false;
    static const QRegularExpression vip(
        QStringLiteral("installing new virtual IP (\\d+\\.\\d+\\.\\d+\\.\\d+)"));
    QString virtualIp;
    vici::Message initiate;
    initiate.Value("child", kConnection)
        .Value("ike", kConnection)
        .Value("timeout", QByteArray::number(paths.ikeTimeoutMs))
        .Value("init-limits", "no")
        .Value("loglevel", "1");
    // Our own bound on top of charon's: a charon that hangs must not hold the dial.
    const std::optional<vici::Tree> answer = vici.Call(
        "initiate", initiate,
        [&](const QByteArray& name, const vici::Tree& event) {
            if (name != "control-log") {
                return;
            }
            const QByteArray line = event.Value("msg").value_or(QByteArray());
            output += line;
            output += '\n';
            if (!authenticating && line.contains("generating IKE_AUTH request")) {
                authenticating = true;
                notifier(kDialAuthenticate, kDialOk);
            }
            const QRegularExpressionMatch match = vip.match(QString::fromLatin1(line));
            if (match.hasMatch()) {
                virtualIp = match.captured(1);
            }
        },
        paths.ikeTimeoutMs + 5000);
    const qint64 initiated = clock.elapsed();
    if (Stopping()) {
        return kDialErrorFailed;
    }
    if (!answer) {
        qCWarning(lcIkev2) << "the initiation did not end:" << vici.Error();
        return kDialErrorNoAnswer;
    }
    if (!Succeeded(answer)) {
        const unsigned failure = ClassifyFailure(output);
        qCWarning(lcIkev2) << "IKEv2 initiation failed, error" << failure << ":"
                           << Complaint(vici, answer) << output.right(1500);
        return failure;
    }
    in_addr assigned{};
    if (!dialcheck::IsDottedIpv4(virtualIp) ||
        inet_pton(AF_INET, virtualIp.toLatin1().constData(), &assigned) != 1) {
        qCWarning(lcIkev2) << "the server gave no virtual IP";
        return kDialErrorFailed;
    }
    if (!AddRoutes(assigned.s_addr)) {
        return kDialErrorFailed;
    }

    // Its end is watched from here on, so no event between now and the watch is missed.
    auto events = std::make_unique<vici::Connection>();
    if (!events->Open(charon->Socket()) || !events->Register("ike-updown", kCommandMs) ||
        !events->Register("child-updown", kCommandMs) || !events->Register("list-sa", kCommandMs)) {
        qCWarning(lcIkev2) << "cannot watch the connection:" << events->Error();
        return kDialErrorFailed;
    }
    if (!StillUp(*events)) {
        qCWarning(lcIkev2) << "the connection went down as it came up";
        return kDialErrorFailed;
    }
    const qint64 routed = clock.elapsed();
    QStringList servers = ReadDns();
    qCDebug(lcIkev2) << "charon ready after" << charonReady << "ms, connection loaded after"
                     << connectionLoaded << "ms, initiated after" << initiated << "ms, routed after"
                     << routed << "ms, name servers" << servers << "after" << clock.elapsed()
                     << "ms";
    std::lock_guard lock(mutex);
    watch = std::move(events);
    address = virtualIp.toLatin1();
    dns = std::move(servers);
    return kDialOk;
}

bool Session::PrepareDns() {
    const QString folder = charon->Folder();
    QFile::remove(folder + QLatin1Char('/') + kDnsFile);
    QSaveFile script(folder + QLatin1Char('/') + kUpdownScript);
    if (!script.open(QIODevice::WriteOnly) || script.write(kUpdownText) != kUpdownText.size() ||
        !script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner) ||
        !script.commit()) {
        qCWarning(lcIkev2) << "cannot write the updown script in" << folder;
        return false;
    }
    return true;
}

QStringList Session::ReadDns() {
    QFile file(charon->Folder() + QLatin1Char('/') + kDnsFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDnsWaitMs);
    while (!file.exists()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            qCWarning(lcIkev2) << "charon's updown script wrote no name servers";
            return {};
        }
        std::unique_lock lock(mutex);
        if (wake.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)),
                            [this] { return stopping; })) {
            return {};
        }
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return dialcheck::NameServers(file.read(4096));
}

bool Session::AddServerRoute(std::uint32_t server, const netlink::Gateway& toServer) {
    if (!tunnelroutes::AddRecordedRoutes(ikev2::RouteRecord(charon->Folder()),
                                         {tunnelroutes::ServerRoute(server, toServer)}, 0)) {
        qCWarning(lcIkev2) << "cannot keep the server's packets out of the tunnel";
        return false;
    }
    return true;
}

bool Session::AddRoutes(std::uint32_t vip) {
    // User-space ESP: what enters charon's TUN device (which holds the address) is encrypted
    // and leaves as UDP to the server. kernel-libipsec has put the two halves on its device
    // already; those stay charon's.
    const int oif = netlink::AddressOwner(vip);
    const QString name = tunnelroutes::DeviceName(oif);
    if (name.isEmpty()) {
        qCWarning(lcIkev2) << "no device with a usable name holds the tunnel's address";
        return false;
    }
    if (!tunnelroutes::AddRecordedRoutes(ikev2::RouteRecord(charon->Folder()),
                                         tunnelroutes::HalvesThrough(oif), vip)) {
        qCWarning(lcIkev2) << "cannot route traffic into the tunnel";
        return false;
    }
    std::lock_guard lock(mutex);
    device = name;
    return true;
}

bool Session::StillUp(vici::Connection& vici) {
    bool up = false;
    vici::Message filter;
    filter.Value("ike", kConnection);
    const std::optional<vici::Tree> answer = vici.Call(
        "list-sas", filter,
        [&](const QByteArray& name, const vici::Tree& event) {
            const vici::Tree* sa = name == "list-sa" ? event.Section(kConnection) : nullptr;
            if (sa == nullptr || sa->Value("state") != QByteArray("ESTABLISHED")) {
                return;
            }
            const vici::Tree* children = sa->Section("child-sas");
            if (children == nullptr) {
                return;
            }
            for (const vici::Tree& child : children->sections) {
                if (child.Value("state") == QByteArray("INSTALLED")) {
                    up = true;
                }
            }
        },
        kCommandMs);
    return answer.has_value() && up;
}

void Session::Watch() {
    vici::Connection* events;
    {
        std::lock_guard lock(mutex);
        events = watch.get();
    }
    if (events == nullptr || !Expose(listener, events)) {
        return;
    }
    while (true) {
        QByteArray name;
        vici::Tree event;
        const vici::Connection::Result result = events->NextEvent(name, event, -1);
        if (Stopping()) {
            break;
        }
        if (result != vici::Connection::Result::Ok) {
            // The socket closes when charon ends.
            qCWarning(lcIkev2) << "charon ended while the tunnel was up:" << events->Error();
            break;
        }
        // A dead peer, the server's DELETE, a failed rekey: whether the connection is gone
        // with the SA that went, the SA list tells.
        if ((name == "ike-updown" || name == "child-updown") &&
            event.Section(kConnection) != nullptr && event.Value("up") != QByteArray("yes") &&
            !StillUp(*events)) {
            qCWarning(lcIkev2) << "the IKEv2 connection went down";
            break;
        }
    }
    Hide(listener);
}

void Session::TearDown() {
    {
        std::lock_guard lock(mutex);
        watch.reset();
    }
    const std::shared_ptr<ChildProcess> process = charon->Process();
    vici::Connection vici;
    if (process && process->IsRunning() && vici.Open(charon->Socket())) {
        // Tells the server, so it frees the address at once; a half-open attempt just ends.
        // Both end when charon has removed the address and its device's routes.
        vici::Message terminate;
        terminate.Value("ike", kConnection).Value("timeout", "2000").Value("loglevel", "-1");
        vici.Call("terminate", terminate, nullptr, 3000);
        vici::Message unload;
        unload.Value("name", kConnection);
        vici.Call("unload-conn", unload, nullptr, kCommandMs);
        if (!Succeeded(vici.Call("clear-creds", {}, nullptr, kCommandMs))) {
            // Secrets must not outlive the tunnel, nor a charon that does not answer.
            qCWarning(lcIkev2) << "charon kept the credentials; ending it:" << vici.Error();
            charon->Stop(paths.programTimeoutMs);
        }
    }
    tunnelroutes::RemoveRecordedRoutes(ikev2::RouteRecord(charon->Folder()));
    QFile::remove(charon->Folder() + QLatin1Char('/') + kDnsFile);
    QFile::remove(charon->Folder() + QLatin1Char('/') + kDnsFile + QStringLiteral(".new"));
}

// The session whose worker runs on this thread, if any.
thread_local const Session* tWorkerOf = nullptr;

void Session::Run() {
    tWorkerOf = this;
    const unsigned error = Connect();
    if (error != kDialOk) {
        TearDown();
        bool quiet;
        {
            std::lock_guard lock(mutex);
            ended = true;
            quiet = stopping;
        }
        wake.notify_all();
        // A dial ended by HangUp reports nothing more.
        if (!quiet) {
            notifier(kDialDisconnected, error);
        }
        return;
    }
    {
        std::lock_guard lock(mutex);
        connected = !stopping;
    }
    if (!Stopping()) {
        notifier(kDialConnected, kDialOk);
        Watch();
    }
    TearDown();
    std::function<void()> told;
    {
        std::lock_guard lock(mutex);
        ended = true;
        if (connected) {
            told = std::move(gone);
            gone = nullptr;
        }
        address.reset();
        device.clear();
    }
    wake.notify_all();
    if (told) {
        told();
    }
}

class Ikev2Tunnel final : public DialTunnel {
public:
    explicit Ikev2Tunnel(std::shared_ptr<Session> session) : session_(std::move(session)) {
        worker_ = std::thread([session = session_] { session->Run(); });
    }

    ~Ikev2Tunnel() override {
        HangUp();
        std::lock_guard lock(joinMutex_);
        if (worker_.joinable()) {
            worker_.detach();
        }
    }

    void HangUp() override {
        {
            std::lock_guard lock(session_->mutex);
            session_->stopping = true;
            if (session_->control != nullptr) {
                session_->control->Interrupt();
            }
            if (session_->listener != nullptr) {
                session_->listener->Interrupt();
            }
        }
        session_->wake.notify_all();
        // From the worker itself (a callback that hangs up): it finishes on its own.
        if (tWorkerOf == session_.get()) {
            return;
        }
        std::lock_guard lock(joinMutex_);
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    std::optional<QByteArray> Address() override {
        std::lock_guard lock(session_->mutex);
        return session_->connected && !session_->ended ? session_->address : std::nullopt;
    }

    QStringList DnsServers() override {
        std::lock_guard lock(session_->mutex);
        return session_->connected && !session_->ended ? session_->dns : QStringList();
    }

    QString Device() override {
        std::lock_guard lock(session_->mutex);
        return session_->connected && !session_->ended ? session_->device : QString();
    }

    bool Watch(std::function<void()> gone) override {
        std::lock_guard lock(session_->mutex);
        if (!session_->connected || session_->ended || session_->stopping) {
            return false;
        }
        session_->gone = std::move(gone);
        return true;
    }

private:
    std::shared_ptr<Session> session_;
    std::mutex joinMutex_;
    std::thread worker_;
};

}  // namespace

DialTunnelStart Ikev2Tunnels(const DialPaths& paths, std::function<void()>* endCharon) {
    // The dial-up service's charon, kept from its first IKEv2 dial for the next ones. It always
    // does ESP in user space, whether or not the kernel could: the tunnel is then a device of
    // its own, which the service can name and route through alike on every machine. That TUN
    // device stays while charon runs, down to the link itself: no address, no IPv6.
    ikev2::CharonSetup setup;
    setup.folder = paths.runDir + QStringLiteral("/ikev2");
    setup.extraSettings = kCharonSettings;
    setup.userSpaceEsp = true;
    setup.tiedToService = true;
    auto charon = std::make_shared<Charon>(paths, std::move(setup));
    if (endCharon != nullptr) {
        *endCharon = [weak = std::weak_ptr<Charon>(charon), paths] {
            if (const std::shared_ptr<Charon> kept = weak.lock()) {
                kept->Stop(paths.programTimeoutMs);
            }
        };
    }
    return [charon](const DialEntry& entry, const DialPaths& given, DialNotifier notifier,
                    unsigned& error) -> std::unique_ptr<DialTunnel> {
        error = kDialOk;
        if (!IsExecutableFile(given.charon)) {
            qCWarning(lcIkev2) << "strongSwan is not installed:" << given.charon;
            error = kDialErrorStrongswanMissing;
            return nullptr;
        }
        if (entry.userName.isEmpty() || entry.password.isEmpty()) {
            qCWarning(lcIkev2) << "no user name or password for" << entry.name;
            error = kDialErrorAuthenticationFailure;
            return nullptr;
        }
        if (!dialcheck::IsDottedIpv4(entry.server) && !dialcheck::IsHostName(entry.server)) {
            error = kDialErrorCannotLoadPhonebook;
            return nullptr;
        }
        auto session = std::make_shared<Session>();
        session->entry = entry;
        session->paths = given;
        session->notifier = std::move(notifier);
        session->charon = charon;
        return std::make_unique<Ikev2Tunnel>(std::move(session));
    };
}

void CleanUpIkev2Leftovers(const DialPaths& paths) {
    ikev2::KillLeftoverCharon(paths.runDir + QStringLiteral("/ikev2"));
    ikev2::KillLeftoverCharon(paths.runDir + QStringLiteral("/ipsec-transport"));
}

}  // namespace rideze
