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
// A dotted IPv4 address as resolv.conf and resolved read it: no part with a leading zero,
// which some readers take for octal.
bool IsCanonicalIpv4(const QString& text);
// Whether `text` is a port 1-65535 in plain decimal: digits only, no leading zero, nothing
// else (no sign, blank or line break).
bool IsPortNumber(const QString& text);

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
