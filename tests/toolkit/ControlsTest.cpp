#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "support/TestWindow.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

using test::TestWindow;

// Controls log skin mistakes; the fixture keeps that log in a temporary workspace.
class ControlsTest : public test::AppFixture {};

// Lets layout and posted work run.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

std::unique_ptr<TestWindow> Open(const QString& body, int w = 800, int h = 572) {
    auto win =
        std::make_unique<TestWindow>(QStringLiteral("<Window size=\"%1,%2\">").arg(w).arg(h) +
                                     body + QStringLiteral("</Window>"));
    win->Create(nullptr, "test", UI_WNDSTYLE_FRAME, 0, 0, 0, w, h);
    win->ShowWindow(true, true);
    Settle();
    return win;
}

QRect GeometryIn(CControlUI* c, CControlUI* ancestor) {
    QWidget* w = c->GetWidget();
    return QRect(w->mapTo(ancestor->GetWidget(), QPoint(0, 0)), w->size());
}

// A catalogue row built exactly as the main window builds it.
CListContainerElementUI* BuildRow(CListUI* list) {
    auto* row = new CListContainerElementUI;
    row->ApplyAttributeList("height=\"35\" ");
    auto* body = new CHorizontalLayoutUI;
    body->ApplyAttributeList("float=\"false\" ");
    row->Add(body);
    auto* first = new CHorizontalLayoutUI;
    first->ApplyAttributeList("name=\"first_area\" float=\"false\" width=\"150\" ");
    auto* flag = new CControlUI;
    flag->ApplyAttributeList(
        "name=\"flag_ico\" float=\"false\" padding=\"10,12,0,0\" width=\"16\" height=\"12\" "
        "bkimage=\"hongkong.png\"");
    first->Add(flag);
    auto* name = new CLabelUI;
    name->SetName("serv_name");
    name->ApplyAttributeList(
        "textcolor=\"#FF666666\" font=\"2\" align=\"left\" textpadding=\"13,12,0,0\"");
    name->SetText("香港 1");
    first->Add(name);
    body->Add(first);
    auto* desc = new CLabelUI;
    desc->SetName("serv_desc");
    desc->ApplyAttributeList(
        "textcolor=\"#FF666666\" float=\"false\" width=\"310\" align=\"left\" "
        "textpadding=\"10,12,0,0\" font=\"2\" ");
    body->Add(desc);
    auto* delay = new CLabelUI;
    delay->SetName("serv_delay");
    delay->ApplyAttributeList(
        "align=\"left\" textcolor=\"#FF666666\" textpadding=\"0,12,0,0\" width=\"95\" font=\"2\" ");
    body->Add(delay);
    auto* last = new CHorizontalLayoutUI;
    last->ApplyAttributeList("name=\"last_area\" float=\"false\" width=\"245\" ");
    auto* barBox = new CContainerUI;
    barBox->ApplyAttributeList(
        "float=\"false\" inset=\"0,2,0,2\" align=\"center\" height=\"11\" padding=\"0,12,0,0\" "
        "width=\"50\"");
    auto* bar = new CProgressUI;
    bar->SetName("serv_playload");
    bar->ApplyAttributeList("align=\"center\"");
    bar->SetMinValue(0);
    bar->SetMaxValue(100);
    bar->SetValue(21);
    bar->SetForeImage("jdt0.gif");
    barBox->Add(bar);
    last->Add(barBox);
    auto* percent = new CLabelUI;
    percent->SetName("percent");
    percent->ApplyAttributeList(
        "align=\"left\" textcolor=\"#FF666666\" textpadding=\"2,0,0,0\" textpadding=\"0,12,0,0\" "
        "font=\"2\" ");
    percent->SetText(" 21%");
    last->Add(percent);
    body->Add(last);
    auto* hidden = new CLabelUI;
    hidden->SetName("serv_ip");
    hidden->SetText("203.0.113.9");
    hidden->SetVisible(false);
    body->Add(hidden);
    list->Add(row);
    return row;
}

TEST_F(ControlsTest, CatalogueRowMarkupLaysOutAsQuoted) {
    auto win = Open("<List name=\"serverlist\" itemselectedbkcolor=\"#FFF1F6E6\"/>");
    auto* list = win->Find<CListUI>("serverlist");
    ASSERT_NE(list, nullptr);
    CListContainerElementUI* row = BuildRow(list);
    Settle();
    auto* flag = win->Find("flag_ico");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(row->GetWidget()->height(), 35);
    EXPECT_EQ(GeometryIn(win->Find("first_area"), row), QRect(0, 0, 150, 35));
    EXPECT_EQ(GeometryIn(flag, row), QRect(10, 12, 16, 12));
    EXPECT_EQ(GeometryIn(win->Find("serv_desc"), row), QRect(150, 0, 310, 35));
    EXPECT_EQ(GeometryIn(win->Find("serv_delay"), row), QRect(460, 0, 95, 35));
    EXPECT_EQ(GeometryIn(win->Find("last_area"), row).left(), 555);
    EXPECT_EQ(GeometryIn(win->Find("serv_playload"), row), QRect(555, 14, 50, 7));
    auto* percent = win->Find<CLabelUI>("percent");
    EXPECT_EQ(percent->TextPadding(), QMargins(0, 12, 0, 0)) << "the later textpadding wins";
    EXPECT_EQ(percent->TextColor(), QColor(0x66, 0x66, 0x66));
    EXPECT_EQ(percent->FontIndex(), 2);
    EXPECT_FALSE(win->Find("serv_ip")->GetWidget()->isVisible());
    EXPECT_EQ(win->Find("serv_ip")->GetText(), "203.0.113.9");
    EXPECT_EQ(win->pm.FindSubControlByName(row, "serv_name")->GetText(), "香港 1");
}

TEST_F(ControlsTest, OptionClickArrivesBeforeTheFlip) {
    auto win = Open(
        "<HorizontalLayout>"
        "<Option name=\"a\" group=\"g\" selected=\"true\" width=\"50\"/>"
        "<Option name=\"b\" group=\"g\" width=\"50\"/>"
        "<Option name=\"solo\" width=\"50\"/>"
        "</HorizontalLayout>");
    auto* b = win->Find<COptionUI>("b");
    auto* solo = win->Find<COptionUI>("solo");
    QStringList seenAtClick;
    win->onNotify = [&](TNotifyUI& msg) {
        if (msg.sType == "click") {
            seenAtClick.append(msg.pSender->GetName() + "=" +
                               (static_cast<COptionUI*>(msg.pSender)->IsSelected() ? "on" : "off"));
        }
    };
    win->log.clear();
    ASSERT_TRUE(test::Click(win->pm, "b"));
    EXPECT_EQ(win->log, (QStringList{"click:b", "selectchanged:a", "selectchanged:b"}));
    EXPECT_TRUE(b->IsSelected());
    EXPECT_FALSE(win->Find<COptionUI>("a")->IsSelected());
    win->log.clear();
    test::Click(win->pm, "b");  // a selected group option stays selected
    EXPECT_EQ(win->log, QStringList{"click:b"});
    test::Click(win->pm, "solo");
    test::Click(win->pm, "solo");
    EXPECT_FALSE(solo->IsSelected()) << "an option without a group toggles";
    EXPECT_EQ(seenAtClick, (QStringList{"b=off", "b=on", "solo=off", "solo=on"}));
}

TEST_F(ControlsTest, RealMouseClickOnButtonAndDisabledButton) {
    auto win = Open(
        "<HorizontalLayout><Button name=\"ok\" width=\"80\" height=\"30\"/>"
        "<Button name=\"off\" width=\"80\" height=\"30\" enabled=\"false\"/></HorizontalLayout>");
    win->log.clear();
    QTest::mouseClick(win->Find("ok")->GetWidget(), Qt::LeftButton);
    QTest::mouseClick(win->Find("off")->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(win->log, QStringList{"click:ok"});
}

TEST_F(ControlsTest, ListSelectionAndRowClicks) {
    auto win = Open(
        "<List name=\"list\">"
        "<ListHeader height=\"30\"><ListHeaderItem text=\"Server\" width=\"150\"/></ListHeader>"
        "<ListContainerElement name=\"r0\" height=\"25\" mousechild=\"false\">"
        "<Label name=\"l0\" text=\"zero\"/></ListContainerElement>"
        "<ListContainerElement name=\"r1\" height=\"25\"><Label name=\"l1\" text=\"one\"/>"
        "</ListContainerElement>"
        "</List>");
    auto* list = win->Find<CListUI>("list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), 2) << "the header is no row";
    EXPECT_EQ(list->GetHeader()->GetCount(), 1);
    QList<std::pair<WPARAM, LPARAM>> selections;
    win->onNotify = [&](TNotifyUI& m) {
        if (m.sType == "itemselect") {
            selections.append({m.wParam, m.lParam});
        }
    };
    win->log.clear();
    EXPECT_TRUE(list->SelectItem(1));
    EXPECT_EQ(list->GetCurSel(), 1);
    // A click on the label of a row whose children take no mouse reaches the row.
    QWidget* label = win->Find("l0")->GetWidget();
    QWidget* body = label->parentWidget()->parentWidget();
    QWidget* hit = body->childAt(label->mapTo(body, QPoint(5, 5)));
    EXPECT_EQ(hit, win->Find("r0")->GetWidget());
    QTest::mouseClick(win->Find("r0")->GetWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(list->GetCurSel(), 0);
    EXPECT_EQ(win->log, (QStringList{"itemselect:list", "itemclick:r0", "itemselect:list"}));
    EXPECT_EQ(selections, (QList<std::pair<WPARAM, LPARAM>>{{1, -1}, {0, 1}}));
    list->RemoveAll();
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_EQ(win->pm.FindControl("r0"), nullptr) << "removed rows leave the name table";
}

TEST_F(ControlsTest, LockedListRowsTakeNoMouse) {
    auto win = Open(
        "<List name=\"serverlist\"><ListContainerElement name=\"r0\" height=\"30\"/>"
        "<ListContainerElement name=\"r1\" height=\"30\"/></List>");
    auto* list = win->Find<CListUI>("serverlist");
    list->SelectItem(0);
    QWidget* row = win->Find("r1")->GetWidget();
    QWidget* body = row->parentWidget();
    const QPoint at = row->geometry().center();
    list->ApplyAttributeList("mousechild=\"false\"");
    EXPECT_NE(body->childAt(at), row) << "a locked list's rows let the mouse through";
    list->ApplyAttributeList("mousechild=\"true\"");
    EXPECT_EQ(body->childAt(at), row);
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(list->GetCurSel(), 1);
}

TEST_F(ControlsTest, EditReportsFocusTextReturnAndTab) {
    auto win = Open(
        "<VerticalLayout><Edit name=\"user\" height=\"40\"/><Edit name=\"pwd\" height=\"40\" "
        "password=\"true\"/></VerticalLayout>");
    auto* user = win->Find<CEditUI>("user");
    auto* pwd = win->Find<CEditUI>("pwd");
    win->pm.SetFocus(user);
    Settle();
    win->log.clear();
    QTest::keyClicks(user->LineEdit(), "ab");
    QTest::keyClick(user->LineEdit(), Qt::Key_Return);
    QTest::keyClick(user->LineEdit(), Qt::Key_Tab);
    EXPECT_EQ(win->log, (QStringList{"textchanged:user", "textchanged:user", "return:user",
                                     "tab:user", "killfocus:user", "setfocus:pwd"}));
    EXPECT_EQ(user->GetText(), "ab");
    EXPECT_TRUE(pwd->LineEdit()->hasFocus()) << "tab is reported and then moves on";
    QTest::keyClick(pwd->LineEdit(), Qt::Key_Backtab);
    EXPECT_TRUE(user->LineEdit()->hasFocus()) << "shift+tab goes back";
    win->log.clear();
    win->pm.SetFocus(pwd);
    Settle();
    EXPECT_EQ(win->log, (QStringList{"killfocus:user", "setfocus:pwd"}));
    EXPECT_EQ(pwd->LineEdit()->echoMode(), QLineEdit::Password);
    pwd->SetText("secret");
    EXPECT_EQ(pwd->GetText(), "secret");
}

TEST_F(ControlsTest, TabFollowsTheWindowsOrderPassesOverWhatCannotBeUsedAndWrapsRound) {
    auto win = Open(
        "<HorizontalLayout><Button name=\"a\" width=\"40\"/><Button name=\"b\" width=\"40\"/>"
        "<Button name=\"label\" width=\"40\" tabstop=\"false\"/>"
        "<Option name=\"off\" width=\"40\" enabled=\"false\"/>"
        "<Button name=\"gone\" width=\"40\" visible=\"false\"/>"
        "<Edit name=\"e\" width=\"80\"/><Option name=\"o\" width=\"40\"/></HorizontalLayout>");
    win->pm.SetTabOrder({win->Find("o"), win->Find("off"), win->Find("e"), win->Find("gone"),
                         win->Find("label"), win->Find("b"), win->Find("a")});
    win->pm.SetFocus(win->Find("o"));
    Settle();
    const auto focused = [&win] {
        CControlUI* c = win->pm.GetFocus();
        return c != nullptr ? c->GetName() : QStringLiteral("<none>");
    };
    QStringList forward;
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward.append(focused());
    }
    EXPECT_EQ(forward, (QStringList{"e", "b", "a", "o", "e"}));
    QStringList back;
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        back.append(focused());
    }
    EXPECT_EQ(back, (QStringList{"o", "a", "b", "e", "o"}));
}

TEST_F(ControlsTest, KeysActOnlyOnAControlWhoseFocusShows) {
    auto win = Open(
        "<HorizontalLayout><Button name=\"b\" width=\"80\"/><Option name=\"o\" "
        "width=\"80\"/></HorizontalLayout>");
    auto* b = dynamic_cast<SkinWidget*>(win->Find("b")->GetWidget());
    auto* o = win->Find<COptionUI>("o");
    ASSERT_NE(b, nullptr);
    // Focus nobody can see (here a click's): the first key shows the ring and does nothing else.
    o->GetWidget()->setFocus(Qt::TabFocusReason);
    b->setFocus(Qt::MouseFocusReason);
    Settle();
    EXPECT_FALSE(b->HasKeyboardFocus());
    win->log.clear();
    QTest::keyClick(b, Qt::Key_Space);
    EXPECT_TRUE(win->log.isEmpty()) << win->log.join(u' ').toStdString();
    EXPECT_TRUE(b->HasKeyboardFocus());
    QTest::keyClick(b, Qt::Key_Space);
    EXPECT_EQ(win->log, QStringList{"click:b"});
    // Focus from the keyboard shows at once; Space and Enter act as a click, and an option flips.
    QTest::keyClick(b, Qt::Key_Tab);
    auto* ow = dynamic_cast<SkinWidget*>(o->GetWidget());
    ASSERT_TRUE(ow->HasKeyboardFocus());
    win->log.clear();
    QTest::keyClick(ow, Qt::Key_Return);
    EXPECT_TRUE(o->IsSelected());
    QTest::keyClick(ow, Qt::Key_Space);
    EXPECT_FALSE(o->IsSelected());
    EXPECT_EQ(win->log, (QStringList{"click:o", "selectchanged:o", "click:o", "selectchanged:o"}));
    // The ring is drawn in the skin's accent colour.
    const QImage shot = ow->grab().toImage();
    EXPECT_EQ(shot.pixelColor(ow->width() / 2, 1), QColor(0x69, 0x94, 0x00));
}

TEST_F(ControlsTest, ControlTimersAndAsyncNotifications) {
    auto win = Open("<VerticalLayout><Button name=\"b\"/><Button name=\"c\"/></VerticalLayout>");
    auto* b = win->Find("b");
    win->log.clear();
    ASSERT_TRUE(win->pm.SetTimer(b, 7, 10));
    QTRY_VERIFY_WITH_TIMEOUT(win->log.contains("timer:b"), 2000);
    EXPECT_TRUE(win->pm.KillTimer(b, 7));
    EXPECT_FALSE(win->pm.KillTimer(b, 7));
    Settle();
    win->log.clear();
    // A timer of the same period on another control ticks a few times meanwhile.
    auto* c = win->Find("c");
    ASSERT_TRUE(win->pm.SetTimer(c, 8, 10));
    ASSERT_TRUE(test::WaitUntil([&win] { return win->log.count("timer:c") >= 3; }, 5000));
    EXPECT_TRUE(win->pm.KillTimer(c, 8));
    EXPECT_FALSE(win->log.contains("timer:b")) << "a killed timer is silent";

    win->log.clear();
    win->pm.SendNotify(b, "OVPN-UDP", 0, 0, /*async=*/true);
    EXPECT_TRUE(win->log.isEmpty()) << "asynchronous: not before the caller returns";
    Settle();
    EXPECT_EQ(win->log, QStringList{"OVPN-UDP:b"});

    win->log.clear();
    win->pm.SendNotify(c, "late", 0, 0, true);
    static_cast<CContainerUI*>(win->pm.GetRoot())->Remove(c);
    Settle();
    EXPECT_TRUE(win->log.isEmpty()) << "a notification for a deleted control is dropped";
}

TEST_F(ControlsTest, TabLayoutShowsOneChild) {
    auto win = Open(
        "<TabLayout name=\"switch\"><Label name=\"p0\"/><Label name=\"p1\"/><Label name=\"p2\"/>"
        "</TabLayout>");
    auto* tabs = win->Find<CTabLayoutUI>("switch");
    EXPECT_TRUE(win->Find("p0")->GetWidget()->isVisible());
    EXPECT_TRUE(tabs->SelectItem(2));
    EXPECT_FALSE(win->Find("p0")->GetWidget()->isVisible());
    EXPECT_TRUE(win->Find("p2")->GetWidget()->isVisible());
    EXPECT_FALSE(tabs->SelectItem(3));
    EXPECT_EQ(tabs->GetCurSel(), 2);
}

TEST_F(ControlsTest, FindControlByPointAndFloatingPlacement) {
    auto win = Open(
        "<VerticalLayout><Label name=\"top\" height=\"36\"/>"
        "<Button name=\"closebtn\" float=\"true\" pos=\"760,8,780,28\"/>"
        "<Label name=\"rest\"/></VerticalLayout>");
    EXPECT_EQ(win->Find("closebtn")->GetWidget()->geometry(), QRect(760, 8, 20, 20));
    EXPECT_EQ(win->pm.FindControl(QPoint(770, 18)), win->Find("closebtn"));
    EXPECT_EQ(win->pm.FindControl(QPoint(100, 10)), win->Find("top"));
    EXPECT_EQ(win->pm.FindControl(QPoint(100, 300)), win->Find("rest"));
}

}  // namespace
}  // namespace rideze
