#pragma once

#include <QString>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Dialup.h"
#include "platform/tunnels/DialTunnel.h"

namespace rideze {

// The dial-up service of the root service: reads an entry of a phonebook file, checks every
// value of it, and starts the tunnel kind its "Type" names (IKEv2 on strongSwan; PPTP and
// L2TP on pppd). One tunnel at a time; credentials stored with SetCredentials live in memory
// only.
class LinuxDialupService final : public DialupService {
public:
    explicit LinuxDialupService(DialPaths paths);
    // Tests put their own tunnel starts in.
    LinuxDialupService(DialPaths paths, DialTunnelStart ikev2, DialTunnelStart ppp);
    ~LinuxDialupService() override;
    LinuxDialupService(const LinuxDialupService&) = delete;
    LinuxDialupService& operator=(const LinuxDialupService&) = delete;

    // What a killed predecessor may have left (programs, routes, secrets). For the
    // service's start, before the first dial.
    void CleanUpLeftovers();

    unsigned Dial(const QString& phonebook, const DialParameters& parameters, DialNotifier notifier,
                  DialHandle& handle) override;
    unsigned HangUp(DialHandle handle) override;
    QString ErrorText(unsigned error) override;
    unsigned SetCredentials(const QString& phonebook, const QString& entryName,
                            const DialCredentials& credentials, bool clear) override;
    std::optional<QByteArray> TunnelAddress(DialHandle handle) override;
    QStringList TunnelDns(DialHandle handle) override;
    QString TunnelDevice(DialHandle handle) override;
    bool WatchDisconnection(DialHandle handle, std::function<void()> gone) override;

private:
    LinuxDialupService(DialPaths paths, DialTunnelStarts starts);

    struct Stored {
        QString userName;
        QString password;
        QString preSharedKey;
    };

    // Reads and checks `parameters.entryName` of `phonebook` with the stored credentials
    // merged in. Returns a DialError.
    unsigned LoadEntry(const QString& phonebook, const DialParameters& parameters,
                       DialEntry& entry);
    std::shared_ptr<DialTunnel> TunnelOf(DialHandle handle);

    const DialPaths paths_;
    const DialTunnelStart ikev2_;
    const DialTunnelStart ppp_;

    std::mutex mutex_;
    std::map<QString, Stored> credentials_;  // by phonebook "\n" lower-case entry name
    DialHandle nextHandle_ = 1;
    DialHandle handle_ = 0;  // the tunnel's, 0 when none is held
    std::shared_ptr<DialTunnel> tunnel_;
};

// The checks the service runs on the values it is given (exposed for tests).
namespace dialcheck {
// An entry (section) name: [A-Za-z0-9._-], 1 to 64 characters.
bool IsEntryName(const QString& text);
// A server: canonical dotted IPv4 or a DNS name.
bool IsServer(const QString& text);
// A password or pre-shared key: printable, no quotes, no control characters, 1 to 256
// characters.
bool IsSecret(const QString& text);
// A user name or identity: the same, without backslash or blank, at most 128 characters (they
// are written into configurations as quoted text).
bool IsIdentity(const QString& text);
}  // namespace dialcheck

}  // namespace rideze
