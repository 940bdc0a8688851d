#include "ui/toolkit/UITray.h"

#include <QtGui/qguiapplication_platform.h>
#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>

#include "ui/toolkit/SkinArchive.h"

namespace rideze {

namespace {

// Debug only (QT_LOGGING_RULES="rideze.tray.debug=true"): the host's comings and goings.
Q_LOGGING_CATEGORY(lcTray, "rideze.tray", QtWarningMsg)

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

// Whether an X11 tray manager owns the system tray selection of the display's screen, asked of
// the X server directly (asking Qt would settle its choice of tray for good).
bool X11TrayPresent() {
    const auto* x11 = qGuiApp != nullptr
                          ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                          : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    // The screen is the part of the display's name after the dot (":0.1"); 0 without one.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    const int screen = dot > display.lastIndexOf(':') ? display.mid(dot + 1).toInt() : 0;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.constData()),
        nullptr);
    const xcb_atom_t selection =
        atom != nullptr ? atom->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(atom);
    if (selection == static_cast<xcb_atom_t>(XCB_ATOM_NONE)) {
        return false;
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool present = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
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
            known_ = true;  // no session bus: no host either, ever
            return;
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
        qCDebug(lcTray, "StatusNotifierItem host: %s", present ? "there" : "none");
        changed_();
    }

    std::function<void()> changed_;
    QDBusConnection bus_;
    std::uint64_t asked_ = 0;
    bool known_ = false;
    bool present_ = false;
};

// Qt decides once per process, when the first tray icon is made (or its availability first
// asked), whether icons are StatusNotifierItems, and keeps that answer. So the icon is made only
// once a tray is there to take it: a StatusNotifierItem host (known from the watcher), or on
// X11 a tray manager. Made before either, it would stay invisible to a panel that comes later.
class TrayIcon::Impl {
public:
    explicit Impl(TrayIcon& owner) : owner_(owner), host_([this] { HostChanged(); }) {
        BuildMenu();
        if (host_.Known()) {
            HostChanged();  // no session bus
        }
    }

    // Makes the icon when a tray is there now; true when there is an icon.
    bool EnsureIcon() {
        if (tray) {
            return true;
        }
        const bool host = host_.Known() && host_.Present();
        if (!host && !(host_.Known() && X11TrayPresent())) {
            return false;
        }
        qCDebug(lcTray, "the icon is made for %s", host ? "the host" : "the X11 tray");
        isItem_ = host;
        tray = std::make_unique<QSystemTrayIcon>();
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, tray.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) { Activated(reason); });
        tray->setContextMenu(menu.get());
        tray->setIcon(TrayImage(owner_.iconId_));
        tray->setToolTip(owner_.tip_);
        if (owner_.added_) {
            tray->show();
            if (!owner_.balloonText_.isEmpty()) {
                ShowMessage(owner_.balloonTitle_, owner_.balloonText_);
            }
        }
        return true;
    }

    // Whether the icon is shown in a tray now.
    bool Shown() {
        if (!EnsureIcon()) {
            return false;
        }
        if (isItem_) {
            return host_.Present();
        }
        // An X11 tray has no watcher to follow: Qt asks the X server now.
        return OnX11() && QSystemTrayIcon::isSystemTrayAvailable();
    }

    void ShowMessage(const QString& title, const QString& text) {
        // A StatusNotifierItem's messages are the desktop's notifications.
        if (tray && (isItem_ || QSystemTrayIcon::supportsMessages())) {
            tray->showMessage(title, text, QSystemTrayIcon::Information, 6000);
        }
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
        EnsureIcon();
        Report();
    }

    bool Available() { return g_availability ? *g_availability : Shown(); }

    // Tells the handler when the answer changed; asked again only now.
    void Report() {
        const bool available = Available();
        if (reported_ == available) {
            return;
        }
        reported_ = available;
        if (onAvailability) {
            onAvailability(available);
        }
    }

    QList<MenuItem> items;
    std::function<void(Click)> onClick;
    std::function<void(int)> onCommand;
    std::function<void(bool)> onAvailability;
    // Destroyed in this order: the icon, its menu.
    std::unique_ptr<QMenu> menu = std::make_unique<QMenu>();
    std::unique_ptr<QSystemTrayIcon> tray;

private:
    TrayIcon& owner_;
    StatusNotifierHost host_;
    bool isItem_ = false;  // the icon is a StatusNotifierItem (else an X11 tray icon)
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
    if (impl_->tray) {
        impl_->tray->show();
    }
}

void TrayIcon::Remove() {
    added_ = false;
    if (impl_->tray) {
        impl_->tray->hide();
    }
}

void TrayIcon::SetIcon(int iconId) {
    iconId_ = iconId;
    if (impl_->tray) {
        impl_->tray->setIcon(TrayImage(iconId));
    }
}

void TrayIcon::SetTip(const QString& tip) {
    if (tip == tip_) {
        return;
    }
    tip_ = tip;
    if (impl_->tray) {
        impl_->tray->setToolTip(tip);
    }
}

void TrayIcon::ShowBalloon(const QString& title, const QString& text) {
    balloonTitle_ = text.isEmpty() ? QString() : title;
    balloonText_ = text;
    if (!text.isEmpty() && added_) {
        impl_->ShowMessage(title, text);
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
    return impl_->Available();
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
