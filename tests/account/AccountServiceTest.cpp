// The account service's answers, driven in-process: exact bytes of the login, kick and
// version answers, malformed requests, downloads, and the demo data file's coverage.
#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <map>
#include <set>
#include <thread>

#include "AccountData.h"
#include "AccountService.h"
#include "core/UpdateSignature.h"
#include "core/VersionFile.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

namespace rideze::account {
namespace {

// Computed independently of the client's MD5, so a fault in either shows up here.
std::string Digest(const QString& password) {
    // Hashes the password's UTF-8 bytes and returns lowercase hex, the form a login body carries.
    // An upper-case digest of the same password is refused with 400 below.
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Wraps a literal as a std::string so the non-ASCII literals below join with std::string pieces
// byte for byte.
std::string U8(const char* text) {
    return std::string(text);
}

// A small data file: two users on a free and a paying account, one expired, two servers.
constexpr char kSmallData[] = R"({
  "addresses": {
    "site": "{self}", "portal": "{self}/windows/right.php", "news": "{self}/news.html",
    "navigation": "{self}/nav.html",
    "login": ["{self}/windows/login.php", "backup.example:81/windows/login.php"],
    "version": ["{self}/windows/version.ini"],
    "download": "{self}/windows/soft"
  },
  "updates": {"directory": "soft", "versions": {"skin.dll": "7", "rideze.exe": "1.2.0"}},
  "users": [
    {"name": "alice", "password": "wonder", "type": "vip", "expires": "2030-01-31",
     "sessions": [{"server": "10.0.0.1", "tunnel": "10.8.0.6"}]},
    {"name": "bob", "password": "", "type": "free"},
    {"name": "carol", "password": "c", "type": "vip", "expired": true}
  ],
  "servers": [
    {"area": "美国", "name": "美国01", "address": "10.0.0.1", "description": "快速_线路",
     "allow": 1, "online": 43, "max": 200, "protocols": ["OVPN-UDP=1194", "PPTP=1723"]},
    {"area": "日本", "name": "日本FREE", "address": "10.0.0.2", "description": "",
     "allow": -1, "online": 7, "max": 0, "protocols": ["L2TP=1701-1710"]}
  ]
})";

// The server part of a successful login answer for kSmallData. There is one record per server,
// records are joined by ";", and each record is a run of "key,value" pairs joined by "|". A
// server's protocol list is joined by "#", so ["OVPN-UDP=1194", "PPTP=1723"] becomes
// "OVPN-UDP=1194#PPTP=1723", and an empty description still leaves "info," in place.
const std::string kRecords =
    U8("IP,10.0.0.1|area,美国|nasname,美国01|info,快速_线路|allow,1|onlineusers,43|"
       "maxusers,200|connect_type,OVPN-UDP=1194#PPTP=1723;"
       "IP,10.0.0.2|area,日本|nasname,日本FREE|info,|allow,-1|onlineusers,7|maxusers,0|"
       "connect_type,L2TP=1701-1710");

class AccountServiceTest : public ::testing::Test {
protected:
    AccountServiceTest() {
        // soft is the directory named by updates.directory. secret.txt sits beside it rather than
        // inside, so the download tests can check that its text never leaks.
        dir.Write("soft/notice.txt", "hello\n");
        dir.Write("soft/sub/deep.bin", QByteArray("\x00\x01\x02", 3));
        dir.Write("secret.txt", "do not serve\n");
        QString error;
        auto data = ParseAccountData(kSmallData, dir.Path(), &error);
        // On a parse failure, the parse error is printed and the service is built from an empty
        // AccountData. The fixture still builds, and the tests fail on their own checks.
        EXPECT_TRUE(data) << error.toStdString();
        service = std::make_unique<AccountService>(data ? *data : AccountData{}, "127.0.0.1:8080");
    }

    // Requests go straight to Handle as {method, path, body}, with no socket involved. Login and
    // Kick fix the two form paths.
    HttpReply Post(const std::string& path, const std::string& body) {
        return service->Handle({"POST", path, body});
    }
    HttpReply Get(const std::string& path) { return service->Handle({"GET", path, {}}); }
    HttpReply Login(const std::string& body) { return Post("/windows/login.php", body); }
    HttpReply Kick(const std::string& body) { return Post("/windows/WinClientKillUser.php", body); }

    test::TempDir dir;
    std::unique_ptr<AccountService> service;
};

// Each case posts one form body to the login path. A nonempty answer is compared byte for byte
// together with the content type; an empty answer means only the status is checked. Refusals of
// well-formed requests still come back with status 200 and a "no|" text in the request's locale,
// while malformed forms get 400.
TEST_F(AccountServiceTest, LoginAnswersExactly) {
    // Alice's header carries her type and her expiry before the "_", and then come the server
    // records. Bob has no expiry in the data, so his header has only "srvtype,free".
    const std::string aliceOk = "yes|0000srvtype,vip|expire,2030-01-31_" + kRecords;
    const std::string wrongEng = "no|Wrong user name or password.";
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string answer;  // empty: not compared
    };
    const Case cases[] = {
        {"login",
         "username=alice&password=" + Digest("wonder") + "&version=2014&locale=eng&source=web", 200,
         aliceOk},
        {"refresh has no source",
         "username=alice&password=" + Digest("wonder") + "&version=2014&locale=chs", 200, aliceOk},
        {"fields in another order",
         "locale=cht&version=2014&password=" + Digest("wonder") + "&username=alice&source=", 200,
         aliceOk},
        {"free account, empty password is the digest of nothing",
         "username=bob&password=d47674ac2c7e54972b55dccb0338e717&version=2014&locale=eng&source=",
         200, "yes|0000srvtype,free_" + kRecords},
        {"wrong password",
         "username=alice&password=" + Digest("wrong") + "&version=2014&locale=eng&source=", 200,
         wrongEng},
        {"unknown user",
         "username=mallory&password=" + Digest("wonder") + "&version=2014&locale=eng&source=", 200,
         wrongEng},
        {"names are case-sensitive",
         "username=Alice&password=" + Digest("wonder") + "&version=2014&locale=eng&source=", 200,
         wrongEng},
        {"refusal in simplified Chinese",
         "username=alice&password=" + Digest("x") + "&version=2014&locale=chs&source=", 200,
         U8("no|用户名或密码错误。")},
        {"refusal in traditional Chinese",
         "username=alice&password=" + Digest("x") + "&version=2014&locale=cht&source=", 200,
         U8("no|用戶名或密碼錯誤。")},
        {"unknown locale falls back to English",
         "username=alice&password=" + Digest("x") + "&version=2014&locale=xx&source=", 200,
         wrongEng},
        {"expired account",
         "username=carol&password=" + Digest("c") + "&version=2014&locale=eng&source=", 200,
         "no|This account has expired."},
        // Malformed requests: refused as a whole, never half-read.
        {"empty body", "", 400, ""},
        {"no locale", "username=alice&password=" + Digest("wonder") + "&version=2014", 400, ""},
        {"no user name", "username=&password=" + Digest("wonder") + "&version=2014&locale=eng", 400,
         ""},
        {"upper-case digest",
         "username=alice&password=" +
             QString::fromStdString(Digest("wonder")).toUpper().toStdString() +
             "&version=2014&locale=eng",
         400, ""},
        {"clear-text password", "username=alice&password=wonder&version=2014&locale=eng", 400, ""},
        {"field without =", "username&password=" + Digest("wonder") + "&version=2014&locale=eng",
         400, ""},
        {"field given twice",
         "username=alice&username=bob&password=" + Digest("wonder") + "&version=2014&locale=eng",
         400, ""},
        {"empty field", "username=alice&&password=" + Digest("wonder") + "&version=2014&locale=eng",
         400, ""},
        {"line break in a value",
         "username=al\nice&password=" + Digest("wonder") + "&version=2014&locale=eng", 400, ""},
        {"not UTF-8",
         "username=al\xff\xfeice&password=" + Digest("wonder") + "&version=2014&locale=eng", 400,
         ""},
        {"NUL byte",
         std::string("username=al\0ice&password=", 25) + Digest("wonder") +
             "&version=2014&locale=eng",
         400, ""},
        {"field name with upper case",
         "UserName=alice&password=" + Digest("wonder") + "&version=2014&locale=eng", 400, ""},
    };
    // SCOPED_TRACE prints the case name with any failing check, since all cases share the same few
    // assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = Login(c.body);
        EXPECT_EQ(reply.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
        }
        // Every reply, accepted or refused, must carry a note with no CR or LF. This includes the
        // case whose body itself holds a line break.
        EXPECT_EQ(reply.note.find_first_of("\r\n"), std::string::npos);
    }
}

// Replaces bob's name and password with non-ASCII ones and logs in. The name is sent as raw UTF-8
// in the form, and the password as the MD5 of its UTF-8 bytes, so acceptance shows both are
// compared as UTF-8 bytes.
TEST_F(AccountServiceTest, NonAsciiNamesAndPasswordsAreUtf8Bytes) {
    QString error;
    QByteArray json = kSmallData;
    // Only name and password change, so the entry keeps bob's "type": "free" and the answer below
    // is the free one.
    json.replace(R"("name": "bob", "password": "")",
                 QString(R"("name": "用户甲", "password": "密码")").toUtf8());
    auto data = ParseAccountData(json, dir.Path(), &error);
    ASSERT_TRUE(data) << error.toStdString();
    // A service of its own on the edited data. Its host text does not appear in a login answer, so
    // kRecords still matches.
    AccountService s(*data, "h:1");
    const HttpReply reply =
        s.Handle({"POST", "/windows/login.php",
                  U8("username=用户甲&password=") + Digest(QString::fromUtf8("密码")) +
                      "&version=2014&locale=chs"});
    EXPECT_EQ(reply.body, "yes|0000srvtype,free_" + kRecords);
}

// Login and kick refuse every method but POST with 405. Other known paths answer GET and HEAD, and
// POST on them is 404. Paths match case-sensitively, so "Login.php" is 404, and an unknown method
// on "/" is 404 rather than 405.
TEST_F(AccountServiceTest, RoutesAndMethods) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* contentType;
    };
    const Case cases[] = {
        {"GET", "/windows/login.php", 405, nullptr},
        {"GET", "/windows/WinClientKillUser.php", 405, nullptr},
        {"PUT", "/windows/login.php", 405, nullptr},
        {"POST", "/windows/version.ini", 404, nullptr},
        {"GET", "/windows/version.ini", 200, "text/plain; charset=utf-8"},
        {"HEAD", "/windows/version.ini", 200, "text/plain; charset=utf-8"},
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/member.php", 200, "text/html; charset=utf-8"},
        {"GET", "/windows/right.php", 200, "text/html; charset=utf-8"},
        {"GET", "/news.html", 200, "text/html; charset=utf-8"},
        {"GET", "/nav.html", 200, "text/html; charset=utf-8"},
        {"GET", "/windows/Login.php", 404, nullptr},
        {"GET", "/nothing", 404, nullptr},
        {"DELETE", "/", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpReply reply = service->Handle({c.method, c.path, {}});
        EXPECT_EQ(reply.status, c.status);
        if (c.contentType) {
            EXPECT_EQ(reply.contentType, c.contentType);
        }
    }
    // A body one byte past kMaxBodyBytes gets 413 rather than the 400 its malformed form would
    // otherwise earn.
    const HttpReply tooLarge = Login(std::string(kMaxBodyBytes + 1, 'a'));
    EXPECT_EQ(tooLarge.status, 413);
}

// The kick answers depend on what happened before, so the steps run in order on one service.
TEST_F(AccountServiceTest, KickEndsSessionsAndAnswersCodes) {
    // A kick body adds "nasip" and "framedip" to the credentials. The answer is "1|0" when a
    // session ends and "0|" plus a code otherwise.
    const std::string alice = "username=alice&password=" + Digest("wonder");
    const std::string bob = "username=bob&password=" + Digest("");
    const std::string carol = "username=carol&password=" + Digest("c");
    struct Step {
        const char* what;
        std::string body;
        int status;
        std::string answer;
    };
    const Step steps[] = {
        {"the session from the data file ends", alice + "&nasip=10.0.0.1&framedip=10.8.0.9", 200,
         "1|0"},
        {"a second kick finds it ended", alice + "&nasip=10.0.0.1&framedip=", 200, "0|7"},
        {"no session on the other server", alice + "&nasip=10.0.0.2&framedip=", 200, "0|1"},
        {"wrong password",
         "username=alice&password=" + Digest("x") + "&nasip=10.0.0.1&framedip=", 200, "0|0"},
        {"unknown user",
         "username=eve&password=" + Digest("wonder") + "&nasip=10.0.0.1&framedip=", 200, "0|0"},
        {"clear-text password", "username=alice&password=wonder&nasip=10.0.0.1&framedip=", 200,
         "0|0"},
        {"expired account", carol + "&nasip=10.0.0.1&framedip=", 200, "0|6"},
        {"before any connect attempt", alice + "&nasip=&framedip=", 200, "0|4"},
        {"server address not dotted", alice + "&nasip=10.0.1&framedip=", 200, "0|4"},
        {"tunnel address not dotted", alice + "&nasip=10.0.0.1&framedip=tun0", 200, "0|4"},
        {"no framedip field", alice + "&nasip=10.0.0.1", 200, "0|4"},
        {"unknown server", alice + "&nasip=10.9.9.9&framedip=", 200, "0|2"},
        {"account with no session", bob + "&nasip=10.0.0.1&framedip=", 200, "0|1"},
        {"malformed form", alice + "&nasip=10.0.0.1&&framedip=", 400, ""},
        {"field given twice", alice + "&nasip=10.0.0.1&nasip=10.0.0.2&framedip=", 400, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const HttpReply reply = Kick(s.body);
        EXPECT_EQ(reply.status, s.status);
        if (!s.answer.empty()) {
            EXPECT_EQ(reply.body, s.answer);
        }
        EXPECT_EQ(reply.note.find_first_of("\r\n"), std::string::npos);
    }
    // After the steps, alice has no session left.
    EXPECT_TRUE(service->Sessions("alice").empty());

    // A login records a session; repeating it (the catalogue refresh) keeps just one, and
    // the next kick ends it on any server.
    const std::string login = alice + "&version=2014&locale=eng";
    ASSERT_EQ(Login(login).status, 200);
    ASSERT_EQ(Login(login).status, 200);
    // Two identical logins leave one session, not two.
    EXPECT_EQ(service->Sessions("alice").size(), 1u);
    EXPECT_EQ(Kick(alice + "&nasip=10.0.0.2&framedip=10.8.0.6").body, "1|0");
    EXPECT_EQ(Kick(alice + "&nasip=10.0.0.2&framedip=10.8.0.6").body, "0|7");
    // A refused login records nothing.
    Login("username=bob&password=" + Digest("x") + "&version=2014&locale=eng");
    EXPECT_TRUE(service->Sessions("bob").empty());
}

// Reads the served version file by section. Each "[URL]" value must be printable ASCII and must
// decode with DecodeUrlValue to the data file's address, with "{self}" replaced by the host.
// "[UPDATE]" lines are gathered as they appear, and the file must begin with "[URL]".
TEST_F(AccountServiceTest, VersionFileCarriesEncodedAddressesAndVersions) {
    const HttpReply reply = Get("/windows/version.ini");
    ASSERT_EQ(reply.status, 200);
    const QStringList lines = QString::fromStdString(reply.body).split('\n');
    std::map<QString, QString> urls;
    QStringList update;
    QString section;
    for (const QString& line : lines) {
        if (line.startsWith('[')) {
            section = line;
        } else if (!line.isEmpty() && section == "[URL]") {
            const qsizetype eq = line.indexOf('=');
            // ASSERT_GT returns from the whole test on the first URL line without a name before
            // "=".
            ASSERT_GT(eq, 0) << line.toStdString();
            const QString value = line.mid(eq + 1);
            // Stored values must survive a profile file: printable, no ";" "=" or blanks.
            EXPECT_TRUE(QRegularExpression("^[!-~]+$").match(value).hasMatch());
            // The pattern above admits ";", "=" and '"', so these are refused on their own.
            EXPECT_FALSE(value.contains(';') || value.contains('=') || value.contains('"'));
            urls[line.left(eq)] = DecodeUrlValue(value);
        } else if (!line.isEmpty() && section == "[UPDATE]") {
            update << line;
        }
    }
    // Names map from the data file's keys: adURL from "portal", qexDaily from "news" and qexNav
    // from "navigation". The login list keeps both addresses joined by ";", which is why a single
    // address may not contain ";" in the data.
    const std::map<QString, QString> expected = {
        {"versionURL", "127.0.0.1:8080/windows/version.ini"},
        {"loginURL", "127.0.0.1:8080/windows/login.php;backup.example:81/windows/login.php"},
        {"downloadURL", "127.0.0.1:8080/windows/soft"},
        {"site", "127.0.0.1:8080"},
        {"adURL", "127.0.0.1:8080/windows/right.php"},
        {"qexDaily", "127.0.0.1:8080/news.html"},
        {"qexNav", "127.0.0.1:8080/nav.html"},
        // credit and game are not in the data file, so not in the version file either
    };
    EXPECT_EQ(urls, expected);
    // The data file lists skin.dll before rideze.exe; the file lists them in name order.
    EXPECT_EQ(update, QStringList({"rideze.exe=1.2.0", "skin.dll=7"}));
    EXPECT_TRUE(reply.body.starts_with("[URL]\n"));
}

TEST_F(AccountServiceTest, OverHttpsTheServicesOwnAddressesNameTheScheme) {
    QString error;
    const auto data = ParseAccountData(kSmallData, dir.Path(), &error);
    ASSERT_TRUE(data) << error.toStdString();
    AccountService secure(*data, "127.0.0.1:8443", "https");
    std::map<QString, QString> urls;
    // Latin-1 is enough to read this file because the checks above hold every URL value to
    // printable ASCII.
    for (const QString& line : QString::fromLatin1(secure.VersionIni()).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0 && !line.startsWith(QStringLiteral("rideze")) &&
            !line.startsWith(QStringLiteral("skin"))) {
            urls[line.left(eq)] = DecodeUrlValue(line.mid(eq + 1));
        }
    }
    // An address of another host is kept as the data file writes it.
    EXPECT_EQ(urls["loginURL"],
              "https://127.0.0.1:8443/windows/login.php;backup.example:81/windows/login.php");
    EXPECT_EQ(urls["versionURL"], "https://127.0.0.1:8443/windows/version.ini");
    EXPECT_EQ(urls["downloadURL"], "https://127.0.0.1:8443/windows/soft");
    EXPECT_EQ(urls["site"], "https://127.0.0.1:8443");
    EXPECT_EQ(urls["adURL"], "https://127.0.0.1:8443/windows/right.php");
    // The bytes served at the version path are exactly VersionIni().
    EXPECT_EQ(QByteArray::fromStdString(secure.Handle({"GET", "/windows/version.ini", {}}).body),
              secure.VersionIni());
}

// Without a key, the ".sig" path is 404, yet VersionIni still lists a SHA-256 and a size for each
// plain download name, plus the release serial. A key text that fails to load is refused with a
// reason and leaves the signature absent. Once a key is set, the signature verifies against the
// served file. Adding a file changes the next served file, so the old signature gives kMismatch
// and a fresh one kValid.
TEST_F(AccountServiceTest, TheVersionFileListsTheDigestOfEveryDownloadAndIsSignedWithTheKey) {
    // Without a key: no signature, the digests all the same.
    EXPECT_EQ(Get("/windows/version.ini.sig").status, 404);
    const QByteArray ini = service->VersionIni();
    const auto digests = ParseSha256Section(ini);
    ASSERT_TRUE(digests);
    // The files a client may ask for by a plain name; a file in a subfolder is none.
    EXPECT_EQ(*digests, (std::map<QString, QString>{{"notice.txt", Sha256Hex("hello\n")}}));
    EXPECT_TRUE(ini.contains("\n[UPDATE]\nrideze.exe=1.2.0\nskin.dll=7\n"));
    // The sizes beside the digests, and the release the data file names (1 unless it names one).
    EXPECT_EQ(
        ParseSizeSection(ini),
        (std::optional<std::map<QString, qint64>>(std::map<QString, qint64>{{"notice.txt", 6}})));
    EXPECT_EQ(ParseReleaseSerial(ini), std::optional<qint64>(1));

    QString why;
    // A text that is not a key makes SetSigningKey return false with a reason, and no signature is
    // served afterwards.
    EXPECT_FALSE(service->SetSigningKey("no key", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(Get("/windows/version.ini.sig").status, 404);
    ASSERT_TRUE(service->SetSigningKey(test::DemoSigningKey()));
    const HttpReply file = Get("/windows/version.ini");
    const HttpReply signature = Get("/windows/version.ini.sig");
    ASSERT_EQ(signature.status, 200);
    EXPECT_EQ(signature.contentType, "application/octet-stream");
    EXPECT_EQ(CheckSignature(QByteArray::fromStdString(file.body),
                             QByteArray::fromStdString(signature.body)),
              SignatureCheck::kValid);
    // A file changed since is the service's new file, with a signature of its own.
    dir.Write("soft/new.bin", "new");
    const HttpReply changed = Get("/windows/version.ini");
    EXPECT_NE(changed.body, file.body);
    // The earlier signature no longer matches the new file.
    EXPECT_EQ(CheckSignature(QByteArray::fromStdString(changed.body),
                             QByteArray::fromStdString(signature.body)),
              SignatureCheck::kMismatch);
    EXPECT_EQ(CheckSignature(QByteArray::fromStdString(changed.body),
                             QByteArray::fromStdString(Get("/windows/version.ini.sig").body)),
              SignatureCheck::kValid);
}

// escape.txt is a link inside soft that points at secret.txt outside it. Any case other than 200
// must not return the secret's text.
TEST_F(AccountServiceTest, DownloadsStayInsideTheirDirectory) {
    // QFile::link returns false when the link cannot be made, and that stops the test here.
    ASSERT_TRUE(QFile::link(dir.File("secret.txt"), dir.File("soft/escape.txt")));
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/windows/soft/notice.txt", 200, "hello\n"},
        {"/windows/soft//notice.txt", 200, "hello\n"},  // base address ending in "/"
        {"/windows/soft/sub/deep.bin", 200, std::string("\x00\x01\x02", 3)},
        {"/windows/soft/../secret.txt", 400, ""},
        {"/windows/soft/sub/../notice.txt", 400, ""},
        {"/windows/soft/./notice.txt", 400, ""},
        {"/windows/soft/.hidden", 400, ""},
        {"/windows/soft/a\nb", 400, ""},
        {"/windows/soft/a b", 400, ""},
        {"/windows/soft/sub//deep.bin", 400, ""},
        {"/windows/soft//etc/passwd", 404, ""},  // read as a relative name, not absolute
        {"/windows/soft/escape.txt", 404, ""},   // link out of the directory
        {"/windows/soft/sub", 404, ""},
        {"/windows/soft/missing.bin", 404, ""},
        {"/windows/soft/", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = Get(c.path);
        EXPECT_EQ(reply.status, c.status);
        // Downloads are sent as raw bytes; deep.bin's NUL byte shows the body is not cut at a
        // zero.
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.contentType, "application/octet-stream");
        } else {
            EXPECT_EQ(reply.body.find("do not serve"), std::string::npos);
        }
        EXPECT_EQ(reply.note.find_first_of("\r\n"), std::string::npos);
    }
}

// Each case edits the valid kSmallData text into one that ParseAccountData must refuse. The error
// must name the reason and fit on one line. The unedited text must still parse, and loading a path
// that does not exist must fail.
TEST(AccountDataTest, RefusesDataTheAnswerCouldNotCarry) {
    const QString base = QString::fromUtf8(kSmallData);
    // Builds a server object with every field filled but description and protocols. The argument
    // supplies those and closes the object.
    const auto server = [](const QString& fields) {
        return R"({"area":"美国","name":"a","address":"10.0.0.1","allow":1,"online":1,"max":1,)" +
               fields + "}";
    };
    const auto withServer = [&](const QString& s) {
        QString text = base;
        // 12 is the length of "servers": [ in kSmallData, so the new server is inserted as the
        // first of three, followed by a comma.
        const qsizetype at = text.indexOf(R"("servers": [)") + 12;
        return text.insert(at, s + ",");
    };
    struct Case {
        const char* what;
        QString json;
        const char* reason;  // part of the error text
    };
    // The compact "key":value spellings passed to replace() occur only in the inserted server,
    // because kSmallData puts a blank after each colon. Those edits therefore touch that server
    // alone.
    const Case cases[] = {
        {"not JSON", "{", "JSON"},
        {"unknown top-level key", QString(base).replace(R"("users")", R"("userz")"), "unknown key"},
        {"no login address", QString(base).replace(R"("login": [)", R"("loginx": [)"),
         "unknown key"},
        {"address with a list separator", QString(base).replace("{self}/nav.html", "a;b"),
         "must not contain"},
        {"server address not dotted",
         withServer(server(R"("protocols":["PPTP=1723"])"))
             .replace(R"("10.0.0.1","allow")", R"("10.0.1","allow")"),
         "dotted IPv4"},
        {"unknown protocol", withServer(server(R"("protocols":["GRE=47"])")), "known name"},
        {"offer without ports", withServer(server(R"("protocols":["PPTP"])")), "known name"},
        {"port 0", withServer(server(R"("protocols":["PPTP=0"])")), "port"},
        {"port above 65535", withServer(server(R"("protocols":["PPTP=65536"])")), "port"},
        {"range backwards", withServer(server(R"("protocols":["PPTP=20-10"])")), "port"},
        {"no protocols", withServer(server(R"("protocols":[])")), "at least one"},
        {"value with a pair separator",
         withServer(server(R"("description":"a|b","protocols":["PPTP=1"])")), "must not contain"},
        {"value with a record separator",
         withServer(server(R"("description":"a;b","protocols":["PPTP=1"])")), "must not contain"},
        {"value with a line break",
         withServer(server(R"("description":"a\nb","protocols":["PPTP=1"])")), "control"},
        // "allow" is read after "info": an info text holding it would be read instead.
        {"info holding a later key",
         withServer(server(R"("description":"allow,9","protocols":["PPTP=1"])")),
         "would read \"allow\""},
        {"allow below -1",
         withServer(server(R"("protocols":["PPTP=1"])"))
             .replace(R"("allow":1,"online":1)", R"("allow":-2,"online":1)"),
         "allow"},
        {"fractional load",
         withServer(server(R"("protocols":["PPTP=1"])"))
             .replace(R"("online":1,"max":1)", R"("online":1.5,"max":1)"),
         "online"},
        {"type that would end the header",
         QString(base).replace(R"("type": "vip", "expires")", R"("type": "v_p", "expires")"),
         "type"},
        {"user name with a form separator",
         QString(base).replace(R"("name": "bob")", R"("name": "b&b")"), "must not contain"},
        {"user listed twice", QString(base).replace(R"("name": "bob")", R"("name": "alice")"),
         "twice"},
        {"release 0",
         QString(base).replace(R"("directory": "soft",)", R"("directory": "soft", "release": 0,)"),
         "updates.release"},
        {"release as text",
         QString(base).replace(R"("directory": "soft",)",
                               R"("directory": "soft", "release": "2",)"),
         "updates.release"},
        {"fractional release",
         QString(base).replace(R"("directory": "soft",)",
                               R"("directory": "soft", "release": 1.5,)"),
         "updates.release"},
        {"expired not a boolean", QString(base).replace(R"("expired": true)", R"("expired": 1)"),
         "expired"},
        {"session on a bad address",
         QString(base).replace(R"("server": "10.0.0.1")", R"("server": "host")"), "dotted"},
        {"download name leaving the directory",
         QString(base).replace(R"("skin.dll": "7")", R"("../skin.dll": "7")"), "plain file name"},
        {"version with a separator",
         QString(base).replace(R"("skin.dll": "7")", R"("skin.dll": "7=8")"), "version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(ParseAccountData(c.json.toUtf8(), "/tmp", &error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        EXPECT_FALSE(error.contains('\n'));
    }
    QString error;
    EXPECT_TRUE(ParseAccountData(base.toUtf8(), "/tmp", &error)) << error.toStdString();
    // A path that does not exist fails to load and makes LoadAccountData return nothing.
    EXPECT_FALSE(LoadAccountData("/nonexistent/data.json", &error));
}

// Four threads make 50 calls each and alternate login and kick by the parity of i + t, so logins
// and kicks overlap on one service. Each kick must see either a session (1|0) or none (0|7). Since
// repeated logins keep a single session, at most one is left at the end.
TEST_F(AccountServiceTest, ConcurrentLoginsAndKicksKeepOneSessionTable) {
    const std::string alice = "username=alice&password=" + Digest("wonder");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if ((i + t) % 2 == 0) {
                    EXPECT_EQ(Login(alice + "&version=2014&locale=eng").status, 200);
                } else {
                    const std::string body = Kick(alice + "&nasip=10.0.0.1&framedip=").body;
                    EXPECT_TRUE(body == "1|0" || body == "0|7") << body;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_LE(service->Sessions("alice").size(), 1u);
}

// ---- The demo data file, read back the way the client reads the login answer ----

// The client's reading rule for "key,value|key,value" texts, written out here on its own.
QString ValueOf(const QString& text, const QString& key) {
    // Finds the key's first occurrence anywhere in the text, not only at the start of a pair, then
    // takes the text from the next comma to the next "|" or the end. An absent key or a missing
    // comma gives an empty string. This is why the data refuses an info text holding "allow,9":
    // searching for "allow" would stop inside it.
    const qsizetype at = text.indexOf(key);
    const qsizetype comma = at < 0 ? -1 : text.indexOf(',', at);
    if (comma < 0) {
        return {};
    }
    const qsizetype bar = text.indexOf('|', comma);
    // The length bar - comma - 1 leaves out both separators, and -1 takes the rest. For example,
    // "a,12|b" has comma 1 and bar 4, so mid(2, 2) is "12".
    return text.mid(comma + 1, bar < 0 ? -1 : bar - comma - 1);
}

// Returns 1 to 7 for the first of the seven texts the record contains, checked in list order, and
// 0 when none matches. The whole record is searched, not only its area.
int RegionBucket(const QString& record) {
    const char* const matches[] = {"美国", "日本", "香港", "台湾", "韩国", "中国", "欧洲"};
    for (int i = 0; i < 7; ++i) {
        if (record.contains(QString::fromUtf8(matches[i]))) {
            return i + 1;
        }
    }
    return 0;
}

// Returns the image of the first table entry whose text the area contains, so table order decides
// when two entries could match. No match gives "unknown.png".
QString FlagImage(const QString& area) {
    const std::pair<const char*, const char*> flags[] = {
        {"香港", "hongkong.png"}, {"日本", "jpa.png"},      {"韩国", "korea.png"},
        {"美国", "usa.png"},      {"英国", "uk.png"},       {"台湾", "taiwan.png"},
        {"电信", "cha.png"},      {"联通", "unicom.png"},   {"澳大利亚", "澳大利亚.png"},
        {"德国", "德国.png"},     {"俄罗斯", "俄罗斯.png"}, {"法国", "法国.png"},
        {"菲律宾", "菲律宾.png"}, {"荷兰", "荷兰.png"},     {"马来西亚", "马来西亚.png"},
        {"泰国", "泰国.png"},     {"新加坡", "新加坡.png"},
    };
    for (const auto& [text, image] : flags) {
        if (area.contains(QString::fromUtf8(text))) {
            return QString::fromUtf8(image);
        }
    }
    return "unknown.png";
}

// Logs in as each user of the demo data with the MD5 of the stored password. Expired users must be
// refused and all others accepted, and the accepted types must include "free" and at least one
// other. The last accepted answer's records are then read with the helpers above to check the data
// covers every region bucket, every flag image, each protocol name, an unusable server, an
// overloaded one, a port range and a free server name.
TEST(DemoDataTest, CoversEveryCaseTheClientShows) {
    QString error;
    const auto data = LoadAccountData(RIDEZE_DEMO_DATA, &error);
    ASSERT_TRUE(data) << error.toStdString();
    AccountService service(*data, "127.0.0.1:1");

    std::set<QString> types;
    QString answer;
    for (const UserEntry& user : data->users) {
        const HttpReply reply = service.Handle({"POST", "/windows/login.php",
                                                "username=" + user.name.toStdString() +
                                                    "&password=" + Digest(user.password) +
                                                    "&version=2014&locale=eng&source="});
        ASSERT_EQ(reply.status, 200);
        const QString text = QString::fromStdString(reply.body);
        if (user.expired) {
            EXPECT_TRUE(text.startsWith("no|")) << reply.body;
            continue;
        }
        ASSERT_TRUE(text.startsWith("yes|")) << reply.body;
        // The header ends at the first "_", which is why a user type holding "_" is refused in the
        // data.
        const qsizetype underscore = text.indexOf('_');
        ASSERT_GE(underscore, 8);
        // 8 is the length of "yes|0000", so the text taken is the "key,value|..." header that
        // srvtype is read from.
        types.insert(ValueOf(text.mid(8, underscore - 8), "srvtype"));
        answer = text;
    }
    EXPECT_TRUE(types.contains("free"));
    EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](const QString& t) {
        return t != "free";
    })) << "no paying account";
    EXPECT_TRUE(std::any_of(data->users.begin(), data->users.end(),
                            [](const UserEntry& u) { return u.expired; }));

    // The records start after the first "_" and split at ";", one per server in the data.
    const QStringList records = answer.mid(answer.indexOf('_') + 1).split(';');
    ASSERT_EQ(static_cast<size_t>(records.size()), data->servers.size());
    std::set<int> buckets;
    std::set<QString> flags;
    std::set<QString> protocols;
    bool unusable = false, overloaded = false, range = false, freeName = false;
    for (const QString& record : records) {
        SCOPED_TRACE(record.toStdString());
        buckets.insert(RegionBucket(record));
        flags.insert(FlagImage(ValueOf(record, "area")));
        unusable |= ValueOf(record, "allow") == "-1";
        const int online = ValueOf(record, "onlineusers").toInt();
        const int max = ValueOf(record, "maxusers").toInt();
        // The load is an integer percent, so online 250 with max 200 gives 125 and counts. A max
        // of 0 is skipped before the division.
        overloaded |= max > 0 && online * 100 / max > 100;
        const QString name = ValueOf(record, "nasname");
        freeName |= name.contains(QString::fromUtf8("免费")) || name.contains("FREE");
        EXPECT_EQ(ValueOf(record, "IP").split('.').size(), 4);
        // Each offer is "name=ports", and a "-" in the ports marks a range such as "1701-1710".
        for (const QString& offer : ValueOf(record, "connect_type").split('#')) {
            const QStringList parts = offer.split('=');
            ASSERT_EQ(parts.size(), 2);
            protocols.insert(parts[0]);
            range |= parts[1].contains('-');
        }
    }
    // Bucket 0 must appear too, so at least one record matches none of the seven texts.
    EXPECT_EQ(buckets, std::set<int>({0, 1, 2, 3, 4, 5, 6, 7}));
    const std::set<QString> allFlags = {"hongkong.png",
                                        "jpa.png",
                                        "korea.png",
                                        "usa.png",
                                        "uk.png",
                                        "taiwan.png",
                                        "cha.png",
                                        "unicom.png",
                                        QString::fromUtf8("澳大利亚.png"),
                                        QString::fromUtf8("德国.png"),
                                        QString::fromUtf8("俄罗斯.png"),
                                        QString::fromUtf8("法国.png"),
                                        QString::fromUtf8("菲律宾.png"),
                                        QString::fromUtf8("荷兰.png"),
                                        QString::fromUtf8("马来西亚.png"),
                                        QString::fromUtf8("泰国.png"),
                                        QString::fromUtf8("新加坡.png"),
                                        "unknown.png"};
    EXPECT_EQ(flags, allFlags);
    EXPECT_EQ(protocols, std::set<QString>({"PPTP", "L2TP", "OVPN-UDP", "OVPN-TCP", "OVPN-UDP+",
                                            "OVPN-TCP+", "IPSEC", "SSH", "SSH+", "NULL"}));
    EXPECT_TRUE(unusable) << "no server with allow -1";
    EXPECT_TRUE(overloaded) << "no server above 100 %";
    EXPECT_TRUE(range) << "no port range";
    EXPECT_TRUE(freeName) << "no free server name";
}

}  // namespace
}  // namespace rideze::account
