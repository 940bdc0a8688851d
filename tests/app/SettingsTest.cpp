/*
 * Checks how the user's config.ini is loaded and saved through LoadSettings, SaveSettings and the
 * ClientSettings accessors, using the fixture's temporary directory and its shared settings
 * object. Each test writes the file's bytes directly, calls LoadSettings or SaveSettings, then
 * compares fields or the exact bytes left on disk. Together the tests fix how booleans and the DNS
 * list are read, which keys and sections survive a save, when the password is written, and that
 * the saved file and its folder end up owner-only.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/Settings.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

// Wraps the fixture's directory helpers around the one path that LoadSettings and SaveSettings
// use, so each test can set up or inspect the file's raw bytes.
class SettingsTest : public test::AppFixture {
protected:
    void WriteConfig(const QByteArray& body) { dir.Write("user-config/config.ini", body); }
    QByteArray Config() const { return dir.Read("user-config/config.ini"); }
};

// The password key holds the stored form, and Password() returns it decoded. Flags such as
// auto_login come from the integer text, while use_dns stays raw text, so "true" is compared as a
// string.
TEST_F(SettingsTest, LoadsEveryFieldAndDecodesThePassword) {
    WriteConfig(
        "[Setting]\nsource=web\nrefer=77\nusername=alice\npassword=c2VjcmV0\nauto_login=1\n"
        "rember_pw=1\nreconn=0\nhide=1\nautorun=0\nproxy_mode=2\nproxy_addr=10.0.0.1\n"
        "proxy_port=8080\nlanguage=cht\ndefaultdns=1.1.1.1,8.8.8.8\nuse_dns=true\n");
    LoadSettings(settings);
    const ClientSettings& s = settings;
    EXPECT_EQ(s.Source(), "web");
    EXPECT_EQ(s.Refer(), "77");
    EXPECT_EQ(s.Username(), "alice");
    EXPECT_EQ(s.Password(), "secret");
    EXPECT_TRUE(s.AutoLogin());
    EXPECT_TRUE(s.RememberPassword());
    EXPECT_FALSE(s.Reconnect());
    EXPECT_TRUE(s.Hide());
    EXPECT_FALSE(s.Autorun());
    // The proxy fields and language are plain members compared as the raw text from the file, with
    // no accessor between.
    EXPECT_EQ(s.proxy_mode, "2");
    EXPECT_EQ(s.proxy_addr, "10.0.0.1");
    EXPECT_EQ(s.proxy_port, "8080");
    EXPECT_EQ(s.language, "cht");
    EXPECT_EQ(s.UseDns(), "true");
    // defaultdns is split on commas into DnsList, keeping the order the file gives.
    EXPECT_EQ(s.DnsList, (QList<QByteArray>{"1.1.1.1", "8.8.8.8"}));
}

// A missing file, a missing key and the literal value "not found" all read as empty, so a caller
// cannot tell them apart.
TEST_F(SettingsTest, MissingFileOrKeysReadAsEmpty) {
    LoadSettings(settings);
    EXPECT_TRUE(settings.username.isEmpty());
    EXPECT_FALSE(settings.AutoLogin());
    EXPECT_TRUE(settings.language.isEmpty());
    // Even with nothing read, DnsList holds one empty piece, because splitting an empty value
    // gives one element, as the DNS cases below also show.
    EXPECT_EQ(settings.DnsList, QList<QByteArray>{QByteArray()});
    WriteConfig("[Setting]\nusername=not found\nlanguage=\n");
    LoadSettings(settings);
    EXPECT_TRUE(settings.username.isEmpty());
    // ReadSettingKey gives the same empty result for the "not found" literal as LoadSettings does.
    EXPECT_EQ(ReadSettingKey("username"), "");
}

// Splitting keeps every empty piece: a trailing comma adds an empty last entry and ",," gives
// three, so blanks are never filtered out here.
TEST_F(SettingsTest, DnsListKeepsEveryPiece) {
    const struct {
        const char* value;
        QList<QByteArray> list;
    } cases[] = {
        {"", {""}},
        {"1.1.1.1", {"1.1.1.1"}},
        {"1.1.1.1,8.8.8.8", {"1.1.1.1", "8.8.8.8"}},
        {"1.1.1.1,8.8.8.8,", {"1.1.1.1", "8.8.8.8", ""}},
        {",,", {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteConfig(QByteArray("[Setting]\ndefaultdns=") + c.value + "\n");
        LoadSettings(settings);
        EXPECT_EQ(settings.DnsList, c.list);
    }
}

// AsBool reads a leading integer and is true when it is non-zero. " 1" and "1abc" give 1, "-1" is
// non-zero, and "00" is zero. "true", "x1" and the empty text have no leading number and read as
// false.
TEST_F(SettingsTest, BooleansReadAsIntegers) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {{"1", true},  {"0", false}, {"", false},   {"true", false}, {"2", true},
                 {" 1", true}, {"-1", true}, {"00", false}, {"1abc", true},  {"x1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ClientSettings::AsBool(c.text), c.on);
    }
    // The setter writes back the "1"/"0" text form, which is the form AsBool reads.
    ClientSettings s;
    s.SetReconnect(true);
    EXPECT_EQ(s.reconn, "1");
    s.SetReconnect(false);
    EXPECT_EQ(s.reconn, "0");
}

// The loaded password is written back only when remember_pw is "1". With "0", "true" or an empty
// value the saved key is empty, so a save drops a password the file held.
TEST_F(SettingsTest, PasswordIsStoredOnlyWhenRememberIsExactlyOne) {
    const struct {
        const char* remember;
        const char* stored;
    } cases[] = {{"1", "c2VjcmV0"}, {"0", ""}, {"true", ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remember);
        WriteConfig("[Setting]\npassword=c2VjcmV0\n");
        LoadSettings(settings);
        // The raw field is set after loading so that it overrides the file and only the save rule
        // decides the result.
        settings.remember_pw = c.remember;
        ASSERT_TRUE(SaveSettings(settings));
        EXPECT_EQ(ReadSettingKey("password"), c.stored);
    }
}

// A save rewrites the [Setting] section in place. The comment before it and the [Extra] section
// stay untouched, and the keys already present keep their position.
TEST_F(SettingsTest, SaveKeepsInstallerKeysAndOtherSectionsAndWritesInOrder) {
    WriteConfig("; installed\n[Setting]\nsource=partner\nrefer=42\nlanguage=chs\n\n[Extra]\nx=1\n");
    LoadSettings(settings);
    settings.username = "bob";
    ASSERT_TRUE(SaveSettings(settings));
    // These are exact bytes. The existing source, refer and language lines stay first, and every
    // other key follows in this fixed order, written even when empty. A blank line still separates
    // [Extra].
    EXPECT_EQ(
        Config(),
        "; installed\n[Setting]\nsource=partner\nrefer=42\nlanguage=chs\nusername=bob\n"
        "password=\nauto_login=\nrember_pw=\nreconn=\nhide=\nautorun=\nproxy_mode=\n"
        "proxy_addr=\nproxy_port=\ndefaultdns=\nuse_dns=\nblock_outside=\nallow_lan=\n"
        "connect_at_start=\nlast_server=\nconnect_untrusted=\ntrusted_networks=\napp_programs=\n\n"
        "[Extra]\nx=1\n");
    // Reloading shows that source and refer, which nothing in this test sets, are carried across
    // the save unchanged.
    LoadSettings(settings);
    EXPECT_EQ(settings.Source(), "partner");
    EXPECT_EQ(settings.Refer(), "42");
}

// A 120-byte password ending in multi-byte UTF-8 must round-trip exactly, so the stored form is
// neither cut at this length nor split inside a character.
TEST_F(SettingsTest, LongPasswordSurvivesSaveAndLoad) {
    WriteConfig("");
    settings.remember_pw = "1";
    settings.password = QByteArray(120, 'k') + "\xE5\xAF\x86";
    ASSERT_TRUE(SaveSettings(settings));
    // The copy is taken after the save, so the comparison is against the password as the save left
    // it in memory.
    const QByteArray saved = settings.password;
    // A fresh default object makes sure the reloaded value comes from the file and not from
    // memory.
    settings = ClientSettings{};
    LoadSettings(settings);
    EXPECT_EQ(settings.password, saved);
}

// A value that contains a line break is not written. The file keeps the old username, so the
// embedded text never becomes its own auto_login line, while other fields in the same save, such
// as reconn, are still written.
TEST_F(SettingsTest, ValueWithLineBreakIsNotWrittenAndCannotInjectKeys) {
    WriteConfig("[Setting]\nusername=old\n");
    LoadSettings(settings);
    settings.username = "eve\nauto_login=1";
    settings.reconn = "1";
    ASSERT_TRUE(SaveSettings(settings));
    LoadSettings(settings);
    EXPECT_EQ(settings.username, "old");
    EXPECT_EQ(settings.reconn, "1");
    EXPECT_FALSE(settings.AutoLogin());
}

// Damaged files must load without a crash and leave automatic login off. The cases are an empty
// file, all zero bytes, stray bytes, a 100000-character value, invalid UTF-8 and a cut-off section
// header.
TEST_F(SettingsTest, BrokenFilesGiveDefaultsWithoutCrash) {
    const QByteArray files[] = {
        QByteArray(),
        QByteArray(4096, '\0'),
        QByteArray("\xFF\xFE\x00", 3),
        QByteArray("[Setting]\nusername=") + QByteArray(100000, 'a'),
        QByteArray("[Setting]\nusername=\xC3\x28\xA0\xA1\n"),
        QByteArray("[Sett"),
    };
    for (const QByteArray& f : files) {
        WriteConfig(f);
        LoadSettings(settings);
        // However long the line in the file, at most 1023 bytes of a value come back.
        EXPECT_LE(settings.username.size(), 1023);
        EXPECT_FALSE(settings.AutoLogin());
    }
}

// When a directory stands at the file's path the write cannot happen, and SaveSettings reports
// this by returning false.
TEST_F(SettingsTest, UnwritableConfigReportsFailure) {
    dir.Write("user-config/config.ini/blocker", "x");  // a directory where the file should be
    settings.username = "u";
    EXPECT_FALSE(SaveSettings(settings));
}

// Whatever the earlier state, a save with a remembered password leaves the folder at 0700 and the
// file at 0600, so only the owner can read them. The earlier states are no folder, no file, or
// modes that let others read or write.
TEST_F(SettingsTest, TheSavedFileWithThePasswordIsTheUsersAlone) {
    const struct {
        const char* name;
        int folderMode;  // -1: the folder does not exist yet
        int fileMode;    // -1: the file does not exist yet
    } cases[] = {
        {"first save", -1, -1},
        {"folder and file left readable by everyone", 0755, 0644},
        {"folder and file left writable by everyone", 0777, 0666},
        {"private already", 0700, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a removed folder so that modes from an earlier case cannot carry
        // over.
        QDir(dir.File("user-config")).removeRecursively();
        if (c.folderMode >= 0) {
            ASSERT_TRUE(QDir().mkpath(dir.File("user-config")));
            // chmod sets the wide modes exactly, because unlike folder or file creation it is not
            // narrowed by the process umask.
            ASSERT_EQ(::chmod(QFile::encodeName(dir.File("user-config")).constData(),
                              static_cast<mode_t>(c.folderMode)),
                      0);
        }
        if (c.fileMode >= 0) {
            WriteConfig("[Setting]\nsource=web\n");
            ASSERT_EQ(::chmod(QFile::encodeName(dir.File("user-config/config.ini")).constData(),
                              static_cast<mode_t>(c.fileMode)),
                      0);
        }
        settings.username = "alice";
        settings.password = "secret";
        settings.remember_pw = "1";
        ASSERT_TRUE(SaveSettings(settings));
        EXPECT_TRUE(Config().contains("password=c2VjcmV0")) << Config().toStdString();
        EXPECT_EQ(dir.Mode("user-config"), 0700);
        EXPECT_EQ(dir.Mode("user-config/config.ini"), 0600);
    }
    // The save must not create a config entry at the top of the test directory.
    EXPECT_FALSE(QFileInfo::exists(dir.File("config"))) << "never in the application directory";
}

}  // namespace
}  // namespace rideze
