/*
 * Runs InitApplication against the fixture's fakes and checks what start-up leaves behind. The
 * fakes cover language files, the registry, the browser proxy source and the OS word size.
 * Start-up chooses the language from config.ini or the system locale, makes the user's config and
 * state folders owner-only, restarts err.log with a word-size line and a proxy line, and writes
 * the IPsec policy. The tests also fix the quiet stops when the config folder or file cannot be
 * made, and that user files live in per-user folders wherever the executable is.
 */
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

// Registry key whose ProhibitIpSec value start-up writes. The constructor creates it so that the
// write has a key to land in.
const QString kRasKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters");

class StartupTest : public test::AppFixture {
protected:
    // LC_ALL and LC_MESSAGES are cleared because they take precedence over LANG. With LANG at
    // zh_TW the system language maps to cht, as the first-start test shows.
    StartupTest() {
        savedLang_ = qgetenv("LANG");
        qunsetenv("LC_ALL");
        qunsetenv("LC_MESSAGES");
        qputenv("LANG", "zh_TW.UTF-8");
        // Each language file holds the single key hello with a different text, so Lang("hello")
        // shows which table was loaded.
        WriteLanguage("cht", "hello=你好\n");
        WriteLanguage("chs", "hello=你好(简)\n");
        WriteLanguage("eng", "hello=Hello\n");
        // An empty config means no proxy is in use, which start-up logs with its own line.
        browserProxy.config = BrowserProxyConfig{};
        registry.CreateKey(kRasKey);
    }
    // Only LANG is put back; the two cleared variables stay unset afterwards.
    ~StartupTest() override { qputenv("LANG", savedLang_); }

    QByteArray savedLang_;
};

// With no config file, start-up writes just the language line taken from the system locale and
// loads that table.
TEST_F(StartupTest, FirstStartCreatesTheConfigWithTheSystemLanguage) {
    InitApplication(context);
    EXPECT_EQ(dir.Read("user-config/config.ini"), "[Setting]\nlanguage=cht\n");
    EXPECT_EQ(CurrentLanguageCode(), "cht");
    EXPECT_EQ(Lang("hello"), "你好");
    // An empty value here would be saved and, as LanguageChoiceFromTheConfig shows, read back as
    // English on the next start.
    EXPECT_EQ(settings.language, "cht") << "the save at exit must keep the language";
    // err.log is started afresh with three leading marker bytes, then the word-size line for this
    // 64-bit system, then the no-proxy line.
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBF系统类型 64 bit\n代理情况:未使用代理\n");
    // The user's files: private, in private folders; nothing in the application directory.
    EXPECT_EQ(dir.Mode("user-config"), 0700);
    EXPECT_EQ(dir.Mode("user-config/config.ini"), 0600);
    EXPECT_EQ(dir.Mode("state"), 0700);
    EXPECT_EQ(dir.Mode("state/err.log"), 0600);
    EXPECT_FALSE(QFileInfo::exists(dir.File("config")));
}

// Folders left at 0755 by an earlier run are tightened to 0700. The old log is replaced and set to
// 0600, and the configured language is kept.
TEST_F(StartupTest, UserFoldersLeftWiderAreMadePrivate) {
    dir.Write("user-config/config.ini", "[Setting]\nlanguage=eng\n");
    dir.Write("state/err.log", "\xEF\xBB\xBFprevious run\n");
    for (const char* folder : {"user-config", "state"}) {
        ASSERT_TRUE(QFile::setPermissions(dir.File(folder), QFile::ReadOwner | QFile::WriteOwner |
                                                                QFile::ExeOwner | QFile::ReadGroup |
                                                                QFile::ExeGroup | QFile::ReadOther |
                                                                QFile::ExeOther));
    }
    ASSERT_EQ(dir.Mode("state"), 0755);
    InitApplication(context);
    EXPECT_EQ(CurrentLanguageCode(), "eng");
    EXPECT_EQ(dir.Mode("user-config"), 0700);
    EXPECT_EQ(dir.Mode("state"), 0700);
    EXPECT_EQ(dir.Mode("state/err.log"), 0600);
}

// A configured code is used even when no table exists for it, which gives an empty table. A
// missing key, the "not found" literal or an unreadable file fall back to the system's code, and
// an empty value means English.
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
        dir.Write("user-config/config.ini", c.config);
        InitApplication(context);
        EXPECT_EQ(CurrentLanguageCode(), c.code);
        EXPECT_EQ(Lang("hello"), QString::fromUtf8(c.hello));
        EXPECT_EQ(settings.language, c.code);
        // In every case the file's bytes are unchanged, so start-up only reads a config that
        // already exists.
        EXPECT_EQ(dir.Read("user-config/config.ini"), c.config) << "start-up writes nothing here";
    }
}

// When a file stands where the config folder belongs, start-up stops before loading any language
// and before restarting err.log.
TEST_F(StartupTest, ConfigDirectoryThatCannotBeMadeStopsQuietly) {
    dir.Write("user-config", "a file where the directory belongs");
    dir.Write("state/err.log", "\xEF\xBB\xBFprevious run\n");
    InitApplication(context);
    EXPECT_EQ(CurrentLanguageCode(), "");
    EXPECT_EQ(Lang("hello"), "");
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBFprevious run\n") << "log not reset";
}

// A directory at the config file's path also stops start-up, and err.log is then not created at
// all.
TEST_F(StartupTest, ConfigFileThatCannotBeCreatedStopsQuietly) {
    dir.Write("user-config/config.ini/blocker", "x");
    InitApplication(context);
    EXPECT_EQ(CurrentLanguageCode(), "");
    EXPECT_FALSE(QFile::exists(dir.File("state/err.log")));
}

// Start-up writes ProhibitIpSec as 0 and marks IPsec allowed even if it was off. With a registry
// that fails, the in-memory flag still ends up allowed.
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

// The word-size line follows system64 alone; whether wow64 is true, false or unknown never changes
// it.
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
        EXPECT_TRUE(dir.Read("state/err.log").startsWith("\xEF\xBB\xBF" + QByteArray(c.line)));
    }
}

TEST_F(StartupTest, EnterAppDirMovesToTheExecutablesDirectory) {
    // EnterAppDir changes the working directory of the whole process, so this guard puts it back
    // when the test ends.
    test::ScopedCurrentDir restore(dir.Path());
    ASSERT_TRUE(EnterAppDir());
    // /proc/self/exe is the Linux link to the running executable, so its target's folder is where
    // EnterAppDir must move.
    const QString exeDir = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    EXPECT_EQ(AppDir(), exeDir + "/");
    EXPECT_EQ(InstalledVersionIni(), exeDir + "/config/version.ini");
    EXPECT_EQ(QDir::currentPath(), exeDir);
    // The user's files stay in the user's folders wherever the program lies.
    EXPECT_EQ(ConfigIniPath(), dir.File("user-config/config.ini"));
    EXPECT_EQ(ErrLogPath(), dir.File("state/err.log"));
    EXPECT_EQ(UserVersionIni(), dir.File("state/version.ini"));
    // The runtime folder ends in a slash, like AppDir, so callers append file names to it
    // directly.
    EXPECT_EQ(UserRuntimeDir(), dir.File("run/"));
}

// The proxy text found at start is logged after the word-size line and kept in
// context.browserProxy.
TEST_F(StartupTest, ProxyLineFollowsTheWordSizeLine) {
    browserProxy.config = BrowserProxyConfig{"proxy.lan:8080", ""};
    InitApplication(context);
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBF系统类型 64 bit\n代理情况:proxy.lan:8080\n");
    EXPECT_EQ(context.browserProxy, "proxy.lan:8080") << "kept for the proxy settings";
    // nullopt means the proxy settings could not be read. Unlike an empty config, it logs no proxy
    // line at all and leaves the kept value empty.
    browserProxy.config = std::nullopt;
    InitApplication(context);
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBF系统类型 64 bit\n");
    EXPECT_EQ(context.browserProxy, "");
}

}  // namespace
}  // namespace rideze
