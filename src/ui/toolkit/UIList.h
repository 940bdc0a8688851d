#pragma once

#include <QObject>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "ui/toolkit/UIControl.h"

class QVBoxLayout;

namespace rideze {

class CListUI;
class ListRowModel;
class ListRowView;

// A column title. A click on it notifies "headerclick" (a list sorts by its column there).
class CListHeaderItemUI : public CButtonUI {
public:
    QString GetClass() const override { return QStringLiteral("ListHeaderItemUI"); }
    void Activate() override;

protected:
    QWidget* CreateWidget() override;
};

class CListHeaderUI : public CContainerUI {
public:
    CListHeaderUI() : CContainerUI(Flow::Horizontal) {}
    QString GetClass() const override { return QStringLiteral("ListHeaderUI"); }
};

// One row of a list. A click selects it (the list sends "itemselect") and then the row sends
// "itemclick". With mousechild="false" its children never take the mouse, so the row does.
class CListContainerElementUI : public CContainerUI {
public:
    CListContainerElementUI() : CContainerUI(Flow::Overlay) {}
    QString GetClass() const override { return QStringLiteral("ListContainerElementUI"); }
    void SetAttribute(const QString& name, const QString& value) override;
    void Paint(QPainter& painter, const QRect& rect) override;
    void OnMousePress(QPoint pos) override;
    void OnMouseRelease(QPoint pos, bool inside) override;
    void OnMouseDoubleClick(QPoint pos) override;
    void OnHover(bool hot) override;
    bool OnKeyPress(int key) override;

    CListUI* GetOwner() const { return owner_; }
    void SetOwner(CListUI* owner) { owner_ = owner; }
    int GetIndex() const;
    bool IsSelected() const { return selected_; }
    void SetSelectedLook(bool selected);

protected:
    QWidget* CreateWidget() override;

private:
    CListUI* owner_ = nullptr;
    bool selected_ = false;
};

// A scrolling column of rows under an optional header. Rows are the list's items (Add,
// GetItemAt, GetCount count rows only); the header is kept apart.
//
// A list given a row factory draws its rows instead: it holds only their number, and a row is
// made (by the factory, from the caller's own data) when it is painted or looked up, then kept
// among the few most recently used. Thousands of rows then cost what the rows on screen cost.
// GetItemAt gives such a row for reading and clicking; a pointer to it stays good until the row
// is changed (RowChanged), the rows are set again, or many other rows have been made since.
class CListUI : public CContainerUI {
public:
    CListUI();
    ~CListUI() override;
    QString GetClass() const override { return QStringLiteral("ListUI"); }
    void SetManager(CPaintManagerUI* manager, CContainerUI* parent) override;
    void SetAttribute(const QString& name, const QString& value) override;

    bool Add(CControlUI* control) override;
    bool AddAt(CControlUI* control, int index) override;
    bool Remove(CControlUI* control) override;
    void RemoveAll() override;
    QWidget* ChildHost() override;
    int GetCount() const override;
    CControlUI* GetItemAt(int index) const override;
    int GetItemIndex(CControlUI* control) const override;

    // Drawn rows: `factory(row)` makes row `row` with its current values. Setting a factory
    // turns the list into a drawn list with no rows (markup rows are removed).
    using RowFactory = std::function<CListContainerElementUI*(int row)>;
    void SetRowFactory(RowFactory factory);
    bool HasDrawnRows() const { return static_cast<bool>(factory_); }
    // Drawn rows: shows `count` rows, all made anew; the selection is cleared (no notification).
    void SetRowCount(int count);
    // Drawn rows: the values of `row` changed; only that row is made and painted again.
    void RowChanged(int row);
    // Drawn rows: the values of every row changed (the selection stays).
    void AllRowsChanged();
    // Drawn rows: the rows were put in another order, so every row is made again, and the
    // selected row is now at `current` (-1: none). The selection moves without "itemselect":
    // the same row stays selected.
    void RowsReordered(int current);
    // Drawn rows: paints row `index` into `rect` as the list shows it (hot: under the mouse).
    void PaintRow(QPainter& painter, const QRect& rect, int index, bool hot);
    // Drawn rows: the height of one row (the first row's fixed height).
    int DrawnRowHeight() const;
    // Drawn rows: whether a click on a row reaches it (mousechild).
    bool RowsTakeMouse() const { return mouseChild_; }

    CListHeaderUI* GetHeader() const { return header_; }
    int GetCurSel() const { return current_; }
    // Selects row `index` (-1 clears) and sends "itemselect" with the new and old index.
    bool SelectItem(int index, bool takeFocus = false);
    void EnsureVisible(int index);
    // Keyboard on a drawn list: Up, Down, Home, End, Page Up and Page Down select (a page is
    // `pageRows` rows), Return and Enter activate the selected row ("itemactivate"). True when
    // the key was the list's.
    bool OnListKey(int key, int pageRows);
    // The widget that takes the keyboard focus for the list: the view of a drawn list, else the
    // selected row or the first.
    QWidget* KeyboardTarget();

    // Row colours, from the markup's itemselectedbkcolor, itemhotbkcolor, itembkcolor.
    QColor ItemBkColor() const { return itemBkColor_; }
    QColor ItemHotBkColor() const { return itemHotBkColor_; }
    QColor ItemSelectedBkColor() const { return itemSelectedBkColor_; }

protected:
    QWidget* CreateWidget() override;
    void SyncWidget() override;

private:
    friend class CListContainerElementUI;
    CListContainerElementUI* MadeRow(int index) const;
    // Made rows that may still be in use (a row's own click handler) are deleted on the next
    // turn of the event loop.
    void Retire(std::unique_ptr<CListContainerElementUI> row) const;
    void AddDrawnView(QVBoxLayout* column);

    // Focus given while a row handles a click is the mouse's: it shows no ring.
    bool clicking_ = false;
    CListHeaderUI* header_ = nullptr;
    QWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    int current_ = -1;
    QColor itemBkColor_;
    QColor itemHotBkColor_;
    QColor itemSelectedBkColor_;

    RowFactory factory_;
    int drawnCount_ = 0;
    ListRowModel* model_ = nullptr;  // owned by view_
    ListRowView* view_ = nullptr;
    mutable int rowHeight_ = -1;
    // Most recently used first.
    mutable std::list<std::pair<int, std::unique_ptr<CListContainerElementUI>>> made_;
    mutable std::vector<std::unique_ptr<CListContainerElementUI>> retired_;
    mutable bool retireDue_ = false;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

}  // namespace rideze
