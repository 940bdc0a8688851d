/*
 * Runs one window's control tree. AttachDialog places the root control's widget on the window and
 * sizes it; MessageHandler keeps it sized on WM_SIZE and sends "windowinit" once, on the first
 * WM_SHOWWINDOW. Names map to the first control registered under them, and when that control
 * leaves, a breadth-first search finds another of the same name. Notifications go to a snapshot of
 * the notifiers; a shared alive_ pointer, destroyed with the painter, stops a dispatch and drops
 * queued deliveries if a handler destroys the painter. Timers are QTimers owned by context_, keyed
 * by control and id. Fonts and decoded skin images are kept here too.
 */
#include "ui/toolkit/UIManager.h"

#include <QApplication>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include "core/Log.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAccessible.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

CPaintManagerUI::CPaintManagerUI() : context_(new QObject), alive_(std::make_shared<bool>(true)) {
    InstallAccessibility();
}

CPaintManagerUI::~CPaintManagerUI() {
    *alive_ = false;
    for (auto& [key, timer] : timers_) {
        delete timer;
    }
    timers_.clear();
    // Deleting context_ also deletes every timer parented to it and drops queued deliveries and
    // focus calls bound to it.
    delete context_;
    // root_ is cleared before the tree is deleted, so controls that unregister during deletion
    // skip the name search in UnregisterControl.
    CControlUI* root = root_;
    root_ = nullptr;
    delete root;
}

int CPaintManagerUI::MessageLoop() {
    return QApplication::exec();
}

void CPaintManagerUI::PostQuit(int code) {
    // Queued, so the handler that asks to quit finishes before the loop ends.
    QMetaObject::invokeMethod(
        qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
}

void CPaintManagerUI::Init(CWindowWnd* window) {
    window_ = window;
}

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (root == nullptr || window_ == nullptr || window_->GetHWND() == nullptr) {
        return false;
    }
    // Any earlier root is deleted, since the painter owns its root.
    delete root_;
    root_ = root;
    root_->SetManager(this, nullptr);
    QWidget* host = window_->GetHWND();
    QWidget* w = root_->GetWidget();
    w->setParent(host);
    w->setGeometry(host->rect());
    w->show();
    // The initial size is applied only when the window takes its size from the layout.
    if (!initSize_.isEmpty() && window_->SizeFromLayout()) {
        host->resize(initSize_);
    }
    return true;
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    if (notifier != nullptr && !notifiers_.contains(notifier)) {
        notifiers_.append(notifier);
    }
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    notifiers_.removeAll(notifier);
}

bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg == WM_SIZE && root_ != nullptr && window_ != nullptr && window_->GetHWND()) {
        root_->GetWidget()->setGeometry(window_->GetHWND()->rect());
        result = 0;
        return false;  // others may want the size too
    }
    if (msg == WM_SHOWWINDOW) {
        SendWindowInitIfNeeded();
    }
    return false;
}

void CPaintManagerUI::SendWindowInitIfNeeded() {
    if (windowInitSent_ || root_ == nullptr) {
        return;
    }
    windowInitSent_ = true;
    SendNotify(root_, QStringLiteral("windowinit"));
}

void CPaintManagerUI::RegisterName(CControlUI* control) {
    const QString name = control->GetName();
    // The first control of a name wins; a later one of the same name is not registered.
    if (!name.isEmpty() && !names_.contains(name)) {
        names_.insert(name, control);
    }
}

void CPaintManagerUI::UnregisterControl(CControlUI* control) {
    const QString name = control->GetName();
    if (!name.isEmpty() && names_.value(name) == control) {
        names_.remove(name);
        // Another control of the same name may take its place.
        if (root_ != nullptr && root_ != control) {
            if (CControlUI* other = FindSubControlByName(root_, name); other && other != control) {
                names_.insert(name, other);
            }
        }
    }
    // Every timer of the control is stopped, so none fires for a control that is going away.
    KillTimer(control);
}

CControlUI* CPaintManagerUI::FindControl(const QString& name) const {
    return names_.value(name, nullptr);
}

CControlUI* CPaintManagerUI::FindControl(QPoint point) const {
    if (window_ == nullptr || window_->GetHWND() == nullptr) {
        return nullptr;
    }
    QWidget* host = window_->GetHWND();
    QWidget* w = host->childAt(point);
    return w != nullptr ? ControlOfWidget(w) : nullptr;
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, const QString& name) const {
    if (parent == nullptr) {
        return nullptr;
    }
    // Breadth-first, so of two controls with the same name the shallower is found; `parent` itself
    // can match.
    QList<CControlUI*> queue{parent};
    while (!queue.isEmpty()) {
        CControlUI* c = queue.takeFirst();
        if (c->GetName() == name) {
            return c;
        }
        if (auto* box = dynamic_cast<CContainerUI*>(c)) {
            queue.append(box->Items());
        }
    }
    return nullptr;
}

void CPaintManagerUI::SendNotify(CControlUI* control, const QString& type, WPARAM wParam,
                                 LPARAM lParam, bool async) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = control;
    msg.wParam = wParam;
    msg.lParam = lParam;
    SendNotify(msg, async);
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool async) {
    // A posted message is stamped again when it is delivered, because the copy passes through here
    // once more.
    msg.dwTimestamp = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
    if (async) {
        // Delivered from the event loop; the sender must still exist then.
        QPointer<QWidget> senderAlive = msg.pSender != nullptr ? msg.pSender->GetWidget() : nullptr;
        const bool hadSender = msg.pSender != nullptr;
        TNotifyUI copy = msg;
        std::weak_ptr<bool> alive = alive_;
        QMetaObject::invokeMethod(
            context_,
            [this, copy, senderAlive, hadSender, alive]() mutable {
                if (alive.expired() || (hadSender && senderAlive.isNull())) {
                    return;
                }
                SendNotify(copy, false);
            },
            Qt::QueuedConnection);
        return;
    }
    // Screen readers hear of the change before any handler can close the window.
    AccessibleNotify(msg.pSender, msg.sType, msg.wParam, msg.lParam);
    // A notifier may remove itself (or close the window) while handling.
    const QList<INotifyUI*> notifiers = notifiers_;
    std::weak_ptr<bool> alive = alive_;
    for (INotifyUI* n : notifiers) {
        // A notifier that destroys the painter, for example by closing the window, expires alive_,
        // and the remaining notifiers are not called.
        if (alive.expired()) {
            return;
        }
        // A notifier removed earlier in this round is skipped; one added during the round is not
        // reached until the next message.
        if (notifiers_.contains(n)) {
            n->Notify(msg);
        }
    }
}

bool CPaintManagerUI::SetTimer(CControlUI* control, UINT id, UINT elapseMs) {
    if (control == nullptr) {
        return false;
    }
    // Setting an id that is already running replaces that timer with one at the new interval, so
    // only one remains.
    KillTimer(control, id);
    auto* timer = new QTimer(context_);
    timer->setInterval(static_cast<int>(elapseMs));
    QObject::connect(timer, &QTimer::timeout, context_,
                     [this, control, id] { SendNotify(control, QStringLiteral("timer"), id); });
    timers_[{control, id}] = timer;
    timer->start();
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, UINT id) {
    const auto it = timers_.find({control, id});
    if (it == timers_.end()) {
        return false;
    }
    it->second->stop();
    // deleteLater rather than delete, since this may run inside the timer's own timeout, through a
    // "timer" handler.
    it->second->deleteLater();
    timers_.erase(it);
    return true;
}

void CPaintManagerUI::KillTimer(CControlUI* control) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first.first == control) {
            it->second->stop();
            it->second->deleteLater();
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool CPaintManagerUI::HasTimer(CControlUI* control, UINT id) const {
    return timers_.count({control, id}) != 0;
}

void CPaintManagerUI::SetRoundCorner(int cx, int cy) {
    roundCorner_ = QSize(cx, cy);
}

namespace {

// The widget that takes the keyboard for `control`: a list's rows, a pane's page, else the
// control's own widget. Nullptr when nothing there takes the focus.
QWidget* KeyboardWidgetOf(CControlUI* control) {
    if (control == nullptr) {
        return nullptr;
    }
    if (auto* list = dynamic_cast<CListUI*>(control)) {
        return list->KeyboardTarget();
    }
    QWidget* w = control->GetWidget();
    // A widget that takes Tab focus is used as it is; otherwise the first descendant that does.
    if (w == nullptr || (w->focusPolicy() & Qt::TabFocus) != 0) {
        return w;
    }
    for (QWidget* child : w->findChildren<QWidget*>()) {
        if ((child->focusPolicy() & Qt::TabFocus) != 0) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace

void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (QWidget* w = KeyboardWidgetOf(control)) {
        w->setFocus(Qt::OtherFocusReason);
    } else if (control != nullptr) {
        // The fallback focuses the control's own widget even when it takes no Tab focus.
        control->GetWidget()->setFocus(Qt::OtherFocusReason);
    }
}

void CPaintManagerUI::SetTabOrder(const QList<CControlUI*>& controls) {
    QWidget* previous = nullptr;
    for (CControlUI* control : controls) {
        if (control == nullptr) {
            continue;
        }
        QWidget* w = KeyboardWidgetOf(control);
        if (w == nullptr) {
            continue;
        }
        if (previous != nullptr) {
            // Chains neighbours: [a, b, c] sets a→b and then b→c; controls with no keyboard widget
            // are skipped, and the chain joins across them.
            QWidget::setTabOrder(previous, w);
        }
        previous = w;
    }
}

void CPaintManagerUI::SetFocusNeeded(CControlUI* control) {
    // Focus asked for before the window shows is given once it does.
    if (control == nullptr) {
        return;
    }
    QWidget* target = KeyboardWidgetOf(control);
    QPointer<QWidget> w = target != nullptr ? target : control->GetWidget();
    // A zero-interval single shot runs after the events already queued, such as the window being
    // shown; the QPointer skips a widget deleted in the meantime.
    QTimer::singleShot(0, context_, [w] {
        if (w != nullptr) {
            w->setFocus(Qt::OtherFocusReason);
        }
    });
}

CControlUI* CPaintManagerUI::GetFocus() const {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr || window_ == nullptr || window_->GetHWND() == nullptr ||
        focus->window() != window_->GetHWND()) {
        return nullptr;
    }
    return ControlOfWidget(focus);
}

void CPaintManagerUI::AddFont(const QFont& font, bool isDefault) {
    fonts_.append(font);
    if (isDefault) {
        // A later default font replaces an earlier one.
        defaultFont_ = static_cast<int>(fonts_.size() - 1);
    }
}

QFont CPaintManagerUI::GetFont(int index) const {
    // Fallback order: a valid index, then the default font, then the first font, then the
    // application font at 12 px. GetFont(-1) with no fonts added gives the latter.
    if (index >= 0 && index < fonts_.size()) {
        return fonts_[index];
    }
    if (defaultFont_ >= 0) {
        return fonts_[defaultFont_];
    }
    if (!fonts_.isEmpty()) {
        return fonts_.front();
    }
    QFont f = QApplication::font();
    f.setPixelSize(12);
    return f;
}

QImage CPaintManagerUI::GetImage(const QString& name) const {
    if (name.isEmpty()) {
        return {};
    }
    const auto it = images_.constFind(name);
    if (it != images_.constEnd()) {
        return *it;
    }
    // The ratio comes from the window's screen, but the cache is keyed by name only, so the image
    // decoded at the first request's ratio serves later requests.
    const qreal ratio = window_ != nullptr && window_->GetHWND() != nullptr
                            ? window_->GetHWND()->devicePixelRatioF()
                            : qApp->devicePixelRatio();
    QImage image = Skin().Image(name, ratio);
    if (image.isNull()) {
        WriteLog(QStringLiteral("skin: image not found: ") + name);
    }
    // Null images are cached too, so a missing image is looked up and logged only once.
    images_.insert(name, image);
    return image;
}

}  // namespace rideze
