/*
 * Checks the strings a tunnel writes into configuration files and command lines, and finds a host
 * name's address only in a hosts file. The functions keep no shared state beyond function-local
 * static regular expressions; LookUpHostsFile and NameServers filter what they read through
 * IsDottedIpv4.
 */
#include "platform/tunnels/DialTunnel.h"

#include <arpa/inet.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "platform/Netlink.h"

namespace rideze::dialcheck {

bool IsDottedIpv4(const QString& text) {
    if (text.isEmpty() || text.size() > 15) {
        return false;
    }
    const QByteArray latin = text.toLatin1();
    in_addr address{};
    if (inet_pton(AF_INET, latin.constData(), &address) != 1) {
        return false;
    }
    // inet_pton takes leading zeros on some systems; only the canonical form passes.
    char canonical[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &address, canonical, sizeof canonical) != nullptr &&
           latin == canonical;
}

bool IsHostName(const QString& text) {
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    // Rejecting dotted addresses first keeps the two checks apart: a string passes at most one of
    // them.
    if (text.isEmpty() || text.size() > 253 || IsDottedIpv4(text)) {
        return false;
    }
    // split keeps empty parts, so a leading, trailing or doubled dot gives an empty label, which
    // the pattern rejects.
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch()) {
            return false;
        }
    }
    // A last label of digits only makes a malformed address ("10.0.0.01"), not a name.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return !digits.match(labels.last()).hasMatch();
}

std::optional<QString> LookUpHostsFile(const QString& path, const QString& name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    while (!file.atEnd()) {
        // A line longer than the read bound arrives in pieces, each parsed as a line of its own.
        QString line = QString::fromLatin1(file.readLine(4096));
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            line.truncate(hash);
        }
        const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 2 || !IsDottedIpv4(words[0])) {
            continue;
        }
        for (qsizetype i = 1; i < words.size(); ++i) {
            // The first matching line wins, so a name listed twice gets its earliest address.
            if (words[i].compare(name, Qt::CaseInsensitive) == 0) {
                return words[0];
            }
        }
    }
    return std::nullopt;
}

QStringList NameServers(const QByteArray& text) {
    constexpr qsizetype kMost = 3;
    QStringList servers;
    for (const QByteArray& line : text.split('\n')) {
        // The updown script prints an empty line for each missing server; those fail the address
        // check.
        const QString server = QString::fromLatin1(line.trimmed());
        if (IsDottedIpv4(server) && !servers.contains(server)) {
            servers.append(server);
            if (servers.size() == kMost) {
                break;
            }
        }
    }
    return servers;
}

bool IsInterfaceName(const QString& text) {
    return netlink::IsInterfaceName(text.toStdString());
}

bool IsSafePath(const QString& text) {
    // \A and \z anchor the whole string, so a trailing newline cannot pass as it would with $.
    static const QRegularExpression pattern(QStringLiteral("\\A(/[A-Za-z0-9._+-]+)+/?\\z"));
    return pattern.match(text).hasMatch() && !text.contains(QStringLiteral("/../")) &&
           !text.endsWith(QStringLiteral("/.."));
}

}  // namespace rideze::dialcheck
