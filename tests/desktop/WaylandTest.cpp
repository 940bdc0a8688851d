// The windows on a Wayland compositor (Weston, headless): they open, the main window goes
// without the shadow window the compositor would put elsewhere, menus and the protocol chooser
// are popups of their window placed beside the control that opened them, a box answers the
// keyboard, and nothing prints a warning on the way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "WaylandSession.h"
#include "core/Language.h"
#include "core/WebLink.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "ui/base/WindowBase.h"
#include "ui/common/MessageBox.h"
#include "ui/common/ShadowWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UILayered.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWeb.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {
namespace {

using test::Session;
using test::WaitUntil;

void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// One server that offers two protocols, so the chooser has something to show.
const QString kAnswer = QStringLiteral(
    "yes|0000srvtype,vip|days,30_area,美国|nasname,LA|IP,10.10.0.1|info,|allow,1|"
    "onlineusers,1|maxusers,10|connect_type,OVPN-UDP=1194#PPTP=1723");

class WaylandTest : public test::AppFixture {
protected:
    void SetUp() override {
        if (!Session().Running()) {
            GTEST_SKIP() << Session().WhyNot();
        }
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        settings.username = "demo";
        settings.password = "secret";
        context.login->SetActiveUrl(QStringLiteral("http://127.0.0.1:9/windows/login.php"));
        // The links an installed client has, so that no box about a missing file opens.
        const auto enc = [](const char* url) {
            return EncodeUrlValue(QString::fromLatin1(url)).toLatin1();
        };
        dir.Write("config/version.ini", "[URL]\nsite=" + enc("site.example/") +
                                            "\nadURL=" + enc("portal.example/right.php") +
                                            "\nqexDaily=" + enc("news.example/") +
                                            "\nqexNav=" + enc("nav.example/") + "\n");
        test::ModalResponder::Reset();
        Session().TakeWarnings();
    }

    void TearDown() override {
        if (frame != nullptr) {
            WaitUntil([this] { return probes == nullptr || probes->Idle(); }, 15000);
            delete frame;
            Settle();
        }
        if (Session().Running()) {
            const QStringList warnings = Session().TakeWarnings();
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
        }
    }

    void OpenFrame() {
        MainWindow::Hooks hooks;
        hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
        hooks.quit = [] {};
        hooks.refresh = [](CatalogueRefreshRequest, std::function<void(QString)>) {};
        hooks.kick = [](KickRequest, KickShow) {};
        hooks.helperBus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
        hooks.makeTunnel = [](EngineCallbacks&) { return std::unique_ptr<RemoteTunnelEngine>(); };
        frame = new MainWindow(context, kAnswer, QStringLiteral("home.example"), hooks);
        probes = frame->Probes();
        ASSERT_TRUE(frame->Open());
        frame->ShowWindow(true);
        ASSERT_TRUE(WaitUntil([this] { return Exposed(frame); }, 10000))
            << "the compositor shows the main window";
    }

    static QWindow* Handle(CWindowWnd* window) {
        return window != nullptr && window->GetHWND() != nullptr ? window->GetHWND()->windowHandle()
                                                                 : nullptr;
    }
    static bool Exposed(CWindowWnd* window) {
        QWindow* handle = Handle(window);
        return handle != nullptr && handle->isExposed();
    }

    // The open popup: a popup of the main window, shown by the compositor.
    CWindowWnd* OpenPopup() {
        CWindowWnd* popup = nullptr;
        WaitUntil(
            [&popup] {
                popup = CWindowWnd::FindVisibleByClass(QStringLiteral("MenuWnd"));
                return popup != nullptr && Exposed(popup);
            },
            10000);
        return popup;
    }

    // Where a window stands in the main window, as Qt places it for the compositor.
    QPoint InFrame(CWindowWnd* window) {
        return window->GetHWND()->geometry().topLeft() - frame->GetHWND()->geometry().topLeft();
    }

    // Pictures for a person to look at, when RIDEZE_WAYLAND_SHOTS names a folder.
    void Shot(const QString& name) {
        const QString folder = qEnvironmentVariable("RIDEZE_WAYLAND_SHOTS");
        if (folder.isEmpty()) {
            return;
        }
        // The compositor draws the frame after the client's last commit.
        QTest::qWait(1000);
        QProcess shooter;
        shooter.setWorkingDirectory(folder);
        shooter.start(QStringLiteral("weston-screenshooter"), {});
        shooter.waitForFinished(10000);
        for (const QString& file :
             QDir(folder).entryList({QStringLiteral("wayland-screenshot-*.png")})) {
            QDir(folder).rename(file, name + QStringLiteral(".png"));
        }
    }

    test::WebNavigationRecorder web;
    MainWindow* frame = nullptr;
    std::shared_ptr<ProbeCounters> probes;
};

TEST_F(WaylandTest, TheMainWindowOpensWithoutAShadowWindowBesideIt) {
    OpenFrame();
    ASSERT_NE(frame->ShapedWindow(), nullptr);
    EXPECT_FALSE(frame->ShapedWindow()->Layered()->IsVisible())
        << "a separate shadow window would stand wherever the compositor puts it";
    Shot(QStringLiteral("main"));
}

TEST_F(WaylandTest, TheMenuAndTheChooserArePopupsBesideTheirControls) {
    OpenFrame();
    QWindow* main = Handle(frame);

    // The menu, opened from the keyboard: under its button.
    CControlUI* menuButton = frame->Find(QStringLiteral("menubtn"));
    ASSERT_NE(menuButton, nullptr);
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("menubtn")));
    CWindowWnd* menu = OpenPopup();
    ASSERT_NE(menu, nullptr) << "the menu shows";
    EXPECT_EQ(Handle(menu)->type(), Qt::Popup);
    EXPECT_EQ(Handle(menu)->transientParent(), main);
    EXPECT_EQ(InFrame(menu), menuButton->GetPos().bottomLeft());
    Shot(QStringLiteral("menu"));
    QTest::keyClick(menu->GetHWND(), Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil(
        [] { return CWindowWnd::FindVisibleByClass(QStringLiteral("MenuWnd")) == nullptr; }, 5000))
        << "Escape closes it";

    // The chooser: above its radio button, reaching down to it.
    CControlUI* manual = frame->Find(QStringLiteral("radio_manual_protocol"));
    ASSERT_NE(manual, nullptr);
    ASSERT_TRUE(test::Click(frame->Manager(), QStringLiteral("radio_manual_protocol")));
    CWindowWnd* chooser = OpenPopup();
    ASSERT_NE(chooser, nullptr) << "the chooser shows";
    EXPECT_EQ(Handle(chooser)->type(), Qt::Popup);
    EXPECT_EQ(Handle(chooser)->transientParent(), main);
    const QRect anchor = manual->GetPos();
    const QRect placed(InFrame(chooser), chooser->GetHWND()->size());
    EXPECT_LE(std::abs(placed.bottom() - anchor.bottom()), 16)
        << "bottom " << placed.bottom() << " anchor " << anchor.bottom();
    EXPECT_LE(std::abs(placed.left() - anchor.left()), 24)
        << "left " << placed.left() << " anchor " << anchor.left();
    Shot(QStringLiteral("chooser"));
    // Chosen from the keyboard: the entry that holds its focus takes Enter.
    QWidget* entry = chooser->GetHWND()->focusWidget();
    ASSERT_NE(entry, nullptr);
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_TRUE(WaitUntil(
        [] { return CWindowWnd::FindVisibleByClass(QStringLiteral("MenuWnd")) == nullptr; }, 5000));
}

// The headless compositor has no seat, so no window of it gets the keyboard: keys go straight
// to the widget that holds the window's focus.
TEST_F(WaylandTest, ABoxOpensOverItsWindowOnItsAnswer) {
    OpenFrame();
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [this, &seen] {
        CWindowWnd* box = CWindowWnd::FindVisibleByClass(QStringLiteral("PopBox"));
        if (seen || box == nullptr || !Exposed(box)) {
            return;
        }
        QWidget* focus = box->GetHWND()->focusWidget();
        if (focus == nullptr) {
            return;
        }
        seen = true;
        EXPECT_EQ(Handle(box)->transientParent(), Handle(frame));
        auto* base = dynamic_cast<WindowBase*>(box);
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(focus, base->Manager().FindControl(QStringLiteral("ok"))->GetWidget())
            << "the box opens on its answer";
        QTest::keyClick(focus, Qt::Key_Return);
    });
    poll.start();
    const UINT answer = MessageBox::Ask(frame, QStringLiteral("okcancel"), QStringLiteral("?"));
    poll.stop();
    EXPECT_TRUE(seen) << "the box showed";
    EXPECT_EQ(answer, 1u) << "Enter takes the box's answer";
}

}  // namespace
}  // namespace rideze
