// IKEv2 with EAP-MSCHAPv2 over a private strongSwan charon, one per tunnel.

#include <arpa/inet.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/linux/DialTunnel.h"
#include "platform/linux/Ikev2TunnelCharon.h"
#include "platform/linux/LinuxNetlink.h"

namespace rideze {

Q_LOGGING_CATEGORY(lcIkev2, "rideze.ikev2")

namespace {

using ikev2::PrivateCharon;

const QString kConnection = QStringLiteral("rideze");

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
    "    install_virtual_ip = yes\n");

QByteArray Hex(const QString& secret) {
    return "0x" + secret.toUtf8().toHex();
}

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

QByteArray ReadFrom(const QString& path, qint64& offset) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        return {};
    }
    const QByteArray data = file.readAll();
    offset += data.size();
    return data;
}

// The state one tunnel's worker thread shares with the tunnel object; held by both, so the
// worker may outlive the object when the object is dropped from a callback.
struct Session {
    DialEntry entry;
    DialPaths paths;
    DialNotifier notifier;
    std::unique_ptr<PrivateCharon> charon;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool connected = false;
    bool ended = false;  // the worker has torn everything down
    std::optional<QByteArray> address;
    std::function<void()> gone;
    std::shared_ptr<ChildProcess> swanctl;  // the swanctl that runs now, killed by HangUp

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    QByteArray SwanctlConf(const QString& serverAddress) const;
    void Run();
    // Connects; true once the CHILD_SA is up with its address.
    unsigned Connect();
    // Waits until the connection ends (false: HangUp ended it).
    void Watch();
    // The tunnel's routes in the main table, each recorded in charon's folder: the server's
    // host route the way it went before (before the initiation), then the two halves of the
    // address space from the tunnel's address once the CHILD_SA and the address are up.
    bool AddServerRoute(std::uint32_t server, const netlink::Gateway& toServer);
    bool AddRoutes(const netlink::Gateway& toServer, std::uint32_t vip);
    bool StillUp();
    void TearDown();
};

QByteArray Session::SwanctlConf(const QString& serverAddress) const {
    const QString identity = !entry.serverIdentity.isEmpty() ? entry.serverIdentity : entry.server;
    QString conf = QStringLiteral(
                       "connections {\n"
                       "    %1 {\n"
                       "        version = 2\n"
                       "        remote_addrs = %2\n"
                       "        vips = 0.0.0.0\n"
                       "        dpd_delay = 2s\n"
                       "        local {\n"
                       "            auth = eap-mschapv2\n"
                       "            eap_id = \"%3\"\n"
                       "        }\n"
                       "        remote {\n"
                       "            auth = pubkey\n"
                       "            id = \"%4\"\n"
                       "        }\n"
                       "        children {\n"
                       "            %1 {\n"
                       "                remote_ts = 0.0.0.0/0\n"
                       "                dpd_action = clear\n"
                       "            }\n"
                       "        }\n"
                       "    }\n"
                       "}\n"
                       "secrets {\n"
                       "    eap-user {\n"
                       "        id = \"%3\"\n"
                       "        secret = %5\n"
                       "    }\n"
                       "}\n")
                       .arg(kConnection, serverAddress, entry.userName, identity,
                            QString::fromLatin1(Hex(entry.password)));
    return conf.toUtf8();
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
    const unsigned started = charon->Start(kCharonSettings, [this] { return Stopping(); });
    if (started != kDialOk) {
        return started;
    }
    if (!charon->WriteSecretFile(QStringLiteral("swanctl/swanctl.conf"),
                                 SwanctlConf(serverAddress))) {
        return kDialErrorFailed;
    }
    // The authorities the server's certificate must chain to.
    const QFileInfoList cas = QDir(paths.caDir)
                                  .entryInfoList({QStringLiteral("*.pem"), QStringLiteral("*.crt")},
                                                 QDir::Files | QDir::Readable);
    int copied = 0;
    for (const QFileInfo& ca : cas) {
        if (QFile::copy(ca.absoluteFilePath(),
                        charon->Folder() + QStringLiteral("/swanctl/x509ca/ca") +
                            QString::number(copied) + QStringLiteral(".pem"))) {
            ++copied;
        }
    }
    if (copied == 0) {
        qCWarning(lcIkev2) << "no CA certificate in" << paths.caDir;
        return kDialErrorCertificate;
    }
    const qint64 charonReady = clock.elapsed();
    const RunResult loaded =
        charon->Swanctl({QStringLiteral("--load-all"), QStringLiteral("--noprompt"),
                         QStringLiteral("--file"), charon->SwanctlConf()},
                        paths.programTimeoutMs);
    if (!loaded.started || loaded.timedOut || loaded.exitCode != 0) {
        qCWarning(lcIkev2) << "swanctl could not load the connection:" << loaded.output.right(2000);
        return loaded.started ? kDialErrorFailed : kDialErrorProgramMissing;
    }

    if (!AddServerRoute(server.s_addr, *toServer)) {
        return kDialErrorFailed;
    }

    const qint64 connectionLoaded = clock.elapsed();
    int fd = -1;
    const int seconds = std::max(1, paths.ikeTimeoutMs / 1000);
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return kDialErrorFailed;
        }
        swanctl = charon->SpawnSwanctl(
            {QStringLiteral("--initiate"), QStringLiteral("--child"), kConnection,
             QStringLiteral("--timeout"), QString::number(seconds)},
            fd);
        if (!swanctl) {
            return kDialErrorProgramMissing;
        }
    }
    // swanctl streams charon's log of the initiation: the IKE_AUTH exchange starts the
    // authentication, the virtual IP comes before the CHILD_SA.
    QByteArray output;
    bool authenticating = false;
    static const QRegularExpression vip(
        QStringLiteral("installing new virtual IP (\\d+\\.\\d+\\.\\d+\\.\\d+)"));
    QString virtualIp;
    std::atomic<bool> expired{false};
    std::shared_ptr<ChildProcess> initiating = swanctl;
    // Our own bound on top of swanctl's: a charon that hangs must not hold the dial.
    std::thread timer([this, initiating, &expired] {
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, std::chrono::milliseconds(paths.ikeTimeoutMs + 5000),
                           [&] { return stopping || !swanctl; })) {
            expired = true;
            initiating->Terminate();
        }
    });
    ikev2::ReadLines(fd, [&](const QByteArray& line) {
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
    });
    CloseFd(fd);
    const std::optional<int> exit = initiating->Wait(paths.ikeTimeoutMs + 5000);
    const qint64 initiated = clock.elapsed();
    {
        std::lock_guard lock(mutex);
        swanctl.reset();
    }
    wake.notify_all();
    timer.join();
    if (Stopping()) {
        return kDialErrorFailed;
    }
    if (expired) {
        qCWarning(lcIkev2) << "the server did not answer in time";
        return kDialErrorNoAnswer;
    }
    if (!exit || *exit != 0 || !output.contains("initiate completed successfully")) {
        const unsigned error = ClassifyFailure(output);
        qCWarning(lcIkev2) << "IKEv2 initiation failed, error" << error << ":"
                           << output.right(1500);
        return error;
    }
    in_addr assigned{};
    if (!dialcheck::IsDottedIpv4(virtualIp) ||
        inet_pton(AF_INET, virtualIp.toLatin1().constData(), &assigned) != 1) {
        qCWarning(lcIkev2) << "the server gave no virtual IP";
        return kDialErrorFailed;
    }
    if (!AddRoutes(*toServer, assigned.s_addr)) {
        return kDialErrorFailed;
    }
    qCDebug(lcIkev2) << "charon ready after" << charonReady << "ms, connection loaded after"
                     << connectionLoaded << "ms, initiated after" << initiated << "ms, routed after"
                     << clock.elapsed() << "ms";
    std::lock_guard lock(mutex);
    address = virtualIp.toLatin1();
    return kDialOk;
}

bool Session::AddServerRoute(std::uint32_t server, const netlink::Gateway& toServer) {
    netlink::Ipv4Route host;
    host.destination = server;
    // The server as its own gateway (a router that is the server): on-link.
    host.gateway = toServer.address == server ? 0 : toServer.address;
    host.oif = toServer.oif;
    if (!ikev2::AddRecordedRoutes(charon->Folder(), {host}, 0)) {
        qCWarning(lcIkev2) << "cannot keep the server's packets out of the tunnel";
        return false;
    }
    return true;
}

bool Session::AddRoutes(const netlink::Gateway& toServer, std::uint32_t vip) {
    // Two halves rather than a default route: more specific than any default, and routes the
    // route modes add (home networks through the original gateway) still win over them.
    // kernel-libipsec has put them on its device already; those stay charon's.
    netlink::Ipv4Route low;
    low.destination = 0;
    low.prefixLength = 1;
    netlink::Ipv4Route high = low;
    high.destination = htonl(0x80000000u);
    if (charon->UsesLibipsec()) {
        // User-space ESP: what enters charon's TUN device (which holds the address) is
        // encrypted and leaves as UDP to the server.
        low.oif = netlink::AddressOwner(vip);
        if (low.oif == 0) {
            qCWarning(lcIkev2) << "no device holds the tunnel's address";
            return false;
        }
    } else {
        // Kernel ESP: the policies catch the traffic on its usual way out; the address makes
        // it match them.
        low.gateway = toServer.address;
        low.oif = toServer.oif;
    }
    high.gateway = low.gateway;
    high.oif = low.oif;
    if (!ikev2::AddRecordedRoutes(charon->Folder(), {low, high}, vip)) {
        qCWarning(lcIkev2) << "cannot route traffic into the tunnel";
        return false;
    }
    return true;
}

bool Session::StillUp() {
    const RunResult sas =
        charon->Swanctl({QStringLiteral("--list-sas"), QStringLiteral("--ike"), kConnection},
                        paths.programTimeoutMs);
    return sas.exitCode == 0 && sas.output.contains("ESTABLISHED") &&
           sas.output.contains("INSTALLED");
}

void Session::Watch() {
    const std::shared_ptr<ChildProcess> process = charon->Process();
    qint64 offset = QFileInfo(charon->LogFile()).size();
    while (true) {
        // Wakes at once when charon ends.
        if (process->Wait(100).has_value()) {
            qCWarning(lcIkev2) << "charon ended while the tunnel was up";
            return;
        }
        if (Stopping()) {
            return;
        }
        // An SA that goes (dead peer, the server's DELETE, a failed rekey) shows in the log;
        // whether the connection is gone with it, the SA list tells.
        const QByteArray fresh = ReadFrom(charon->LogFile(), offset);
        if ((fresh.contains("DESTROYING") || fresh.contains("DELETING") ||
             fresh.contains("giving up") || fresh.contains("received DELETE")) &&
            !StillUp()) {
            qCWarning(lcIkev2) << "the IKEv2 connection went down:" << fresh.right(800);
            return;
        }
    }
}

void Session::TearDown() {
    const std::shared_ptr<ChildProcess> process = charon->Process();
    bool connectedNow;
    {
        std::lock_guard lock(mutex);
        connectedNow = connected;
    }
    if (connectedNow && process && process->IsRunning()) {
        // Tells the server, so it frees the address at once.
        charon->Swanctl({QStringLiteral("--terminate"), QStringLiteral("--ike"), kConnection,
                         QStringLiteral("--timeout"), QStringLiteral("2")},
                        std::min(paths.programTimeoutMs, 3000));
    }
    charon->Stop(paths.programTimeoutMs);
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
            if (session_->swanctl) {
                session_->swanctl->Terminate();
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

std::unique_ptr<DialTunnel> StartIkev2Tunnel(const DialEntry& entry, const DialPaths& paths,
                                             DialNotifier notifier, unsigned& error) {
    error = kDialOk;
    if (!QFileInfo(paths.charon).isExecutable() || !QFileInfo(paths.swanctl).isExecutable()) {
        qCWarning(lcIkev2) << "strongSwan is not installed:" << paths.charon << paths.swanctl;
        error = kDialErrorProgramMissing;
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
    session->paths = paths;
    session->notifier = std::move(notifier);
    session->charon =
        std::make_unique<PrivateCharon>(paths, paths.runDir + QStringLiteral("/ikev2"));
    return std::make_unique<Ikev2Tunnel>(std::move(session));
}

void CleanUpIkev2Leftovers(const DialPaths& paths) {
    ikev2::KillLeftoverCharon(paths.runDir + QStringLiteral("/ikev2"));
    ikev2::KillLeftoverCharon(paths.runDir + QStringLiteral("/ipsec-transport"));
}

}  // namespace rideze
