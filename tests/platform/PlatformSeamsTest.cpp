/*
 * Checks the seams between the program and the Linux platform: scoped replacement of the platform
 * services, XDG-based user paths, proxy settings taken from the environment, and interface address
 * lookup. Environment reads go through a lambda over a per-case table, so results do not depend on
 * the machine's own variables. The override test nests two scopes and checks that each closing
 * scope restores what was in place before it.
 */
#include <gtest/gtest.h>

#include <QHash>

#include "platform/Platform.h"
#include "platform/fake/FakeMisc.h"
#include "platform/fake/FakeProfile.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxServices.h"

namespace rideze {
namespace {

TEST(PlatformOverrideTest, ReplacesOnlyWhatIsSetAndRestoresOnExit) {
    Profile* realProfile = &platform::profile();
    OsInfo* realOs = &platform::os();
    // Paths are copied by value, so the real values can be compared after the overrides close.
    const SystemPaths realPaths = platform::paths();
    {
        FakeProfile profile;
        // Only the fields that are set take effect: os stays unset and stateDir stays empty, so
        // both keep their current values.
        PlatformServices o;
        o.profile = &profile;
        o.paths.hostsFile = "/tmp/hosts-under-test";
        PlatformOverride scope(o);
        EXPECT_EQ(&platform::profile(), &profile);
        EXPECT_EQ(&platform::os(), realOs);
        EXPECT_EQ(platform::paths().hostsFile, "/tmp/hosts-under-test");
        EXPECT_EQ(platform::paths().stateDir, realPaths.stateDir);
        {
            FakeOsInfo os;
            PlatformServices inner;
            inner.os = &os;
            // The inner scope builds on the outer one, so the outer fake profile still shows
            // through while os is replaced.
            PlatformOverride nested(inner);
            EXPECT_EQ(&platform::os(), &os);
            EXPECT_EQ(&platform::profile(), &profile);
        }
        EXPECT_EQ(&platform::os(), realOs);
    }
    EXPECT_EQ(&platform::profile(), realProfile);
    EXPECT_EQ(platform::paths().hostsFile, realPaths.hostsFile);
    // The real hosts file is /etc/hosts.
    EXPECT_EQ(realPaths.hostsFile, "/etc/hosts");
}

TEST(UserPathsTest, FollowTheXdgVariablesWithTheirDefaults) {
    const struct {
        const char* name;
        QHash<QString, QString> env;
        const char* config;
        const char* state;
        const char* runtime;
        const char* autostart;
    } cases[] = {
        {"nothing set: under the home, the runtime folder in /tmp by user id",
         {},
         "/home/u/.config/rideze",
         "/home/u/.local/state/rideze",
         "/tmp/rideze-1000",
         "/home/u/.config/autostart"},
        {"every variable set",
         {{"XDG_CONFIG_HOME", "/x/conf"},
          {"XDG_STATE_HOME", "/x/state"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/x/conf/rideze",
         "/x/state/rideze",
         "/run/user/1000/rideze",
         "/x/conf/autostart"},
        {"relative values do not count",
         {{"XDG_CONFIG_HOME", "conf"}, {"XDG_STATE_HOME", "./s"}, {"XDG_RUNTIME_DIR", "run"}},
         "/home/u/.config/rideze",
         "/home/u/.local/state/rideze",
         "/tmp/rideze-1000",
         "/home/u/.config/autostart"},
        {"empty values do not count either; final slashes go",
         {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "/x/state/"}, {"XDG_RUNTIME_DIR", ""}},
         "/home/u/.config/rideze",
         "/x/state/rideze",
         "/tmp/rideze-1000",
         "/home/u/.config/autostart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The home is given with a trailing slash and uid 1000, which names the /tmp fallback
        // "/tmp/rideze-1000". A relative or empty variable falls back to its default, and
        // "/x/state/" loses its final slash to give "/x/state/rideze". Autostart sits under the
        // config home without the program's folder.
        const SystemPaths paths = UserPaths(
            [&c](const char* n) { return c.env.value(QString::fromLatin1(n)); }, "/home/u/", 1000);
        EXPECT_EQ(paths.configDir, c.config);
        EXPECT_EQ(paths.stateDir, c.state);
        EXPECT_EQ(paths.runtimeDir, c.runtime);
        EXPECT_EQ(paths.autostartDir, c.autostart);
    }
}

TEST(LinuxBrowserProxyTest, EnvironmentBecomesAProxyList) {
    struct Case {
        const char* name;
        QHash<QString, QString> env;
        const char* proxy;
        const char* bypass;
    } cases[] = {
        {"nothing set", {}, "", ""},
        {"same proxy for both",
         {{"http_proxy", "http://p:3128"}, {"https_proxy", "http://p:3128/"}},
         "p:3128",
         ""},
        {"http only", {{"HTTP_PROXY", "proxy.lan:8080"}}, "http=proxy.lan:8080", ""},
        {"https only", {{"https_proxy", "http://s:443"}}, "https=s:443", ""},
        {"lower case wins", {{"http_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}}, "http=a:1", ""},
        {"two proxies", {{"http_proxy", "a:1"}, {"https_proxy", "b:2"}}, "http=a:1;https=b:2", ""},
        {"credentials dropped", {{"http_proxy", "http://u:secret@p:8"}}, "http=p:8", ""},
        {"bypass list",
         {{"http_proxy", "p:1"}, {"no_proxy", "localhost, .lan,10.0.0.0/8"}},
         "http=p:1",
         "localhost;.lan;10.0.0.0/8"},
        {"line break refused", {{"http_proxy", "p:1\nremote evil 1"}}, "", ""},
        {"blank in host refused", {{"http_proxy", "http://p q:1"}}, "", ""},
    };
    // Scheme and credentials are stripped, and the lower-case variable wins. When both proxies are
    // the same, the result is one plain entry; otherwise entries are "http=..." and "https=..."
    // joined by ';'. no_proxy's comma list becomes ';'-separated with blanks trimmed, and a value
    // holding a line break or a blank in the host yields no proxy at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxBrowserProxy proxy([&](const char* n) { return c.env.value(QString::fromLatin1(n)); });
        const auto config = proxy.CurrentUser();
        // A value comes back even when nothing is set, with empty strings in it.
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->proxy, QString::fromUtf8(c.proxy));
        EXPECT_EQ(config->bypass, QString::fromUtf8(c.bypass));
    }
}

TEST(LinuxNetworkAdaptersTest, LoopbackHasItsAddress) {
    LinuxNetworkAdapters adapters;
    EXPECT_EQ(adapters.FirstIpv4Address("lo"), "127.0.0.1");
    EXPECT_EQ(adapters.FirstIpv4Address("no-such-if0"), "");
    // Interface names are compared exactly, case included.
    EXPECT_EQ(adapters.FirstIpv4Address("LO"), "");  // names match exactly
}

}  // namespace
}  // namespace rideze
