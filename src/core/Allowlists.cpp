/*
 * Checks text from the user, a file or the service before it reaches a configuration line. The
 * address and port checks build on one another: a canonical address is a dotted one without
 * leading zeros. The error functions give the Chinese message with the value quoted, or empty text
 * when the value may be used. ChooseDnsServers sorts the user's DNS entries into kept and dropped,
 * each dropped one with its reason. DroppedDnsServerLine words a drop, and UsableDnsServers does
 * both, passing each drop's line to the log callback.
 */
#include "core/Allowlists.h"

#include <QStringList>
#include <algorithm>

#include "core/Log.h"
#include "platform/Netlink.h"

#include "core/Log.h"
#include "platform/TunnelDns.h"

namespace rideze {

namespace {

// Only ASCII 0-9 pass, so digits of other scripts fail. Empty text is refused so that the empty
// part in "1..2.3" never counts as a number.
bool IsDecimalDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

}  // namespace

bool IsDeviceName(const QString& text) {
    return netlink::IsInterfaceName(text.toStdString());
}

bool IsDottedIpv4(const QString& text) {
    // split keeps empty parts: "1.2.3.4." gives five parts and fails here, while "1..3.4" gives
    // four, one of them empty, which fails below.
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& p : parts) {
        // The length cap keeps toInt within range. "256" passes the length and digit checks but
        // fails the 255 bound, and "010" passes everything here.
        if (p.size() > 3 || !IsDecimalDigits(p) || p.toInt() > 255) {
            return false;
        }
    }
    return true;
}

bool IsCanonicalIpv4(const QString& text) {
    if (!IsDottedIpv4(text)) {
        return false;
    }
    for (const QString& part : text.split(u'.')) {
        if (part.size() > 1 && part.front() == u'0') {
            return false;
        }
    }
    return true;
}

bool IsPortNumber(const QString& text) {
    // IsDecimalDigits runs before front(), so empty text is refused before its first character is
    // read. Five digits reach at most 99999, and "0" and "65536" both fail.
    if (text.size() > 5 || !IsDecimalDigits(text) || text.front() == u'0') {
        return false;
    }
    return text.toInt() <= 65535;
}

namespace {

// A proxy may be named: a host name of letters, digits and hyphens in dot-separated labels
// (what the settings window lets the user type is one such label). Nothing else can reach
// the line, so no blank, line break or second word.
bool IsHostName(const QString& text) {
    if (text.isEmpty() || text.size() > 253) {
        return false;
    }
    bool allDigits = true;
    for (const QString& label : text.split(u'.')) {
        // An empty label catches a leading, trailing or doubled dot, as in "host." or "a..b".
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') {
            return false;
        }
        for (const QChar c : label) {
            const bool digit = c >= u'0' && c <= u'9';
            const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
            if (!digit && !letter && c != u'-') {
                return false;
            }
            allDigits = allDigits && digit;
        }
    }
    // Digits and dots alone are an address, which must be spelled as one.
    return !allDigits;
}

}  // namespace

QString ProxyValueError(const QString& server, const QString& port) {
    if (!IsCanonicalIpv4(server) && !IsHostName(server)) {
        return QStringLiteral("代理服务器地址不合法(应为 IPv4 地址或主机名): ") + Quoted(server);
    }
    if (!IsPortNumber(port)) {
        return QStringLiteral("代理服务器端口不合法(应为 1-65535): ") + Quoted(port);
    }
    return {};
}

QString ServerAddressError(const QString& address) {
    if (IsCanonicalIpv4(address)) {
        return {};
    }
    return QStringLiteral("服务器地址不合法(应为 IPv4 地址): ") + Quoted(address);
}

QString ServerPortError(const QString& port) {
    if (IsPortNumber(port)) {
        return {};
    }
    return QStringLiteral("服务器端口不合法(应为 1-65535): ") + Quoted(port);
}

DnsServerChoice ChooseDnsServers(const QStringList& entries) {
    DnsServerChoice choice;
    for (const QString& entry : entries) {
        const QString server = entry.trimmed();
        if (server.isEmpty()) {
            continue;
        }
        // The order of these checks sets the reason. A bad entry past the limit is NotAnAddress,
        // and a repeat past the limit is Repeated.
        if (!IsCanonicalIpv4(server)) {
            choice.dropped.push_back({entry, DnsDropReason::NotAnAddress});
        } else if (choice.kept.contains(server)) {
            choice.dropped.push_back({entry, DnsDropReason::Repeated});
        } else if (choice.kept.size() >= kMaxTunnelDnsServers) {
            choice.dropped.push_back({entry, DnsDropReason::OverLimit});
        } else {
            choice.kept.append(server);
        }
    }
    return choice;
}

QString DroppedDnsServerLine(const DroppedDnsServer& dropped) {
    QString why;
    switch (dropped.reason) {
        case DnsDropReason::NotAnAddress:
            why = QStringLiteral("not a dotted IPv4 address");
            break;
        case DnsDropReason::Repeated:
            why = QStringLiteral("named before");
            break;
        case DnsDropReason::OverLimit:
            // The limit's value is written into the line itself.
            why = QStringLiteral("a tunnel takes at most %1").arg(kMaxTunnelDnsServers);
            break;
    }
    return QStringLiteral("DNS server %1 left out: %2").arg(Quoted(dropped.entry), why);
}

QStringList UsableDnsServers(const QStringList& entries,
                             const std::function<void(const QString&)>& log) {
    DnsServerChoice choice = ChooseDnsServers(entries);
    // With an empty callback the drops go unreported, but they are still left out.
    if (log) {
        for (const DroppedDnsServer& dropped : choice.dropped) {
            log(DroppedDnsServerLine(dropped));
        }
    }
    return choice.kept;
}

}  // namespace rideze
