/*
 * Checks how the proxy in force is chosen from the client settings and the browser's proxy string.
 */
#include <gtest/gtest.h>

#include "core/ProxySetting.h"

namespace rideze {
namespace {

TEST(ProxySettingTest, TheProxyInForceFollowsTheMode) {
    struct Case {
        const char* what;
        const char* mode;
        const char* addr;
        const char* port;
        const char* browser;
        const char* host;
        const char* expectedPort;
    };
    // Mode 0 or empty means no proxy, and mode 2 takes proxy_addr and proxy_port, ignoring blanks
    // around the mode. Mode 1 takes the http part of the browser string, or the whole string when
    // it has no name=, and nothing at all when the string is empty, whatever proxy_addr holds.
    const Case cases[] = {
        {"none", "0", "10.4.4.4", "3128", "http=10.1.1.1:80", "", ""},
        {"unset", "", "10.4.4.4", "3128", "http=10.1.1.1:80", "", ""},
        {"manual", "2", "proxy-1", "3128", "http=10.1.1.1:80", "proxy-1", "3128"},
        {"manual, blanks around the mode", " 2 ", "10.4.4.4", "80", "", "10.4.4.4", "80"},
        {"system, http part", "1", "", "", "ftp=1.1.1.1:21;http=2.2.2.2:80;https=3.3.3.3:1",
         "2.2.2.2", "80"},
        {"system, one proxy for all", "1", "", "", "3.3.3.3:8080", "3.3.3.3", "8080"},
        {"system, no port", "1", "", "", "http=proxy.lan", "proxy.lan", ""},
        {"system, none configured", "1", "10.4.4.4", "3128", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings settings;
        settings.proxy_mode = c.mode;
        settings.proxy_addr = c.addr;
        settings.proxy_port = c.port;
        const ProxyEndpoint proxy = ProxyOfSettings(settings, c.browser);
        EXPECT_EQ(proxy.host, QString::fromUtf8(c.host));
        EXPECT_EQ(proxy.port, QString::fromUtf8(c.expectedPort));
        EXPECT_EQ(proxy.IsSet(), *c.host != '\0' || *c.expectedPort != '\0');
    }
}

TEST(ProxySettingTest, HttpPartOfABrowserProxyList) {
    EXPECT_EQ(BrowserProxyHttpPart("ftp=1.1.1.1:21;http=2.2.2.2:80"), "2.2.2.2:80");
    EXPECT_EQ(BrowserProxyHttpPart("http=2.2.2.2:80;https=3.3.3.3:1"), "2.2.2.2:80");
    // Without any name= entries the whole string counts as the http part; with them, http= is
    // picked and https= is not.
    EXPECT_EQ(BrowserProxyHttpPart("3.3.3.3:80"), "3.3.3.3:80");
}

}  // namespace
}  // namespace rideze
