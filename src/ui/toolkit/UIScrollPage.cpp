/*
 * CScrollPageUI builds a skin widget whose zero-margin, zero-spacing column holds a single scroll
 * area. When the widget is made, NewSkinScrollArea is given `body_` by address, and ChildHost
 * hands `body_` out as the parent for the page's children. The scroll calls read and write the
 * area's vertical bar. Before the widget exists they return 0 or do nothing.
 */
#include "ui/toolkit/UIScrollPage.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/toolkit/SkinWidgets.h"

namespace rideze {

QWidget* CScrollPageUI::CreateWidget() {
    auto* w = new SkinWidget(this);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The page's own background shows through.
    scroll_ = NewSkinScrollArea(w, this, &body_);
    // A slim bar in the skin's border colour instead of the platform's.
    scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 2px 0; }"
        "QScrollBar::handle:vertical { background: #D5DAE0; border-radius: 3px; "
        "min-height: 24px; }"
        "QScrollBar::handle:vertical:hover { background: #B8BEC6; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    // Stretch 1 gives the scroll area all of the column's height.
    column->addWidget(scroll_, 1);
    return w;
}

QWidget* CScrollPageUI::ChildHost() {
    // Called only for its effect: the widget, and with it `body_`, is made before `body_` is
    // returned.
    GetWidget();
    return body_;
}

int CScrollPageUI::GetScrollPos() const {
    return scroll_ != nullptr ? scroll_->verticalScrollBar()->value() : 0;
}

void CScrollPageUI::SetScrollPos(int y) {
    if (scroll_ == nullptr) {
        return;
    }
    // The range is only known once the rows have been laid out.
    if (body_ != nullptr && body_->layout() != nullptr) {
        body_->layout()->activate();
    }
    // QScrollBar::setValue clamps to the bar's current range, so with a stale maximum of 0 a
    // request for 400 would end at 0.
    scroll_->verticalScrollBar()->setValue(y);
}

int CScrollPageUI::GetScrollRange() const {
    return scroll_ != nullptr ? scroll_->verticalScrollBar()->maximum() : 0;
}

CControlUI* CreateScrollPage(const QString& className) {
    // The match is case-sensitive, so "scrollpage" also gives nullptr.
    return className == QLatin1String("ScrollPage") ? new CScrollPageUI : nullptr;
}

}  // namespace rideze
