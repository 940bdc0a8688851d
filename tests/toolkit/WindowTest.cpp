/*
 * Tests the window layer on real windows. Each test builds windows from layout markup through
 * TestWindow, which records notifications in `log` and handled messages in `messages`. The tests
 * cover several areas: fonts and sizes taken from the markup, when windowinit arrives, finding
 * windows by class, modal close codes, the ModalResponder, message posting across threads and to
 * deleted windows, timers, centring, layouts that only partly parse, and grabbing a window to an
 * image. The AppFixture supplies `dir`, which is the test's folder and also where the error log is
 * written.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <thread>

#include "core/Log.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "support/TestWindow.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

using test::TestWindow;

// A 340x190 box with a 32 px caption and 6x6 round corners. Font 0 is the 12 px default and font 1
// is 16 px bold, which the title label uses. The two buttons carry the names that Box closes on.
const QString kBox = QStringLiteral(
    "<Window size=\"340,190\" caption=\"0,0,0,32\" roundcorner=\"6,6\">"
    "<Font name=\"Noto Sans CJK SC\" size=\"12\" default=\"true\"/>"
    "<Font name=\"Noto Sans CJK SC\" size=\"16\" bold=\"true\"/>"
    "<VerticalLayout bkcolor=\"#FFFFFFFF\">"
    "<Label name=\"title\" height=\"32\" font=\"1\"/>"
    "<Label name=\"text\"/>"
    "<HorizontalLayout height=\"40\"><Button name=\"ok\" width=\"80\"/>"
    "<Button name=\"cancel\" width=\"80\"/></HorizontalLayout>"
    "</VerticalLayout></Window>");

// A box that closes with 1 on "ok" and 2 on "cancel", as the message box does.
class Box : public TestWindow {
public:
    Box() : TestWindow(kBox) {
        // Only clicks from the two named buttons close the window, and any other notification is
        // ignored. The code passed to Close becomes ShowModal's result in the modal tests.
        onNotify = [this](TNotifyUI& m) {
            if (m.sType == "click" && m.pSender->GetName() == "ok") {
                Close(1);
            } else if (m.sType == "click" && m.pSender->GetName() == "cancel") {
                Close(2);
            }
        };
    }
    // ModalResponder records this text as the description of a modal it answers, as the check on
    // "box: question" below shows.
    QString TestDescription() const override { return QStringLiteral("box: question"); }
};

class WindowTest : public test::AppFixture {};

TEST_F(WindowTest, LayoutValuesReachThePainterAndWindowInitComesOnce) {
    Box box;
    ASSERT_TRUE(box.Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW));
    EXPECT_TRUE(box.SizeFromLayout());
    EXPECT_EQ(box.GetHWND()->size(), QSize(340, 190));
    EXPECT_EQ(box.pm.GetCaptionRect().bottom(), 32);
    EXPECT_EQ(box.pm.GetRoundCorner(), QSize(6, 6));
    EXPECT_EQ(box.pm.GetFont(1).pixelSize(), 16);
    EXPECT_TRUE(box.pm.GetFont(1).bold());
    // Font -1 resolves to the font marked default="true", so it has the 12 px size rather than the
    // bold 16.
    EXPECT_EQ(box.pm.GetFont(-1).pixelSize(), 12);
    EXPECT_TRUE(box.log.isEmpty()) << "windowinit waits for the window to show";
    box.ShowWindow(true, true);
    box.ShowWindow(false);
    box.ShowWindow(true, true);
    // The window was shown twice with a hide between, and windowinit still appears once, so it
    // belongs to the first show only.
    EXPECT_EQ(box.log.count("windowinit:"), 1);
}

TEST_F(WindowTest, TheShownWindowOfAClassIsFoundWhateverTheHiddenOnes) {
    // A popup that lost the focus is only hidden; the next one of its class is another window.
    Box hidden;
    Box shown;
    ASSERT_TRUE(hidden.Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW));
    ASSERT_TRUE(shown.Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW));
    const QString boxClass = shown.GetWindowClassName();
    // Both windows exist but neither has been shown, so nothing of the class counts as visible.
    EXPECT_EQ(CWindowWnd::FindVisibleByClass(boxClass), nullptr);
    shown.ShowWindow(true, true);
    EXPECT_EQ(CWindowWnd::FindVisibleByClass(boxClass), &shown);
    // The hidden window was created first, and showing and then hiding it must not make it the
    // answer.
    hidden.ShowWindow(true, true);
    hidden.ShowWindow(false);
    EXPECT_EQ(CWindowWnd::FindVisibleByClass(boxClass), &shown);
}

TEST_F(WindowTest, ModalCloseCodesFromButtonsAndEscape) {
    const struct {
        const char* action;
        UINT code;
    } cases[] = {{"ok", 1}, {"cancel", 2}, {"escape", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto* box = new Box;
        box->Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
        box->CenterWindow();
        const QString action = c.action;
        // ShowModal blocks in its own event loop until the box closes, so the click is queued to
        // run inside that loop once the box is up. The box pointer is captured by value for that
        // reason.
        QTimer::singleShot(0, [box, action] {
            if (action == "escape") {
                QTest::keyClick(box->GetHWND(), Qt::Key_Escape);
            } else {
                QTest::mouseClick(box->Find(action)->GetWidget(), Qt::LeftButton);
            }
        });
        const UINT code = box->ShowModal();
        EXPECT_EQ(code, c.code);
        // Closing destroys the native window but not the Box object, so the test deletes it
        // itself.
        EXPECT_FALSE(box->IsWindow());
        delete box;
    }
}

TEST_F(WindowTest, ModalResponderAnswersAndRecords) {
    // Reset clears any answers and records left by earlier tests. Answer(2) then makes the next
    // modal return 2 without input.
    test::ModalResponder::Reset();
    test::ModalResponder::Answer(2);
    Box box;
    box.Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
    EXPECT_EQ(box.ShowModal(), 2U);
    EXPECT_TRUE(box.log.contains("windowinit:")) << "answered after the box initialised";
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    // The class recorded is TestWindow's class name, not one chosen per test.
    EXPECT_EQ(seen[0].windowClass, "TestFrame");
    EXPECT_EQ(seen[0].description, "box: question");
    EXPECT_EQ(seen[0].code, 2U);
    test::ModalResponder::Reset();
}

// Four threads each post 50 messages. Thread t uses id WM_USER+2+t and sends wParams 0 through 49.
// Messages from different threads may interleave, but each thread's own sequence must arrive in
// order.
TEST_F(WindowTest, PostedMessagesRunOnTheWindowThreadInOrder) {
    TestWindow win(kBox);
    win.Create(nullptr, "w", UI_WNDSTYLE_FRAME, 0);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&win, t] {
            for (int i = 0; i < kEach; ++i) {
                win.PostMessage(WM_USER + 2 + static_cast<UINT>(t), static_cast<WPARAM>(i));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // The threads have joined, yet nothing has been handled, because handling waits for the GUI
    // thread's event loop. That loop first runs inside QTRY_COMPARE below.
    EXPECT_TRUE(win.messages.isEmpty()) << "nothing runs on the posting threads";
    QTRY_COMPARE_WITH_TIMEOUT(win.messages.size(), kThreads * kEach, 5000);
    for (int t = 0; t < kThreads; ++t) {
        WPARAM next = 0;
        // For thread t, the wParams must read 0, 1, …, 49 among the messages that carry its id.
        for (const auto& [msg, wParam] : win.messages) {
            if (msg == WM_USER + 2 + static_cast<UINT>(t)) {
                EXPECT_EQ(wParam, next++) << "thread " << t;
            }
        }
    }
}

// Writes every posted message it handles to a list that outlives it.
class SinkWindow : public TestWindow {
public:
    // sink is held by reference and must outlive the window.
    SinkWindow(QString name, QStringList& sink)
        : TestWindow(kBox), name_(std::move(name)), sink_(sink) {}
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        // Each message from WM_USER up is recorded as name and offset, so WM_USER+4 on "kept"
        // becomes "kept:4". The message is then handled as usual.
        if (msg >= WM_USER) {
            sink_.append(name_ + u':' + QString::number(msg - WM_USER));
        }
        return TestWindow::HandleMessage(msg, wParam, lParam);
    }

private:
    QString name_;
    QStringList& sink_;
};

TEST_F(WindowTest, MessagesForAGoneWindowAreDropped) {
    QStringList handled;
    SinkWindow kept(QStringLiteral("kept"), handled);
    kept.Create(nullptr, "kept", UI_WNDSTYLE_FRAME, 0);
    auto* gone = new SinkWindow(QStringLiteral("gone"), handled);
    gone->Create(nullptr, "gone", UI_WNDSTYLE_FRAME, 0);
    // Three ways of queueing work for the same window, all posted before it is deleted.
    gone->PostMessage(WM_USER + 1);
    gone->Poster().Message(WM_USER + 2);
    gone->Poster().Call([](CWindowWnd& w) { w.HandleMessage(WM_USER + 3, 0, 0); });
    kept.PostMessage(WM_USER + 4);  // queued after them: once it is handled, so were they
    // The window is deleted before the event loop runs, so none of its three queued items may
    // reach HandleMessage.
    delete gone;
    ASSERT_TRUE(test::WaitUntil([&handled] { return !handled.isEmpty(); }, 5000));
    EXPECT_EQ(handled, QStringList{"kept:4"});
}

TEST_F(WindowTest, NativeTimersDeliverTimerMessages) {
    TestWindow win(kBox);
    win.Create(nullptr, "w", UI_WNDSTYLE_FRAME, 0);
    // Timer id 1030 fires every 10 ms. The second KillTimer fails because the first one already
    // removed the timer.
    ASSERT_TRUE(win.SetTimer(1030, 10));
    QTRY_VERIFY_WITH_TIMEOUT(win.messages.contains(std::make_pair(WM_TIMER, WPARAM{1030})), 2000);
    EXPECT_TRUE(win.KillTimer(1030));
    EXPECT_FALSE(win.KillTimer(1030));
}

TEST_F(WindowTest, CentringStaysInsideTheWorkArea) {
    TestWindow owner(kBox);
    owner.Create(nullptr, "owner", UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572);
    const QRect work = WorkAreaAt(QPoint(0, 0));
    // This puts the owner's top-left 100 px from the work area's bottom-right, so a 340x190 box
    // centred on it would run past both edges.
    owner.GetHWND()->move(work.right() - 100, work.bottom() - 100);
    Box box;
    box.Create(&owner, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
    box.CenterWindow();
    const QRect g = box.GetHWND()->frameGeometry();
    EXPECT_TRUE(work.contains(g)) << "owner near the corner: box pulled back in";
    TestWindow lone(kBox);
    lone.Create(nullptr, "lone", UI_WNDSTYLE_FRAME, 0, 0, 0, 340, 190);
    lone.CenterWindow();
    // A window with no owner centres on the work area, within 1 px to allow for odd sizes.
    EXPECT_NEAR(lone.GetHWND()->frameGeometry().center().x(), work.center().x(), 1);
}

TEST_F(WindowTest, BrokenLayoutsBuildWhatTheyCan) {
    // The callback builds a vertical layout for the Zuvad tag and nothing for any other tag. Gizmo
    // therefore has no control, and its child is skipped with it.
    struct Custom : IDialogBuilderCallback {
        CControlUI* CreateControl(const QString& name) override {
            return name == "Zuvad" ? new CVerticalLayoutUI : nullptr;
        }
    } custom;
    // The markup has an unknown attribute, an unknown tag, a custom tag, and an ending cut off
    // mid-attribute with no closing tags.
    TestWindow win(
        "<Window size=\"300,200\"><VerticalLayout>"
        "<Label name=\"kept\" bogus=\"1\" text=\"ok\"/>"
        "<Gizmo name=\"unknown\"><Label name=\"inside_unknown\"/></Gizmo>"
        "<Zuvad name=\"custom\"><Label name=\"inside_custom\"/></Zuvad>"
        "<Label name=\"after\"/>"
        "<Label name=\"cut\" text=\"unterminated",
        &custom);
    win.Create(nullptr, "w", UI_WNDSTYLE_FRAME, 0);
    EXPECT_NE(win.Find("kept"), nullptr);
    EXPECT_EQ(win.Find("kept")->GetText(), "ok");
    EXPECT_EQ(win.Find("unknown"), nullptr);
    EXPECT_EQ(win.Find("inside_unknown"), nullptr);
    EXPECT_NE(win.Find("custom"), nullptr);
    EXPECT_NE(win.Find("inside_custom"), nullptr);
    EXPECT_NE(win.Find("after"), nullptr);
    // Both the unknown tag and the unknown attribute are named in the error log under the fixture
    // folder.
    const QByteArray log = dir.Read("state/err.log");
    EXPECT_TRUE(log.contains("<Gizmo>")) << log.toStdString();
    EXPECT_TRUE(log.contains("bogus"));
}

TEST_F(WindowTest, MalformedAttributeListChangesNothing) {
    CLabelUI label;
    label.SetText("before");
    // The first pair parses, but the list ends inside an unterminated value. The call fails and
    // applies nothing, so the text and the width both keep their values from before the call.
    EXPECT_FALSE(label.ApplyAttributeList("text=\"after\" width=\"30"));
    EXPECT_EQ(label.GetText(), "before");
    EXPECT_EQ(label.FixedWidth(), -1);
}

TEST_F(WindowTest, GrabWritesAPicture) {
    Box box;
    box.Create(nullptr, "box", UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
    box.ShowWindow(true, true);
    const QString path = dir.File("box.png");
    ASSERT_TRUE(test::GrabWindow(box, path));
    const QImage image(path);
    EXPECT_EQ(image.size(), QSize(340, 190));
    // (170, 100) is the middle of the 340x190 box, which lies inside the white VerticalLayout
    // background.
    EXPECT_EQ(image.pixelColor(170, 100), QColor(Qt::white));
}

}  // namespace
}  // namespace rideze
