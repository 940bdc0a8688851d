#pragma once

#include "ui/base/WindowBase.h"

namespace rideze {

// The main window's popup menu: about, home page, settings. A choice goes to the owner
// control's window as an asynchronous notification named after the item; the menu hides.
class PopupMenu : public WindowBase {
public:
    PopupMenu();
    void Init(CControlUI* owner);
    // Shows the menu with its top-left corner at `point`, kept on screen.
    void ShowAt(QPoint point);
    void Notify(TNotifyUI& msg) override;

protected:
    void OnCreated() override;

private:
    CControlUI* owner_ = nullptr;
};

}  // namespace rideze
