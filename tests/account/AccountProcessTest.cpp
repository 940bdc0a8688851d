// The real rideze-account program on 127.0.0.1: start-up line, answers over HTTP, the log,
// malformed traffic and a clean end on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QFile>
#include <chrono>
#include <memory>

#include "core/VersionFile.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

namespace rideze {
namespace {

std::string Digest(const QString& password) {
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Sends raw bytes on a fresh connection and returns whatever comes back before the close.
// With `halfClose` the server sees the end of the request stream at once (it then drops its
// answer); without, the request must end the connection itself ("Connection: close").
std::string RawExchange(int port, const std::string& bytes, bool halfClose = true) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return {};
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!write(s, bytes.data(), bytes.size());
        if (halfClose) {
            shutdown(s, SHUT_WR);
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(s, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(s);
    return answer;
}

class AccountProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Start(
            RIDEZE_ACCOUNT_BIN, RIDEZE_DEMO_DATA,
            {QStringLiteral("--write-version-ini"), dir.File("version.ini"),
             QStringLiteral("--signing-key"), QStringLiteral(RIDEZE_DEMO_SIGNING_KEY)},
            dir.File("account.log")))
            << service_.Error();
        port_ = service_.Port();
        child_ = service_.Child();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_connection_timeout(5);
        client_->set_read_timeout(10);
    }

    void TearDown() override { client_.reset(); }

    // Ends the program with SIGTERM and returns its exit code.
    std::optional<int> Stop() { return service_.Stop(); }

    QStringList LogLines() const {
        return QString::fromUtf8(dir.Read("account.log")).split('\n', Qt::SkipEmptyParts);
    }

    test::TempDir dir;
    test::AccountServiceProcess service_;
    ChildProcess* child_ = nullptr;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AccountProcessTest, AnswersTheClientsRequests) {
    const std::string form = "username=demo&password=" + Digest("demo123");
    // The client puts the time after a "?" on every POST.
    auto login = client_->Post(
        "/windows/login.php?1765500000",
        form + "&version=2014&locale=eng&source=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_TRUE(login->body.starts_with("yes|0000srvtype,vip|expire,2027-12-31_IP,"))
        << login->body;
    EXPECT_EQ(login->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    auto refused =
        client_->Post("/windows/login.php",
                      "username=demo&password=" + Digest("nope") + "&version=2014&locale=chs",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, "no|用户名或密码错误。");

    auto kick =
        client_->Post("/windows/WinClientKillUser.php", form + "&nasip=10.99.1.1&framedip=10.8.0.6",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->body, "1|0");

    auto ini = client_->Get("/windows/version.ini");
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->status, 200);
    // The file written at start is the one served, and its addresses name the chosen port.
    EXPECT_EQ(QByteArray::fromStdString(ini->body), dir.Read("version.ini"));
    const QString self = "127.0.0.1:" + QString::number(port_);
    bool sawLogin = false;
    for (const QString& line : QString::fromStdString(ini->body).split('\n')) {
        if (line.startsWith("loginURL=")) {
            sawLogin = true;
            EXPECT_EQ(DecodeUrlValue(line.mid(9)), self + "/windows/login.php");
        }
    }
    EXPECT_TRUE(sawLogin);
    // Signed with the key it was given, the signature written beside the file as served.
    auto signature = client_->Get("/windows/version.ini.sig");
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->status, 200);
    EXPECT_EQ(QByteArray::fromStdString(signature->body), dir.Read("version.ini.sig"));
    EXPECT_EQ(CheckSignature(QByteArray::fromStdString(ini->body),
                             QByteArray::fromStdString(signature->body)),
              SignatureCheck::kValid);

    auto file = client_->Get("/windows/soft/notice.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_FALSE(file->body.empty());
    auto escape = client_->Get("/windows/soft/..%2Fdemo.json");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 400);
    EXPECT_EQ(escape->body.find("addresses"), std::string::npos);

    auto page = client_->Get("/windows/right.php?key=abc");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto missing = client_->Get("/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    ASSERT_EQ(Stop(), std::optional<int>(0)) << dir.Read("account.log").toStdString();
    // One line per request (each request came on its own connection, so in any order), and
    // the stop line last.
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 10) << dir.Read("account.log").toStdString();
    const char* const expected[] = {
        "POST /windows/login.php 200 ",
        "login demo (eng): accepted, vip, 21 servers",
        "login demo (chs): refused, wrong name or password",
        "POST /windows/WinClientKillUser.php 200 3 kick demo on 10.99.1.1 from 10.8.0.6: ended",
        "GET /windows/soft/../demo.json 400 ",
        "GET /nothing 404 ",
    };
    for (const char* text : expected) {
        EXPECT_EQ(log.filter(QString::fromUtf8(text)).size(), text == expected[0] ? 2 : 1) << text;
    }
    EXPECT_EQ(log.last(), "rideze-account: stopped");
}

TEST_F(AccountProcessTest, SurvivesMalformedTraffic) {
    const std::string raw[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /windows/version.ini HTTP/9.9\r\n\r\n",
        "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nusername=",
        "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "99999999999999999999\r\n\r\n",
        "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
            std::string(100000, 'a'),
        "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /%0d%0aInjected: yes HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /windows/soft/%00 HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string("\0\xff\xfe\r\n\r\n", 7),
    };
    for (const std::string& bytes : raw) {
        SCOPED_TRACE(bytes.substr(0, 60));
        RawExchange(port_, bytes);
        ASSERT_TRUE(child_->IsRunning());
    }
    // The server reads past an oversized body before it answers.
    const std::string tooLarge =
        RawExchange(port_,
                    "POST /windows/login.php HTTP/1.1\r\nHost: x\r\nContent-Length: 100000"
                    "\r\nConnection: close\r\n\r\n" +
                        std::string(100000, 'a'),
                    false);
    EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge.substr(0, 80);
    const std::string injected = RawExchange(
        port_, "GET /windows/soft/a%0d%0aInjected:%20yes HTTP/1.1\r\nConnection: close\r\n\r\n",
        false);
    EXPECT_TRUE(injected.starts_with("HTTP/1.1 400")) << injected.substr(0, 80);

    // Still serving, and no request text broke a log line.
    auto ini = client_->Get("/windows/version.ini");
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->status, 200);
    ASSERT_EQ(Stop(), std::optional<int>(0)) << dir.Read("account.log").toStdString();
    for (const QString& line : LogLines()) {
        EXPECT_FALSE(line.startsWith("Injected")) << line.toStdString();
    }
    EXPECT_TRUE(dir.Read("account.log").contains("\\x0d\\x0aInjected"));
}

TEST(AccountProgramTest, RefusesBadArguments) {
    test::TempDir dir;
    const QString broken = dir.Write("broken.json", "{\"users\": []}");
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"--data"}, 2, "usage"},
        {{"--data", RIDEZE_DEMO_DATA, "--listen", "localhost:0"}, 2, "usage"},
        {{"--data", RIDEZE_DEMO_DATA, "--listen", "127.0.0.1:70000"}, 2, "usage"},
        {{"--data", RIDEZE_DEMO_DATA, "--listen", "127.0.0.1"}, 2, "usage"},
        {{"--data", RIDEZE_DEMO_DATA, "--advertise", "host"}, 2, "--advertise"},
        {{"--data", RIDEZE_DEMO_DATA, "--bogus"}, 2, "usage"},
        {{"--data", dir.File("missing.json")}, 1, "cannot read"},
        {{"--data", broken}, 1, "addresses"},
        {{"--data", RIDEZE_DEMO_DATA, "--tls-cert", broken}, 2, "go together"},
        {{"--data", RIDEZE_DEMO_DATA, "--tls-key", broken}, 2, "go together"},
        // Not a certificate and key: no plain http in their place.
        {{"--data", RIDEZE_DEMO_DATA, "--tls-cert", broken, "--tls-key", broken},
         1,
         "cannot use the certificate"},
        {{"--data", RIDEZE_DEMO_DATA, "--signing-key", dir.File("missing.pem")}, 1, "signing key"},
        {{"--data", RIDEZE_DEMO_DATA, "--signing-key", broken}, 1, "not an Ed25519 private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const RunResult result = RunProgram(RIDEZE_ACCOUNT_BIN, c.arguments, 20000);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.output.contains(c.message)) << result.output.toStdString();
    }
}

}  // namespace
}  // namespace rideze
