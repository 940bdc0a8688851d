#include "engines/openvpn/PushedOptions.h"

namespace rideze {

namespace {
constexpr char kMarker[] = "PUSH: Received control message: 'PUSH_REPLY";
// More servers than any tunnel takes: the rest of a long list is not kept.
constexpr int kMostServers = 8;
}  // namespace

std::optional<PushReply> ParsePushReply(const QByteArray& line) {
    const qsizetype start = line.indexOf(kMarker);
    if (start < 0) {
        return std::nullopt;
    }
    QByteArray body = line.mid(start + static_cast<qsizetype>(sizeof kMarker - 1));
    if (const qsizetype end = body.lastIndexOf('\''); end >= 0) {
        body.truncate(end);
    }
    PushReply reply;
    for (const QByteArray& option : body.split(',')) {
        const QList<QByteArray> words = option.simplified().split(' ');
        QByteArray address;
        if (words.size() == 3 && words[0] == "dhcp-option" && words[1] == "DNS") {
            address = words[2];
        } else if (words.size() == 5 && words[0] == "dns" && words[1] == "server" &&
                   words[3] == "address") {
            address = words[4];
        } else if (words.size() == 2 && words[0] == "push-continuation") {
            reply.continued = words[1] == "2";
        }
        // IPv6 servers (a colon) are not taken: the tunnels carry IPv4 only.
        if (!address.isEmpty() && !address.contains(':') &&
            reply.dnsServers.size() < kMostServers) {
            reply.dnsServers.append(QString::fromLatin1(address));
        }
    }
    return reply;
}

}  // namespace rideze
