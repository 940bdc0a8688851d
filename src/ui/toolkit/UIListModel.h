#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include "ui/toolkit/SkinWidgets.h"

namespace rideze {

class CListUI;

// The rows of a drawn list as the view sees them: how many there are, and what each reads as
// (its shown texts, for screen readers). What a row shows comes from the list when the row is
// painted.
class ListRowModel : public QAbstractListModel {
public:
    ListRowModel(CListUI* list, QObject* parent);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void SetRowCount(int rows);
    void RowChanged(int row);
    void AllRowsChanged();
    void Detach() { list_ = nullptr; }

private:
    CListUI* list_;
    int rows_ = 0;
};

// Paints each row as the list's own row control would paint itself.
class ListRowDelegate : public QStyledItemDelegate {
public:
    ListRowDelegate(CListUI* list, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void Detach() { list_ = nullptr; }

private:
    CListUI* list_;
};

// The scrolling view of a drawn list. Clicks and keys go to the list's rows, whose selection
// is the list's own (the view's selection model is not used).
class ListRowView : public QListView {
    // A class name of its own, by which the accessibility factory knows the view.
    Q_OBJECT

public:
    ListRowView(CListUI* list, QWidget* parent);
    void Detach();
    ListRowModel* Model() const { return model_; }
    CListUI* List() const { return list_; }
    // Typing does not jump to a row: the view's own current index is not the list's selection.
    void keyboardSearch(const QString&) override {}

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    CListUI* list_;
    FocusLook focusLook_;
    ListRowModel* model_;
    ListRowDelegate* delegate_;
};

}  // namespace rideze
