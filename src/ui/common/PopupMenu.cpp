/*
 * Init records the owner and creates the popup hidden under the owner's window; rounded corners
 * are set on creation. ShowAt moves the popup so it fits the work area, then shows it. Item texts
 * are filled on window init.
 */
#include "ui/common/PopupMenu.h"

#include "core/Language.h"

namespace rideze {

PopupMenu::PopupMenu()
    : WindowBase(QStringLiteral("MenuWnd"), QStringLiteral("menu.xml"), Kind::Popup, 0) {}

void PopupMenu::Init(CControlUI* owner) {
    owner_ = owner;
    CreateHiddenPopup(owner);
}

void PopupMenu::OnCreated() {
    pm_.SetRoundCorner(3, 3);
}

void PopupMenu::ShowAt(QPoint point) {
    MoveWindow(FitIntoWorkArea(point, GetWindowRect().size()));
    ShowWindow(true, true);
}

void PopupMenu::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        for (const char* key : {"about", "home", "setting"}) {
            if (CControlUI* c = Find(QString::fromLatin1(key))) {
                c->SetText(Lang(QString::fromLatin1(key)));
            }
        }
    } else if (msg.sType == QLatin1String("itemselect")) {
        // Selecting an item hides the menu. The click that follows forwards only the three menu
        // items, asynchronously, and only while the owner has a manager.
        ShowWindow(false);
    } else if (msg.sType == QLatin1String("itemclick")) {
        const QString item = msg.pSender->GetName();
        if ((item == QLatin1String("menu_About") || item == QLatin1String("menu_Home") ||
             item == QLatin1String("menu_Setting")) &&
            owner_ != nullptr && owner_->GetManager() != nullptr) {
            owner_->GetManager()->SendNotify(owner_, item, 0, 0, /*async=*/true);
        }
    }
}

}  // namespace rideze
