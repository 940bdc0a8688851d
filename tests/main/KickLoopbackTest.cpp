// The kick worker end to end: a cpp-httplib server on 127.0.0.1 that records what arrives,
// and the real rideze-account program with its demo data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Language.h"
#include "core/Login.h"
#include "core/SessionKick.h"
#include "core/Settings.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"

// Lets gtest print a QString as quoted text in failure messages; the definition sits with the
// kick's pure tests and serves both files.
void PrintTo(const QString& text, std::ostream* os);  // in KickTest.cpp

namespace rideze {
namespace {

using namespace std::chrono_literals;

// The server registers a handler for this path only, so a post to any other path gets
// cpp-httplib's 404 and is not recorded.
constexpr char kKickPath[] = "/windows/WinClientKillUser.php";

// Answers every POST to the kick resource with the reply set last and records the requests.
class KickServer {
public:
    struct Arrived {
        std::string path;
        std::string body;
        std::string contentType;
    };

    KickServer() {
        // The handler runs on the server's own threads while the test thread calls SetReply and
        // TakeArrived, so every touch of the reply and the record list holds mutex_.
        server_.Post(kKickPath, [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            arrived_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
            res.status = status_;
            res.set_content(body_, "text/plain");
        });
        // Binds a free port on loopback only; a failed bind leaves port_ at zero or below, which
        // the check flags and the wait loop below skips.
        port_ = server_.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port_, 0);
        // listen_after_bind blocks until stop(), so it needs its own thread, which the destructor
        // joins.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a running server.
        while (port_ > 0 && !server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // stop() must come before join(): the listening thread only returns once the server is
    // stopped, so joining first would hang.
    ~KickServer() {
        server_.stop();
        thread_.join();
    }
    KickServer(const KickServer&) = delete;
    KickServer& operator=(const KickServer&) = delete;

    // What the login left as the active address; the kick goes next to it.
    QString LoginUrl() const { return QStringLiteral("127.0.0.1:%1/windows/login.php").arg(port_); }
    // The reply applies to every request that arrives after the call, so each case sets it before
    // its click.
    void SetReply(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // Swaps the list for an empty one, so each case sees only its own requests and a second call
    // returns nothing.
    std::vector<Arrived> TakeArrived() {
        std::lock_guard lock(mutex_);
        return std::exchange(arrived_, {});
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::vector<Arrived> arrived_;
};

// Collects the texts the worker hands over, from any thread.
class ShownTexts {
public:
    // The callback captures this, so this object must outlive every worker handed the callback.
    KickShow Callback() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex_);
            texts_ << text;
            // The calling thread's id is kept so the test can check that no text was delivered on
            // the test thread.
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // Waits up to 20 s for `count` texts and returns all that came.
    QStringList WaitFor(qsizetype count) {
        std::unique_lock lock(mutex_);
        // The predicate form also returns on timeout, so too few texts show up as a failed
        // comparison rather than a hang; WaitFor(0) returns at once with what has come.
        changed_.wait_for(lock, 20s, [&] { return texts_.size() >= count; });
        return texts_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QStringList texts_;
    std::vector<std::thread::id> threads_;
};

class KickWorkerTest : public test::AppFixture {
protected:
    KickWorkerTest() {
        // Codes 3, 5, 6, 8 and 9 get no text here, so such codes fall back to the bare failure
        // text; "0|9" shows just "Kick failed", with the colon dropped.
        WriteLanguage(QStringLiteral("eng"),
                      "str_kill_ok=Session ended.\nstr_kill_failed=Kick failed:\n"
                      "str_kill_code_0=<bad account>\nstr_kill_code_1=<nothing to end>\n"
                      "str_kill_code_2=<unknown server>\nstr_kill_code_4=<incomplete>\n"
                      "str_kill_code_7=<already ended>\n");
        SelectLanguage(QStringLiteral("eng"));
        LoadLanguageTable();
        settings.username = "alice";
        settings.password = "secret";
    }

    // The window's part: the base cut from the active login address, then the click.
    KickRequest Click(const QByteArray& lastAttemptServer) const {
        // The base is cut from the active login URL at each click, so SetActiveUrl before the
        // click points the kick at the test server; tunnelAddress is read at the moment of the
        // call.
        return CaptureKickRequest(settings, KickBaseAddress(context.login->ActiveUrl()),
                                  lastAttemptServer, tunnelAddress);
    }

    // The tunnel address the last connect reported.
    QByteArray tunnelAddress;

    // Runs the worker on its own thread and waits for it to end.
    static QStringList RunJoined(const KickRequest& request) {
        QStringList shown;
        std::mutex mutex;
        // The worker is joined before returning, so the locals its lambdas capture by reference
        // stay alive for as long as they are used.
        std::thread worker([&] {
            KickWorker(request, [&](const QString& text) {
                std::lock_guard lock(mutex);
                shown << text;
            });
        });
        worker.join();
        return shown;
    }
};

// Every expected body starts this way: the password travels only as its digest.
const QByteArray kAliceSecret = "username=alice&password=" + PasswordDigest("secret");

// Each case expects exactly one text, an empty QString where nothing is to be shown, so the worker
// calls back once in every case; a 500 or 404 shows nothing even with a good body.
TEST_F(KickWorkerTest, PostsTheBodyAndShowsTheAnswerOnce) {
    KickServer server;
    context.login->SetActiveUrl(server.LoginUrl());
    tunnelAddress = "10.8.0.6";
    const struct {
        const char* what;
        QByteArray lastAttempt;
        int status;
        std::string reply;
        QString shown;
    } cases[] = {
        {"success", "10.99.1.1", 200, "1|0", "Session ended."},
        {"status 10 is success", "10.99.1.1", 200, "10|0", "Session ended."},
        {"status 0 code 7", "10.99.1.1", 200, "0|7", "Kick failed: <already ended>"},
        {"code with a line end", "10.99.1.1", 200, "0|2\n", "Kick failed: <unknown server>"},
        {"code without a text", "10.99.1.1", 200, "0|9", "Kick failed"},
        {"no bar", "10.99.1.1", 200, "ok", ""},
        {"status without 0 or 1", "10.99.1.1", 200, "x|7", ""},
        {"empty answer", "10.99.1.1", 200, "", ""},
        {"server error hides the body", "10.99.1.1", 500, "1|0", ""},
        {"not found", "10.99.1.1", 404, "0|7", ""},
        {"no attempt yet", "", 200, "0|4", "Kick failed: <incomplete>"},
    };
    for (const auto& c : cases) {
        server.SetReply(c.status, c.reply);
        EXPECT_EQ(RunJoined(Click(c.lastAttempt)), QStringList{c.shown}) << c.what;
        const auto arrived = server.TakeArrived();
        ASSERT_EQ(arrived.size(), 1u) << c.what;
        EXPECT_EQ(arrived[0].path, kKickPath) << c.what;
        EXPECT_EQ(arrived[0].body,
                  (kAliceSecret + "&nasip=" + c.lastAttempt + "&framedip=10.8.0.6").toStdString())
            << c.what;
        EXPECT_EQ(arrived[0].contentType, "application/x-www-form-urlencoded") << c.what;
    }
}

TEST_F(KickWorkerTest, BeforeAnyAttemptBothAddressesAreEmpty) {
    KickServer server;
    server.SetReply(200, "0|4");
    context.login->SetActiveUrl(server.LoginUrl());
    // tunnelAddress keeps its default-constructed empty value here, so both address fields go out
    // empty.
    EXPECT_EQ(RunJoined(Click({})), QStringList{"Kick failed: <incomplete>"});
    const auto arrived = server.TakeArrived();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].body, (kAliceSecret + "&nasip=&framedip=").toStdString());
}

TEST_F(KickWorkerTest, ForgingUserNameSendsNothingAndShowsNothing) {
    KickServer server;
    server.SetReply(200, "1|0");
    context.login->SetActiveUrl(server.LoginUrl());
    // The & and = in the name would add a field; the worker posts nothing yet still calls back
    // once, with an empty text.
    settings.username = "alice&nasip=10.99.1.2";
    EXPECT_EQ(RunJoined(Click("10.99.1.1")), QStringList{QString()});
    EXPECT_TRUE(server.TakeArrived().empty());
}

// A loopback port that is bound but never listens: connections are refused.
TEST_F(KickWorkerTest, TransportFailureShowsNothing) {
    // Binding to port 0 gets a free port, which getsockname then reads; with no listen() call,
    // connects to it are refused, and keeping fd open until the end keeps the port from being
    // reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    context.login->SetActiveUrl(
        QStringLiteral("127.0.0.1:%1/windows/login.php").arg(ntohs(address.sin_port)));
    EXPECT_EQ(RunJoined(Click("10.99.1.1")), QStringList{QString()});
    ::close(fd);
}

TEST_F(KickWorkerTest, DetachedWorkersRunSideBySideAndEachShowsOnce) {
    KickServer server;
    server.SetReply(200, "0|7");
    context.login->SetActiveUrl(server.LoginUrl());
    ShownTexts shown;
    constexpr int kClicks = 4;
    for (int i = 0; i < kClicks; ++i) {
        // An engine may change the tunnel address while workers run; each keeps its copy.
        tunnelAddress = "10.8.0." + QByteArray::number(i + 1);
        // StartKickWorker returns without waiting; each request copies the tunnel address current
        // at its click.
        StartKickWorker(Click("10.99.1.1"), shown.Callback());
    }
    const QStringList texts = shown.WaitFor(kClicks);
    EXPECT_EQ(texts, QStringList(kClicks, QStringLiteral("Kick failed: <already ended>")));
    for (const std::thread::id id : shown.Threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    QStringList tunnels;
    for (const auto& a : server.TakeArrived()) {
        tunnels << QString::fromStdString(a.body).section(u'=', -1);
    }
    tunnels.sort();
    EXPECT_EQ(tunnels, (QStringList{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4"}));
    // No late second call.
    std::this_thread::sleep_for(100ms);
    // After the pause, WaitFor(0) returns at once, so the count must still be the number of
    // clicks.
    EXPECT_EQ(shown.WaitFor(0).size(), kClicks);
}

// --- Against the real account service ----------------------------------------------------

class KickAccountTest : public KickWorkerTest {
protected:
    void SetUp() override {
        // Starts the account program on its demo data; a start failure stops the test and reports
        // the service's error text.
        ASSERT_TRUE(service_.Start(RIDEZE_ACCOUNT_BIN, RIDEZE_DEMO_DATA)) << service_.Error();
        port_ = service_.Port();
    }

    test::AccountServiceProcess service_;
    int port_ = 0;
};

// The service keeps session state between requests, so these steps cannot be reordered or run one
// by one.
TEST_F(KickAccountTest, TheServicesAnswersBecomeTheirTexts) {
    context.login->SetActiveUrl(QStringLiteral("127.0.0.1:%1/windows/login.php").arg(port_));
    settings.username = "demo";
    settings.password = "demo123";
    tunnelAddress = "10.8.0.6";
    // In order: the session of the demo data is ended by the fourth kick only.
    const struct {
        const char* what;
        QByteArray password;
        QByteArray lastAttempt;
        QString shown;
    } steps[] = {
        {"no attempt yet", "demo123", "", "Kick failed: <incomplete>"},
        {"wrong password", "nope", "10.99.1.1", "Kick failed: <bad account>"},
        {"server not in the catalogue", "demo123", "10.1.2.3", "Kick failed: <unknown server>"},
        {"the session ends", "demo123", "10.99.1.1", "Session ended."},
        {"again", "demo123", "10.99.1.1", "Kick failed: <already ended>"},
    };
    for (const auto& s : steps) {
        // The password must be set before the click, since the request copies the settings at that
        // moment.
        settings.password = s.password;
        EXPECT_EQ(RunJoined(Click(s.lastAttempt)), QStringList{s.shown}) << s.what;
    }
}

}  // namespace
}  // namespace rideze
