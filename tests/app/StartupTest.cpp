#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Startup.h"
#include "core/Workspace.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

const QString kRasKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters");

class StartupTest : public test::AppFixture {
protected:
    StartupTest() {
        savedLang_ = qgetenv("LANG");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qputenv("LANG", "zh_TW.UTF-8");
        WriteLanguage("cht", "hello=你好\n");
        WriteLanguage("chs", "hello=你好(简)\n");
        WriteLanguage("eng", "hello=Hello\n");
        browserProxy.config = BrowserProxyConfig{};
        registry.CreateKey(kRasKey);
    }
    ~StartupTest() override { qputenv("LANG", savedLang_); }

    QByteArray savedLang_;
};

TEST_F(StartupTest, FirstStartCreatesTheConfigWithTheSystemLanguage) {
    InitApplication(context);
    EXPECT_EQ(dir.Read("config/config.ini"), "[Setting]\nlanguage=cht\n");
    EXPECT_EQ(CurrentLanguageCode(), "cht");
    EXPECT_EQ(Lang("hello"), "你好");
    EXPECT_EQ(settings.language, "cht") << "the save at exit must keep the language";
    EXPECT_EQ(dir.Read("err.log"), "\xEF\xBB\xBF系统类型 64 bit\n代理情况:未使用代理\n");
}

TEST_F(StartupTest, LanguageChoiceFromTheConfig) {
    const struct {
        const char* name;
        QByteArray config;
        const char* code;
        const char* hello;
    } cases[] = {
        {"configured", "[Setting]\nlanguage=chs\n", "chs", "你好(简)"},
        {"key missing: system's, not written", "[Setting]\nusername=u\n", "cht", "你好"},
        {"literal not found: system's", "[Setting]\nlanguage=not found\n", "cht", "你好"},
        {"empty value: English", "[Setting]\nlanguage=\n", "eng", "Hello"},
        {"unknown code: empty table", "[Setting]\nlanguage=xyz\n", "xyz", ""},
        {"binary file: system's", QByteArray("\0\1\2\3\xFF", 5), "cht", "你好"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("config/config.ini", c.config);
        InitApplication(context);
        EXPECT_EQ(CurrentLanguageCode(), c.code);
        EXPECT_EQ(Lang("hello"), QString::fromUtf8(c.hello));
        EXPECT_EQ(settings.language, c.code);
        EXPECT_EQ(dir.Read("config/config.ini"), c.config) << "start-up writes nothing here";
    }
}

TEST_F(StartupTest, ConfigDirectoryThatCannotBeMadeStopsQuietly) {
    dir.Write("config", "a file where the directory belongs");
    dir.Write("err.log", "\xEF\xBB\xBFprevious run\n");
    InitApplication(context);
    EXPECT_EQ(CurrentLanguageCode(), "");
    EXPECT_EQ(Lang("hello"), "");
    EXPECT_EQ(dir.Read("err.log"), "\xEF\xBB\xBFprevious run\n") << "log not reset";
}

TEST_F(StartupTest, ConfigFileThatCannotBeCreatedStopsQuietly) {
    dir.Write("config/config.ini/blocker", "x");
    InitApplication(context);
    EXPECT_EQ(CurrentLanguageCode(), "");
    EXPECT_FALSE(QFile::exists(dir.File("err.log")));
}

TEST_F(StartupTest, IpsecIsAllowedAtEveryStart) {
    registry.SetValue(kRasKey, "ProhibitIpSec", RegValue::FromDword(1));
    context.ipsec.SetAllowed(false);
    InitApplication(context);
    EXPECT_TRUE(context.ipsec.Allowed());
    EXPECT_EQ(registry.Value(kRasKey, "ProhibitIpSec")->AsDword(), 0U);

    registry.SetBroken(true);
    context.ipsec.SetAllowed(false);
    InitApplication(context);
    EXPECT_TRUE(context.ipsec.Allowed()) << "allowed even when the policy cannot be written";
}

TEST_F(StartupTest, WordSizeLineNamesTheSystem) {
    const struct {
        std::optional<bool> wow64;
        bool system64;
        const char* line;
    } cases[] = {
        {true, true, "系统类型 64 bit\n"},          {false, true, "系统类型 64 bit\n"},
        {std::nullopt, true, "系统类型 64 bit\n"},  {false, false, "系统类型 32 bit\n"},
        {std::nullopt, false, "系统类型 32 bit\n"},
    };
    for (const auto& c : cases) {
        os.wow64 = c.wow64;
        os.system64 = c.system64;
        InitApplication(context);
        EXPECT_TRUE(dir.Read("err.log").startsWith("\xEF\xBB\xBF" + QByteArray(c.line)));
    }
}

TEST_F(StartupTest, EnterAppDirMovesToTheExecutablesDirectory) {
    test::ScopedCurrentDir restore(dir.Path());
    ASSERT_TRUE(EnterAppDir());
    const QString exeDir = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    EXPECT_EQ(AppDir(), exeDir + "/");
    EXPECT_EQ(ConfigDir(), exeDir + "/config/");
    EXPECT_EQ(ErrLogPath(), exeDir + "/err.log");
    EXPECT_EQ(QDir::currentPath(), exeDir);
}

TEST_F(StartupTest, ProxyLineFollowsTheWordSizeLine) {
    browserProxy.config = BrowserProxyConfig{"proxy.lan:8080", ""};
    InitApplication(context);
    EXPECT_EQ(dir.Read("err.log"), "\xEF\xBB\xBF系统类型 64 bit\n代理情况:proxy.lan:8080\n");
    EXPECT_EQ(context.browserProxy, "proxy.lan:8080") << "kept for the proxy settings";
    browserProxy.config = std::nullopt;
    InitApplication(context);
    EXPECT_EQ(dir.Read("err.log"), "\xEF\xBB\xBF系统类型 64 bit\n");
    EXPECT_EQ(context.browserProxy, "");
}

}  // namespace
}  // namespace rideze
