// openvpn's state notifications, which alone decide that a tunnel is up: only whole,
// well-formed ">STATE:" lines count.

#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

#include "engines/openvpn/OpenVpnOutput.h"

namespace rideze {
namespace {

TEST(ManagementStateTest, OnlyWellFormedStateLinesAreTaken) {
    struct Case {
        const char* line;
        bool taken;
        const char* name;
        const char* detail;
        const char* local;
    };
    const std::vector<Case> cases{
        {">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\r", true, "CONNECTED",
         "SUCCESS", "10.8.0.6"},
        {">STATE:1700000000,CONNECTED,ERROR,10.8.0.6,192.0.2.1,1194,,", true, "CONNECTED", "ERROR",
         "10.8.0.6"},
        {">STATE:1700000001,RECONNECTING,ping-restart,,,,,", true, "RECONNECTING", "ping-restart",
         ""},
        {">STATE:1700000002,WAIT,", true, "WAIT", "", ""},
        // Not at the start of the line: text a server sent, echoed inside another line.
        {">LOG:1700000000,I,>STATE:1,CONNECTED,SUCCESS,10.8.0.6", false, "", "", ""},
        {"PUSH: >STATE:1,CONNECTED,SUCCESS,10.8.0.6", false, "", "", ""},
        {">STATE:,CONNECTED,SUCCESS", false, "", "", ""},
        {">STATE:17x,CONNECTED,SUCCESS", false, "", "", ""},
        {">STATE:1,connected,SUCCESS", false, "", "", ""},
        {">STATE:1,CONNECTED", false, "", "", ""},
        {">STATE:1,,SUCCESS", false, "", "", ""},
        {">state:1,CONNECTED,SUCCESS", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto state = ParseManagementState(QByteArray(c.line));
        ASSERT_EQ(state.has_value(), c.taken);
        if (c.taken) {
            EXPECT_EQ(state->name, QByteArray(c.name));
            EXPECT_EQ(state->detail, QByteArray(c.detail));
            EXPECT_EQ(state->localAddress, QByteArray(c.local));
        }
    }
}

}  // namespace
}  // namespace rideze
