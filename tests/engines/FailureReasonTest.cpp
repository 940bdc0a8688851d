// Why openvpn ended an attempt, read from its own lines: the password refused, no answer from
// the server, its certificate refused, a route refused. Text a server sends, which openvpn
// prints after words of its own, names nothing.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <vector>

#include "core/FailureReason.h"
#include "engines/openvpn/OpenVpnOutput.h"

namespace rideze {
namespace {

enum class Source { Output, Management };

struct Case {
    Source source;
    const char* line;
    const char* reason;  // nullptr: none
};

TEST(FailureReasonTest, OpenVpnLinesNameTheirCause) {
    const std::vector<Case> cases{
        // The password refused: the server's answer, the management interface's report of it
        // and openvpn's exit for it.
        {Source::Output, "2026-12-13 21:05:03 AUTH: Received control message: AUTH_FAILED",
         kFailPassword},
        {Source::Output, "AUTH: Received control message: AUTH_FAILED,expired", kFailPassword},
        {Source::Management, ">PASSWORD:Verification Failed: 'Auth'", kFailPassword},
        {Source::Management, ">PASSWORD:Verification Failed: 'Auth' ['no such user']\r",
         kFailPassword},
        {Source::Management, ">STATE:1700000000,EXITING,auth-failure,,,,,", kFailPassword},
        // The server silent or refusing the connection.
        {Source::Output,
         "2026-12-13 21:05:33 TLS Error: TLS key negotiation failed to occur within 30 seconds "
         "(check your network connectivity)",
         kFailNoAnswer},
        {Source::Output,
         "2026-12-13 21:05:03 TCP: connect to [AF_INET]10.9.0.1:1194 failed: Connection refused",
         kFailNoAnswer},
        {Source::Output,
         "RESOLVE: Cannot resolve host address: vpn.invalid:1194 (Name or service not known)",
         kFailNoAnswer},
        // Older time stamps.
        {Source::Output,
         "Sun Dec 13 21:05:33 2026 TLS Error: TLS key negotiation failed to occur within 30 "
         "seconds",
         kFailNoAnswer},
        // Its certificate refused.
        {Source::Output,
         "2026-12-13 21:05:03 VERIFY ERROR: depth=0, error=unable to get local issuer "
         "certificate: CN=server, serial=1",
         kFailCertificate},
        {Source::Output, "2026-12-13 21:05:03 VERIFY KU ERROR", kFailCertificate},
        {Source::Output, "2026-12-13 21:05:03 VERIFY X509NAME ERROR: CN=other, must be server",
         kFailCertificate},
        {Source::Output,
         "2026-12-13 21:05:03 OpenSSL: error:0A000086:SSL routines::certificate verify failed:",
         kFailCertificate},
        // A route refused, or up with errors (a pushed route it could not add).
        {Source::Output, "2026-12-13 21:05:04 ERROR: Linux route add command failed", kFailRoutes},
        {Source::Management, ">STATE:1700000000,CONNECTED,ERROR,10.8.0.6,10.9.0.1,1194,,",
         kFailRoutes},

        // openvpn's lines that name no failure.
        {Source::Output, "2026-12-13 21:05:03 VERIFY OK: depth=1, CN=lab-ca", nullptr},
        {Source::Output, "2026-12-13 21:05:03 VERIFY KU OK", nullptr},
        {Source::Output, "2026-12-13 21:05:03 VERIFY OK: depth=0, CN=ERROR", nullptr},
        {Source::Output,
         "2026-12-13 21:05:04 NOTE: Linux route add command failed because route exists", nullptr},
        {Source::Output, "2026-12-13 21:05:04 TLS Error: TLS handshake failed", nullptr},
        {Source::Output, "2026-12-13 21:05:04 Initialization Sequence Completed", nullptr},
        {Source::Management, ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,10.9.0.1,1194,,",
         nullptr},
        {Source::Management, ">STATE:1700000001,RECONNECTING,tls-error,,,,,", nullptr},
        {Source::Management, ">PASSWORD:Need 'Auth' username/password", nullptr},
        {Source::Management, ">FATAL:cannot open the device", nullptr},
        {Source::Output, "", nullptr},

        // Text of the server's inside openvpn's own line: only the line's own cause counts.
        {Source::Output,
         "2026-12-13 21:05:03 PUSH: Received control message: 'PUSH_REPLY,VERIFY ERROR: x'",
         nullptr},
        {Source::Output,
         "2026-12-13 21:05:03 PUSH: Received control message: 'TLS Error: TLS key negotiation "
         "failed to occur within 1 seconds'",
         nullptr},
        {Source::Output,
         "2026-12-13 21:05:03 AUTH: Received control message: AUTH_FAILED,VERIFY ERROR: forged",
         kFailPassword},
        {Source::Output, "2026-12-13 21:05:03 WARNING: ERROR: Linux route add command failed",
         nullptr},
        // A management line's text is not output, nor the other way round.
        {Source::Output, ">PASSWORD:Verification Failed: 'Auth'", nullptr},
        {Source::Management, "AUTH: Received control message: AUTH_FAILED", nullptr},
        {Source::Management, ">LOG:1700000000,I,>PASSWORD:Verification Failed: 'Auth'", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const QByteArray line(c.line);
        const char* reason = c.source == Source::Output ? FailureReasonOfOutputLine(line)
                                                        : FailureReasonOfManagementLine(line);
        EXPECT_EQ(QString::fromLatin1(reason), QString::fromLatin1(c.reason));
        if (reason != nullptr) {
            EXPECT_TRUE(IsFailureReasonKey(QString::fromLatin1(reason)));
        }
    }
}

// After another network's link went, openvpn's restart cannot delete the routes that went with
// it: those lines, and only those, are a route already gone. The kernel's answer is an error
// line all the same, which outside such a restart ends the attempt.
TEST(FailureReasonTest, ARouteAlreadyGoneIsTheKernelsNoSuchRouteOnADelete) {
    const struct {
        const char* line;
        bool gone;
        bool failed;  // an error line
    } cases[] = {
        {"2026-12-14 20:17:42 sitnl_send: rtnl: generic error (-3): No such process", true, true},
        {"2026-12-14 20:17:42 sitnl_send: rtnl: generic error (-3): No such process\r", true, true},
        {"2026-12-14 20:17:42 ERROR: Linux route delete command failed", true, false},
        {"2026-12-14 20:17:42 ERROR: Linux route add command failed", false, false},
        {"2026-12-14 20:17:42 sitnl_send: rtnl: generic error (-17): File exists", false, true},
        {"2026-12-14 20:17:42 sitnl_send: rtnl: generic error (-101): Network is unreachable",
         false, true},
        {"2026-12-14 20:17:42 TLS Error: TLS key negotiation failed to occur within 60 seconds",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const QByteArray line = QByteArray(c.line).replace("\\r", "\r");
        EXPECT_EQ(IsRouteAlreadyGoneLine(line), c.gone);
        EXPECT_EQ(ClassifyOutputLine(line) == OutputLineKind::Failed, c.failed);
    }
}

TEST(FailureReasonTest, OnlyTheKnownKeysPass) {
    for (const char* key :
         {kFailPassword, kFailNoAnswer, kFailCertificate, kFailRoutes, kFailOpenVpnMissing,
          kFailStrongswanMissing, kFailPptpMissing, kFailL2tpMissing}) {
        EXPECT_TRUE(IsFailureReasonKey(QString::fromLatin1(key))) << key;
    }
    for (const char* key : {"", "str_fail", "str_fail_password ", "STR_FAIL_PASSWORD",
                            "str_connect_ok", "msg_helper_denied"}) {
        EXPECT_FALSE(IsFailureReasonKey(QString::fromLatin1(key))) << key;
    }
}

}  // namespace
}  // namespace rideze
