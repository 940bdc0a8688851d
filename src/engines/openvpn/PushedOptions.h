#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace rideze {

// The options a server pushes, as openvpn prints them on its output at verbosity 3 and up
// ("PUSH: Received control message: 'PUSH_REPLY,option,option,...'").
struct PushReply {
    // The IPv4 name servers named by "dhcp-option DNS ADDRESS" and "dns server N address
    // ADDRESS", in order, as text: the server's word, to be checked before use.
    QStringList dnsServers;
    // "push-continuation 2": more of the reply comes in the next message.
    bool continued = false;
};

// The reply one output line carries; nothing for any other line.
std::optional<PushReply> ParsePushReply(const QByteArray& line);

}  // namespace rideze
