#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/MainLinks.h"
#include "core/VersionFile.h"
#include "core/WebLink.h"
#include "core/Workspace.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

TEST(ScrambleWithKey, InsertsTheReversedKeyAfterLeadingCharacters) {
    const struct {
        const char* text;
        const char* key;
        const char* scrambled;
    } cases[] = {
        // Each of the first characters gets one character of the reversed key ("cba").
        {"ABCDEF", "abc", "AcBbCaDEF"},
        // A text shorter than the key takes only as many key characters as it has.
        {"AB", "abcde", "AeBd"},
        {"", "abc", ""},
        {"ABC", "", "ABC"},
        // "=" becomes "LGLGL", also where the key puts one.
        {"QQ==", "k=", "Q=Qk=="},
    };
    for (const auto& c : cases) {
        QByteArray expected(c.scrambled);
        expected.replace("=", "LGLGL");
        EXPECT_EQ(ScrambleWithKey(QByteArray(c.text), QByteArray(c.key)), expected)
            << c.text << " / " << c.key;
    }
}

TEST(ScrambleWithKey, PortalKeyOfKnownCredentials) {
    // Base64("u&p&eng") = "dSZwJmVuZw==": nine key characters in, both "=" replaced.
    EXPECT_EQ(PortalKey(QByteArray("u"), QByteArray("p"), QStringLiteral("eng")),
              QByteArray("dvS_ZnwiJrmtVsueZkwLGLGLLGLGL"));
}

TEST(PortalAddressTest, TheKeyGoesOnlyToTheServiceOverHttps) {
    const QStringList keyHosts = {QStringLiteral("www.rideze.net"), QStringLiteral("127.0.0.1")};
    const QString key = QStringLiteral("?key=dvS_ZnwiJrmtVsueZkwLGLGLLGLGL");
    const struct {
        const char* portal;
        bool keyed;
    } cases[] = {
        {"https://www.rideze.net/windows/right.php", true},
        {"HTTPS://WWW.RIDEZE.NET/windows/right.php", true},
        {"https://127.0.0.1:8443/windows/right.php", true},
        // Plain http, written or implied: anyone on the way would read the password.
        {"http://www.rideze.net/windows/right.php", false},
        {"www.rideze.net/windows/right.php", false},
        // Hosts that are not the service's.
        {"https://elsewhere.example/windows/right.php", false},
        {"https://www.rideze.net.elsewhere.example/right.php", false},
        {"https://rideze.net/right.php", false},
        // Not an address at all.
        {"file:///etc/shadow", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const QString portal = QString::fromUtf8(c.portal);
        EXPECT_EQ(PortalAddress(portal, keyHosts, "u", "p", QStringLiteral("eng")),
                  c.keyed ? portal + key : portal)
            << c.portal;
    }
}

// The installed version file and the user's copy of its [URL] section.
class MainLinksFile : public test::AppFixture {
protected:
    void WriteInstalled(const QByteArray& body) { dir.Write("config/version.ini", body); }
    void WriteUsers(const QByteArray& body) { dir.Write("state/version.ini", body); }
    static QByteArray Enc(const char* url) {
        return EncodeUrlValue(QString::fromLatin1(url)).toLatin1();
    }
};

TEST_F(MainLinksFile, MissingFileChangesNothing) {
    MainLinks links = DefaultMainLinks(QStringLiteral("home.example"));
    EXPECT_FALSE(ReadMainLinks(VersionUrlFiles::Current(), links));
    EXPECT_EQ(links.home, QStringLiteral("home.example"));
    EXPECT_EQ(links.portal, BuiltInPortalAddress());
    EXPECT_TRUE(links.news.isEmpty());
}

TEST_F(MainLinksFile, DecodesGoodKeysAndKeepsTheRest) {
    // Every link that fails the check keeps the value before it, whatever the key.
    WriteInstalled(
        "[URL]\n"
        "site=" +
        Enc("site.example/") +
        "\n"
        "adURL=adURL未知\n"  // still the default text
        "qexDaily=" +
        Enc("news.example/daily") +
        "\n"
        "qexNav=\n"  // empty
        "qexCredit=" +
        Enc("file:///etc/shadow") +
        "\n"  // not an address to open
        "qexGame=" +
        Enc("game.example") + "\n");
    MainLinks links = DefaultMainLinks(QStringLiteral("home.example"));
    links.credit = QStringLiteral("credit.before");
    links.navigation = QStringLiteral("nav.before");
    ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), links));
    EXPECT_EQ(links.home, QStringLiteral("site.example/"));
    EXPECT_EQ(links.portal, BuiltInPortalAddress());
    EXPECT_EQ(links.news, QStringLiteral("news.example/daily"));
    EXPECT_EQ(links.navigation, QStringLiteral("nav.before"));
    EXPECT_EQ(links.credit, QStringLiteral("credit.before"));
    EXPECT_EQ(links.game, QStringLiteral("game.example"));

    // Paths, other schemes and user parts are refused for every key.
    for (const char* bad : {"/etc/shadow", "etc/shadow", "javascript:alert(1)", "data:text/html,x",
                            "http://user@site.example/", "-o/x"}) {
        WriteInstalled("[URL]\nsite=" + Enc(bad) + "\nadURL=" + Enc(bad) +
                       "\nqexDaily=" + Enc(bad) + "\n");
        MainLinks kept = DefaultMainLinks(QStringLiteral("home.example"));
        ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), kept));
        EXPECT_EQ(kept.home, QStringLiteral("home.example")) << bad;
        EXPECT_EQ(kept.portal, BuiltInPortalAddress()) << bad;
        EXPECT_TRUE(kept.news.isEmpty()) << bad;
    }
}

TEST_F(MainLinksFile, PortalKeyHostsComeFromTheInstalledFileOnly) {
    WriteInstalled("[URL]\nsite=" + Enc("https://Built-In.example/") +
                   "\nadURL=" + Enc("https://portal.example:8443/right.php") +
                   "\nqexDaily=" + Enc("/etc/shadow") + "\n");
    WriteUsers("[URL]\nadURL=" + Enc("https://fetched.example/right.php") + "\n");
    QStringList expected = DeploymentHosts();
    expected << QStringLiteral("built-in.example") << QStringLiteral("portal.example");
    EXPECT_EQ(PortalKeyHosts(InstalledVersionIni()), expected);

    // The panes may also go where the user's copy points.
    MainLinks links = DefaultMainLinks(QStringLiteral("home.example"));
    ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), links));
    const QStringList paneHosts = PaneHosts(links);
    EXPECT_TRUE(paneHosts.contains(QStringLiteral("fetched.example")));
    EXPECT_TRUE(paneHosts.contains(QStringLiteral("built-in.example")));
    for (const QString& host : DeploymentHosts()) {
        EXPECT_TRUE(paneHosts.contains(host)) << host.toStdString();
    }

    // Without an installed file, the deployment's hosts alone.
    QFile::remove(dir.File("config/version.ini"));
    EXPECT_EQ(PortalKeyHosts(InstalledVersionIni()), DeploymentHosts());
}

TEST_F(MainLinksFile, TheUsersCopyComesFirstKeyByKey) {
    WriteInstalled("[URL]\nsite=" + Enc("built-in.example") +
                   "\nqexDaily=" + Enc("built-in.example/daily") +
                   "\nqexNav=" + Enc("built-in.example/nav") + "\n");
    // A value the user's copy holds wins; one it lacks, or holds as the default text, comes
    // from the installed file.
    WriteUsers("[URL]\nsite=" + Enc("fetched.example") + "\nqexDaily=qexDaily未知\n");
    MainLinks links = DefaultMainLinks(QStringLiteral("home.example"));
    ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), links));
    EXPECT_EQ(links.home, QStringLiteral("fetched.example"));
    EXPECT_EQ(links.news, QStringLiteral("built-in.example/daily"));
    EXPECT_EQ(links.navigation, QStringLiteral("built-in.example/nav"));

    // The user's copy alone will do.
    QFile::remove(dir.File("config/version.ini"));
    links = DefaultMainLinks(QStringLiteral("home.example"));
    ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), links));
    EXPECT_EQ(links.home, QStringLiteral("fetched.example"));
    EXPECT_TRUE(links.news.isEmpty());
}

}  // namespace
}  // namespace rideze
