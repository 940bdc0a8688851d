#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace rideze {

// The checks a value from the service, a file or the user passes before it reaches a
// configuration, a command line or a file path.

// Whether `text` is a dotted IPv4 address: four decimal numbers 0-255, nothing else.
bool IsDottedIpv4(const QString& text);
// A network device name as the kernel takes it: 1-15 of [A-Za-z0-9_.-], not "." or "..".
bool IsDeviceName(const QString& text);

// A dotted IPv4 address as resolv.conf and resolved read it: no part with a leading zero,
// which some readers take for octal.
bool IsCanonicalIpv4(const QString& text);
// Whether `text` is a port 1-65535 in plain decimal: digits only, no leading zero, nothing
// else (no sign, blank or line break).
bool IsPortNumber(const QString& text);

// Why a value may not go into a configuration line, or an empty text when it may: a server
// must be a dotted IPv4 address and a port a decimal number 1-65535, each without leading
// zeros and with nothing else (no blank, no line break, no second word).
QString ServerAddressError(const QString& address);
QString ServerPortError(const QString& port);

// Why a proxy may not go into a configuration line (a host that is no dotted IPv4 address or
// host name, a port that is no decimal 1-65535), or an empty text when it may.
QString ProxyValueError(const QString& server, const QString& port);

// The user's own name servers as the root service takes them: the entries that are canonical
// dotted IPv4 addresses once blanks around them are trimmed, each once, at most
// kMaxTunnelDnsServers, in the user's order. Empty entries are no servers and go unmentioned.
enum class DnsDropReason { NotAnAddress, Repeated, OverLimit };
struct DroppedDnsServer {
    QString entry;  // as the user wrote it
    DnsDropReason reason;
    bool operator==(const DroppedDnsServer&) const = default;
};
struct DnsServerChoice {
    QStringList kept;
    std::vector<DroppedDnsServer> dropped;
};
DnsServerChoice ChooseDnsServers(const QStringList& entries);
// The log line of an entry left out, the entry quoted.
QString DroppedDnsServerLine(const DroppedDnsServer& dropped);
// ChooseDnsServers' kept list; each dropped entry goes to `log` as its line, so that one bad
// entry costs that entry and not every connection (the service refuses the whole list).
QStringList UsableDnsServers(const QStringList& entries,
                             const std::function<void(const QString&)>& log);

}  // namespace rideze
