#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Dialup.h"

namespace rideze {

// A phonebook entry as the Linux dial-up service read it, checked: every value that reaches a
// configuration file or a command line has passed an allowlist.
struct DialEntry {
    enum class Type { Pptp, L2tp, Ikev2 };
    Type type = Type::Pptp;
    QString name;            // the section: "rideze-pptp", …
    QString server;          // dotted IPv4 address or host name (PhoneNumber, or the dial's)
    QString dnsAddress;      // dotted IPv4 or empty (IpDnsAddress)
    QString authentication;  // lower case; empty: the tunnel's default
    QString encryption;      // "require" or "optional"
    QString serverIdentity;  // IKEv2: the identity the server's certificate must carry
    QString userName;
    QString password;
    // L2TP: the IPsec pre-shared key when the entry's credentials carry one; empty: L2TP runs
    // without IPsec.
    QString preSharedKey;
};

// Where a tunnel kind finds its programs and keeps its files; tests point them elsewhere.
struct DialPaths {
    QString runDir;  // the service's own 0700 folder for configurations, pid files, sockets
    QString caDir;   // the CA certificates the IKEv2 server must chain to (PEM files)
    // Where a server's host name is looked up: the client maps the service's name there, and
    // the tunnel programs are given addresses, never names to resolve.
    QString hostsFile = QStringLiteral("/etc/hosts");
    QString devPpp = QStringLiteral("/dev/ppp");
    QString pppd = QStringLiteral("/usr/sbin/pppd");
    QString pptp = QStringLiteral("/usr/sbin/pptp");
    QString xl2tpd = QStringLiteral("/usr/sbin/xl2tpd");
    QString charon = QStringLiteral("/usr/lib/ipsec/charon");
    QString swanctl = QStringLiteral("/usr/sbin/swanctl");
    // Bound on each wait for a tunnel program (start, answer, end).
    int programTimeoutMs = 10000;
    // Bound on the IKE exchanges of an IKEv2 dial, short of the dialler's own 60-s wait.
    int ikeTimeoutMs = 45000;
};

// One connection of one tunnel kind. Made by Start; destroyed after HangUp.
//
// Contract: progress goes to the notifier given to Start, in order, from the tunnel's own
// threads, ending with kDialConnected, or with a final error. After kDialConnected the end of
// the connection, whoever caused it (HangUp too), goes to the `gone` callback of Watch, at
// most once. HangUp may be called at any point, from any thread, more than once; it returns
// when every program of the tunnel has ended and nothing of the tunnel is left in the system
// (addresses, routes, rules, devices, files with secrets). No callback runs after HangUp
// returns.
class DialTunnel {
public:
    virtual ~DialTunnel() = default;
    virtual void HangUp() = 0;
    // The client's address inside the tunnel once connected.
    virtual std::optional<QByteArray> Address() = 0;
    // The name servers the server gave once connected (checked by NameServers); empty: none.
    virtual QStringList DnsServers() { return {}; }
    // The tunnel's network device ("ppp0", "ipsec0") once connected, checked by
    // IsInterfaceName; empty before and after.
    virtual QString Device() { return {}; }
    // False when the tunnel is not up (then `gone` is never called).
    virtual bool Watch(std::function<void()> gone) = 0;
};

// The checks and the name look-up every tunnel kind shares.
namespace dialcheck {
// Canonical dotted IPv4 ("10.0.0.1"; no leading zeros, no shorthand).
bool IsDottedIpv4(const QString& text);
// A DNS name: dot-separated labels of [A-Za-z0-9-], not starting or ending with "-", the
// last one not all digits (that would be a mistyped address).
bool IsHostName(const QString& text);
// The first IPv4 address `name` has in the hosts file at `path` (case-insensitive); nullopt
// when the file has none or cannot be read. Names are never resolved any other way.
std::optional<QString> LookUpHostsFile(const QString& path, const QString& name);
// The name servers of a tunnel program's file, one a line: the lines that are dotted IPv4
// addresses, without repeats, at most 3. Anything else is left out.
QStringList NameServers(const QByteArray& text);
// A network device's name as the kernel takes it: 1 to 15 of [A-Za-z0-9_.-], not "." or "..".
bool IsInterfaceName(const QString& text);
// An absolute path of plain words ([A-Za-z0-9._+-] between slashes, no ".."), which a shell's
// command line and the tunnel programs' configuration files take as it is.
bool IsSafePath(const QString& text);
}  // namespace dialcheck

// Starts a tunnel for `entry`. On an immediate failure returns nullptr with `error` set
// (kDialErrorPppNotSupported, kDialErrorPptpMissing, …) and calls nothing.
using DialTunnelStart = std::function<std::unique_ptr<DialTunnel>(
    const DialEntry& entry, const DialPaths& paths, DialNotifier notifier, unsigned& error)>;

std::unique_ptr<DialTunnel> StartPppTunnel(const DialEntry& entry, const DialPaths& paths,
                                           DialNotifier notifier, unsigned& error);
// The IKEv2 tunnels of one service. They share one charon, started at the first dial and
// kept until the returned function and every tunnel it started are gone. `endCharon`, when
// given, is set to a call that ends that charon at once (the next dial starts it anew); it
// is for a time when no IKEv2 tunnel is up.
DialTunnelStart Ikev2Tunnels(const DialPaths& paths, std::function<void()>* endCharon = nullptr);

// The tunnel starts of one dial-up service: Ikev2Tunnels, and StartPppTunnel except that the
// IPsec of an L2TP tunnel first ends the charon the IKEv2 tunnels keep. That IPsec runs on a
// charon of its own, and charon's pid file has a fixed path: a second charon would not start
// beside the first. The service holds one tunnel at a time, so the kept charon is idle then.
struct DialTunnelStarts {
    DialTunnelStart ikev2;
    DialTunnelStart ppp;
};
DialTunnelStarts ServiceTunnelStarts(const DialPaths& paths);

// What a killed service may have left of an IKEv2 tunnel in `paths.runDir`: ends a charon
// whose pid it recorded there and removes the routes its tunnel added. For the service's
// start.
void CleanUpIkev2Leftovers(const DialPaths& paths);
// The same for PPP tunnels: pppd, pptp and xl2tpd started from `paths.runDir`.
void CleanUpPppLeftovers(const DialPaths& paths);

}  // namespace rideze
