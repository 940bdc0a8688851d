#include "core/Allowlists.h"

#include <QStringList>

#include "core/Log.h"
#include "platform/TunnelDns.h"

namespace rideze {

namespace {

bool IsDecimalDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

}  // namespace

bool IsDottedIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& p : parts) {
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
    if (text.size() > 5 || !IsDecimalDigits(text) || text.front() == u'0') {
        return false;
    }
    return text.toInt() <= 65535;
}

DnsServerChoice ChooseDnsServers(const QStringList& entries) {
    DnsServerChoice choice;
    for (const QString& entry : entries) {
        const QString server = entry.trimmed();
        if (server.isEmpty()) {
            continue;
        }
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
            why = QStringLiteral("a tunnel takes at most %1").arg(kMaxTunnelDnsServers);
            break;
    }
    return QStringLiteral("DNS server %1 left out: %2").arg(Quoted(dropped.entry), why);
}

QStringList UsableDnsServers(const QStringList& entries,
                             const std::function<void(const QString&)>& log) {
    DnsServerChoice choice = ChooseDnsServers(entries);
    if (log) {
        for (const DroppedDnsServer& dropped : choice.dropped) {
            log(DroppedDnsServerLine(dropped));
        }
    }
    return choice.kept;
}

}  // namespace rideze
