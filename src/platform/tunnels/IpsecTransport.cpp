/*
 * Sets up the IPsec transport that L2TP runs over: it checks the server address, key and kernel
 * ESP support, then starts a charon of its own in its own folder, driven with swanctl. It writes
 * the connection and key to swanctl.conf, loads it and initiates the child SA. On success it
 * returns a CharonTransport that owns that charon. Every failure after the charon exists stops it
 * before returning nullptr, which removes the folder with the key in it.
 */
#include "platform/tunnels/IpsecTransport.h"

#include <QLoggingCategory>
#include <utility>

#include "platform/tunnels/Ikev2TunnelCharon.h"

namespace rideze {

Q_LOGGING_CATEGORY(lcTransport, "rideze.ipsec")

namespace {

// Names the IKE connection, its child and the key holder's section, and is what swanctl initiates
// and terminates.
const QString kConnection = QStringLiteral("l2tp");

class CharonTransport final : public IpsecTransport {
public:
    explicit CharonTransport(std::unique_ptr<ikev2::Charon> charon, int timeoutMs)
        : charon_(std::move(charon)), timeoutMs_(timeoutMs) {}
    // Terminates the IKE SA while charon still serves its socket, with swanctl's own 2-second
    // timeout and a run bound of at most 3000 ms; only then does Stop end charon and remove the
    // folder.
    ~CharonTransport() override {
        charon_->Swanctl({QStringLiteral("--terminate"), QStringLiteral("--ike"), kConnection,
                          QStringLiteral("--timeout"), QStringLiteral("2")},
                         std::min(timeoutMs_, 3000));
        charon_->Stop(timeoutMs_);
    }

private:
    std::unique_ptr<ikev2::Charon> charon_;
    int timeoutMs_;
};

}  // namespace

std::unique_ptr<IpsecTransport> StartIpsecTransport(const QString& serverAddress,
                                                    const QString& preSharedKey,
                                                    const DialPaths& paths, unsigned& error) {
    error = kDialOk;
    // The address goes into swanctl.conf unquoted, as remote_addrs and as the secret's id, so only
    // a dotted IPv4 is taken.
    if (!dialcheck::IsDottedIpv4(serverAddress) || preSharedKey.isEmpty()) {
        qCWarning(lcTransport) << "no usable server address or pre-shared key for IPsec";
        error = kDialErrorFailed;
        return nullptr;
    }
    if (!ikev2::KernelTakesEsp()) {
        qCWarning(lcTransport) << "IPsec for L2TP needs the kernel's ESP, which this kernel "
                                  "lacks (user-space ESP has no transport mode)";
        error = kDialErrorKernelEspMissing;
        return nullptr;
    }
    ikev2::CharonSetup setup;
    setup.folder = paths.runDir + QStringLiteral("/ipsec-transport");
    // Fewer and shorter retransmits bound how long an unanswered server keeps initiate waiting.
    setup.extraSettings = QStringLiteral(
        "    retransmit_tries = 2\n"
        "    retransmit_timeout = 1.0\n"
        "    retransmit_base = 1.4\n");
    // Transport mode: the kernel's ESP, which it takes (checked above).
    setup.userSpaceEsp = false;
    setup.usesSwanctl = true;
    auto charon = std::make_unique<ikev2::Charon>(paths, std::move(setup));
    // Start is never cancelled here; only a Stop on another thread could make it give up.
    error = charon->Start([] { return false; });
    if (error != kDialOk) {
        charon->Stop(paths.programTimeoutMs);
        return nullptr;
    }
    // The key goes in hex, so no character of it needs quoting.
    const QString conf =
        QStringLiteral(
            "connections {\n"
            "    %1 {\n"
            "        version = 1\n"
            "        remote_addrs = %2\n"
            "        local {\n"
            "            auth = psk\n"
            "        }\n"
            "        remote {\n"
            "            auth = psk\n"
            "        }\n"
            "        children {\n"
            "            %1 {\n"
            "                mode = transport\n"
            "                local_ts = dynamic[udp/1701]\n"
            "                remote_ts = dynamic[udp/1701]\n"
            "            }\n"
            "        }\n"
            "    }\n"
            "}\n"
            "secrets {\n"
            "    ike-server {\n"
            "        id = %2\n"
            "        secret = 0x%3\n"
            "    }\n"
            "}\n")
            .arg(kConnection, serverAddress, QString::fromLatin1(preSharedKey.toUtf8().toHex()));
    if (!charon->WriteSecretFile(QStringLiteral("swanctl/swanctl.conf"), conf.toUtf8())) {
        charon->Stop(paths.programTimeoutMs);
        error = kDialErrorFailed;
        return nullptr;
    }
    // The file path is passed explicitly because SWANCTL_DIR alone is not relied on; a failed load
    // is classified below in place of an initiate.
    const RunResult loaded =
        charon->Swanctl({QStringLiteral("--load-all"), QStringLiteral("--noprompt"),
                         QStringLiteral("--file"), charon->SwanctlConf()},
                        paths.programTimeoutMs);
    // For example, 30000 ms gives swanctl 30 s, and 800 ms gives max(1, 0), which is 1 s. The run
    // gets 5000 ms more, so swanctl's own timeout ends it first.
    const RunResult initiated =
        loaded.exitCode == 0
            ? charon->Swanctl({QStringLiteral("--initiate"), QStringLiteral("--child"), kConnection,
                               QStringLiteral("--timeout"),
                               QString::number(std::max(1, paths.programTimeoutMs / 1000))},
                              paths.programTimeoutMs + 5000)
            : loaded;
    if (initiated.timedOut || initiated.exitCode != 0) {
        const QByteArray& out = initiated.output;
        // A timeout or an unanswered peer is reported as no answer, a rejected key or identity as
        // an authentication failure, and anything else as a plain failure.
        error = initiated.timedOut || out.contains("peer not responding") ? kDialErrorNoAnswer
                : out.contains("AUTHENTICATION_FAILED") || out.contains("INVALID_ID")
                    ? kDialErrorAuthenticationFailure
                    : kDialErrorFailed;
        qCWarning(lcTransport) << "IPsec for L2TP failed, error" << error << ":" << out.right(1500);
        charon->Stop(paths.programTimeoutMs);
        return nullptr;
    }
    qCInfo(lcTransport) << "IPsec transport to" << serverAddress << "is up";
    // The transport now owns charon alone, and destroying it is what tears the tunnel down.
    return std::make_unique<CharonTransport>(std::move(charon), paths.programTimeoutMs);
}

}  // namespace rideze
