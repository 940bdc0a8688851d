/*
 * Tests the web pane in three layers. With a WebNavigationRecorder in force, panes only record the
 * addresses they are sent to and build no view, which tests address checking, home-page rules and
 * the host-info question. Without a recorder, a real engine view loads pages from an in-process
 * httplib server on loopback, and a Handler collects completions, failures and titles. The
 * certificate tests make authorities and leaves with the openssl program. They check the pure
 * verdict function and then real https loads. Tests that drive the real engine first assert that
 * no recorder is active, and they are skipped under AddressSanitizer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QMetaEnum>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTest>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/Workspace.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "support/TestWindow.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWeb.h"
#include "ui/toolkit/web/PaneCertificates.h"

namespace rideze {
namespace {

using test::TestWindow;
using test::WebNavigationRecorder;

// Runs a fixed five passes of pending events, not a wait for a condition. This gives showing,
// layout and deferred work queued by the last step a chance to run before the test looks at the
// result.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Runs the event loop until `done` holds or `ms` pass; true when it held.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    // The 20 s default matches the "did not finish loading in 20 s" messages of the loading tests.
    return test::WaitUntil(done, ms);
}

// Wraps `body` in Window markup whose size matches the 800x572 passed to Create. The window is
// made without a parent, then shown and settled, so its controls exist before a caller uses Find
// on them.
std::unique_ptr<TestWindow> Open(const QString& body) {
    auto win = std::make_unique<TestWindow>(QStringLiteral("<Window size=\"800,572\">") + body +
                                            QStringLiteral("</Window>"));
    win->Create(nullptr, "test", UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572);
    win->ShowWindow(true, true);
    Settle();
    return win;
}

// A handler as the main window writes it: it answers the host-info question and keeps what
// it was asked and told.
class Handler : public CWebBrowserEventHandler {
public:
    // With no flags the handler defers to the base class's answer, which the "default handler"
    // case expects to leave flags at 0.
    explicit Handler(std::optional<std::uint32_t> flags) : flags_(flags) {}

    // Records a copy of `info` as it arrived, before any change, so tests can check the defaults
    // the pane passes in. With flags set it overwrites them, clears the double-click field and
    // reports that it answered.
    bool GetHostInfo(DocHostUiInfo& info) override {
        asked.push_back(info);
        if (!flags_) {
            return CWebBrowserEventHandler::GetHostInfo(info);
        }
        info.dwFlags = *flags_;
        info.dwDoubleClick = 0;
        return true;
    }
    void NavigateComplete(CWebBrowserUI*, const QString& url) override { completed.append(url); }
    void NavigateError(CWebBrowserUI*, const QString& url) override { failed.append(url); }
    void TitleChange(CWebBrowserUI*, const QString& title) override { titles.append(title); }

    // One entry per question the pane asked; the tests expect exactly one per pane, whichever
    // comes first, handler or widget.
    std::vector<DocHostUiInfo> asked;
    QStringList completed;
    QStringList failed;
    QStringList titles;

private:
    std::optional<std::uint32_t> flags_;
};

// No recorder here, so panes in these tests build real QWebEngineViews and load over the network.
class WebBrowserTest : public test::AppFixture {};

// Window tests own a recorder: panes record where they are sent and load nothing.
class WebRecorderTest : public test::AppFixture {
protected:
    // Constructed before each test body and destroyed after it, so it is the active recorder for
    // the whole test.
    WebNavigationRecorder recorder;
};

// Plain TEST with no fixture: AddressToUrl is static and needs no window. Each row traces an
// address to the URL text it becomes. "host.example:8080" shows that a host:port prefix is not
// taken for a scheme. Whitespace is trimmed, any case of about:blank becomes lowercase, and an
// empty address becomes about:blank. Refused rows yield an empty QUrl, whose string form is "".
TEST(WebAddressTest, AddressesWithoutSchemeAreHttpAndOnlyWebPagesPass) {
    const struct {
        const char* address;
        const char* url;
    } cases[] = {
        {"host.example/windows/right.php?key=abc", "http://host.example/windows/right.php?key=abc"},
        {"127.0.0.1:8080/page", "http://127.0.0.1:8080/page"},
        {"host.example:8080/page", "http://host.example:8080/page"},  // not a scheme
        {"  host.example/news  ", "http://host.example/news"},
        {"https://host.example/a?b=c", "https://host.example/a?b=c"},
        {"http://host.example:81/", "http://host.example:81/"},
        {"about:blank", "about:blank"},
        {"ABOUT:BLANK", "about:blank"},
        {"", "about:blank"},
        // Refused: an empty URL.
        {"/etc/passwd", ""},
        {"etc/passwd", ""},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"about:config", ""},
        {"http://user@host.example/", ""},
    };
    // The string forms are compared, and the input address is printed on a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(CWebBrowserUI::AddressToUrl(QString::fromUtf8(c.address)).toString(),
                  QString::fromUtf8(c.url))
            << c.address;
    }
}

// Checks that addresses are recorded as given rather than normalised, kept per pane and in the
// order across panes, while no engine view is made.
TEST_F(WebRecorderTest, PanesRecordTheirNavigationsInOrderAndMakeNoView) {
    // "ie" has autonavi, so it is sent to its home page when its widget is made. "newsweb" has a
    // home page but no autonavi, so it never goes there.
    auto win = Open(QStringLiteral(
        "<HorizontalLayout>"
        "<WebBrowser name=\"ie\" homepage=\"host.example/portal\" autonavi=\"true\"/>"
        "<WebBrowser name=\"newsweb\" homepage=\"host.example/unused\"/>"
        "</HorizontalLayout>"));
    auto* ie = win->Find<CWebBrowserUI>("ie");
    auto* news = win->Find<CWebBrowserUI>("newsweb");
    ASSERT_NE(ie, nullptr);
    ASSERT_NE(news, nullptr);
    EXPECT_EQ(ie->GetClass(), "WebBrowserUI");

    // Tabs chosen the way the main window does: blank first, then the address.
    ie->NavigateUrl("about:blank");
    // The same blank-then-address pair is sent twice so the test can show that repeats are each
    // recorded, not collapsed.
    ie->NavigateUrl("host.example/windows/right.php?key=abc");
    news->NavigateUrl("about:blank");
    news->NavigateUrl("host.example/news");
    ie->NavigateUrl("about:blank");
    ie->NavigateUrl("host.example/windows/right.php?key=abc");
    // Hiding and showing the window does not send the pane home again.
    win->ShowWindow(false);
    win->ShowWindow(true, true);
    Settle();

    // Five entries for "ie": the home page from window creation, then the four NavigateUrl calls,
    // in order.
    EXPECT_EQ(
        recorder.Navigations("ie"),
        QStringList({"host.example/portal", "about:blank", "host.example/windows/right.php?key=abc",
                     "about:blank", "host.example/windows/right.php?key=abc"}));
    EXPECT_EQ(recorder.Navigations("newsweb"), QStringList({"about:blank", "host.example/news"}));
    const QList<std::pair<QString, QString>> all = recorder.All();
    // 7 = five "ie" entries + two "newsweb" entries. Index 0 is ie's home page and index 1 its
    // first blank, so indices 2 and 3 prove All() keeps the interleaving across panes.
    ASSERT_EQ(all.size(), 7);
    EXPECT_EQ(all[2], std::make_pair(QStringLiteral("ie"),
                                     QStringLiteral("host.example/windows/right.php?key=abc")));
    EXPECT_EQ(all[3], std::make_pair(QStringLiteral("newsweb"), QStringLiteral("about:blank")));
    // CurrentUrl holds the normalised URL (scheme added), while the recorder keeps the raw
    // address.
    EXPECT_EQ(ie->CurrentUrl(), "http://host.example/windows/right.php?key=abc");

    // With a recorder active, neither pane nor the window holds any engine view.
    EXPECT_EQ(ie->View(), nullptr);
    EXPECT_EQ(news->View(), nullptr);
    EXPECT_TRUE(win->GetHWND()->findChildren<QWebEngineView*>().isEmpty());
}

// Rule checked here: the home page is sent once, when the widget is first made, only with autonavi
// on, a non-empty home page and no address asked for earlier.
TEST_F(WebRecorderTest, HomePageGoesOnceWhenTheWidgetIsMadeUnlessAnAddressCameFirst) {
    const struct {
        const char* what;
        bool autonavi;
        const char* homepage;
        const char* askedBefore;  // NavigateUrl before the widget exists, or nullptr
        QStringList expected;
    } cases[] = {
        {"auto", true, "host.example/home", nullptr, {"host.example/home"}},
        {"no auto", false, "host.example/home", nullptr, {}},
        {"auto, no page", true, "", nullptr, {}},
        {"asked first", true, "host.example/home", "host.example/x", {"host.example/x"}},
    };
    for (const auto& c : cases) {
        recorder.Clear();
        // A fresh pane per row, destroyed at the end of the loop body; the recorder is cleared
        // first so rows do not mix.
        CWebBrowserUI pane;
        pane.SetName("pane");
        // Attributes are applied as a skin would apply them, using the same strings
        // ("true"/"false") the markup uses.
        pane.ApplyAttributeList(
            QStringLiteral("homepage=\"%1\" autonavi=\"%2\"")
                .arg(QString::fromUtf8(c.homepage),
                     c.autonavi ? QStringLiteral("true") : QStringLiteral("false")));
        if (c.askedBefore != nullptr) {
            pane.NavigateUrl(QString::fromUtf8(c.askedBefore));
        }
        // Before any widget exists only the early address is recorded; the home page has not gone
        // yet in any row.
        EXPECT_TRUE(recorder.Navigations("pane") ==
                    (c.askedBefore != nullptr ? QStringList{c.askedBefore} : QStringList{}))
            << c.what;
        pane.GetWidget();
        // A widget made again (its window closed under it) does not go home twice.
        delete pane.GetWidget();
        pane.GetWidget();
        EXPECT_EQ(recorder.Navigations("pane"), c.expected) << c.what;
        EXPECT_EQ(pane.View(), nullptr) << c.what;
    }
}

// A refused address returns false, records nothing and leaves CurrentUrl at the last accepted
// page.
TEST_F(WebRecorderTest, AddressesThatFailTheCheckAreNotLoaded) {
    CWebBrowserUI pane;
    pane.SetName("pane");
    EXPECT_TRUE(pane.NavigateUrl("host.example/a"));
    for (const char* address :
         {"/etc/passwd", "file:///etc/passwd", "data:text/html,x", "javascript:alert(1)", "-o/x"}) {
        EXPECT_FALSE(pane.NavigateUrl(QString::fromUtf8(address))) << address;
    }
    EXPECT_EQ(recorder.Navigations("pane"), QStringList{"host.example/a"});
    EXPECT_EQ(pane.CurrentUrl(), "http://host.example/a");

    // The skin's home page passes the same check, else the pane has none.
    for (const char* homepage : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)"}) {
        recorder.Clear();
        CWebBrowserUI home;
        home.SetName("home");
        home.ApplyAttributeList(
            QStringLiteral("homepage=\"%1\" autonavi=\"true\"").arg(QString::fromUtf8(homepage)));
        EXPECT_TRUE(home.GetHomePage().isEmpty()) << homepage;
        home.GetWidget();
        EXPECT_TRUE(recorder.All().isEmpty()) << homepage;
    }
}

// The host flags decide the frame: 12 and 4 give NoFrame, while 8 and 0 keep the default
// StyledPanel, so the 4 bit is the one that removes the border. The question is asked once, either
// when the widget is made with a handler already set, or when a handler is set after the widget
// exists.
TEST_F(WebRecorderTest, HostInfoIsAskedWithDefaultsAndTheAnswerKept) {
    const struct {
        const char* what;
        std::optional<std::uint32_t> answer;  // nullopt: the handler keeps the default
        bool handlerFirst;                    // handler set before the widget is made
        std::uint32_t flags;
        QFrame::Shape frame;
    } cases[] = {
        {"main window", 12, true, 12, QFrame::NoFrame},
        {"main window, set late", 12, false, 12, QFrame::NoFrame},
        {"no border", 4, true, 4, QFrame::NoFrame},
        {"no scroll bars", 8, true, 8, QFrame::StyledPanel},
        {"default handler", std::nullopt, true, 0, QFrame::StyledPanel},
    };
    for (const auto& c : cases) {
        Handler handler(c.answer);
        CWebBrowserUI pane;
        // Setting a handler before any widget asks nothing; the question waits until there is a
        // widget to apply the answer to.
        if (c.handlerFirst) {
            pane.SetWebBrowserEventHandler(&handler);
            EXPECT_TRUE(handler.asked.empty()) << c.what << ": asked before any widget";
        }
        auto* frame = qobject_cast<QFrame*>(pane.GetWidget());
        ASSERT_NE(frame, nullptr) << c.what;
        // Late case: the widget is first made with the default frame, and setting the handler then
        // asks and applies the answer to the existing frame.
        if (!c.handlerFirst) {
            EXPECT_EQ(frame->frameShape(), QFrame::StyledPanel) << c.what;
            pane.SetWebBrowserEventHandler(&handler);
        }
        EXPECT_EQ(pane.GetWebBrowserEventHandler(), &handler);
        // Exactly one question in both orders, always with the same defaults (size 20, flags 0,
        // double-click 0), whatever the handler answers.
        ASSERT_EQ(handler.asked.size(), 1u) << c.what;
        EXPECT_EQ(handler.asked[0].cbSize, 20u) << c.what;
        EXPECT_EQ(handler.asked[0].dwFlags, 0u) << c.what;
        EXPECT_EQ(handler.asked[0].dwDoubleClick, 0u) << c.what;
        EXPECT_EQ(pane.HostInfo().cbSize, 20u) << c.what;
        EXPECT_EQ(pane.HostInfo().dwFlags, c.flags) << c.what;
        EXPECT_EQ(pane.HostInfo().dwDoubleClick, 0u) << c.what;
        EXPECT_EQ(frame->frameShape(), c.frame) << c.what;
        pane.SetWebBrowserEventHandler(nullptr);
    }
}

// A second recorder cannot be made while one lives: its constructor throws std::logic_error. The
// first stays active and keeps recording.
TEST_F(WebRecorderTest, OnlyOneRecorderAtATime) {
    EXPECT_EQ(WebNavigationRecorder::Active(), &recorder);
    EXPECT_THROW(WebNavigationRecorder second, std::logic_error);
    // The refused one did not take the place of the first.
    EXPECT_EQ(WebNavigationRecorder::Active(), &recorder);
    CWebBrowserUI pane;
    pane.SetName("pane");
    pane.NavigateUrl("host.example");
    EXPECT_EQ(recorder.Navigations("pane"), QStringList{"host.example"});
}

// Plain TEST, so no fixture recorder. The active pointer is set by a recorder's constructor and
// cleared by its destructor, and a new recorder can take the place after the old one is gone.
TEST(WebRecorderLifetimeTest, RecorderIsInForceOnlyWhileItLives) {
    EXPECT_EQ(WebNavigationRecorder::Active(), nullptr);
    {
        WebNavigationRecorder first;
        EXPECT_EQ(WebNavigationRecorder::Active(), &first);
    }
    EXPECT_EQ(WebNavigationRecorder::Active(), nullptr);
    WebNavigationRecorder again;
    EXPECT_EQ(WebNavigationRecorder::Active(), &again);
}

// ---- a real page load over loopback

// A port on 127.0.0.1 nobody listens on.
int ClosedLoopbackPort() {
    // Binds a loopback socket to port 0 so the kernel picks a free port, reads the port back with
    // getsockname, then closes without ever listening, so nothing accepts on it. It returns 0 when
    // bind or getsockname fails; callers assert a positive port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A server certificate and its key, PEM files.
struct TlsFiles {
    // Paths of PEM files, handed to httplib::SSLServer's constructor as certificate and key.
    std::string certificate;
    std::string key;
};

// Serves fixed routes from its own thread. /page counts hits. /slow blocks until released. /start
// is a full-page link opening a new window on the away host. /second is plain, and /redirect
// points to the away host. The constructor returns only after the server runs. The destructor
// releases /slow first, then stops and joins.
class PageServer {
public:
    // Listens on `address`, a loopback address, over TLS with `tls`'s certificate when given;
    // the pages' links to another host point to `awayBase` ("http://127.0.0.2:PORT").
    explicit PageServer(const char* address = "127.0.0.1",
                        std::string awayBase = "http://127.0.0.2:9",
                        const std::optional<TlsFiles>& tls = std::nullopt)
        : server_(
              tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str())
                  : std::make_unique<httplib::Server>()),
          awayBase_(std::move(awayBase)) {
        // For example, SSLServer could not load the certificate or key. The failure is recorded,
        // port_ stays 0 and no thread starts, so callers' ASSERT_GT on Port() stops the test and
        // the destructor has nothing to join.
        if (!server_->is_valid()) {
            ADD_FAILURE() << "the page server cannot be set up";
            return;
        }
        httplib::Server& server = *server_;
        // Counts every request on any path, even unknown ones, and returns Unhandled so normal
        // routing still runs; Requests() on the away server relies on this.
        server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            requests_.fetch_add(1);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
            // Counts only /page, so tests can tell whether a refused or blank load reached the
            // server.
            hits_.fetch_add(1);
            res.set_content(
                "<html><head><title>Pane page</title></head><body>hello pane</body></html>",
                "text/html");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // The lock is held while setting slowAsked_ and is released by wait while blocked.
            // SlowAsked() lets the test know the request is in flight before it switches the pane.
            std::unique_lock lock(slowMutex_);
            slowAsked_ = true;
            // No answer before the test says so: the load is still running when the pane is
            // sent elsewhere.
            slowReleased_.wait(lock, [this] { return release_; });
            res.set_content("<html><body>late</body></html>", "text/html");
        });
        // A page whose whole surface is a link that asks for a new window elsewhere.
        server.Get("/start", [this](const httplib::Request&, httplib::Response& res) {
            // Two nested animation-frame callbacks set the title only after a frame has been
            // drawn; the click test waits for "drawn" so its click reaches the link.
            res.set_content(
                "<html><head><title>start</title></head><body style=\"margin:0\">"
                // Titled "drawn" once a frame has been drawn, when clicks can reach the link.
                "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
                "{ document.title = 'drawn'; }));</script>"
                "<a href=\"" +
                    awayBase_ +
                    "/new\" target=\"_blank\" style=\"display:block;width:100vw;height:100vh\">"
                    "new window</a></body></html>",
                "text/html");
        });
        server.Get("/second", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>second</body></html>", "text/html");
        });
        // Answers with a redirect to the away host, so the first hop is on the allowed host and
        // only the target is not.
        server.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(awayBase_ + "/moved");
        });
        // The engine keeps connections open; one request each lets stop() return at once.
        server.set_keep_alive_max_count(1);
        // The port is chosen by the system; a failure gives no positive port, so no thread starts
        // and Port() reports the failure.
        port_ = server.bind_to_any_port(address);
        if (port_ > 0) {
            // Busy-waits until the server runs, so a request sent right after the constructor
            // returns is served.
            thread_ = std::thread([this] { server_->listen_after_bind(); });
            while (!server_->is_running()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~PageServer() {
        // A /slow handler still waiting on the condition could keep the server from shutting down,
        // so it is released before stop and join.
        ReleaseSlow();
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Zero or negative when setup failed; every caller asserts a positive port.
    int Port() const { return port_; }
    int Hits() const { return hits_.load(); }
    // Requests of any path.
    int Requests() const { return requests_.load(); }
    bool SlowAsked() const {
        std::lock_guard lock(slowMutex_);
        return slowAsked_;
    }
    void ReleaseSlow() {
        {
            std::lock_guard lock(slowMutex_);
            release_ = true;
        }
        slowReleased_.notify_all();
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> hits_{0};
    std::atomic<int> requests_{0};
    // Read by route handlers on the server thread; const and set before any route is registered.
    const std::string awayBase_;
    // Mutable so the const SlowAsked() can lock it; it guards slowAsked_ and release_.
    mutable std::mutex slowMutex_;
    std::condition_variable slowReleased_;
    bool slowAsked_ = false;
    bool release_ = false;
};

// toPlainText answers through a callback, so events are run until it arrives or 5 s pass. On a
// timeout the text "<no answer>" is returned, which makes any comparison fail visibly.
QString PlainText(QWebEnginePage* page) {
    std::optional<QString> text;
    page->toPlainText([&text](const QString& t) { text = t; });
    if (!WaitFor([&text] { return text.has_value(); }, 5000)) {
        return QStringLiteral("<no answer>");
    }
    return *text;
}

TEST_F(WebBrowserTest, LoadsALoopbackPageGivenWithoutSchemeThenBlank) {
#ifdef RIDEZE_ADDRESS_SANITIZER
    // The real engine is not driven under the sanitizer build; the recorder tests above still run
    // there.
    GTEST_SKIP() << "QtWebEngine's own code trips AddressSanitizer (a sized delete of the wrong "
                    "size when a page goes, allocations it never frees): the real engine is "
                    "driven in the normal build only";
#endif
    // A live recorder would make the pane record instead of load, leaving View() null.
    ASSERT_EQ(WebNavigationRecorder::Active(), nullptr);
    PageServer server;
    ASSERT_GT(server.Port(), 0);
    // Flags 12: the checks below expect no scroll bars and no frame on the view.
    Handler handler(12);

    // The test never deletes the pane; it is handed to the window's root container by Add.
    auto* pane = new CWebBrowserUI;
    pane->SetName("ie");
    pane->SetWebBrowserEventHandler(&handler);
    // Asked before the widget exists: remembered and loaded once the view is made.
    const QString address = QStringLiteral("127.0.0.1:%1/page").arg(server.Port());
    // An address without a scheme, asked before any widget exists: it is kept and loaded once the
    // view is made.
    pane->NavigateUrl(address);
    EXPECT_EQ(pane->View(), nullptr);
    auto win = Open(QStringLiteral("<VerticalLayout name=\"root\"/>"));
    auto* root = win->Find<CContainerUI>("root");
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->Add(pane));
    Settle();
    // The view only exists after the pane is in a shown window and events have run.
    auto* view = qobject_cast<QWebEngineView*>(pane->View());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());

    const QString expected = QStringLiteral("http://127.0.0.1:%1/page").arg(server.Port());
    // Waiting for either outcome ends early on a failure instead of running to the timeout.
    ASSERT_TRUE(WaitFor([&] { return !handler.completed.isEmpty() || !handler.failed.isEmpty(); }))
        << "the page did not finish loading in 20 s";
    EXPECT_EQ(handler.completed, QStringList{expected});
    EXPECT_TRUE(handler.failed.isEmpty()) << handler.failed.join(' ').toStdString();
    EXPECT_GE(server.Hits(), 1);
    // The title arrives through TitleChange, separately from completion, so it is waited for too.
    EXPECT_TRUE(WaitFor([&] { return handler.titles.contains("Pane page"); }, 5000))
        << handler.titles.join('|').toStdString();
    EXPECT_EQ(pane->CurrentUrl(), expected);
    EXPECT_EQ(PlainText(view->page()), "hello pane");
    // The host's answer (flags 12) is in force on the view.
    ASSERT_EQ(handler.asked.size(), 1u);
    // The host answer of 12 is applied to the engine settings as well as to the frame.
    EXPECT_FALSE(view->page()->settings()->testAttribute(QWebEngineSettings::ShowScrollBars));
    EXPECT_EQ(qobject_cast<QFrame*>(pane->GetWidget())->frameShape(), QFrame::NoFrame);

    // A tab switch while a page is still loading: the load cut short is no error.
    handler.completed.clear();
    pane->NavigateUrl(QStringLiteral("127.0.0.1:%1/slow").arg(server.Port()));
    ASSERT_TRUE(WaitFor([&] { return server.SlowAsked(); }));
    pane->NavigateUrl("about:blank");
    pane->NavigateUrl(address);
    ASSERT_TRUE(WaitFor([&] { return handler.completed.contains(expected); }));
    server.ReleaseSlow();
    EXPECT_TRUE(handler.failed.isEmpty()) << handler.failed.join(' ').toStdString();
    // The last completion is /page, after any completion from blank.
    EXPECT_EQ(handler.completed.last(), expected);
    EXPECT_EQ(PlainText(view->page()), "hello pane");

    // Nobody listening: the handler hears of the failure.
    handler.completed.clear();
    // A port with no listener makes the connection fail, so NavigateError gets the normalised URL
    // and no completion comes.
    const int closed = ClosedLoopbackPort();
    ASSERT_GT(closed, 0);
    pane->NavigateUrl(QStringLiteral("127.0.0.1:%1/gone").arg(closed));
    ASSERT_TRUE(WaitFor([&] { return !handler.failed.isEmpty() || !handler.completed.isEmpty(); }));
    EXPECT_EQ(handler.failed, QStringList{QStringLiteral("http://127.0.0.1:%1/gone").arg(closed)});
    EXPECT_TRUE(handler.completed.isEmpty());

    // Blank is a real, empty page.
    handler.completed.clear();
    // The hit count taken before going blank shows that about:blank sends no request to the
    // server.
    const int hits = server.Hits();
    pane->NavigateUrl("about:blank");
    ASSERT_TRUE(WaitFor([&] { return !handler.completed.isEmpty(); }));
    EXPECT_EQ(handler.completed, QStringList{"about:blank"});
    EXPECT_EQ(pane->CurrentUrl(), "about:blank");
    EXPECT_EQ(PlainText(view->page()), "");
    EXPECT_EQ(server.Hits(), hits);

    // The window, and with it the pane and its view, goes before the server and handler. Settle
    // lets events queued by that teardown run inside the test.
    win.reset();
    Settle();
}

TEST_F(WebBrowserTest, PagesStayOnTheAllowedHostsAndTheRestGoesToTheBrowser) {
#ifdef RIDEZE_ADDRESS_SANITIZER
    GTEST_SKIP() << "the real engine is driven in the normal build only";
#endif
    ASSERT_EQ(WebNavigationRecorder::Active(), nullptr);
    // 127.0.0.2 is another host of the loopback network: "elsewhere", without any name lookup.
    // It serves every page, so a pane that went there would be seen.
    PageServer elsewhere("127.0.0.2");
    ASSERT_GT(elsewhere.Port(), 0);
    const QString away = QStringLiteral("http://127.0.0.2:%1").arg(elsewhere.Port());
    // The main server's away links and redirects point at the other server.
    PageServer server("127.0.0.1", away.toStdString());
    ASSERT_GT(server.Port(), 0);
    Handler handler(12);
    auto* pane = new CWebBrowserUI;
    pane->SetName("newsweb");
    pane->SetWebBrowserEventHandler(&handler);
    pane->SetAllowedHosts({QStringLiteral("127.0.0.1")});
    QStringList browser;
    pane->SetBrowserOpener([&browser](const QString& url) {
        browser.append(url);
        return true;
    });
    auto win = Open(QStringLiteral("<VerticalLayout name=\"root\"/>"));
    ASSERT_TRUE(win->Find<CContainerUI>("root")->Add(pane));
    Settle();
    const QString here = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());
    pane->NavigateUrl(here + QStringLiteral("/start"));
    ASSERT_TRUE(
        WaitFor([&] { return handler.completed.contains(here + QStringLiteral("/start")); }));
    auto* view = qobject_cast<QWebEngineView*>(pane->View());
    ASSERT_NE(view, nullptr);

    // The page sends the pane to another host: the browser gets the address, the pane stays.
    view->page()->runJavaScript(QStringLiteral("location.href = '%1/away';").arg(away));
    ASSERT_TRUE(WaitFor([&] { return !browser.isEmpty(); }));
    EXPECT_EQ(browser, QStringList{away + QStringLiteral("/away")});
    EXPECT_EQ(pane->CurrentUrl(), here + QStringLiteral("/start"));

    // To the allowed host it follows.
    view->page()->runJavaScript(QStringLiteral("location.href = '%1/second';").arg(here));
    ASSERT_TRUE(
        WaitFor([&] { return handler.completed.contains(here + QStringLiteral("/second")); }));
    EXPECT_EQ(pane->CurrentUrl(), here + QStringLiteral("/second"));
    // The allowed navigation did not reach the opener; it still holds one entry.
    EXPECT_EQ(browser.size(), 1);

    // A redirect to another host ends in the browser too.
    view->page()->runJavaScript(QStringLiteral("location.href = '%1/redirect';").arg(here));
    ASSERT_TRUE(WaitFor([&] { return browser.size() == 2; }));
    EXPECT_EQ(browser[1], away + QStringLiteral("/moved"));

    // A click on a link for a new window: the browser, and no window opens in the client.
    const int views = win->GetHWND()->findChildren<QWebEngineView*>().size();
    // completed is never cleared in this test, so this /start is the second completion of it.
    pane->NavigateUrl(here + QStringLiteral("/start"));
    ASSERT_TRUE(
        WaitFor([&] { return handler.completed.count(here + QStringLiteral("/start")) == 2; }));
    ASSERT_TRUE(WaitFor([&] { return view->title() == QLatin1String("drawn"); }));
    ASSERT_NE(view->focusProxy(), nullptr);
    // The click goes to the view's focus proxy at its centre; the link fills the viewport, so the
    // centre lands on it.
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, view->rect().center());
    ASSERT_TRUE(WaitFor([&] { return browser.size() == 3; }));
    EXPECT_EQ(browser[2], away + QStringLiteral("/new"));
    EXPECT_EQ(pane->CurrentUrl(), here + QStringLiteral("/start"));
    EXPECT_EQ(win->GetHWND()->findChildren<QWebEngineView*>().size(), views);

    // Back on an allowed page once more: the other host never saw the pane.
    pane->NavigateUrl(here + QStringLiteral("/second"));
    ASSERT_TRUE(
        WaitFor([&] { return handler.completed.count(here + QStringLiteral("/second")) == 2; }));
    // Zero requests on the other server means every away address was handed over before any
    // connection was made.
    EXPECT_EQ(elsewhere.Requests(), 0);
    EXPECT_FALSE(handler.completed.join(' ').contains(away))
        << handler.completed.join(' ').toStdString();
    EXPECT_FALSE(handler.failed.join(' ').contains(away)) << handler.failed.join(' ').toStdString();

    win.reset();
    Settle();
}

// ---- certificates of https pages

// Adds `authorities` to Qt's default configuration, as the system's own would be, while it
// lives.
class ExtraDefaultAuthorities {
public:
    // Copies the current default configuration, adds the authorities and installs it. The saved
    // copy is restored by the destructor; copying is deleted so the restore happens once.
    explicit ExtraDefaultAuthorities(const QList<QSslCertificate>& authorities)
        : saved_(QSslConfiguration::defaultConfiguration()) {
        QSslConfiguration configuration = saved_;
        configuration.addCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    ~ExtraDefaultAuthorities() { QSslConfiguration::setDefaultConfiguration(saved_); }
    ExtraDefaultAuthorities(const ExtraDefaultAuthorities&) = delete;
    ExtraDefaultAuthorities& operator=(const ExtraDefaultAuthorities&) = delete;

private:
    const QSslConfiguration saved_;
};

// Certificates made by the openssl program in the workspace: the deployment's authority,
// shipped as the application's config/ca.pem and handed to the panes; a stranger's
// authority; an impostor with the deployment authority's name but a key of its own; and
// server certificates ("leaves") they issued.
class WebCertificateTest : public test::AppFixture {
protected:
    // Skips without openssl. Otherwise it writes a minimal issuing setup (random serials, repeated
    // subjects allowed, only a common name required), makes three authorities and five leaves,
    // copies the deployment authority to config/ca.pem and trusts it for panes. Leaves are valid
    // from an hour ago for two days, except "expired", which was valid for one day thirty days
    // ago.
    void SetUp() override {
        openssl_ = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl_.isEmpty()) {
            GTEST_SKIP() << "the openssl program is not installed";
        }
        // An issuing authority's book-keeping: any name, no two serial numbers alike.
        dir.Write(QStringLiteral("tls/index.txt"), "");
        dir.Write(QStringLiteral("tls/issue.cnf"),
                  "[ca]\ndefault_ca = issuer\n"
                  "[issuer]\ndatabase = " +
                      Tls("index", ".txt").toUtf8() +
                      "\nnew_certs_dir = " + dir.File("tls").toUtf8() +
                      "\nrand_serial = yes\nunique_subject = no\ndefault_md = sha256\n"
                      "policy = anything\n[anything]\ncommonName = supplied\n");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime from = now.addSecs(-3600);
        const QDateTime until = now.addDays(2);
        const QString deploymentName = QStringLiteral("rideze test deployment CA");
        // Comparing against "" prints openssl's own output when a step fails.
        ASSERT_EQ(MakeAuthority("deployment", deploymentName), "");
        ASSERT_EQ(MakeAuthority("other", QStringLiteral("rideze test other CA")), "");
        // Same name as the deployment authority but a key of its own, so matching by name alone
        // would accept its "copied" leaf.
        ASSERT_EQ(MakeAuthority("impostor", deploymentName), "");
        ASSERT_EQ(MakeLeaf("good", "deployment", "127.0.0.1", from, until), "");
        ASSERT_EQ(MakeLeaf("misnamed", "deployment", "127.0.0.2", from, until), "");
        const QDateTime past = now.addDays(-30);
        ASSERT_EQ(MakeLeaf("expired", "deployment", "127.0.0.1", past, past.addDays(1)), "");
        ASSERT_EQ(MakeLeaf("stranger", "other", "127.0.0.1", from, until), "");
        ASSERT_EQ(MakeLeaf("copied", "impostor", "127.0.0.1", from, until), "");

        // Write's result must be the path DeploymentCaFile() names, so the pane is pointed at the
        // same file just written.
        ASSERT_EQ(dir.Write(QStringLiteral("config/ca.pem"),
                            dir.Read(QStringLiteral("tls/deployment.pem"))),
                  DeploymentCaFile());
        TrustPaneCertificateAuthorities(DeploymentCaFile());
    }

    // The next test of the process trusts no authority of this one.
    void TearDown() override { TrustPaneCertificateAuthorities(QString()); }

    QString Tls(const char* name, const char* suffix) const {
        return dir.File(QStringLiteral("tls/") + QLatin1String(name) + QLatin1String(suffix));
    }

    // The first certificate in the file, or a null QSslCertificate when the file cannot be read.
    QSslCertificate Certificate(const char* name) const {
        const QList<QSslCertificate> read = QSslCertificate::fromPath(Tls(name, ".pem"));
        return read.isEmpty() ? QSslCertificate() : read.first();
    }

    TlsFiles Files(const char* leaf) const {
        return {Tls(leaf, ".pem").toStdString(), Tls(leaf, ".key").toStdString()};
    }

    // The application's error log in the workspace; the real-engine test empties it before each
    // case so lines from an earlier case do not count.
    QString Log() const { return QString::fromUtf8(dir.Read(QStringLiteral("state/err.log"))); }

private:
    // Empty when openssl did as asked, else what went wrong.
    std::string OpenSsl(const QStringList& arguments) const {
        // Output and errors are merged, so a failure message carries what openssl printed. After
        // 30 s the process is killed and reaped, and the timeout is reported like a failure.
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(openssl_, arguments);
        const bool finished = process.waitForFinished(30000);
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            return "openssl " + arguments.join(u' ').toStdString() + ": " +
                   process.readAll().toStdString();
        }
        return {};
    }

    // A fresh P-256 key each time; -nodes leaves the key file unencrypted, so openssl asks for no
    // passphrase.
    static QStringList NewKey() {
        return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    }

    // A self-signed certificate marked critically as a CA that may sign certificates, so it can
    // issue the leaves.
    std::string MakeAuthority(const char* name, const QString& commonName) const {
        return OpenSsl(
            QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey() +
            QStringList{
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                QStringLiteral("/CN=") + commonName, QStringLiteral("-addext"),
                QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"), QStringLiteral("-keyout"),
                Tls(name, ".key"), QStringLiteral("-out"), Tls(name, ".pem")});
    }

    // Two steps: a request with a new key (common name = leaf name), then signing with the
    // authority's key. The extension file marks the leaf as a non-CA server certificate whose only
    // subject name is the IP `address`, so host checks go by that IP. Explicit start and end
    // dates, written in UTC, replace any default validity.
    std::string MakeLeaf(const char* name, const char* authority, const char* address,
                         const QDateTime& from, const QDateTime& until) const {
        dir.Write(QStringLiteral("tls/") + QLatin1String(name) + QStringLiteral(".ext"),
                  QByteArray("basicConstraints=critical,CA:FALSE\n"
                             "keyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=serverAuth\n"
                             "subjectKeyIdentifier=hash\n"
                             "authorityKeyIdentifier=keyid\n"
                             "subjectAltName=IP:") +
                      address + "\n");
        std::string error = OpenSsl(
            QStringList{QStringLiteral("req"), QStringLiteral("-new")} + NewKey() +
            QStringList{QStringLiteral("-subj"), QStringLiteral("/CN=") + QLatin1String(name),
                        QStringLiteral("-keyout"), Tls(name, ".key"), QStringLiteral("-out"),
                        Tls(name, ".csr")});
        if (!error.empty()) {
            return error;
        }
        const QString dateFormat = QStringLiteral("yyyyMMddHHmmss'Z'");
        return OpenSsl({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                        QStringLiteral("-config"), Tls("issue", ".cnf"), QStringLiteral("-cert"),
                        Tls(authority, ".pem"), QStringLiteral("-keyfile"), Tls(authority, ".key"),
                        QStringLiteral("-in"), Tls(name, ".csr"), QStringLiteral("-extfile"),
                        Tls(name, ".ext"), QStringLiteral("-startdate"), from.toString(dateFormat),
                        QStringLiteral("-enddate"), until.toString(dateFormat),
                        QStringLiteral("-out"), Tls(name, ".pem")});
    }

    QString openssl_;
};

// JudgeCertificateError is called directly with a one-certificate chain. Only the deployment's own
// leaf for its address is accepted. With no deployment authorities given, it is refused with empty
// problem text. Every other row is refused with a reason.
TEST_F(WebCertificateTest, OnlyAnUnknownAuthorityOverAChainOfTheDeploymentIsOverridden) {
    // The stranger and the impostor stand for authorities the system trusts and the engine,
    // which reads another store, may not.
    const ExtraDefaultAuthorities systemWide(
        {Certificate("deployment"), Certificate("other"), Certificate("impostor")});
    const QList<QSslCertificate> deployment = {Certificate("deployment")};
    const auto unknownAuthority = QWebEngineCertificateError::CertificateAuthorityInvalid;
    const struct {
        const char* what;
        const char* leaf;
        const char* host;
        bool deploymentGiven;
        bool accepted;
        const char* problem;  // part of the verdict's words
    } cases[] = {
        {"the deployment's leaf", "good", "127.0.0.1", true, true, ""},
        {"the deployment names none", "good", "127.0.0.1", false, false, ""},
        {"another host", "good", "127.0.0.2", true, false, "host name did not match"},
        {"no host", "good", "", true, false, "no host"},
        {"expired", "expired", "127.0.0.1", true, false, "expired"},
        {"a system authority's leaf", "stranger", "127.0.0.1", true, false,
         "not issued by the deployment's authorities"},
        {"a same-named authority's leaf", "copied", "127.0.0.1", true, false,
         "not issued by the deployment's authorities"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const web::CertificateVerdict verdict = web::JudgeCertificateError(
            unknownAuthority, {Certificate(c.leaf)}, QString::fromLatin1(c.host),
            c.deploymentGiven ? deployment : QList<QSslCertificate>());
        EXPECT_EQ(verdict.accept, c.accepted);
        EXPECT_TRUE(verdict.problem.contains(QLatin1String(c.problem)))
            << verdict.problem.toStdString();
        // Together with the `contains` check (always true for ""), this pins the text: problem is
        // empty exactly when the row expects none.
        EXPECT_EQ(verdict.problem.isEmpty(), *c.problem == '\0') << verdict.problem.toStdString();
    }

    // Whatever else the engine found stays refused, even over the deployment's own chain.
    const QMetaEnum types = QMetaEnum::fromType<QWebEngineCertificateError::Type>();
    for (int i = 0; i < types.keyCount(); ++i) {
        const auto type = static_cast<QWebEngineCertificateError::Type>(types.value(i));
        if (type == unknownAuthority) {
            continue;
        }
        const web::CertificateVerdict verdict = web::JudgeCertificateError(
            type, {Certificate("good")}, QStringLiteral("127.0.0.1"), deployment);
        EXPECT_FALSE(verdict.accept) << types.key(i);
        EXPECT_FALSE(verdict.problem.isEmpty()) << types.key(i);
    }
}

// One pane and view serve all rows, each against its own TLS server. A shown page means
// completion, the page text and exactly one hit. A refusal means NavigateError, no hit at all, and
// a log line naming the host and part of the reason.
TEST_F(WebCertificateTest, APaneShowsOnlyAPageOfTheDeploymentsAuthorityForItsHost) {
#ifdef RIDEZE_ADDRESS_SANITIZER
    GTEST_SKIP() << "the real engine is driven in the normal build only";
#endif
    ASSERT_EQ(WebNavigationRecorder::Active(), nullptr);
    const struct {
        const char* what;
        const char* leaf;
        const char* refusal;  // part of the refusal's log line; nullptr: the page is shown
    } cases[] = {
        {"the deployment's leaf for 127.0.0.1", "good", nullptr},
        {"another authority's leaf", "stranger", "issuer certificate"},
        {"the deployment's leaf for another address", "misnamed", "host name did not match"},
        {"the deployment's expired leaf", "expired", "has expired"},
    };
    Handler handler(12);
    auto* pane = new CWebBrowserUI;
    pane->SetName("ie");
    pane->SetWebBrowserEventHandler(&handler);
    auto win = Open(QStringLiteral("<VerticalLayout name=\"root\"/>"));
    ASSERT_TRUE(win->Find<CContainerUI>("root")->Add(pane));
    Settle();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is emptied so only this row's refusal line can match.
        dir.Write(QStringLiteral("state/err.log"), "");
        handler.completed.clear();
        handler.failed.clear();
        // A server, and so a port, of its own: nothing of the last case's connection is reused.
        PageServer server("127.0.0.1", "http://127.0.0.2:9", Files(c.leaf));
        ASSERT_GT(server.Port(), 0);
        const QString url = QStringLiteral("https://127.0.0.1:%1/page").arg(server.Port());
        pane->NavigateUrl(url);
        // Made by the first load.
        auto* view = qobject_cast<QWebEngineView*>(pane->View());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(WaitFor([&] {
            return !handler.completed.isEmpty() || !handler.failed.isEmpty();
        })) << "the page did not finish loading in 20 s";
        const QString log = Log();
        if (c.refusal == nullptr) {
            EXPECT_EQ(handler.completed, QStringList{url});
            EXPECT_TRUE(handler.failed.isEmpty()) << handler.failed.join(' ').toStdString();
            EXPECT_EQ(PlainText(view->page()), "hello pane");
            // Exactly one hit: the page was requested once and not retried.
            EXPECT_EQ(server.Hits(), 1);
            EXPECT_FALSE(log.contains(QLatin1String("refused"))) << log.toStdString();
        } else {
            EXPECT_EQ(handler.failed, QStringList{url});
            EXPECT_TRUE(handler.completed.isEmpty()) << handler.completed.join(' ').toStdString();
            EXPECT_FALSE(PlainText(view->page()).contains(QLatin1String("hello pane")));
            // Refused before any request was sent.
            EXPECT_EQ(server.Hits(), 0);
            EXPECT_TRUE(log.contains(QLatin1String("web: certificate of \"127.0.0.1\" refused: ")))
                << log.toStdString();
            EXPECT_TRUE(log.contains(QLatin1String(c.refusal))) << log.toStdString();
        }
    }

    win.reset();
    Settle();
}

}  // namespace
}  // namespace rideze
