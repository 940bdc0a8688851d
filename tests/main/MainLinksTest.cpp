#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/MainLinks.h"
#include "core/VersionFile.h"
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
    const QString url = PortalAddress(QStringLiteral("host/windows/right.php"), QByteArray("u"),
                                      QByteArray("p"), QStringLiteral("eng"));
    EXPECT_EQ(url, QStringLiteral("host/windows/right.php?key=dvS_ZnwiJrmtVsueZkwLGLGLLGLGL"));
}

TEST(MainLinks, AcceptableLinks) {
    const struct {
        const char* link;
        bool ok;
    } cases[] = {
        {"www.example.net/news.html", true},
        {"http://127.0.0.1:8080/nav.html", true},
        {"https://example.net", true},
        {"127.0.0.1:8080/x", true},
        {"localhost:80", true},
        {"", false},
        {"-o/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.net", false},
        {"http://a b", false},
        {"http://a\nb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAcceptableLink(QString::fromUtf8(c.link)), c.ok) << c.link;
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
    ASSERT_TRUE(ReadMainLinks(VersionUrlFiles::Current(), links));
    EXPECT_EQ(links.home, QStringLiteral("site.example/"));
    EXPECT_EQ(links.portal, BuiltInPortalAddress());
    EXPECT_EQ(links.news, QStringLiteral("news.example/daily"));
    EXPECT_TRUE(links.navigation.isEmpty());
    EXPECT_EQ(links.credit, QStringLiteral("credit.before"));
    EXPECT_EQ(links.game, QStringLiteral("game.example"));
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
