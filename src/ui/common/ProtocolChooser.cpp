#include "ui/common/ProtocolChooser.h"

#include <algorithm>

#include "core/Language.h"
#include "core/Log.h"
#include "ui/toolkit/UIList.h"

namespace rideze {

ProtocolChooser::ProtocolChooser(QString current, QStringList names)
    : WindowBase(QStringLiteral("MenuWnd"), QStringLiteral("protocol.xml"), Kind::Popup, 0),
      current_(std::move(current)),
      names_(std::move(names)) {}

QString ProtocolChooser::WindowTitle() const {
    return Lang(QStringLiteral("protocol_title"));
}

void ProtocolChooser::Init(CControlUI* owner) {
    owner_ = owner;
    CreateHiddenPopup(owner);
}

void ProtocolChooser::OnCreated() {
    pm_.SetRoundCorner(3, 3);
}

void ProtocolChooser::ShowAt(QPoint anchor) {
    const auto place = [this, anchor] {
        const QSize size = GetWindowRect().size();
        const QPoint bottomLeft(anchor.x() - 18, anchor.y() + 9);
        MoveWindow(FitIntoWorkArea(QPoint(bottomLeft.x(), bottomLeft.y() - size.height()), size));
    };
    place();
    ShowWindow(true, true);
    place();  // the first showing fits the height to the rows
}

void ProtocolChooser::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        auto* list = dynamic_cast<CListUI*>(Find(QStringLiteral("listProtocol")));
        if (list == nullptr) {
            return;
        }
        for (const QString& name : names_) {
            // Names go into markup; one that could break out of its quotes is left out.
            if (name.isEmpty() || name.contains(u'"') || name.contains(u'\'') ||
                std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; })) {
                WriteLog(QStringLiteral("protocol list: name refused: ") + name.left(64));
                continue;
            }
            auto* row = new CListContainerElementUI;
            row->ApplyAttributeList(
                QStringLiteral("name=\"%1\" height=\"25\" align=\"center\"").arg(name));
            auto* button = new CButtonUI;
            button->ApplyAttributeList(QStringLiteral("height=\"15\" name=\"%1\" text=\"%1\" "
                                                      "font=\"0\" textcolor=\"#FF666666\" "
                                                      "align=\"left\" textpadding=\"20,5,0,0\" ")
                                           .arg(name));
            // Shown by its label ("OpenVPN UDP"); the row and the choice keep the code.
            button->SetText(TextOr(Lang(name), name));
            row->Add(button);
            list->Add(row);
            if (name == current_) {
                list->SelectItem(list->GetCount() - 1, true);
            }
        }
        // As tall as its rows, so a short list leaves no empty space.
        const QRect frame = GetWindowRect();
        const int rows = list->GetCount();
        const int chrome = frame.height() - list->GetPos().height();
        ResizeWindow(QSize(frame.width(), std::max(chrome + rows * 25, 2 * 25)));
    } else if (msg.sType == QLatin1String("click")) {
        const QString chosen = msg.pSender->GetName();
        if (owner_ != nullptr && owner_->GetManager() != nullptr) {
            owner_->GetManager()->SendNotify(owner_, chosen, 0, 0, /*async=*/true);
        }
        // Each opening makes a chooser of its own: this one goes (the close is posted, after
        // the choice).
        ShowWindow(false);
        Close();
    }
}

}  // namespace rideze
