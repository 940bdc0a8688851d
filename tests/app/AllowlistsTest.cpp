#include <gtest/gtest.h>

#include "core/Allowlists.h"

namespace rideze {
namespace {

TEST(AllowlistsTest, DottedIpv4) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.01"}) {
        EXPECT_TRUE(IsDottedIpv4(good)) << good;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.4 ", "1.2.3.4\nevil", "a.b.c.d", "1..2.3", "1.2.3.4/8",
                            "0x1.2.3.4", "1234.1.1.1", "+1.2.3.4"}) {
        EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
    }
}

// One check for every port: the server's from the catalogue, the proxy's from the settings
// window or the browser, each on its way into OpenVPN's configuration.
TEST(AllowlistsTest, PortNumber) {
    const struct {
        const char* text;
        bool port;
    } cases[] = {
        {"1", true},       {"80", true},     {"1194", true},   {"65535", true},   {"", false},
        {"0", false},      {"65536", false}, {"99999", false}, {"123456", false}, {"-1", false},
        {"+80", false},    {"80 ", false},   {" 80", false},   {"8o", false},     {"1e3", false},
        {"1194\n", false}, {"80 x", false},  {"080", false},   {"00080", false},  {"0x50", false},
        {"１２３", false},  // digits of another script
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPortNumber(QString::fromUtf8(c.text)), c.port) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace rideze
