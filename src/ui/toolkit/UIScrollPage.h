#pragma once

#include "ui/toolkit/UIControl.h"

class QScrollArea;

namespace rideze {

// A vertical container taller than its place: the children scroll up and down inside it, and
// the window reads and sets the scroll position (a page with sections to jump between).
// Markup class "ScrollPage"; windows make it through their builder callback.
class CScrollPageUI : public CContainerUI {
public:
    CScrollPageUI() : CContainerUI(Flow::Vertical) {}
    QString GetClass() const override { return QStringLiteral("ScrollPageUI"); }
    QWidget* ChildHost() override;

    // Vertical scroll position in pixels (0 at the top).
    int GetScrollPos() const;
    // Scrolls to `y`, kept inside 0…GetScrollRange().
    void SetScrollPos(int y);
    int GetScrollRange() const;

protected:
    QWidget* CreateWidget() override;

private:
    QWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

// Makes a CScrollPageUI for the markup class "ScrollPage", nullptr for any other.
CControlUI* CreateScrollPage(const QString& className);

}  // namespace rideze
