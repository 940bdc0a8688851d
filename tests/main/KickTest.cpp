// The kick's pure parts: the request address, the body and the answer's message.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <ostream>

#include "core/HttpObjects.h"
#include "core/Language.h"
#include "core/Login.h"
#include "core/SessionKick.h"
#include "core/Settings.h"
#include "support/AppFixture.h"

// Converts to UTF-8 and wraps the text in quotes, so an empty QString shows as "" rather than as
// nothing.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

// MD5 of "secret".
constexpr char kSecretDigest[] = "5eb65d433a752f20d1da4eb86c784c8a";

// With no slash at all the base is empty, so the address is just the slash and the resource, as
// the last two cases show.
TEST(KickAddress, IsTheLoginUrlCutAtItsLastSlashPlusTheResource) {
    const struct {
        const char* loginUrl;
        const char* url;
    } cases[] = {
        {"login.rideze.net/windows/login.php", "login.rideze.net/windows/WinClientKillUser.php"},
        {"127.0.0.1:8080/windows/login.php", "127.0.0.1:8080/windows/WinClientKillUser.php"},
        {"https://h/a/b/login.php?x=1", "https://h/a/b/WinClientKillUser.php"},
        // The query may hold a "/": the cut is at the last one, wherever it is.
        {"h/windows/login.php?next=/x", "h/windows/login.php?next=/WinClientKillUser.php"},
        {"h/windows/", "h/windows/WinClientKillUser.php"},
        {"host/", "host/WinClientKillUser.php"},
        {"/login.php", "/WinClientKillUser.php"},
        {"no-slash-at-all", "/WinClientKillUser.php"},
        {"", "/WinClientKillUser.php"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KickUrl(KickBaseAddress(QString::fromUtf8(c.loginUrl))), QString::fromUtf8(c.url))
            << c.loginUrl;
    }
}

// Only four decimal parts of 0 to 255 pass, with no leading zeros, signs, blanks, hex or trailing
// text.
TEST(KickAddress, DottedIpv4) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"10.99.1.1", true},   {"0.0.0.0", true},       {"255.255.255.255", true},
        {"", false},           {"1.2.3", false},        {"1.2.3.4.5", false},
        {"256.1.1.1", false},  {"1.2.3.999", false},    {"01.2.3.4", false},
        {"1..3.4", false},     {"1.2.3.4.", false},     {" 1.2.3.4", false},
        {"1.2.3.4\n", false},  {"+1.2.3.4", false},     {"1.2.3.-4", false},
        {"0x1.2.3.4", false},  {"1.2.3.4&a=b", false},  {"a.b.c.d", false},
        {"1000.2.3.4", false}, {"host.example", false}, {"1.2.3.4/24", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDottedIpv4(c.text), c.valid) << c.text;
    }
    // A NUL inside must not end the check early.
    EXPECT_FALSE(IsDottedIpv4(QByteArray("1.2.3.4\0.5", 10)));
    EXPECT_FALSE(IsDottedIpv4(QByteArray("1.2.3\0", 6)));
}

TEST(KickBody, IsTheFourFieldsInOrderWithTheDigest) {
    const struct {
        const char* what;
        KickRequest request;
        QByteArray body;
    } cases[] = {
        {"no attempt yet, no tunnel",
         {{}, "alice", "secret", "", "", {}},
         QByteArray("username=alice&password=") + kSecretDigest + "&nasip=&framedip="},
        {"attempt and tunnel",
         {{}, "alice", "secret", "10.99.1.1", "10.8.0.6", {}},
         QByteArray("username=alice&password=") + kSecretDigest +
             "&nasip=10.99.1.1&framedip=10.8.0.6"},
        {"attempt without a tunnel",
         {{}, "alice", "secret", "10.99.1.1", "", {}},
         QByteArray("username=alice&password=") + kSecretDigest + "&nasip=10.99.1.1&framedip="},
        {"empty password is the digest of no bytes",
         {{}, "bob", "", "1.2.3.4", "5.6.7.8", {}},
         "username=bob&password=d47674ac2c7e54972b55dccb0338e717&nasip=1.2.3.4&framedip=5.6.7.8"},
        {"the password's bytes never travel, whatever they hold",
         {{}, "bob", "a&nasip=6.6.6.6", "", "", {}},
         "username=bob&password=" + PasswordDigest("a&nasip=6.6.6.6") + "&nasip=&framedip="},
        {"non-ASCII user name travels as its bytes",
         {{}, "张三", "secret", "", "", {}},
         QByteArray("username=张三&password=") + kSecretDigest + "&nasip=&framedip="},
        {"empty user name is sent; the service answers it",
         {{}, "", "secret", "", "", {}},
         QByteArray("username=&password=") + kSecretDigest + "&nasip=&framedip="},
        {"addresses that are not dotted IPv4 go empty, with no field forged",
         {{}, "alice", "secret", "1.2.3.4&framedip=9.9.9.9", "5.6.7.8&x=y", {}},
         QByteArray("username=alice&password=") + kSecretDigest + "&nasip=&framedip="},
        {"a server name instead of an address goes empty",
         {{}, "alice", "secret", "vpn.example", "0.0.0.0", {}},
         QByteArray("username=alice&password=") + kSecretDigest + "&nasip=&framedip=0.0.0.0"},
        {"blanks or line ends around an address make it unusable",
         {{}, "alice", "secret", "10.99.1.1\r\n", " 10.8.0.6", {}},
         QByteArray("username=alice&password=") + kSecretDigest + "&nasip=&framedip="},
    };
    for (const auto& c : cases) {
        const std::optional<QByteArray> body = BuildKickBody(c.request);
        ASSERT_TRUE(body.has_value()) << c.what;
        EXPECT_EQ(*body, c.body) << c.what;
    }
}

// A name with & or = is refused outright: the body is empty (nullopt), unlike a bad address, which
// is only blanked.
TEST(KickBody, UserNameThatWouldForgeFieldsIsNotSent) {
    for (const char* name : {"a&nasip=1.1.1.1", "a&b", "a=b", "&", "=", "alice&"}) {
        EXPECT_FALSE(BuildKickBody({{}, name, "secret", "10.99.1.1", "10.8.0.6", {}}).has_value())
            << name;
    }
}

class KickMessageTest : public test::AppFixture {
protected:
    KickMessageTest() {
        QByteArray lines = "str_kill_ok=Session ended.\nstr_kill_failed=Kick failed:\n";
        // Every code from 0 to 9 gets a text, so a failure with a code such as 12 means no key
        // exists for it, not that it is out of range.
        for (int code = 0; code <= 9; ++code) {
            lines += "str_kill_code_" + QByteArray::number(code) + "=<code " +
                     QByteArray::number(code) + ">\n";
        }
        WriteLanguage(QStringLiteral("eng"), lines);
        SelectLanguage(QStringLiteral("eng"));
        LoadLanguageTable();
    }
};

TEST_F(KickMessageTest, StatusZeroNamesTheCodesText) {
    for (int code = 0; code <= 9; ++code) {
        EXPECT_EQ(KickMessage(0, QStringLiteral("0|%1").arg(code)),
                  QStringLiteral("Kick failed: <code %1>").arg(code))
            << code;
    }
}

// Any post result but 0 yields empty whatever the answer; a status with a 1 is success, a status
// with only a 0 is failure, and one with neither shows nothing.
TEST_F(KickMessageTest, EveryAnswerShape) {
    const QString ok = QStringLiteral("Session ended.");
    const QString failed = QStringLiteral("Kick failed");
    const QString seven = failed + QStringLiteral(": <code 7>");
    const QString hugeDigits(100000, u'7');
    const struct {
        const char* what;
        int postResult;
        QString answer;
        QString message;
    } cases[] = {
        {"success", 0, "1|0", ok},
        {"status 10 holds a 1: success", 0, "10|0", ok},
        {"a 1 anywhere in the status wins over a 0", 0, "01|7", ok},
        {"success ignores the code", 0, "1|garbage", ok},
        {"status 0 code 7", 0, "0|7", seven},
        {"status with a 0 among other text", 0, "x0y|7", seven},
        {"only the first bar splits", 0, "0|7|1", failed},
        {"code padded by a line end", 0, "0|7\r\n", seven},
        {"code padded by blanks", 0, " 0 | 7 ", seven},
        {"code without a text", 0, "0|12", failed},
        {"leading zero forms another key", 0, "0|07", failed},
        {"empty code", 0, "0|", failed},
        {"non-numeric code", 0, "0|abc", failed},
        {"code naming another key family", 0, "0|ok", failed},
        {"negative code", 0, "0|-7", failed},
        {"huge code", 0, "0|" + hugeDigits, failed},
        {"status without 0 or 1", 0, "2|7", QString()},
        {"non-numeric status", 0, "yes|0", QString()},
        {"empty status", 0, "|0", QString()},
        {"bare bar", 0, "|", QString()},
        {"huge status without 0 or 1", 0, QString(100000, u'9') + "|7", QString()},
        {"no bar", 0, "1", QString()},
        {"malformed text", 0, "<html>error</html>", QString()},
        {"empty answer (also any status but 200)", 0, "", QString()},
        {"transport failure hides even a good answer", 12029, "1|0", QString()},
        {"time-out", static_cast<int>(winhttp_error::kTimeout), "", QString()},
        {"missing handle", -1, "0|7", QString()},
        {"other failure", -2, "", QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KickMessage(c.postResult, c.answer), c.message) << c.what;
    }
}

TEST_F(KickMessageTest, MissingTextsLeaveWhatIsThere) {
    WriteLanguage(QStringLiteral("eng"), "str_kill_failed=Kick failed:\nstr_kill_code_3=<3>\n");
    // The table must be reloaded after each write, or the old texts stay in use.
    LoadLanguageTable();
    EXPECT_EQ(KickMessage(0, "1|0"), QString()) << "no success text: nothing to show";
    EXPECT_EQ(KickMessage(0, "0|3"), QStringLiteral("Kick failed: <3>"));
    EXPECT_EQ(KickMessage(0, "0|7"), QStringLiteral("Kick failed"));

    WriteLanguage(QStringLiteral("eng"), "str_kill_code_3=<3>\n");
    LoadLanguageTable();
    // Without the failure text, only the code's own text is shown.
    EXPECT_EQ(KickMessage(0, "0|3"), QStringLiteral("<3>"));
}

class KickCaptureTest : public test::AppFixture {};

TEST_F(KickCaptureTest, CopiesSettingsTunnelAndWindowValues) {
    settings.username = "alice";
    settings.password = "secret";
    QByteArray tunnel = "10.8.0.6";
    // The request holds copies, so changes made on the window thread after the capture do not
    // reach a running worker.
    const KickRequest request =
        CaptureKickRequest(settings, QStringLiteral("127.0.0.1:1/windows"), "10.99.1.1", tunnel);
    // Later changes on the window thread leave the copy alone.
    settings.username = "mallory";
    settings.password = "other";
    tunnel = "10.8.0.99";

    EXPECT_EQ(request.url, QStringLiteral("127.0.0.1:1/windows/WinClientKillUser.php"));
    EXPECT_EQ(request.username, "alice");
    EXPECT_EQ(request.password, "secret");
    EXPECT_EQ(request.serverAddress, "10.99.1.1");
    EXPECT_EQ(request.tunnelAddress, "10.8.0.6");
}

TEST_F(KickCaptureTest, BeforeAnyAttemptTheBodyCarriesEmptyAddresses) {
    settings.username = "alice";
    settings.password = "secret";
    const std::optional<QByteArray> body =
        BuildKickBody(CaptureKickRequest(settings, QString(), {}, {}));
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->endsWith("&nasip=&framedip=")) << body->constData();
}

}  // namespace
}  // namespace rideze
