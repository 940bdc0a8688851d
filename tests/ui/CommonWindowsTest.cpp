/*
 * Tests the program's common windows against the skin's real layouts: message box, protocol
 * chooser, popup menu, about box, shadowed window and caption hit testing. The fixture opens the
 * skin and writes and loads an English language table, so each window's texts can be compared with
 * known strings. It also shows an owner window with a "chooser" button. The popups send their
 * choices to that owner, which logs each one as "choice:sender" once the event loop runs. Settle
 * runs that loop after showing or closing a window. ModalResponder answers modals without input
 * and records what it saw.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "core/Language.h"
#include "core/ProgramVersion.h"
#include "support/AppFixture.h"
#include "support/TestWindow.h"
#include "ui/common/AboutBox.h"
#include "ui/common/MessageBox.h"
#include "ui/common/PopupMenu.h"
#include "ui/common/ProtocolChooser.h"
#include "ui/common/ShadowWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

// Runs the event loop five times, so that events posted while earlier ones are handled are also
// handled before the checks.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// The skin's own layouts, a small language table, and an owner window with a button that
// receives choices.
class CommonWindowsTest : public test::AppFixture {
protected:
    // The order matters: the skin must be open and the language table loaded before any window is
    // built, because windows take their layouts and texts when created.
    CommonWindowsTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_SOURCE_DIR));
        WriteLanguage("eng",
                      "msg_title=Notice\nok=OK\ncancel=Cancel\nupdate_tip=Update\n"
                      "update_now=Update now\nrestart=Restart\nnotrestart=Later\n"
                      "msg_clear_dns_cache_failed=DNS cache not cleared\n"
                      "about=About\nhome=Home page\nsetting=Settings\n"
                      "about_title=About rideze\ndes1=rideze\ndes2=Version 1\ndes3=line3\n"
                      "des4=line4\ncopyright1=(c) 1\ncopyright2=(c) 2\n"
                      "menu_title=Menu\nprotocol_title=Protocol\nabout_version=Version #\n"
                      "L2TP=L2TP over IPsec\nOVPN-TCP+=OpenVPN TCP+ (obfuscated)\n");
        SelectLanguage("eng");
        LoadLanguageTable();
        // Resetting clears answers left by another test, which would otherwise close this test's
        // first modal.
        test::ModalResponder::Reset();
        owner = new test::TestWindow(
            "<Window size=\"400,300\"><VerticalLayout><Button name=\"chooser\" height=\"30\"/>"
            "</VerticalLayout></Window>");
        owner->Create(nullptr, "owner", UI_WNDSTYLE_FRAME, 0, 100, 100, 400, 300);
        owner->ShowWindow(true, true);
        Settle();
    }
    // Settling after deleting the owner lets deferred deletions run before the next test starts.
    ~CommonWindowsTest() override {
        test::ModalResponder::Reset();
        delete owner;
        Settle();
    }

    QString TextOf(WindowBase* window, const char* name) {
        CControlUI* c = window->Find(QString::fromLatin1(name));
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }

    test::TestWindow* owner = nullptr;
};

TEST_F(CommonWindowsTest, MessageBoxFillsTheTextsOfItsMode) {
    const struct {
        const char* mode;
        const char* title;
        const char* text;
        const char* ok;
        const char* cancel;
    } cases[] = {
        {"ok", "Notice", "the message", "OK", "<none>"},
        {"okcancel", "Notice", "the message", "OK", "Cancel"},
        {"update_now", "Update", "the message", "Update now", "<none>"},
        {"restart", "Notice", "the message", "Restart", "Later"},
        {"cleardns", "Notice", "DNS cache not cleared", "OK", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto* box = new MessageBox(c.mode, "the message");
        box->ShowModeless(owner);
        Settle();
        EXPECT_EQ(TextOf(box, "title"), c.title);
        EXPECT_EQ(TextOf(box, "text"), c.text);
        EXPECT_EQ(TextOf(box, "ok"), c.ok);
        EXPECT_EQ(TextOf(box, "cancel"), c.cancel);
        EXPECT_EQ(box->GetWindowClassName(), "PopBox");
        box->Close(2);
        Settle();
    }
}

TEST_F(CommonWindowsTest, MessageBoxCloseCodes) {
    const struct {
        const char* action;
        UINT code;
    } cases[] = {{"ok", 1}, {"cancel", 2}, {"closebtn", 2}, {"escape", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto* box = new MessageBox("okcancel", "sure?");
        const QString action = c.action;
        QTimer::singleShot(0, [box, action] {
            if (action == "escape") {
                QTest::keyClick(box->GetHWND(), Qt::Key_Escape);
            } else {
                // Clicks the control of that name through the box's manager.
                test::Click(box->Manager(), action);
            }
        });
        // RunModal blocks here while the queued click runs inside its loop.
        EXPECT_EQ(box->RunModal(owner), c.code);
    }
}

TEST_F(CommonWindowsTest, ResponderSeesTheModeAndMessage) {
    test::ModalResponder::Answer(1);
    // Ask returns the responder's answer. The recorded description joins mode and message with
    // "|".
    EXPECT_EQ(MessageBox::Ask(owner, "okcancel", "Exit now?"), 1U);
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].windowClass, "PopBox");
    EXPECT_EQ(seen[0].description, "okcancel|Exit now?");
}

TEST_F(CommonWindowsTest, ProtocolChooserBuildsRowsAndHandsTheChoiceBack) {
    CControlUI* chooser = owner->Find("chooser");
    // The current protocol, OVPN-UDP, is third in the list, so selection index 2 is expected.
    auto* wnd = new ProtocolChooser("OVPN-UDP", {"PPTP", "L2TP", "OVPN-UDP", "OVPN-TCP+"});
    wnd->Init(chooser);
    EXPECT_FALSE(wnd->IsVisible()) << "created hidden";
    wnd->ShowAt(QPoint(300, 300));
    Settle();
    auto* list = dynamic_cast<CListUI*>(wnd->Find("listProtocol"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 4);
    EXPECT_EQ(list->GetCurSel(), 2);
    auto* row = dynamic_cast<CListContainerElementUI*>(wnd->Find("OVPN-TCP+"));
    ASSERT_NE(row, nullptr) << "the row carries the name too";
    auto* button = dynamic_cast<CButtonUI*>(row->GetItemAt(0));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetText(), "OpenVPN TCP+ (obfuscated)") << "the label, not the code";
    EXPECT_EQ(dynamic_cast<CButtonUI*>(dynamic_cast<CContainerUI*>(wnd->Find("PPTP"))->GetItemAt(0))
                  ->GetText(),
              "PPTP")
        << "a protocol the language has no label for shows its code";
    // Each row is 25 px high, and its button is 15 px high with 20 px left and 5 px top text
    // padding.
    EXPECT_EQ(button->TextPadding(), QMargins(20, 5, 0, 0));
    EXPECT_EQ(button->FixedHeight(), 15);
    EXPECT_EQ(list->GetItemAt(0)->FixedHeight(), 25);
    // Bottom-left corner at (x - 18, y + 9).
    const QRect frame = wnd->GetWindowRect();
    // QRect's bottom() is top + height - 1, so one is added to get the edge. 300 + 9 = 309, and
    // the left edge is 300 - 18 = 282.
    EXPECT_EQ(frame.left(), 282);
    EXPECT_EQ(frame.bottom() + 1, 309);

    owner->log.clear();
    // QPointer becomes null once the widget is destroyed, so the test can check for deletion
    // without touching freed memory.
    const QPointer<QWidget> window = wnd->GetHWND();
    dynamic_cast<CButtonUI*>(dynamic_cast<CContainerUI*>(wnd->Find("L2TP"))->GetItemAt(0))
        ->Activate();
    EXPECT_FALSE(wnd->IsVisible()) << "hidden at once";
    EXPECT_TRUE(owner->log.isEmpty()) << "the choice arrives after the handler returns";
    Settle();
    // The entry names the chosen protocol code and the button that opened the chooser.
    EXPECT_EQ(owner->log, QStringList{"L2TP:chooser"});
    // The chooser is gone with its window, not kept hidden.
    EXPECT_TRUE(window.isNull());
}

TEST_F(CommonWindowsTest, ProtocolChooserWithoutTheCurrentNameSelectsNothing) {
    // SSH is not offered, so nothing is selected. The names with a quote and with a newline are
    // dropped, which leaves two rows.
    auto* wnd = new ProtocolChooser("SSH", {"PPTP", "L2TP", "bad\"name", "x\ny"});
    wnd->Init(owner->Find("chooser"));
    wnd->ShowAt(QPoint(300, 300));
    Settle();
    auto* list = dynamic_cast<CListUI*>(wnd->Find("listProtocol"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_EQ(list->GetCount(), 2) << "names that would break the markup are left out";
    wnd->Close(1);
    Settle();
}

TEST_F(CommonWindowsTest, PopupsStayInsideTheWorkArea) {
    const QRect work = WorkAreaAt(QPoint(0, 0));
    auto* chooser = new ProtocolChooser("PPTP", {"PPTP", "L2TP"});
    chooser->Init(owner->Find("chooser"));
    // Shown at the work area's very corner, so the whole popup would lie outside unless moved.
    chooser->ShowAt(work.bottomRight());
    Settle();
    EXPECT_TRUE(work.contains(chooser->GetWindowRect())) << "moved up and left";
    auto* menu = new PopupMenu;
    menu->Init(owner->Find("chooser"));
    // The point is 5 px from the right edge, narrower than the menu. Only the horizontal position
    // may change, and the top stays at the point's y.
    menu->ShowAt(QPoint(work.right() - 5, work.top() + 10));
    Settle();
    const QRect m = menu->GetWindowRect();
    EXPECT_TRUE(work.contains(m));
    EXPECT_EQ(m.right(), work.right()) << "shifted left to end at the edge";
    EXPECT_EQ(m.top(), work.top() + 10);
    chooser->Close(1);
    menu->Close(1);
    Settle();
}

TEST_F(CommonWindowsTest, MenuChoiceAndSelectionAlone) {
    auto* menu = new PopupMenu;
    menu->Init(owner->Find("chooser"));
    menu->ShowAt(QPoint(150, 150));
    Settle();
    EXPECT_EQ(menu->Find("about")->GetText(), "About");
    EXPECT_EQ(menu->Find("setting")->GetText(), "Settings");
    auto* list = dynamic_cast<CListUI*>(menu->Find("menulist"));
    ASSERT_NE(list, nullptr);
    owner->log.clear();
    // Selecting a row programmatically hides the menu but sends nothing. Only a click on an item
    // sends a choice.
    list->SelectItem(1);
    Settle();
    EXPECT_FALSE(menu->IsVisible());
    EXPECT_TRUE(owner->log.isEmpty()) << "a selection alone sends no choice";

    menu->ShowAt(QPoint(150, 150));
    Settle();
    test::Click(menu->Manager(), "menu_Setting");
    Settle();
    EXPECT_FALSE(menu->IsVisible());
    EXPECT_EQ(owner->log, QStringList{"menu_Setting:chooser"});
    // A click hides the menu but keeps its window, so it can be shown again. Close(1) below
    // destroys it.
    EXPECT_TRUE(menu->IsWindow()) << "hidden, not destroyed";
    menu->Close(1);
    Settle();
}

TEST_F(CommonWindowsTest, AboutBoxTextsAndClose) {
    // The about box returns 1 whichever way it is closed.
    for (const char* how : {"closebtn", "escape"}) {
        SCOPED_TRACE(how);
        auto* about = new AboutBox;
        const QString action = how;
        QStringList texts;
        // The texts are read inside the modal loop, while the box is up.
        QTimer::singleShot(0, [about, action, &texts] {
            for (const char* k : {"about_title", "des1", "des4", "copyright2"}) {
                texts.append(about->Find(k)->GetText());
            }
            if (action == "escape") {
                QTest::keyClick(about->GetHWND(), Qt::Key_Escape);
            } else {
                test::Click(about->Manager(), action);
            }
        });
        EXPECT_EQ(about->RunModal(owner), 1U);
        EXPECT_EQ(texts, (QStringList{"About rideze", "rideze", "line4", "(c) 2"}));
    }
}

TEST_F(CommonWindowsTest, TheAboutBoxShowsTheProgramsVersion) {
    auto* about = new AboutBox;
    about->ShowModeless(owner);
    Settle();
    // The table's about_version is "Version #", and the # is replaced by the program version.
    EXPECT_EQ(about->Find("about_version")->GetText(), "Version " + ProgramVersion());
    EXPECT_FALSE(ProgramVersion().isEmpty());
    about->Close(1);
    Settle();
}

// What a task switcher shows: each window's name in the user's language, never its class, and
// in the new language once the user switches.
TEST_F(CommonWindowsTest, WindowsAreTitledByTheirNameInTheUsersLanguage) {
    // The Chinese table is written but not selected yet, so the titles are first checked in
    // English.
    WriteLanguage("chs",
                  "msg_title=提示\nupdate_tip=更新提示\nabout_title=关于rideze加速器\n"
                  "menu_title=菜单\nprotocol_title=连接协议\n");
    auto* box = new MessageBox("ok", "the message");
    box->ShowModeless(owner);
    auto* update = new MessageBox("update_now", "the message");
    update->ShowModeless(owner);
    auto* about = new AboutBox;
    about->ShowModeless(owner);
    auto* menu = new PopupMenu;
    // The menu and chooser are only initialised, not shown, yet they already carry their titles.
    menu->Init(owner->Find("chooser"));
    auto* chooser = new ProtocolChooser("PPTP", {"PPTP"});
    chooser->Init(owner->Find("chooser"));
    Settle();
    const struct {
        WindowBase* window;
        const char* eng;
        const char* chs;
    } windows[] = {
        {box, "Notice", "提示"},
        {update, "Update", "更新提示"},
        {about, "About rideze", "关于rideze加速器"},
        {menu, "Menu", "菜单"},
        {chooser, "Protocol", "连接协议"},
    };
    for (const auto& w : windows) {
        EXPECT_EQ(w.window->GetHWND()->windowTitle(), QString::fromUtf8(w.eng));
    }
    // Selecting and loading the new table does not change existing windows. RetitleWindows then
    // sets each title again from the new table.
    SelectLanguage("chs");
    LoadLanguageTable();
    WindowBase::RetitleWindows();
    for (const auto& w : windows) {
        EXPECT_EQ(w.window->GetHWND()->windowTitle(), QString::fromUtf8(w.chs));
    }
    for (const auto& w : windows) {
        w.window->Close(1);
    }
    Settle();
}

TEST_F(CommonWindowsTest, ShapedWindowCarriesOneWindow) {
    ShadowWindow shaped("rideze");
    // The layered part is a window of its own, with its own class name.
    EXPECT_EQ(shaped.Layered()->ClassName(), ShadowWindow::kClassName);
    // Attaching nothing fails. An empty image path still attaches, but leaves the layered window
    // without an image.
    EXPECT_FALSE(shaped.Attach(nullptr, ""));
    EXPECT_TRUE(shaped.Attach(owner, ""));
    EXPECT_TRUE(shaped.Layered()->Image().isNull()) << "an empty path draws nothing";
    test::TestWindow other("<Window size=\"10,10\"><Control/></Window>");
    other.Create(nullptr, "o", UI_WNDSTYLE_FRAME, 0, 0, 0, 10, 10);
    EXPECT_FALSE(shaped.Attach(&other, "")) << "a second window is refused";
    EXPECT_EQ(shaped.Attached(), owner);
    // Moving the layered window moves the carried one with it. With no image the offset is 0, so
    // the owner lands on the same point.
    shaped.Layered()->Move(QPoint(40, 50));
    Settle();
    EXPECT_EQ(owner->GetWindowRect().topLeft(), QPoint(40, 50)) << "the carried window follows";
}

TEST_F(CommonWindowsTest, ShapedWindowFramesTheWindowWithItsShadow) {
    test::TestWindow main("<Window size=\"800,572\"><Control/></Window>");
    main.Create(nullptr, "main", UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572);
    // Writes a transparent 816x588 PNG and opens the folder as the skin, so that "bg.png" resolves
    // to it.
    dir.Write("bg.png", [] {
        QImage bg(816, 588, QImage::Format_ARGB32);
        bg.fill(Qt::transparent);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        bg.save(&buffer, "PNG");
        return bytes;
    }());
    Skin().Open(dir.Path());
    ShadowWindow shaped("rideze");
    ASSERT_TRUE(shaped.Attach(&main, "bg.png"));
    EXPECT_EQ(shaped.Layered()->Geometry().size(), QSize(816, 588));
    shaped.Layered()->Move(QPoint(100, 80));
    Settle();
    // (816 - 800) / 2 = 8 px of shadow on each side, so moving to (100, 80) places the window at
    // (108, 88).
    EXPECT_EQ(main.GetWindowRect().topLeft(), QPoint(108, 88)) << "inside the 8 px shadow";
}

TEST_F(CommonWindowsTest, ShapedWindowReportsAnImageItCannotDraw) {
    // Pre-answers the message that Attach raises when the image cannot be drawn. Attach still
    // succeeds.
    test::ModalResponder::Answer(1);
    ShadowWindow shaped("rideze");
    EXPECT_TRUE(shaped.Attach(owner, "missing-bg.dll"));
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    // Recorded as a system message box, with the title and failure text joined by "|".
    EXPECT_EQ(seen[0].windowClass, "#system");
    EXPECT_TRUE(seen[0].description.startsWith("提示|UpdateLayeredWindow 调用失败"));
}

// Packs a screen point the way WM_NCHITTEST expects: x in the low 16 bits and y in the high 16.
// For example, (5, 3) becomes 0x00030005, and a negative coordinate keeps only its low 16 bits.
LPARAM Packed(QPoint p) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(p.y() & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(p.x() & 0xFFFF));
}

TEST_F(CommonWindowsTest, HitTestDragsByTheCaptionButNotByItsButtons) {
    auto* box = new MessageBox("ok", "hit test");
    box->ShowModeless(owner);
    Settle();
    const QPoint origin = box->GetWindowRect().topLeft();
    // Points are given relative to the box's top-left and converted to screen coordinates before
    // being sent.
    const auto hit = [&](int x, int y) {
        return box->SendMessage(WM_NCHITTEST, 0, Packed(origin + QPoint(x, y)));
    };
    EXPECT_EQ(hit(120, 16), HTCAPTION) << "the title label drags the window";
    EXPECT_EQ(hit(330, 16), HTCLIENT) << "the close button is a button";
    EXPECT_EQ(hit(120, 100), HTCLIENT) << "below the caption";
    // A 4 px size box on every side makes points within 4 px of an edge report a resize edge,
    // ahead of the caption.
    box->Manager().SetSizeBox(QRect(QPoint(4, 4), QPoint(4, 4)));
    EXPECT_EQ(hit(1, 1), HTTOPLEFT);
    EXPECT_EQ(hit(120, 1), HTTOP);
    EXPECT_EQ(hit(338, 188), HTBOTTOMRIGHT);
    EXPECT_EQ(hit(1, 100), HTLEFT);
    box->Close(1);
    Settle();
}

}  // namespace
}  // namespace rideze
