// The name servers a server pushes, read from openvpn's output line.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <vector>

#include "engines/openvpn/PushedOptions.h"

namespace rideze {
namespace {

TEST(PushedOptionsTest, NameServersComeFromThePushReplyLineOnly) {
    struct Case {
        const char* line;
        bool reply;
        QStringList servers;
        bool continued;
    };
    const std::vector<Case> cases{
        {"2026-12-13 20:00:00 PUSH: Received control message: 'PUSH_REPLY,redirect-gateway "
         "def1,dhcp-option DNS 10.8.0.1,route-gateway 10.8.0.1,dhcp-option DNS 10.8.0.2,ping 2'",
         true,
         {"10.8.0.1", "10.8.0.2"},
         false},
        // openvpn 2.6's own option, and IPv6 servers, which are not taken.
        {"PUSH: Received control message: 'PUSH_REPLY,dns server 0 address 10.8.0.53,dns server "
         "1 address fd00::53,dhcp-option DNS6 fd00::1'",
         true,
         {"10.8.0.53"},
         false},
        {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,push-continuation "
         "2'",
         true,
         {"10.8.0.1"},
         true},
        {"PUSH: Received control message: 'PUSH_REPLY,ping 2,push-continuation 1'",
         true,
         {},
         false},
        // Unchecked text here: the service checks each server before use.
        {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 999.1.1.1'",
         true,
         {"999.1.1.1"},
         false},
        // Other options of the same name, and other control messages.
        {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DOMAIN example,dhcp-option "
         "DNS'",
         true,
         {},
         false},
        {"PUSH: Received control message: 'AUTH_FAILED,dhcp-option DNS 6.6.6.6'", false, {}, false},
        {"AUTH: Received control message: AUTH_FAILED,PUSH_REPLY dhcp-option DNS 6.6.6.6",
         false,
         {},
         false},
        {"", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto reply = ParsePushReply(QByteArray(c.line));
        ASSERT_EQ(reply.has_value(), c.reply);
        if (reply) {
            EXPECT_EQ(reply->dnsServers, c.servers);
            EXPECT_EQ(reply->continued, c.continued);
        }
    }
}

}  // namespace
}  // namespace rideze
