// A list that draws its rows from the caller's data instead of holding a set of controls per
// row: the same selection, notifications, look-ups and colours as a list of row controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <map>

#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "support/TestWindow.h"
#include "ui/toolkit/UIList.h"

namespace rideze {
namespace {

using test::TestWindow;

constexpr int kRows = 5000;
const QColor kPlain(0x10, 0x20, 0x30);
const QColor kHot(0x40, 0x50, 0x60);
const QColor kSelected(0x70, 0x80, 0x90);

void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// A window with one drawn list of 5,000 rows "r<i>", each a label "name" showing its value,
// and a record of which rows the factory made.
class DrawnListTest : public test::AppFixture {
protected:
    void SetUp() override {
        test::AppFixture::SetUp();
        for (int i = 0; i < kRows; ++i) {
            values.append(QStringLiteral("row %1").arg(i));
        }
        // The list below a bar, so that its rows do not start at the window's top.
        win = std::make_unique<TestWindow>(
            QStringLiteral("<Window size=\"400,300\"><VerticalLayout><Control height=\"60\"/>"
                           "<List name=\"list\" "
                           "itembkcolor=\"#FF102030\" itemhotbkcolor=\"#FF405060\" "
                           "itemselectedbkcolor=\"#FF708090\"/></VerticalLayout></Window>"));
        win->Create(nullptr, "test", UI_WNDSTYLE_FRAME, 0, 0, 0, 400, 300);
        list = win->Find<CListUI>("list");
        ASSERT_NE(list, nullptr);
        list->SetRowFactory([this](int i) {
            ++made[i];
            auto* row = new CListContainerElementUI;
            row->SetName(QStringLiteral("r%1").arg(i));
            row->ApplyAttributeList(QStringLiteral("height=\"30\""));
            auto* label = new CLabelUI;
            label->SetName(QStringLiteral("name"));
            label->ApplyAttributeList(QStringLiteral("width=\"100\" textcolor=\"#FF000000\""));
            label->SetText(values[i]);
            row->Add(label);
            return row;
        });
        list->SetRowCount(kRows);
        win->ShowWindow(true, true);
        Settle();
        view = list->GetWidget()->findChild<QListView*>();
        ASSERT_NE(view, nullptr);
        win->log.clear();
    }

    QString Name(int row) {
        CControlUI* r = list->GetItemAt(row);
        CControlUI* c =
            r != nullptr ? win->pm.FindSubControlByName(r, QStringLiteral("name")) : nullptr;
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    // A point of row `row` right of its label, where only the row's background shows.
    QPoint Background(int row) {
        const QRect r = view->visualRect(view->model()->index(row, 0));
        return {r.right() - 20, r.center().y()};
    }
    // The colour at Background(row) in a picture of the whole window, as the window paints it.
    QColor PixelOf(int row) {
        QWidget* window = win->GetHWND();
        const QImage shot = window->grab().toImage();
        const QPoint at = view->viewport()->mapTo(window, Background(row));
        return QColor(shot.pixel(at * shot.devicePixelRatio()));
    }

    QStringList values;
    std::map<int, int> made;
    std::unique_ptr<TestWindow> win;
    CListUI* list = nullptr;
    QListView* view = nullptr;
};

TEST_F(DrawnListTest, OnlyRowsOnScreenOrLookedUpAreMade) {
    EXPECT_EQ(list->GetCount(), kRows);
    EXPECT_EQ(list->DrawnRowHeight(), 30);
    ASSERT_FALSE(made.empty());
    // A 300-pixel window shows about ten rows of 30.
    EXPECT_LT(made.rbegin()->first, 20);
    EXPECT_EQ(Name(4321), QStringLiteral("row 4321"));
    EXPECT_EQ(list->GetItemIndex(list->GetItemAt(4321)), 4321);
    EXPECT_EQ(made.count(4000), 0u);
    EXPECT_EQ(list->GetItemAt(kRows), nullptr);
    EXPECT_EQ(list->GetItemAt(-1), nullptr);
    // Looking rows up one after another keeps only a few of them made at once.
    for (int i = 0; i < kRows; ++i) {
        ASSERT_EQ(Name(i), values[i]);
    }
    for (const auto& [row, times] : made) {
        ASSERT_LE(times, 2) << row;
    }
    // A drawn list takes no row controls.
    EXPECT_FALSE(list->Add(new CListContainerElementUI));
    EXPECT_EQ(list->GetCount(), kRows);
}

TEST_F(DrawnListTest, SelectionNotifiesAndScrollsTheRowIntoView) {
    QList<std::pair<WPARAM, LPARAM>> selections;
    win->onNotify = [&](TNotifyUI& m) {
        if (m.sType == "itemselect") {
            selections.append({m.wParam, m.lParam});
        }
    };
    EXPECT_TRUE(list->SelectItem(4999));
    EXPECT_FALSE(list->SelectItem(kRows));
    EXPECT_EQ(list->GetCurSel(), 4999);
    Settle();
    EXPECT_TRUE(view->viewport()->rect().contains(Background(4999)));
    EXPECT_TRUE(made.count(4999) > 0);

    // A click on a row: the row reports the click, then the list the selection.
    const int above = view->indexAt(Background(4999) - QPoint(0, 30)).row();
    ASSERT_EQ(above, 4998);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, Background(above));
    EXPECT_EQ(list->GetCurSel(), 4998);
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(list->GetCurSel(), 4997);
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(list->GetCurSel(), 4998);
    EXPECT_EQ(win->log, (QStringList{"itemselect:list", "itemclick:r4998", "itemselect:list",
                                     "itemselect:list", "itemselect:list"}));
    EXPECT_EQ(selections, (QList<std::pair<WPARAM, LPARAM>>{
                              {4999, -1}, {4998, 4999}, {4997, 4998}, {4998, 4997}}));

    // Locked, the rows take no clicks.
    list->ApplyAttributeList(QStringLiteral("mousechild=\"false\""));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, Background(4999));
    EXPECT_EQ(list->GetCurSel(), 4998);
    list->ApplyAttributeList(QStringLiteral("mousechild=\"true\""));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, Background(4999));
    EXPECT_EQ(list->GetCurSel(), 4999);

    // Emptied, nothing is selected and no row is left.
    list->RemoveAll();
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(list->GetItemAt(0), nullptr);
}

TEST_F(DrawnListTest, KeysWalkTheRowsAndEnterActivatesTheChosenOne) {
    view->setFocus(Qt::TabFocusReason);
    Settle();
    const int page = view->viewport()->height() / 30 - 1;
    ASSERT_GT(page, 1);
    // From no selection, each key starts at the top; then walks, clamped at both ends.
    const struct {
        Qt::Key key;
        int selected;
    } steps[] = {
        {Qt::Key_Down, 0},        {Qt::Key_Down, 1},         {Qt::Key_Up, 0},
        {Qt::Key_Up, 0},          {Qt::Key_PageDown, page},  {Qt::Key_PageUp, 0},
        {Qt::Key_End, kRows - 1}, {Qt::Key_Down, kRows - 1}, {Qt::Key_PageUp, kRows - 1 - page},
        {Qt::Key_Home, 0},
    };
    for (const auto& step : steps) {
        QTest::keyClick(view, step.key);
        EXPECT_EQ(list->GetCurSel(), step.selected) << "after key " << step.key;
    }
    Settle();
    EXPECT_TRUE(view->viewport()->rect().contains(Background(0)));
    QTest::keyClick(view, Qt::Key_End);
    Settle();
    EXPECT_TRUE(view->viewport()->rect().contains(Background(kRows - 1)))
        << "the chosen row is scrolled into view";
    win->log.clear();
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(win->log, QStringList{QStringLiteral("itemactivate:r%1").arg(kRows - 1)});

    // Focus a click gave shows nothing, so the first Enter only shows it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, Background(kRows - 1));
    win->log.clear();
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(win->log.isEmpty()) << win->log.join(u' ').toStdString();
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(win->log, QStringList{QStringLiteral("itemactivate:r%1").arg(kRows - 1)});
}

TEST_F(DrawnListTest, ChangingOneRowRemakesAndRepaintsOnlyThatRow) {
    ASSERT_EQ(Name(3), QStringLiteral("row 3"));
    ASSERT_EQ(Name(4), QStringLiteral("row 4"));
    const std::map<int, int> before = made;
    QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(view->model(), &QAbstractItemModel::modelReset);
    values[3] = QStringLiteral("12ms");
    list->RowChanged(3);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 3);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 3);
    EXPECT_EQ(reset.size(), 0);
    Settle();
    EXPECT_EQ(Name(3), QStringLiteral("12ms"));
    EXPECT_EQ(Name(4), QStringLiteral("row 4"));
    EXPECT_EQ(made[3], before.at(3) + 1);
    for (const auto& [row, times] : before) {
        if (row != 3) {
            EXPECT_EQ(made[row], times) << row;
        }
    }
    // Out of range changes are ignored.
    list->RowChanged(kRows);
    list->RowChanged(-1);
    EXPECT_EQ(changed.size(), 1);
}

TEST_F(DrawnListTest, ReorderedRowsAreMadeAgainAndTheSelectionMovesQuietly) {
    list->SelectItem(2);
    Settle();
    ASSERT_EQ(Name(2), QStringLiteral("row 2"));
    win->log.clear();
    // The caller's rows turn round: what was shown at 2 is shown at 0 now.
    std::swap(values[0], values[2]);
    list->RowsReordered(0);
    Settle();
    EXPECT_EQ(Name(0), QStringLiteral("row 2"));
    EXPECT_EQ(Name(2), QStringLiteral("row 0"));
    EXPECT_EQ(list->GetCurSel(), 0);
    EXPECT_TRUE(win->log.isEmpty()) << win->log.join(u' ').toStdString();
    EXPECT_EQ(PixelOf(0), kSelected);
    EXPECT_EQ(PixelOf(2), kPlain);
    // A place outside the rows clears the selection.
    list->RowsReordered(kRows);
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_TRUE(win->log.isEmpty());
}

TEST_F(DrawnListTest, HeaderTitlesNotifyHeaderClicks) {
    auto header = std::make_unique<TestWindow>(QStringLiteral(
        "<Window size=\"400,300\"><List name=\"list\"><ListHeader height=\"20\">"
        "<ListHeaderItem name=\"first\" width=\"100\" text=\"First\"/>"
        "<ListHeaderItem name=\"second\" text=\"Second\"/></ListHeader></List></Window>"));
    header->Create(nullptr, "header", UI_WNDSTYLE_FRAME, 0, 0, 0, 400, 300);
    header->ShowWindow(true, true);
    Settle();
    auto* second = header->Find<CListHeaderItemUI>("second");
    ASSERT_NE(second, nullptr);
    header->log.clear();
    QWidget* title = second->GetWidget();
    QTest::mouseClick(title, Qt::LeftButton, {}, title->rect().center());
    EXPECT_EQ(header->log, QStringList{QStringLiteral("headerclick:second")});
    EXPECT_EQ(second->GetText(), QStringLiteral("Second"));
}

TEST_F(DrawnListTest, RowsShowTheSkinsPlainHotAndSelectedColours) {
    list->SelectItem(2);
    Settle();
    EXPECT_EQ(PixelOf(2), kSelected);
    EXPECT_EQ(PixelOf(1), kPlain);
    list->SelectItem(1);
    Settle();
    EXPECT_EQ(PixelOf(1), kSelected);
    EXPECT_EQ(PixelOf(2), kPlain);

    // Under the mouse, a row that is not selected shows the hot colour.
    QTest::mouseMove(view->viewport(), Background(3));
    EXPECT_TRUE(test::WaitUntil([this] { return PixelOf(3) == kHot; }, 5000));
    EXPECT_EQ(PixelOf(4), kPlain);
    QImage image(400, 30, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        list->PaintRow(painter, QRect(0, 0, 400, 30), 3, true);
        list->PaintRow(painter, QRect(200, 0, 200, 30), 1, true);
    }
    EXPECT_EQ(QColor(image.pixel(150, 15)), kHot);
    EXPECT_EQ(QColor(image.pixel(380, 15)), kSelected) << "the selection wins over hover";
}

}  // namespace
}  // namespace rideze
