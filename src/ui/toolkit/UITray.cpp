#include "ui/toolkit/UITray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <optional>

#include "ui/toolkit/SkinArchive.h"

namespace rideze {

namespace {
std::optional<int> g_nextMenuAnswer;

QIcon TrayImage(int iconId) {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        const QImage image = Skin().Image(QStringLiteral("tray%1_%2.png").arg(iconId).arg(size));
        if (!image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}
}  // namespace

class TrayIcon::Impl {
public:
    QSystemTrayIcon tray;
    QMenu menu;
    std::function<void(Click)> onClick;
};

TrayIcon::TrayIcon() : impl_(std::make_unique<Impl>()) {
    QObject::connect(&impl_->tray, &QSystemTrayIcon::activated, &impl_->tray,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (!impl_->onClick) {
                             return;
                         }
                         if (reason == QSystemTrayIcon::Trigger) {
                             impl_->onClick(Click::Left);
                         } else if (reason == QSystemTrayIcon::Context) {
                             impl_->onClick(Click::Right);
                         } else if (reason == QSystemTrayIcon::DoubleClick) {
                             impl_->onClick(Click::Double);
                         }
                     });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::Add(int iconId, const QString& tip) {
    added_ = true;
    SetIcon(iconId);
    SetTip(tip);
    impl_->tray.show();
}

void TrayIcon::Remove() {
    added_ = false;
    impl_->tray.hide();
}

void TrayIcon::SetIcon(int iconId) {
    iconId_ = iconId;
    impl_->tray.setIcon(TrayImage(iconId));
}

void TrayIcon::SetTip(const QString& tip) {
    tip_ = tip;
    impl_->tray.setToolTip(tip);
}

void TrayIcon::ShowBalloon(const QString& title, const QString& text) {
    balloonTitle_ = text.isEmpty() ? QString() : title;
    balloonText_ = text;
    if (!text.isEmpty() && added_ && QSystemTrayIcon::supportsMessages()) {
        impl_->tray.showMessage(title, text, QSystemTrayIcon::Information, 6000);
    }
}

void TrayIcon::SetMenu(const QList<MenuItem>& items) {
    items_ = items;
}

int TrayIcon::ShowMenu(QPoint pos) {
    if (g_nextMenuAnswer) {
        const int answer = *g_nextMenuAnswer;
        g_nextMenuAnswer.reset();
        return answer;
    }
    impl_->menu.clear();
    for (const MenuItem& item : items_) {
        QAction* action = impl_->menu.addAction(item.text);
        action->setData(item.command);
    }
    QAction* chosen = impl_->menu.exec(pos);
    return chosen != nullptr ? chosen->data().toInt() : 0;
}

void TrayIcon::SetClickHandler(std::function<void(Click)> handler) {
    impl_->onClick = std::move(handler);
}

void TrayIcon::AnswerNextMenu(int command) {
    g_nextMenuAnswer = command;
}

}  // namespace rideze
