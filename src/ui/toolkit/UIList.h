#pragma once

#include "ui/toolkit/UIControl.h"

namespace rideze {

class CListUI;

class CListHeaderItemUI : public CLabelUI {
public:
    QString GetClass() const override { return QStringLiteral("ListHeaderItemUI"); }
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

    CListHeaderUI* GetHeader() const { return header_; }
    int GetCurSel() const { return current_; }
    // Selects row `index` (-1 clears) and sends "itemselect" with the new and old index.
    bool SelectItem(int index, bool takeFocus = false);
    void EnsureVisible(int index);

    // Row colours, from the markup's itemselectedbkcolor, itemhotbkcolor, itembkcolor.
    QColor ItemBkColor() const { return itemBkColor_; }
    QColor ItemHotBkColor() const { return itemHotBkColor_; }
    QColor ItemSelectedBkColor() const { return itemSelectedBkColor_; }

protected:
    QWidget* CreateWidget() override;
    void SyncWidget() override;

private:
    friend class CListContainerElementUI;
    CListHeaderUI* header_ = nullptr;
    QWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    int current_ = -1;
    QColor itemBkColor_;
    QColor itemHotBkColor_;
    QColor itemSelectedBkColor_;
};

}  // namespace rideze
