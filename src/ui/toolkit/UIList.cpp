#include "ui/toolkit/UIList.h"

#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UIManager.h"

namespace rideze {

// ---- CListContainerElementUI

QWidget* CListContainerElementUI::CreateWidget() {
    QWidget* w = CContainerUI::CreateWidget();
    w->setFocusPolicy(Qt::ClickFocus);
    return w;
}

void CListContainerElementUI::SetAttribute(const QString& name, const QString& value) {
    CContainerUI::SetAttribute(name, value);
}

int CListContainerElementUI::GetIndex() const {
    return owner_ != nullptr ? owner_->GetItemIndex(const_cast<CListContainerElementUI*>(this))
                             : -1;
}

void CListContainerElementUI::SetSelectedLook(bool selected) {
    selected_ = selected;
    Invalidate();
}

void CListContainerElementUI::Paint(QPainter& painter, const QRect& rect) {
    QColor bk = bkColor_;
    if (owner_ != nullptr) {
        if (selected_ && owner_->ItemSelectedBkColor().isValid()) {
            bk = owner_->ItemSelectedBkColor();
        } else if (IsHot() && owner_->ItemHotBkColor().isValid()) {
            bk = owner_->ItemHotBkColor();
        } else if (!bk.isValid() && owner_->ItemBkColor().isValid()) {
            bk = owner_->ItemBkColor();
        }
    }
    PaintBackground(painter, rect, bk, bkImage_);
}

void CListContainerElementUI::OnMousePress(QPoint pos) {
    CContainerUI::OnMousePress(pos);
    if (!IsEnabled()) {
        return;
    }
    // The row reports the click, then the list the selection: a popup that hides on the
    // selection has already seen the choice.
    if (GetManager() != nullptr) {
        GetManager()->SendNotify(this, QStringLiteral("itemclick"));
    }
    if (owner_ != nullptr) {
        owner_->SelectItem(GetIndex(), true);
    }
}

void CListContainerElementUI::OnMouseRelease(QPoint pos, bool inside) {
    CContainerUI::OnMouseRelease(pos, inside);
}

void CListContainerElementUI::OnMouseDoubleClick(QPoint) {
    if (GetManager() != nullptr && IsEnabled()) {
        GetManager()->SendNotify(this, QStringLiteral("itemactivate"));
    }
}

void CListContainerElementUI::OnHover(bool hot) {
    CContainerUI::OnHover(hot);
}

bool CListContainerElementUI::OnKeyPress(int key) {
    if (owner_ == nullptr) {
        return false;
    }
    const int index = GetIndex();
    if (key == Qt::Key_Up && index > 0) {
        return owner_->SelectItem(index - 1, true);
    }
    if (key == Qt::Key_Down && index + 1 < owner_->GetCount()) {
        return owner_->SelectItem(index + 1, true);
    }
    return false;
}

// ---- CListUI

CListUI::CListUI() : CContainerUI(Flow::Vertical), header_(new CListHeaderUI) {}

// The header is not one of the items, so the container does not delete it.
CListUI::~CListUI() {
    delete header_;
}

QWidget* CListUI::CreateWidget() {
    auto* w = new SkinWidget(this);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* headerWidget = header_->GetWidget();
    column->addWidget(headerWidget);
    // The list's own background shows through below the last row.
    scroll_ = NewSkinScrollArea(w, this, &body_);
    column->addWidget(scroll_, 1);
    return w;
}

QWidget* CListUI::ChildHost() {
    GetWidget();
    return body_;
}

void CListUI::SyncWidget() {
    CContainerUI::SyncWidget();
    const int h = header_->FixedHeight();
    header_->GetWidget()->setFixedHeight(h >= 0 ? h : 0);
    header_->GetWidget()->setVisible(header_->IsVisible() && header_->GetCount() > 0);
}

void CListUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    CContainerUI::SetManager(manager, parent);
    header_->SetManager(manager, this);
}

void CListUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("itembkcolor")) {
        itemBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("itemhotbkcolor")) {
        itemHotBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("itemselectedbkcolor")) {
        itemSelectedBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("header")) {
        header_->SetVisible(value != QLatin1String("hidden"));
    } else if (name.startsWith(QLatin1String("item")) || name == QLatin1String("vscrollbar") ||
               name == QLatin1String("hscrollbar")) {
        // Row text attributes belong to the rows themselves here.
    } else {
        CContainerUI::SetAttribute(name, value);
    }
}

bool CListUI::Add(CControlUI* control) {
    if (auto* header = dynamic_cast<CListHeaderUI*>(control)) {
        // A header from the markup replaces the empty one.
        if (WidgetIfCreated() != nullptr) {
            auto* column = static_cast<QVBoxLayout*>(WidgetIfCreated()->layout());
            column->replaceWidget(header_->GetWidget(), header->GetWidget());
        }
        delete header_;
        header_ = header;
        header_->SetManager(GetManager(), this);
        if (WidgetIfCreated() != nullptr) {
            SyncWidget();
        }
        return true;
    }
    return AddAt(control, GetCount());
}

bool CListUI::AddAt(CControlUI* control, int index) {
    if (auto* row = dynamic_cast<CListContainerElementUI*>(control)) {
        row->SetOwner(this);
    }
    if (!CContainerUI::AddAt(control, index)) {
        return false;
    }
    if (current_ >= index) {
        ++current_;
    }
    return true;
}

bool CListUI::Remove(CControlUI* control) {
    const int index = GetItemIndex(control);
    if (!CContainerUI::Remove(control)) {
        return false;
    }
    if (index == current_) {
        current_ = -1;
    } else if (index < current_) {
        --current_;
    }
    return true;
}

void CListUI::RemoveAll() {
    current_ = -1;
    CContainerUI::RemoveAll();
}

bool CListUI::SelectItem(int index, bool takeFocus) {
    if (index == current_) {
        if (takeFocus && index >= 0) {
            GetItemAt(index)->GetWidget()->setFocus(Qt::OtherFocusReason);
        }
        return true;
    }
    if (index < -1 || index >= GetCount()) {
        return false;
    }
    const int old = current_;
    if (auto* prev = dynamic_cast<CListContainerElementUI*>(GetItemAt(old))) {
        prev->SetSelectedLook(false);
    }
    current_ = index;
    if (auto* row = dynamic_cast<CListContainerElementUI*>(GetItemAt(index))) {
        row->SetSelectedLook(true);
        if (takeFocus) {
            row->GetWidget()->setFocus(Qt::OtherFocusReason);
        }
        EnsureVisible(index);
    }
    if (GetManager() != nullptr) {
        GetManager()->SendNotify(this, QStringLiteral("itemselect"),
                                 static_cast<WPARAM>(static_cast<std::intptr_t>(current_)), old);
    }
    return true;
}

void CListUI::EnsureVisible(int index) {
    if (scroll_ == nullptr || index < 0 || index >= GetCount()) {
        return;
    }
    scroll_->ensureWidgetVisible(GetItemAt(index)->GetWidget(), 0, 0);
}

}  // namespace rideze
