#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace rideze {

// The system's dial-up networking: it dials an entry of a phonebook (an INI file with one
// section per entry) and reports the dial's progress. Entries are the client's own
// ("rideze-pptp", "rideze-l2tp", "rideze-ikev2"); the keys an entry may hold are those of
// DialEntryKeys below.

// A connection; 0 is none.
using DialHandle = std::uint64_t;

// Progress states, numbered as the dialler's callers expect them.
enum DialState : unsigned {
    kDialOpenPort = 0,
    kDialPortOpened = 1,
    kDialConnectDevice = 2,
    kDialDeviceConnected = 3,
    kDialAllDevicesConnected = 4,
    kDialAuthenticate = 5,
    kDialConnected = 0x2000,
    kDialDisconnected = 0x2001,
};

// Error codes of the service (0 is none). The numbers follow the dial-up codes users know
// from the error texts; ErrorText explains each.
enum DialError : unsigned {
    kDialOk = 0,
    kDialErrorInvalidHandle = 6,
    kDialErrorCannotFindPhonebookEntry = 623,
    kDialErrorCannotLoadPhonebook = 622,
    kDialErrorPortNotAvailable = 633,     // a tunnel is up already
    kDialErrorRemoteDisconnection = 628,  // the server ended the connection
    kDialErrorAuthenticationFailure = 691,
    kDialErrorNoAnswer = 678,         // the server did not answer
    kDialErrorPppNotSupported = 720,  // the kernel has no PPP support (/dev/ppp)
    // A tunnel program is not installed or cannot be run; the text names the packages.
    kDialErrorStrongswanMissing = 733,  // charon or swanctl (IKEv2, the IPsec of L2TP)
    kDialErrorPptpMissing = 734,        // pppd or pptp
    kDialErrorL2tpMissing = 735,        // pppd or xl2tpd
    // Another charon runs on the machine: charon's fixed pid file names it and ours will not
    // start beside it.
    kDialErrorCharonRunning = 736,
    kDialErrorKernelEspMissing = 737,  // no ESP in the kernel: no transport mode for L2TP
    kDialErrorCertificate = 13801,     // the server's certificate is not acceptable
    kDialErrorFailed = 650,            // any other failure of the tunnel programs
};

// What a dial needs besides the phonebook entry.
struct DialParameters {
    QString entryName;
    QString phoneNumber;  // the server: dotted IPv4 address or host name
    QString userName;
    QString password;
};

// Credentials stored for an entry (kept by the service, used by later dials of the entry).
inline constexpr unsigned kCredentialUserName = 0x1;
inline constexpr unsigned kCredentialPreSharedKey = 0x10;
struct DialCredentials {
    unsigned mask = 0;  // which fields count
    QString userName;
    QString password;  // the password, or the pre-shared key with kCredentialPreSharedKey
};

// Called with each progress state in order, on a thread of the service (never the caller's),
// until the last one: kDialConnected, kDialDisconnected or an error (error != 0). After
// kDialConnected the dial's notifier is not called again; the end of the connection is told
// through WatchDisconnection.
using DialNotifier = std::function<void(unsigned state, unsigned error)>;

// Thread-safe: Dial, HangUp and the queries may be called from any thread.
class DialupService {
public:
    virtual ~DialupService() = default;

    // Starts dialling `parameters.entryName` of `phonebook`. Returns kDialOk with `handle` set
    // once the dial runs; its progress then goes to `notifier`. Returns an error code when the
    // dial cannot start; `handle` may still be set then and must be hung up.
    virtual unsigned Dial(const QString& phonebook, const DialParameters& parameters,
                          DialNotifier notifier, DialHandle& handle) = 0;
    // Ends the connection or the dial of `handle` and everything it started; the handle is
    // invalid afterwards. Blocks until the tunnel programs have ended (bounded).
    virtual unsigned HangUp(DialHandle handle) = 0;
    // A text for `error`, empty for a code the service does not know.
    virtual QString ErrorText(unsigned error) = 0;
    // Stores (`clear` false) or clears credentials for an entry of a phonebook.
    virtual unsigned SetCredentials(const QString& phonebook, const QString& entryName,
                                    const DialCredentials& credentials, bool clear) = 0;
    // The client's IPv4 address inside the tunnel of `handle` ("10.1.2.3"), nullopt when the
    // connection is not up or has no address.
    virtual std::optional<QByteArray> TunnelAddress(DialHandle handle) = 0;
    // The name servers the server gave the connection of `handle` (dotted IPv4, at most 3),
    // empty when it gave none or the connection is not up.
    virtual QStringList TunnelDns(DialHandle /*handle*/) { return {}; }
    // The network device that carries the connection of `handle` ("ppp0", "ipsec0"), a name
    // the kernel takes; empty when the connection is not up.
    virtual QString TunnelDevice(DialHandle /*handle*/) { return {}; }
    // Calls `gone` once, on a thread of the service, when the connection of `handle` ends
    // (hang-up, the server, the line). False when `handle` is no connection that is up; then
    // `gone` is never called.
    virtual bool WatchDisconnection(DialHandle handle, std::function<void()> gone) = 0;
};

// The keys of a phonebook entry that the Linux service reads. Values compare
// case-insensitively.
namespace dialentry {
inline constexpr char kType[] = "Type";                      // "pptp", "l2tp" or "ikev2"
inline constexpr char kPhoneNumber[] = "PhoneNumber";        // the server
inline constexpr char kDnsAddress[] = "IpDnsAddress";        // a DNS server for the tunnel
inline constexpr char kAuthentication[] = "Authentication";  // "mschapv2" (PPP) or "eap-mschapv2"
inline constexpr char kEncryption[] = "Encryption";          // "require" or "optional" (MPPE)
inline constexpr char kServerIdentity[] = "ServerIdentity";  // IKEv2: the server's identity
}  // namespace dialentry

}  // namespace rideze
