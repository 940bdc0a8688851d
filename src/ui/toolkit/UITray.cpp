#include "ui/toolkit/UITray.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ui/toolkit/SkinArchive.h"

namespace rideze {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int kAskTimeoutMs = 5000;

std::optional<bool> g_availability;  // a test's answer

std::vector<TrayIcon*>& LiveIcons() {
    static std::vector<TrayIcon*> icons;
    return icons;
}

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

// Qt reads "&" in an action's text as the mark of a shortcut letter.
QString ActionText(const QString& text) {
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString ItemText(const QString& actionText) {
    return QString(actionText).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

bool OnX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// Whether a StatusNotifierItem host is on the session bus: the watcher's
// IsStatusNotifierHostRegistered, asked when the watcher appears, when it says a host came or
// went, and once at the start. The watcher's going says no host.
class StatusNotifierHost final : public QObject {
    Q_OBJECT

public:
    // `changed` is called with each new answer, the first included.
    explicit StatusNotifierHost(std::function<void()> changed)
        : changed_(std::move(changed)), bus_(QDBusConnection::sessionBus()) {
        if (!bus_.isConnected()) {
            return;  // no session bus: no host either
        }
        auto* watcher = new QDBusServiceWatcher(
            kWatcherService, bus_,
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
            this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierHost::Ask);
        connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this,
                &StatusNotifierHost::WatcherGone);
        for (const char* signal :
             {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
            bus_.connect(kWatcherService, kWatcherPath, kWatcherService,
                         QString::fromLatin1(signal), this, SLOT(Ask()));
        }
        Ask();
    }

    bool Known() const { return known_; }
    bool Present() const { return present_; }

private Q_SLOTS:
    void Ask() {
        const std::uint64_t asked = ++asked_;
        QDBusMessage call = QDBusMessage::createMethodCall(
            kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAskTimeoutMs), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, asked](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    if (asked != asked_) {
                        return;  // a later question is on its way
                    }
                    // Only a boolean true counts; an error or anything else is no host.
                    const QDBusMessage reply = finished->reply();
                    const QVariant value =
                        reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
                            ? reply.arguments().first().value<QDBusVariant>().variant()
                            : QVariant();
                    Set(value.metaType() == QMetaType::fromType<bool>() && value.toBool());
                });
    }

    void WatcherGone() {
        ++asked_;
        Set(false);
    }

private:
    void Set(bool present) {
        const bool first = !std::exchange(known_, true);
        if (!first && present == present_) {
            return;
        }
        present_ = present;
        changed_();
    }

    std::function<void()> changed_;
    QDBusConnection bus_;
    std::uint64_t asked_ = 0;
    bool known_ = false;
    bool present_ = false;
};

class TrayIcon::Impl {
public:
    explicit Impl(TrayIcon& owner) : owner_(owner), host_([this] { HostChanged(); }) { MakeIcon(); }

    // The QSystemTrayIcon and its menu, made anew: Qt picks its kind of tray (StatusNotifierItem
    // or X11) once, when it makes the icon.
    void MakeIcon() {
        tray.reset();  // first: it leaves the bus before its menu goes
        menu = std::make_unique<QMenu>();
        BuildMenu();
        tray = std::make_unique<QSystemTrayIcon>();
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, tray.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) { Activated(reason); });
        tray->setContextMenu(menu.get());
        tray->setIcon(TrayImage(owner_.iconId_));
        tray->setToolTip(owner_.tip_);
        if (owner_.added_) {
            tray->show();
        }
        madeWithHost_ = host_.Known() ? std::optional<bool>(host_.Present()) : std::nullopt;
    }

    void BuildMenu() {
        menu->clear();
        for (const MenuItem& item : items) {
            if (item.IsSeparator()) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(ActionText(item.text));
            action->setData(item.command);
            action->setEnabled(item.enabled && item.command != 0);
            const int command = item.command;
            QObject::connect(action, &QAction::triggered, menu.get(), [this, command] {
                if (onCommand) {
                    onCommand(command);
                }
            });
        }
    }

    // Same commands in the same places: the actions keep their identity (the host's menu is
    // only told of new texts), else the menu is built again.
    void SetItems(const QList<MenuItem>& next) {
        if (next == items) {
            return;
        }
        const QList<QAction*> actions = menu->actions();
        const bool sameShape =
            actions.size() == next.size() &&
            std::equal(next.begin(), next.end(), items.begin(), items.end(),
                       [](const MenuItem& a, const MenuItem& b) {
                           return a.IsSeparator() == b.IsSeparator() && a.command == b.command;
                       });
        items = next;
        if (!sameShape) {
            BuildMenu();
            return;
        }
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (!items[i].IsSeparator()) {
                actions[i]->setText(ActionText(items[i].text));
                actions[i]->setEnabled(items[i].enabled && items[i].command != 0);
            }
        }
    }

    void Activated(QSystemTrayIcon::ActivationReason reason) {
        if (!onClick) {
            return;
        }
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                onClick(Click::Left);
                break;
            case QSystemTrayIcon::Context:
                onClick(Click::Right);
                break;
            case QSystemTrayIcon::DoubleClick:
                onClick(Click::Double);
                break;
            case QSystemTrayIcon::MiddleClick:
                onClick(Click::Middle);
                break;
            default:
                break;
        }
    }

    void HostChanged() {
        if (!madeWithHost_) {
            // The icon was made just before the first answer, as Qt asked the bus itself.
            madeWithHost_ = host_.Present();
        } else if (host_.Present() && !*madeWithHost_ && OnX11()) {
            // Qt took the X11 tray, which the panel does not show: made again for the host.
            MakeIcon();
        }
        Report();
    }

    // Tells the handler when the answer changed; asked again only now.
    void Report() {
        const bool available = owner_.IsAvailable();
        if (reported_ == available) {
            return;
        }
        reported_ = available;
        if (onAvailability) {
            onAvailability(available);
        }
    }

    bool HostPresent() const { return host_.Present(); }

    QList<MenuItem> items;
    std::function<void(Click)> onClick;
    std::function<void(int)> onCommand;
    std::function<void(bool)> onAvailability;
    // Destroyed in this order: the icon, its menu.
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> tray;

private:
    TrayIcon& owner_;
    StatusNotifierHost host_;
    std::optional<bool> madeWithHost_;  // what the watcher said when the icon was made
    std::optional<bool> reported_;
};

TrayIcon::TrayIcon() : impl_(std::make_unique<Impl>(*this)) {
    LiveIcons().push_back(this);
}

TrayIcon::~TrayIcon() {
    std::erase(LiveIcons(), this);
}

void TrayIcon::Add(int iconId, const QString& tip) {
    added_ = true;
    SetIcon(iconId);
    SetTip(tip);
    impl_->tray->show();
}

void TrayIcon::Remove() {
    added_ = false;
    impl_->tray->hide();
}

void TrayIcon::SetIcon(int iconId) {
    iconId_ = iconId;
    impl_->tray->setIcon(TrayImage(iconId));
}

void TrayIcon::SetTip(const QString& tip) {
    if (tip == tip_ && !tip.isEmpty()) {
        return;
    }
    tip_ = tip;
    impl_->tray->setToolTip(tip);
}

void TrayIcon::ShowBalloon(const QString& title, const QString& text) {
    balloonTitle_ = text.isEmpty() ? QString() : title;
    balloonText_ = text;
    if (!text.isEmpty() && added_ && QSystemTrayIcon::supportsMessages()) {
        impl_->tray->showMessage(title, text, QSystemTrayIcon::Information, 6000);
    }
}

void TrayIcon::SetMenu(const QList<MenuItem>& items) {
    impl_->SetItems(items);
}

QList<TrayIcon::MenuItem> TrayIcon::Menu() const {
    QList<MenuItem> items;
    for (const QAction* action : impl_->menu->actions()) {
        if (action->isSeparator()) {
            items.append(MenuItem{});
        } else {
            items.append(
                MenuItem{action->data().toInt(), ItemText(action->text()), action->isEnabled()});
        }
    }
    return items;
}

bool TrayIcon::Choose(int command) {
    for (QAction* action : impl_->menu->actions()) {
        if (!action->isSeparator() && action->isEnabled() && action->data().toInt() == command) {
            action->trigger();
            return true;
        }
    }
    return false;
}

void TrayIcon::SetCommandHandler(std::function<void(int command)> handler) {
    impl_->onCommand = std::move(handler);
}

void TrayIcon::SetClickHandler(std::function<void(Click)> handler) {
    impl_->onClick = std::move(handler);
}

bool TrayIcon::IsAvailable() const {
    if (g_availability) {
        return *g_availability;
    }
    if (impl_->HostPresent()) {
        return true;
    }
    // An X11 tray (XEmbed) has no watcher to follow: Qt asks the X server now.
    return OnX11() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::SetAvailabilityHandler(std::function<void(bool available)> handler) {
    impl_->onAvailability = std::move(handler);
}

void TrayIcon::OverrideAvailability(std::optional<bool> available) {
    g_availability = available;
    for (TrayIcon* icon : LiveIcons()) {
        icon->impl_->Report();
    }
}

}  // namespace rideze

#include "UITray.moc"
