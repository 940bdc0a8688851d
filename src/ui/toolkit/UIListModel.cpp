/*
 * Backs a drawn CListUI with a Qt model, delegate and list view that all call back into the list.
 * The model holds only a row count and answers screen-reader text by asking the list for the row.
 * The delegate paints each row through the list's PaintRow, passing the hover state, and sizes
 * every row at the list's drawn row height. The view passes left presses and double clicks to the
 * row control, in the row's own coordinates, and passes keys to OnListKey. It paints the focus
 * ring itself, because its own selection model is not used. Detach clears the list pointer in all
 * three, so later calls reach no list.
 */
#include "ui/toolkit/UIListModel.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAccessible.h"
#include "ui/toolkit/UIList.h"

namespace rideze {

// ---- ListRowModel

ListRowModel::ListRowModel(CListUI* list, QObject* parent)
    : QAbstractListModel(parent), list_(list) {}

int ListRowModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children, so any valid parent reports none.
    return parent.isValid() ? 0 : rows_;
}

QVariant ListRowModel::data(const QModelIndex& index, int role) const {
    if ((role != Qt::DisplayRole && role != Qt::AccessibleTextRole) || list_ == nullptr ||
        index.parent().isValid() || index.row() < 0 || index.row() >= rows_) {
        return {};
    }
    // GetItemAt goes through the list's row factory, so reading a row's text may make that row
    // control.
    return AccessibleRowText(list_->GetItemAt(index.row()));
}

void ListRowModel::SetRowCount(int rows) {
    // A reset rather than row insertions, since the count may change to anything; a negative count
    // becomes zero.
    beginResetModel();
    rows_ = std::max(rows, 0);
    endResetModel();
}

void ListRowModel::RowChanged(int row) {
    if (row >= 0 && row < rows_) {
        const QModelIndex i = index(row);
        emit dataChanged(i, i);
    }
}

void ListRowModel::AllRowsChanged() {
    // With no rows index(0) would be invalid, so nothing is emitted.
    if (rows_ > 0) {
        emit dataChanged(index(0), index(rows_ - 1));
    }
}

// ---- ListRowDelegate

ListRowDelegate::ListRowDelegate(CListUI* list, QObject* parent)
    : QStyledItemDelegate(parent), list_(list) {}

void ListRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    if (list_ != nullptr) {
        // option.rect is the row's rectangle in the viewport; State_MouseOver is set only because
        // the constructor turns on WA_Hover and mouse tracking.
        list_->PaintRow(*painter, option.rect, index.row(),
                        option.state.testFlag(QStyle::State_MouseOver));
    }
}

QSize ListRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // With setUniformItemSizes the view can take this size for every row instead of asking row by
    // row.
    return {option.rect.width(), list_ != nullptr ? list_->DrawnRowHeight() : 0};
}

// ---- ListRowView

ListRowView::ListRowView(CListUI* list, QWidget* parent)
    : QListView(parent),
      list_(list),
      model_(new ListRowModel(list, this)),
      delegate_(new ListRowDelegate(list, this)) {
    setModel(model_);
    setItemDelegate(delegate_);
    setUniformItemSizes(true);
    // The selection is the list's current_, shown by the rows themselves, so the view keeps none
    // of its own.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover, true);
    // The list's own background shows through between and below the rows.
    QPalette clear = palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    viewport()->setPalette(clear);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

void ListRowView::Detach() {
    list_ = nullptr;
    model_->Detach();
    delegate_->Detach();
}

void ListRowView::mousePressEvent(QMouseEvent* event) {
    // Accepted even when nothing is done, so the press does not travel on to parent widgets.
    event->accept();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (list_ == nullptr || event->button() != Qt::LeftButton || !index.isValid() ||
        !list_->RowsTakeMouse()) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // A mouse click hides the keyboard focus ring.
    focusLook_.Hide();
    if (auto* row = dynamic_cast<CListContainerElementUI*>(list_->GetItemAt(index.row()))) {
        // Made relative to the row: a press at (40, 130) in a row whose rect starts at (0, 120)
        // reaches the row as (40, 10).
        row->OnMousePress(event->position().toPoint() - visualRect(index).topLeft());
    }
}

void ListRowView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (list_ == nullptr || !index.isValid() || !list_->RowsTakeMouse()) {
        return;
    }
    if (auto* row = dynamic_cast<CListContainerElementUI*>(list_->GetItemAt(index.row()))) {
        row->OnMouseDoubleClick(event->position().toPoint() - visualRect(index).topLeft());
    }
}

void ListRowView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !focusLook_.Shown()) {
        // A key where nobody can see the focus only shows it.
        focusLook_.Show();
        viewport()->update();
        event->accept();
        return;
    }
    // Clamped to 1 so a zero row height cannot divide by zero; a 200 px viewport with 24 px rows
    // gives 200 / 24 - 1 = 7 rows per page.
    const int rowHeight = list_ != nullptr ? std::max(list_->DrawnRowHeight(), 1) : 1;
    if (list_ != nullptr && list_->OnListKey(key, viewport()->height() / rowHeight - 1)) {
        focusLook_.Show();
        viewport()->update();
        event->accept();
        return;
    }
    // Keys the list does not take, such as Tab, keep QListView's own handling.
    QListView::keyPressEvent(event);
}

void ListRowView::focusInEvent(QFocusEvent* event) {
    // FocusLook is told why focus came, and the repaint below shows or hides the ring to match.
    focusLook_.FocusIn(event->reason());
    QListView::focusInEvent(event);
    viewport()->update();
}

void ListRowView::focusOutEvent(QFocusEvent* event) {
    focusLook_.FocusOut(event->reason());
    QListView::focusOutEvent(event);
    viewport()->update();
}

void ListRowView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (!focusLook_.Shown() || !hasFocus() || list_ == nullptr) {
        return;
    }
    // The ring goes round the selected row, or round the whole list while none is.
    const int current = list_->GetCurSel();
    const QRect ring = current >= 0 ? visualRect(model_->index(current)) : viewport()->rect();
    QPainter painter(viewport());
    PaintFocusRing(painter, ring, 0);
}

}  // namespace rideze
