/*
 * Tests the login window by driving its controls and watching what it asks for, what it shows and
 * what it keeps. The fixture opens a TestLoginWindow whose hooks only record: worker starts,
 * opened links, quits and the main window a success builds. Most tests take the worker's part
 * themselves: they store a status in context.login, and the window's own poll acts on it.
 * LoginExchangeTest instead runs RunLogin on real threads, against the account service or a
 * CannedServer on loopback. Settle and WaitUntil give queued events and the poll their turn before
 * each check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/Connection.h"
#include "core/Deployment.h"
#include "core/HttpObjects.h"
#include "core/Language.h"
#include "core/LatencyProbe.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "core/WebLink.h"
#include "core/Workspace.h"
#include "platform/Profile.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "ui/common/ShadowWindow.h"
#include "ui/login/LoginWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UILayered.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {
namespace {

using test::WaitUntil;

// Five passes rather than one, so that events posted while handling earlier ones, such as a close
// followed by the window's deletion, also run before the test looks.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// A loopback HTTP server that answers every request with one canned reply, or, with an empty
// reply, reads the request and never answers. Connections stay open until it is destroyed.
class CannedServer {
public:
    // Binding port 0 lets the kernel choose a free port, which getsockname then reads back into
    // `address`.
    explicit CannedServer(QByteArray reply) : reply_(std::move(reply)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* sa = reinterpret_cast<sockaddr*>(&address);
        // Any failure returns early with port_ still 0 and no thread started; tests check Port()
        // before use, and the destructor copes with an unjoinable thread and a negative socket.
        if (listen_ < 0 || ::bind(listen_, sa, length) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, sa, &length) != 0) {
            return;
        }
        // Stored before the thread starts, so Port() and Url() are settled by the time the
        // constructor returns.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set first: Serve and ReadRequest both wait in polls of at most 50 ms and test stop_
    // each round, so the join ends soon even while a client is open.
    ~CannedServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        // The client sockets close only after the join, because until then the serving thread owns
        // clients_.
        for (int fd : clients_) {
            ::close(fd);
        }
        if (listen_ >= 0) {
            ::close(listen_);
        }
    }
    int Port() const { return port_; }
    // Only port_ varies; the path is the one the login address uses, so a request from the worker
    // arrives here whatever it asks for.
    QString Url() const {
        return QStringLiteral("http://127.0.0.1:%1/windows/login.php").arg(port_);
    }

    // A complete reply with the length taken from the body; for example Ok("yes") announces
    // Content-Length: 3, and Ok("") still answers, with an empty body.
    static QByteArray Ok(const QByteArray& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // One client at a time: read its request, send the canned reply, and go back to waiting for
    // the next connection.
    void Serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 50 ms timeout brings the loop back to stop_; a poll with nothing ready, or one
            // that fails, simply goes round again.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Kept open here and closed by the destructor, so the client sees its connection stay
            // up until the server goes.
            clients_.push_back(fd);
            ReadRequest(fd);
            // With an empty reply nothing is sent and the socket stays open, so the client waits
            // until its receive limit runs out. Otherwise the write side is shut after the reply
            // so the client reads end of stream.
            if (!reply_.isEmpty()) {
                (void)!::write(fd, reply_.constData(), static_cast<size_t>(reply_.size()));
                ::shutdown(fd, SHUT_WR);
            }
        }
    }
    // Up to the end of the headers and the body they announce, or whatever came in 2 s.
    void ReadRequest(int fd) {
        QByteArray in;
        char buffer[4096];
        QElapsedTimer t;
        t.start();
        // Two seconds at most per request, so a client that never finishes its request cannot hold
        // up the next one for long.
        while (!stop_ && t.elapsed() < 2000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Zero is the peer closing and a negative value a read error; either way reading stops
            // and the reply is still sent.
            if (n <= 0) {
                return;
            }
            in.append(buffer, n);
            // Nothing can be measured until the blank line that ends the headers has arrived;
            // reading goes on until then.
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0) {
                continue;
            }
            // The headers are lower-cased so the name matches in any case. The 15 skips the 15
            // characters of "content-length:", and the number runs to the next carriage return, so
            // "Content-Length: 27\r\n" gives 27. The request is whole once its size reaches end +
            // 4 + 27; without the header the body counts as 0.
            const QByteArray lower = in.left(end).toLower();
            const qsizetype at = lower.indexOf("content-length:");
            const qsizetype body =
                at < 0 ? 0 : lower.mid(at + 15).split('\r').first().trimmed().toLongLong();
            if (in.size() >= end + 4 + body) {
                return;
            }
        }
    }

    QByteArray reply_;
    int listen_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while the serving thread reads
    // it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> clients_;  // the serving thread's until it is joined
};

// A port on loopback that nobody listens on: bound, read and closed again.
int ClosedPort() {
    // Bound to port 0 to learn a free port, then closed at once, so a connection to that port
    // finds nobody listening unless something else takes the port in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    int port = 0;
    // If binding or reading the address fails, the result is port 0.
    if (::bind(fd, sa, length) == 0 && ::getsockname(fd, sa, &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The login window; the fixture learns when it is gone.
class TestLoginWindow : public LoginWindow {
public:
    // `gone` is the fixture's flag: false while this object exists and true once its destructor
    // has run. Tests and the fixture read it before touching `window`, since the window can delete
    // itself when it closes.
    TestLoginWindow(AppContext& context, Hooks hooks, bool& gone)
        : LoginWindow(context, std::move(hooks)), gone_(gone) {
        gone_ = false;
    }
    ~TestLoginWindow() override { gone_ = true; }

private:
    bool& gone_;
};

// A client directory with the built skin and the real language files. The window's hooks
// record the worker starts, opened addresses and quits; with `realWorker` the exchange runs for
// real on a thread the fixture joins. The main window a login hands over to is a real one
// whose outside reaches only record.
class LoginWindowTest : public test::AppFixture {
protected:
    // Both options start off, so Open starts no login by itself unless a test turns them on. The
    // modal responder starts with no answers left over from another test.
    LoginWindowTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        settings.auto_login = "0";
        settings.remember_pw = "0";
        test::ModalResponder::Reset();
    }

    // Workers are joined first because they run RunLogin against context.login and post into the
    // window. The window is closed only if it still exists, and the main window is deleted only
    // after its probe batches are idle.
    ~LoginWindowTest() override {
        for (std::thread& t : workers) {
            t.join();
        }
        // The close can bring quit through the hook; that no longer matters here, since quits is
        // only checked inside the tests.
        if (window != nullptr && !gone) {
            window->Close(0);
            Settle();
        }
        if (main != nullptr) {
            WaitForProbes();
            delete main;
            Settle();
        }
        test::ModalResponder::Reset();
    }

    // Builds the hooks and opens a fresh window; a test that opens several in a row must close and
    // forget the previous one first.
    LoginWindow* Open() {
        LoginWindow::Hooks hooks;
        // Each start is recorded; with realWorker a thread is also spawned that runs the exchange
        // for real and reports through `ui`. It is joined by the destructor or by the test.
        hooks.startLogin = [this](LoginUi ui, LoginRequest request) {
            requests.push_back(request);
            uis.push_back(ui);
            if (realWorker) {
                workers.emplace_back(
                    [this, ui, request] { RunLogin(*context.login, ui, request); });
            }
        };
        // Returns openResult, so a test can make opening a link end as NoOpener or NotStarted.
        hooks.openUrl = [this](const QString& url) {
            opened.append(url);
            return openResult;
        };
        hooks.quit = [this] { ++quits; };
        // A success builds a real MainWindow whose hooks do nothing. The answer and site it
        // received are kept for checks, and so are its probe counters, which outlive it.
        hooks.makeMain = [this](const QString& answer, const QString& site) {
            mainAnswer = answer;
            mainSite = site;
            MainWindow::Hooks h;
            h.quit = [] {};
            h.openUrl = [](const QString&) { return OpenResult::Opened; };
            h.refresh = [](CatalogueRefreshRequest, std::function<void(QString)>) {};
            h.kick = [](KickRequest, KickShow) {};
            h.makeTunnel = [](EngineCallbacks&) { return std::unique_ptr<RemoteTunnelEngine>(); };
            // Owned by the fixture, not by the login window: it is deleted in the destructor or by
            // the test.
            main = new MainWindow(context, answer, site, h);
            probes = main->Probes();
            return main;
        };
        window = new TestLoginWindow(context, hooks, gone);
        window->Open();
        Settle();
        return window;
    }

    // Probes being null means no main window was ever made; otherwise this waits up to 15 s for
    // its probe batches to finish.
    void WaitForProbes() {
        WaitUntil([this] { return probes == nullptr || probes->Idle(); }, 15000);
        Settle();
    }

    // The installed version file.
    void WriteVersionIni(const QByteArray& body) { dir.Write("config/version.ini", body); }
    // The encoded form in which version.ini carries an address.
    static QByteArray Enc(const QString& url) { return EncodeUrlValue(url).toLatin1(); }
    // The local login list is `url`, as the version check leaves it.
    void UseLoginUrl(const QString& url) {
        // Sets the addresses directly, both decoded and raw, in place of the version check, so the
        // worker asks `url`.
        LoginAddresses a;
        a.local = url;
        a.localRaw = EncodeUrlValue(url);
        context.login->SetAddresses(a);
    }

    CControlUI* Control(const char* name) { return window->Find(QString::fromLatin1(name)); }
    QString Text(const char* name) {
        CControlUI* c = Control(name);
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    void SetText(const char* name, const QString& text) {
        CControlUI* c = Control(name);
        ASSERT_NE(c, nullptr) << name;
        c->SetText(text);
    }
    // Fails the test if the control is not an option box, rather than reading a selection it
    // cannot have.
    bool On(const char* name) {
        auto* o = dynamic_cast<COptionUI*>(Control(name));
        EXPECT_NE(o, nullptr) << name;
        return o != nullptr && o->IsSelected();
    }
    // Assumes the skin has login_btn; WaitForOutcome polls this.
    bool LoginEnabled() { return Control("login_btn")->IsEnabled(); }
    void Click(const char* name) {
        ASSERT_TRUE(test::Click(window->Manager(), QString::fromLatin1(name))) << name;
        Settle();
    }
    // Sends the notification straight to the control, so focus and text changes reach the window's
    // handlers without a real focus change.
    void Notify(const char* name, const char* type) {
        window->Manager().SendNotify(Control(name), QString::fromLatin1(type));
        Settle();
    }
    void Login(const QString& user, const QString& password) {
        SetText("username_edit", user);
        SetText("pwd_edit", password);
        Click("login_btn");
    }
    // Waits for the poll to act on a final status: the button comes back or the window goes.
    bool WaitForOutcome(int timeoutMs = 15000) {
        // Either outcome ends the wait. Success deletes the window, so `gone` is tested before
        // LoginEnabled reads a control of it.
        return WaitUntil([this] { return gone || LoginEnabled(); }, timeoutMs);
    }
    // The edit is read as a label because its text colour is kept there.
    QColor UserColour() { return dynamic_cast<CLabelUI*>(Control("username_edit"))->TextColor(); }
    QColor TipColor() { return dynamic_cast<CLabelUI*>(Control("tips"))->TextColor(); }

    TestLoginWindow* window = nullptr;
    // True while no window exists, so the destructor has nothing to close.
    bool gone = true;
    // Off by default: a started login then stays running until the test stores a status in
    // context.login.
    bool realWorker = false;
    std::vector<LoginRequest> requests;
    std::vector<LoginUi> uis;
    std::vector<std::thread> workers;
    QStringList opened;
    OpenResult openResult = OpenResult::Opened;  // what opening a link comes to
    int quits = 0;
    test::WebNavigationRecorder web;
    MainWindow* main = nullptr;
    // The main window's probe batches, watched also after the window has gone.
    std::shared_ptr<ProbeCounters> probes;
    QString mainAnswer;
    QString mainSite;
};

// The tips line's colour for any error, both for input rules and for failed logins.
const QColor kErrorColour(0xD6, 0x45, 0x41);

// ---- Opening -------------------------------------------------------------------------------

TEST_F(LoginWindowTest, OpensWithTextsStoredAccountAndOptions) {
    settings.username = "demo";
    settings.password = "demo123";
    settings.remember_pw = "1";
    // The stored password is shown, since remember_pw is on.
    Open();
    EXPECT_EQ(window->GetWindowClassName(), "LoginFrame");
    // The window class name and size that the skin and the rest of the program depend on.
    EXPECT_EQ(window->GetWindowRect().size(), QSize(800, 572));
    for (const char* name :
         {"register_lab", "getpwd_lab", "remepwd_lab", "auto_lab", "login_btn"}) {
        EXPECT_EQ(Text(name), Lang(QString::fromLatin1(name))) << name;
        EXPECT_FALSE(Text(name).isEmpty()) << name;
    }
    EXPECT_EQ(Control("username_edit")->GetToolTip(), Lang("edit_tip"));
    EXPECT_EQ(Control("pwd_edit")->GetToolTip(), Lang("edit_tip"));
    EXPECT_EQ(Text("username_edit"), "demo");
    EXPECT_EQ(Text("pwd_edit"), "demo123");
    EXPECT_TRUE(On("remeberbox"));
    EXPECT_FALSE(On("autologbox"));
    EXPECT_TRUE(requests.empty()) << "no login without a click";
    EXPECT_TRUE(LoginEnabled());
    // Without config/version.ini the window's site is the built-in one.
    EXPECT_EQ(window->Site(), "https://www.rideze.net")
        << "the built-in site without a version file";
}

TEST_F(LoginWindowTest, AutomaticLoginStartsWithoutAClick) {
    settings.username = "demo";
    settings.password = "demo123";
    settings.remember_pw = "1";
    settings.auto_login = "1";
    Open();
    // Open settles events, so the automatic login has already been asked for when it returns.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].username, "demo");
    EXPECT_EQ(requests[0].password, "demo123");
    EXPECT_EQ(requests[0].languageCode, "eng");
    EXPECT_TRUE(On("autologbox"));
    EXPECT_FALSE(LoginEnabled()) << "the button waits for the outcome";
    // The window marks the login running itself when it starts one; the hook only records it.
    EXPECT_EQ(context.login->status.load(), login_status::kRunning);
}

// ---- Placeholder and focus ---------------------------------------------------------------

TEST_F(LoginWindowTest, PlaceholderComesAndGoesWithTheAccountField) {
    settings.username = "";
    Open();
    const QString placeholder = Lang("username");
    ASSERT_FALSE(placeholder.isEmpty());
    // Nothing stored: the account has the focus, empty, with the hint drawn in it.
    EXPECT_EQ(Text("username_edit"), "");
    // While the empty account has the focus, the hint is the line edit's own placeholder, and its
    // text stays empty.
    EXPECT_EQ(dynamic_cast<CEditUI*>(Control("username_edit"))->LineEdit()->placeholderText(),
              placeholder);
    Notify("username_edit", "killfocus");
    // Without the focus the hint becomes the field's text, in grey 0x999999; with the focus back
    // it empties and turns 0x333333.
    EXPECT_EQ(Text("username_edit"), placeholder) << "without the focus: the placeholder";
    EXPECT_EQ(Text("pwd_edit"), "");
    EXPECT_EQ(UserColour(), QColor(0x99, 0x99, 0x99)) << "the placeholder reads as a hint";
    EXPECT_EQ(dynamic_cast<CEditUI*>(Control("pwd_edit"))->LineEdit()->placeholderText(),
              Lang("pwd_tip"));

    Notify("username_edit", "setfocus");
    EXPECT_EQ(Text("username_edit"), "");
    EXPECT_EQ(UserColour(), QColor(0x33, 0x33, 0x33));
    Notify("username_edit", "killfocus");
    EXPECT_EQ(Text("username_edit"), placeholder);

    // Focus on the password with an empty account puts the placeholder back; a real account
    // stays.
    SetText("username_edit", "");
    // The account is emptied by SetText, so only the password's setfocus brings the hint back.
    Notify("pwd_edit", "setfocus");
    EXPECT_EQ(Text("username_edit"), placeholder);
    SetText("username_edit", "alice");
    Notify("username_edit", "setfocus");
    Notify("pwd_edit", "setfocus");
    Notify("username_edit", "killfocus");
    EXPECT_EQ(Text("username_edit"), "alice");

    // Emptying the account empties the password too; other edits leave it.
    SetText("pwd_edit", "secret1");
    SetText("username_edit", "alic");
    // "alic" is still an account, so the password stays; only an empty account clears it.
    Notify("username_edit", "textchanged");
    EXPECT_EQ(Text("pwd_edit"), "secret1");
    SetText("username_edit", "");
    Notify("username_edit", "textchanged");
    EXPECT_EQ(Text("pwd_edit"), "");
}

TEST_F(LoginWindowTest, TheKeyboardWalksTheCardInReadingOrderAndEnterInThePasswordLogsIn) {
    Open();
    ASSERT_EQ(window->Manager().GetFocus(), Control("username_edit"))
        << "with nothing stored, typing goes into the account";
    QStringList order;
    // Nine presses go once round all nine stops and back to the account, showing the order wraps
    // around.
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        CControlUI* focus = window->Manager().GetFocus();
        order.append(focus != nullptr ? focus->GetName() : QStringLiteral("<none>"));
    }
    EXPECT_EQ(order,
              (QStringList{"pwd_edit", "remeberbox", "autologbox", "login_btn", "register_lab",
                           "getpwd_lab", "minbtn", "closebtn", "username_edit"}));
    // Backtab from the account goes back round to closebtn, and the Tab after it returns to the
    // account for the typing below.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(window->Manager().GetFocus(), Control("closebtn"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);

    // Enter in the account moves on; in the password it logs in, as the button does.
    QTest::keyClicks(QApplication::focusWidget(), "demo");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(window->Manager().GetFocus(), Control("pwd_edit"));
    EXPECT_TRUE(requests.empty());
    QTest::keyClicks(QApplication::focusWidget(), "demo123");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].username, "demo");
    EXPECT_EQ(requests[0].password, "demo123");
    // The running login keeps the button disabled, so Enter asks for nothing more.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(requests.size(), 1u) << "a running login is not started twice";
}

TEST_F(LoginWindowTest, TheFirstFocusGoesWhereSomethingIsMissingAndShows) {
    const struct {
        const char* user;
        const char* password;
        const char* focus;
    } cases[] = {
        {"", "", "username_edit"},
        {"demo", "", "pwd_edit"},
        {"demo", "demo123", "login_btn"},
    };
    // Each case opens its own window, because the first focus is chosen when the window opens.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        settings.username = c.user;
        settings.password = c.password;
        Open();
        EXPECT_EQ(window->Manager().GetFocus(), Control(c.focus));
        // Only skin widgets draw a focus ring to check; for others the focus check above is all.
        if (auto* skin = dynamic_cast<SkinWidget*>(Control(c.focus)->GetWidget())) {
            EXPECT_TRUE(skin->HasKeyboardFocus()) << "the button's focus shows its ring";
        }
        // Close, settle and forget the window, so the next Open starts fresh and the destructor
        // does not close it again.
        window->Close(0);
        Settle();
        window = nullptr;
        gone = true;
    }
}

// ---- Input rules ---------------------------------------------------------------------------

TEST_F(LoginWindowTest, InvalidInputShowsItsMessageAndKeepsTheTexts) {
    // The rules as the cases show them: three characters are too short and four are enough;
    // blanks, "_", ".", "@" and non-Latin letters are refused; length has no upper limit.
    // Emptiness is checked first, so ("a", "") gives password_empty rather than short. A refused
    // character outranks length, so ("a_b", "x") gives illegal_username.
    const struct {
        const char* user;
        const char* password;
        const char* key;  // nullptr: valid
    } cases[] = {
        {"abc", "abcd", "username_short"},
        {"abcd", "abc", "password_short"},
        {"abc", "abc", "username_pw_short"},
        {"abcd", "abcd", nullptr},
        {"", "", "username_pw_empty"},
        {"", "abcd", "username_empty"},
        {"", "ab_cd", "username_empty"},
        {"abcd", "", "password_empty"},
        {"ab_cd", "", "password_empty"},
        {"a", "", "password_empty"},
        {"ab_cd", "abcdef", "illegal_username"},
        {"a_b", "x", "illegal_username"},
        {"ab_cd", "ab_cd", "illegal_username_pwd"},
        {"abcd", "ab_cd", "illegal_password"},
        {"ab.cd", "abcd", "illegal_username"},
        {"me@host", "abcd", "illegal_username"},
        {"abcd", "pass.word", "illegal_password"},
        {"abcd", "p@ss", "illegal_password"},
        {"用户名字", "abcd", "illegal_username"},
        {"ab cd", "abcd", "illegal_username"},
        {"Z9a0", "0aZ9", nullptr},
        {"averylongaccountnamewithoutanylimit0123456789", "abcd", nullptr},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        requests.clear();
        // Each case starts from idle, as the previous valid case leaves the status at refused.
        context.login->status.store(login_status::kIdle);
        Login(QString::fromUtf8(c.user), QString::fromUtf8(c.password));
        if (c.key == nullptr) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].username, QByteArray(c.user));
            EXPECT_EQ(requests[0].password, QByteArray(c.password));
            // A valid click already takes the account into the settings, before the outcome is
            // known.
            EXPECT_EQ(settings.username, QByteArray(c.user));
            EXPECT_FALSE(LoginEnabled());
            EXPECT_EQ(context.login->status.load(), login_status::kRunning);
            // Let the poll see a refusal, so the next case can click again.
            context.login->status.store(login_status::kRefused);
            ASSERT_TRUE(WaitForOutcome(3000));
        } else {
            EXPECT_TRUE(requests.empty());
            EXPECT_EQ(Text("tips"), Lang(QString::fromLatin1(c.key)));
            EXPECT_FALSE(Text("tips").isEmpty());
            EXPECT_EQ(TipColor(), kErrorColour);
            EXPECT_TRUE(LoginEnabled());
            // A refused input leaves both fields as typed.
            EXPECT_EQ(Text("username_edit"), QString::fromUtf8(c.user));
            EXPECT_EQ(Text("pwd_edit"), QString::fromUtf8(c.password));
        }
    }
    // The same rule without the window: an empty result means valid.
    EXPECT_EQ(LoginInputError("abcd", "abcd"), "");
}

TEST_F(LoginWindowTest, EmptyFieldsAreNamedAsSuchAlsoUnderThePlaceholder) {
    // The account field shows its placeholder when nothing is stored or typed: that is no
    // account name with a blank in it, but an empty field.
    const struct {
        const char* code;
        const char* user;  // nullptr: the placeholder as the window shows it
        const char* password;
        const char* key;
    } cases[] = {
        {"eng", nullptr, "", "username_pw_empty"},
        {"eng", nullptr, "secret1", "username_empty"},
        {"eng", "alice", "", "password_empty"},
        {"chs", nullptr, "", "username_pw_empty"},
        {"chs", nullptr, "secret1", "username_empty"},
        {"cht", "alice", "", "password_empty"},
    };
    // Each language's own placeholder text must count as empty, not as a name to check.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + (c.user != nullptr ? c.user : "<placeholder>") +
                     " / " + c.password);
        // The language is switched before Open so the window takes its texts from it.
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR), QString::fromLatin1(c.code));
        Open();
        // The focus starts in the empty account; away from it, the placeholder shows.
        Notify("username_edit", "killfocus");
        // The login below runs with the placeholder still as the account's text unless the case
        // types a name.
        ASSERT_EQ(Text("username_edit"), Lang("username"));
        if (c.user != nullptr) {
            SetText("username_edit", QString::fromUtf8(c.user));
        }
        SetText("pwd_edit", QString::fromUtf8(c.password));
        Click("login_btn");
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(Text("tips"), Lang(QString::fromLatin1(c.key)));
        EXPECT_FALSE(Text("tips").isEmpty());
        EXPECT_TRUE(LoginEnabled());
        // gone is not reset here: the close sets it through TestLoginWindow's destructor.
        window->Close(0);
        Settle();
        window = nullptr;
    }
}

// ---- Options -------------------------------------------------------------------------------

TEST_F(LoginWindowTest, OptionsKeepAutomaticLoginWithinARememberedPassword) {
    // Labels act as their boxes. Turning remember off also turns automatic off, turning automatic
    // on also turns remember on, and turning automatic off leaves remember as it was.
    const struct {
        bool remember, automatic;  // before the click, in the settings and the boxes
        const char* click;
        bool rememberAfter, automaticAfter;
    } cases[] = {
        {true, true, "remeberbox", false, false},   {true, false, "remeberbox", false, false},
        {false, false, "remeberbox", true, false},  {true, true, "remepwd_lab", false, false},
        {false, false, "remepwd_lab", true, false}, {false, false, "autologbox", true, true},
        {true, true, "autologbox", true, false},    {true, false, "autologbox", true, true},
        {false, false, "auto_lab", true, true},     {true, true, "auto_lab", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.click) + (c.remember ? " remember" : "") +
                     (c.automatic ? " auto" : ""));
        settings.remember_pw = c.remember ? "1" : "0";
        settings.auto_login = c.automatic ? "1" : "0";
        Open();
        Click(c.click);
        EXPECT_EQ(On("remeberbox"), c.rememberAfter);
        EXPECT_EQ(On("autologbox"), c.automaticAfter);
        // Off holds at once; on waits for a login that succeeds.
        EXPECT_EQ(settings.remember_pw, c.remember && c.rememberAfter ? "1" : "0");
        EXPECT_EQ(settings.auto_login, c.automatic && c.automaticAfter ? "1" : "0");
        window->Close(0);
        Settle();
        ASSERT_TRUE(gone);
        window = nullptr;
    }
}

// The options chosen in the window are kept for the next start only with a login that
// succeeded: one that fails, or none at all, would otherwise start the next run with a login
// that fails at once.
TEST_F(LoginWindowTest, OptionsAreKeptOnlyWithALoginThatSucceeds) {
    test::ModalResponder::Answer(1);  // the main window's box about its missing version file
    Open();
    Click("autologbox");  // also selects the remember box
    Login("alice", "wonder1");
    ASSERT_EQ(requests.size(), 1u);
    // The account and password go into the settings with the click, unlike the options.
    EXPECT_EQ(settings.username, "alice");
    EXPECT_EQ(settings.password, "wonder1");
    EXPECT_EQ(settings.auto_login, "0") << "not before the login succeeded";
    EXPECT_EQ(settings.remember_pw, "0");

    // Refused: still nothing kept, and the boxes stay as the user set them.
    context.login->SetFailureText(QStringLiteral("Wrong user name or password."));
    context.login->status.store(login_status::kRefused);
    ASSERT_TRUE(WaitForOutcome(3000));
    EXPECT_EQ(settings.auto_login, "0");
    EXPECT_EQ(settings.remember_pw, "0");
    EXPECT_TRUE(On("autologbox"));
    EXPECT_TRUE(On("remeberbox"));

    // The next login succeeds: now both are kept.
    Login("alice", "wonder1");
    // An answer starting "yes|" is what a success carries; the main window gets it as is.
    context.login->SetAnswer(QStringLiteral("yes|0000srvtype,vip|days,30_"));
    context.login->status.store(login_status::kSucceeded);
    ASSERT_TRUE(WaitForOutcome(3000));
    // Success deletes the login window, which then must not be closed again.
    ASSERT_TRUE(gone) << Text("tips").toStdString();
    window = nullptr;
    EXPECT_EQ(settings.auto_login, "1");
    EXPECT_EQ(settings.remember_pw, "1");
}

TEST_F(LoginWindowTest, ASuccessfulLoginKeepsOptionsSwitchedOff) {
    settings.username = "demo";
    settings.password = "demo123";
    settings.remember_pw = "1";
    settings.auto_login = "0";
    test::ModalResponder::Answer(1);
    Open();
    // Switching remember off is kept at once, before any login.
    Click("remeberbox");  // forgotten at once
    EXPECT_EQ(settings.remember_pw, "0");
    Click("login_btn");
    ASSERT_EQ(requests.size(), 1u);
    context.login->SetAnswer(QStringLiteral("yes|0000srvtype,vip|days,30_"));
    context.login->status.store(login_status::kSucceeded);
    ASSERT_TRUE(WaitForOutcome(3000));
    ASSERT_TRUE(gone);
    window = nullptr;
    EXPECT_EQ(settings.remember_pw, "0");
    EXPECT_EQ(settings.auto_login, "0");
}

// ---- Outcomes ------------------------------------------------------------------------------

TEST_F(LoginWindowTest, EachFailedStatusShowsItsTextAndFreesTheButton) {
    // A refusal shows "Login failed" followed by the server's reason when there is one; every
    // other failed status has its own language text.
    const struct {
        int status;
        const char* failure;
        QString expected;
    } cases[] = {
        {login_status::kRefused, "Account suspended", "Login failed: Account suspended"},
        {login_status::kRefused, "", "Login failed"},
        {login_status::kNetworkError, "", Lang("str_login_neterr")},
        {login_status::kNameNotResolved, "", Lang("str_login_domerr")},
        {login_status::kTimedOut, "", Lang("str_login_timeout")},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        requests.clear();
        Login("alice", "wonder1");
        ASSERT_EQ(requests.size(), 1u);
        requests.clear();
        EXPECT_FALSE(LoginEnabled());

        // Nothing happens while the exchange runs.
        window->SendMessage(WM_TIMER, LoginWindow::kStatusTimer);
        EXPECT_FALSE(LoginEnabled());

        context.login->SetFailureText(QString::fromUtf8(c.failure));
        context.login->status.store(c.status);
        ASSERT_TRUE(WaitForOutcome(3000)) << "the 200 ms poll acts on its own";
        EXPECT_EQ(Text("tips"), c.expected);
        EXPECT_EQ(TipColor(), kErrorColour);
        // The typed account survives the failure, and the window stays for another try.
        EXPECT_EQ(Text("username_edit"), "alice");
        EXPECT_FALSE(gone);
        EXPECT_EQ(main, nullptr);
    }
}

// Each language joins the refusal and its reason with its own separator, as the expected lines
// show: ": " in English and a full-width colon in the Chinese ones.
TEST_F(LoginWindowTest, ARefusalAndItsReasonAreJoinedAsTheLanguageWritesThem) {
    const struct {
        const char* code;
        const char* reason;
        const char* shown;
    } cases[] = {
        {"eng", "Wrong user name or password.", "Login failed: Wrong user name or password."},
        {"chs", "用户名或密码错误。", "登录失败：用户名或密码错误。"},
        {"cht", "帳號或密碼錯誤。", "登入失敗：帳號或密碼錯誤。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR), QString::fromLatin1(c.code));
        Open();
        Login("alice", "wonder1");
        ASSERT_EQ(requests.size(), 1u);
        requests.clear();
        context.login->SetFailureText(QString::fromUtf8(c.reason));
        context.login->status.store(login_status::kRefused);
        ASSERT_TRUE(WaitForOutcome(3000));
        EXPECT_EQ(Text("tips"), QString::fromUtf8(c.shown));
        window->Close(0);
        Settle();
        window = nullptr;
    }
}

TEST_F(LoginWindowTest, ProgressTextFromTheWorkerThreadReachesTheTipsLine) {
    Open();
    SetText("tips", "old");
    Login("alice", "wonder1");
    ASSERT_EQ(uis.size(), 1u);
    // The worker calls through its LoginUi on a thread of its own; the tips line changes only once
    // the window's queue runs.
    std::thread([ui = uis[0]] { ui.showTip(QStringLiteral("Logging in")); }).join();
    EXPECT_EQ(Text("tips"), "old") << "only through the window's queue";
    Settle();
    EXPECT_EQ(Text("tips"), "Logging in");
    // Progress shows in grey 0x666666, not in the error colour.
    EXPECT_EQ(TipColor(), QColor(0x66, 0x66, 0x66));

    // A worker that outlives the window is not heard any more.
    window->Close(0);
    Settle();
    ASSERT_TRUE(gone);
    window = nullptr;
    // No window exists any more, so this call and the Settle after it must pass without reaching
    // one.
    std::thread([ui = uis[0]] { ui.showTip(QStringLiteral("late")); }).join();
    Settle();
}

TEST_F(LoginWindowTest, ClosingDuringALoginEndsTheClient) {
    Open();
    Login("alice", "wonder1");
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_FALSE(LoginEnabled());
    // A login is running, yet closing still ends the client through the quit hook.
    Click("closebtn");
    EXPECT_EQ(quits, 1);
}

TEST_F(LoginWindowTest, ClosingTheWindowAnyOtherWayEndsTheClientToo) {
    Open();
    window->Close(0);
    Settle();
    EXPECT_TRUE(gone);
    window = nullptr;
    // Closing the only window leaves nothing behind, so the client ends.
    EXPECT_EQ(quits, 1) << "no window would be left";
}

TEST_F(LoginWindowTest, EscapeDoesNotCloseAndMinimiseIconifies) {
    Open();
    // Escape goes through the window's message path and must neither close the window nor quit.
    window->SendMessage(WM_KEYDOWN, VK_ESCAPE);
    Settle();
    EXPECT_FALSE(gone);
    EXPECT_EQ(quits, 0);
    Click("minbtn");
    EXPECT_TRUE(WaitUntil([this] { return window->IsMinimized(); }, 2000));
    EXPECT_FALSE(gone);
}

// ---- Links ---------------------------------------------------------------------------------

// The built-in site in the form the browser gets it: http unless the deployment names a scheme.
QString BuiltInSiteOpened() {
    // Only scheme and host are kept, the same form the window hands to the browser. The result is
    // empty if the built-in address does not parse, which the tests refuse.
    const std::optional<QUrl> url = ParseWebLink(QString::fromLatin1(deployment::kAccountBase));
    return url ? url->scheme() + QStringLiteral("://") + url->host() : QString();
}

TEST_F(LoginWindowTest, RegistrationAndLostPasswordOpenTheSitePages) {
    const QString builtIn = QString::fromLatin1(deployment::kAccountBase);
    const QString builtInOpened = BuiltInSiteOpened();
    ASSERT_FALSE(builtInOpened.isEmpty());
    const struct {
        QByteArray versionIni;  // empty: no file
        QString site;
        QString opened;  // the site as the pages are handed to the browser
    } cases[] = {
        {"", builtIn, builtInOpened},
        {"[URL]\nsite=" + Enc("https://site.example") + "\n", "https://site.example",
         "https://site.example"},
        {"[URL]\nsite=" + Enc("Site.Example:8080") + "\n", "Site.Example:8080",
         "http://site.example:8080"},
        {"[URL]\nsite=site未知\n", builtIn, builtInOpened},
        // A decoded value that could be taken for an option of the opener, a path or another
        // scheme is not used.
        {"[URL]\nsite=" + Enc("-x") + "\n", builtIn, builtInOpened},
        {"[URL]\nsite=" + Enc("/etc/shadow") + "\n", builtIn, builtInOpened},
        {"[URL]\nsite=" + Enc("file:///etc") + "\n", builtIn, builtInOpened},
    };
    // The referrer appears as fromuid only in the registration link.
    settings.refer = "77";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versionIni.toStdString());
        // Removed for each case, so the case without a file really has none.
        QFile::remove(dir.File("config/version.ini"));
        if (!c.versionIni.isEmpty()) {
            WriteVersionIni(c.versionIni);
        }
        opened.clear();
        Open();
        EXPECT_EQ(window->Site(), c.site);
        Click("register_lab");
        Click("getpwd_lab");
        EXPECT_EQ(opened,
                  QStringList({c.opened + "/member.php?mod=register&fromuid=77",
                               c.opened + "/member.php?mod=logging&action=login&viewlostpw=1"}));
        window->Close(0);
        Settle();
        window = nullptr;
    }
}

// Without a program to open web pages the links say so, with the address to open by hand.
TEST_F(LoginWindowTest, ALinkThatCannotBeOpenedSaysWhy) {
    const struct {
        OpenResult result;
        const char* key;  // nullptr: no box
    } cases[] = {
        {OpenResult::NoOpener, "msg_no_link_opener"},
        {OpenResult::NotStarted, "msg_link_failed"},
        {OpenResult::Opened, nullptr},
    };
    Open();
    // The fixture's settings give no referrer, so fromuid is empty here.
    const QString address = BuiltInSiteOpened() + "/member.php?mod=register&fromuid=";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "opened");
        test::ModalResponder::Reset();
        test::ModalResponder::Answer(1);
        openResult = c.result;
        Click("register_lab");
        const auto seen = test::ModalResponder::Seen_();
        if (c.key == nullptr) {
            EXPECT_TRUE(seen.isEmpty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1);
        // The box is an OK box whose text is the language's message with the address put in.
        EXPECT_EQ(seen[0].description,
                  "ok|" + FillPlaceholder(Lang(QString::fromLatin1(c.key)), address));
        // Only the message for a missing opener names xdg-open.
        EXPECT_TRUE(seen[0].description.contains("xdg-open") == (c.result == OpenResult::NoOpener));
    }
}

TEST_F(LoginWindowTest, ARegistrationLinkThatFailsTheCheckOpensNothing) {
    // The referrer's id is the settings file's; one with a blank makes no address to open.
    settings.refer = "7 7";
    Open();
    Click("register_lab");
    Click("getpwd_lab");
    // Only the lost-password page opens; the registration link with the bad referrer adds nothing
    // to `opened`.
    EXPECT_EQ(opened, QStringList{BuiltInSiteOpened() +
                                  "/member.php?mod=logging&action=login&viewlostpw=1"});
}

// ---- From the update window -----------------------------------------------------------------

TEST_F(LoginWindowTest, TheUpdateWindowsHandOverOpensTheLoginWindow) {
    // The window that OpenLoginWindow shows is found as the one visible top-level widget that was
    // not there before.
    const QWidgetList before = QApplication::topLevelWidgets();
    OpenLoginWindow(context);
    Settle();
    QWidgetList fresh;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!before.contains(w) && w->isVisible()) {
            fresh.append(w);
        }
    }
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0]->size(), QSize(800, 572));
    EXPECT_EQ(fresh[0]->windowTitle(), Lang("rideze"));
    EXPECT_EQ(quits, 0);
    // It deletes itself once closed.
    QPointer<QWidget> host = fresh[0];
    host->close();
    Settle();
    // Either the host has been deleted or at least it is hidden within 2 s.
    EXPECT_TRUE(WaitUntil([&] { return host.isNull() || !host->isVisible(); }, 2000));
}

// ---- Whole logins ----------------------------------------------------------------------------

// Logins through the real worker: against the local account service, and against loopback
// servers that are down, slow or answer nonsense.
class LoginExchangeTest : public LoginWindowTest {
protected:
    // Every login in these tests starts a real worker thread, which the destructor or the test
    // joins.
    LoginExchangeTest() { realWorker = true; }

    // The account service runs with the demo data, logging to account.log, and the worker is
    // pointed at its address.
    void StartService() {
        ASSERT_TRUE(
            service_.Start(RIDEZE_ACCOUNT_BIN, RIDEZE_DEMO_DATA, {}, dir.File("account.log")))
            << service_.Error();
        serviceUrl = QStringLiteral("http://127.0.0.1:%1/windows/login.php").arg(service_.Port());
        UseLoginUrl(serviceUrl);
    }
    // "<absent>" is the answer when state/version.ini has no loginURL.
    QString StoredLoginUrl() {
        QString out;
        // The user's copy: the installed file is never written.
        platform::profile().ReadString("URL", "loginURL", "<absent>", out, 4096,
                                       dir.File("state/version.ini"));
        return out;
    }

    QString serviceUrl;

private:
    test::AccountServiceProcess service_;
};

TEST_F(LoginExchangeTest, SuccessfulLoginHandsOverToTheMainWindow) {
    StartService();
    WriteVersionIni("[URL]\nsite=" + Enc("http://site.example") + "\n");
    settings.username = "demo";
    settings.password = "demo123";
    Open();
    Click("login_btn");
    // The real exchange takes longer than the stored statuses do, so this waits up to the default
    // 15 s.
    ASSERT_TRUE(WaitForOutcome()) << Text("tips").toStdString();
    ASSERT_TRUE(gone) << "the login window closes: " << Text("tips").toStdString();
    ASSERT_NE(main, nullptr);
    // A second start of the program finds it by its class name.
    EXPECT_EQ(CWindowWnd::FindByClass(QStringLiteral("QexFrame")), main);
    EXPECT_TRUE(mainAnswer.startsWith("yes|"));
    EXPECT_EQ(mainSite, "http://site.example");
    EXPECT_EQ(context.login->ActiveUrl(), serviceUrl);
    EXPECT_TRUE(main->IsVisible()) << "the start-up step shows it";
    ASSERT_NE(main->ShapedWindow(), nullptr);
    EXPECT_EQ(main->ShapedWindow()->Attached(), main);
    // Placed through its shaped window: inside the work area, the main window carried in the
    // middle of its shadow.
    const QRect shadow = main->ShapedWindow()->Layered()->Geometry();
    // The shadow lies inside the work area. When it fits, it is centred within 2 pixels, which
    // allows for rounding, and the main window sits centred in it as well.
    const QRect work = WorkAreaAt(shadow.center());
    EXPECT_GE(shadow.left(), work.left());
    EXPECT_GE(shadow.top(), work.top());
    if (shadow.width() <= work.width() && shadow.height() <= work.height()) {
        EXPECT_LE((shadow.center() - work.center()).manhattanLength(), 2);
    }
    EXPECT_LE((main->GetWindowRect().center() - shadow.center()).manhattanLength(), 2);
    EXPECT_TRUE(main->Tray() != nullptr);
    // At least the first bucket of the catalogue has servers, from the demo data.
    EXPECT_FALSE(main->Catalogue().buckets[0].isEmpty()) << "the demo servers arrived";
    // A success stores the address that worked, encoded, in the user's copy of version.ini.
    EXPECT_EQ(StoredLoginUrl(), EncodeUrlValue(serviceUrl));
    EXPECT_EQ(quits, 0);
}

TEST_F(LoginExchangeTest, KeysAloneLogInFromAFreshStartInEachLanguage) {
    StartService();
    for (const char* code : {"chs", "cht", "eng"}) {
        SCOPED_TRACE(code);
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR), QString::fromLatin1(code));
        // With no stored account, the first focus is the account field, where the keys below land.
        settings.username.clear();
        settings.password.clear();
        Open();
        // Typed where the focus is, as a keyboard does: the account, Tab, the password, Enter.
        QTest::keyClicks(QApplication::focusWidget(), "demo");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), "demo123");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(WaitForOutcome()) << Text("tips").toStdString();
        ASSERT_TRUE(gone) << Text("tips").toStdString();
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(main->IsVisible());
        EXPECT_EQ(settings.username, "demo");
        // The main window of each language is deleted once its probes are idle, so the next pass
        // builds and checks a fresh one.
        WaitForProbes();
        delete main;
        main = nullptr;
        window = nullptr;
        Settle();
    }
}

TEST_F(LoginExchangeTest, RefusalsFromTheServiceShowItsReason) {
    StartService();
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"demo", "wrong99"}, {"nobody", "demo123"}};
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The window stays open after the first refusal and takes the second login in the same
        // window.
        Login(c.user, c.password);
        ASSERT_TRUE(WaitForOutcome());
        EXPECT_FALSE(gone);
        EXPECT_EQ(Text("tips"), "Login failed: Wrong user name or password.");
        EXPECT_EQ(main, nullptr);
    }
    // The service writes its log line once the answer is out: the window may have it first.
    EXPECT_TRUE(
        test::WaitUntil([this] { return dir.Read("account.log").contains("refused"); }, 10000))
        << dir.Read("account.log").constData();
}

TEST_F(LoginExchangeTest, BadServersNeverHangTheWindow) {
    // Short limits, so the silent server times out quickly.
    HttpLimits limits;
    // With 1500 ms for each stage, the silent server's timeout comes well inside the 8 s that each
    // case is allowed.
    limits.resolveTimeoutMs = 1500;
    limits.connectTimeoutMs = 1500;
    limits.sendTimeoutMs = 1500;
    limits.receiveTimeoutMs = 1500;
    context.http = limits;

    const QString failed = Lang("str_logfailed");
    // A closed port and a reply that is not HTTP both read as network errors. A server that never
    // answers times out. An empty body, "yes" with no verdict, or a 500 give the plain failure
    // text. "no|Try later" adds its reason.
    const struct {
        const char* what;
        QByteArray reply;  // "-": nobody listens; empty: never answers
        QString tips;
    } cases[] = {
        {"down", "-", Lang("str_login_neterr")},
        {"slow", "", Lang("str_login_timeout")},
        {"empty body", CannedServer::Ok(""), failed},
        {"no verdict", CannedServer::Ok("yes"), failed},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         failed},
        {"not http", "garbage\r\n\r\n", Lang("str_login_neterr")},
        {"refused", CannedServer::Ok("no|Try later"), failed + ": Try later"},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared in the loop, so each case's server is destroyed at the end of the case, after
        // its worker has been joined below.
        std::unique_ptr<CannedServer> server;
        if (c.reply == "-") {
            // No server for this case: the address points at a port nobody listens on.
            UseLoginUrl(QStringLiteral("http://127.0.0.1:%1/windows/login.php").arg(ClosedPort()));
        } else {
            server = std::make_unique<CannedServer>(c.reply);
            ASSERT_NE(server->Port(), 0);
            UseLoginUrl(server->Url());
        }
        QElapsedTimer t;
        t.start();
        Login("alice", "wonder1");
        ASSERT_TRUE(WaitForOutcome(10000));
        // The whole case, including the timeout, must finish within 8 s.
        EXPECT_LT(t.elapsed(), 8000);
        EXPECT_FALSE(gone);
        EXPECT_EQ(Text("tips"), c.tips);
        EXPECT_EQ(main, nullptr) << "no main window from a failed login";
        // The worker is done before its server goes.
        for (std::thread& w : workers) {
            w.join();
        }
        workers.clear();
    }
}

TEST_F(LoginExchangeTest, AnAnswerWithoutServersStillHandsOver) {
    // An account header and no server records: the login is valid, the list is the main
    // window's business.
    const QByteArray answer = "yes|0000srvtype,vip|days,30_";
    // Lives until the end of the test, after the destructor of the fixture has not yet joined the
    // worker; the wait below ensures the exchange has finished first.
    CannedServer server(CannedServer::Ok(answer));
    UseLoginUrl(server.Url());
    test::ModalResponder::Answer(1);  // should the main window miss its version file
    Open();
    Login("alice", "wonder1");
    ASSERT_TRUE(WaitForOutcome());
    ASSERT_TRUE(gone) << Text("tips").toStdString();
    ASSERT_NE(main, nullptr);
    // The main window gets the server's answer unchanged, even though it lists no servers.
    EXPECT_EQ(mainAnswer, QString::fromLatin1(answer));
    EXPECT_TRUE(main->IsVisible());
}

}  // namespace
}  // namespace rideze
