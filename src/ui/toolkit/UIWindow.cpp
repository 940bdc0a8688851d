/*
 * Hosts a CWindowWnd in a frameless top-level Qt widget, WindowHost, which turns Qt events into
 * Windows-style messages sent straight to the window's HandleMessage. CWindowWnd owns the host and
 * passes show, move, resize, mask and timer calls on to it. Posted messages and timers reach the
 * window through a shared PostTarget whose window pointer is cleared when the window goes, so
 * queued work for a gone window is dropped. Closing runs WM_CLOSE, then QWidget::close, then
 * closeEvent, then Destroyed, which sends WM_DESTROY, ends any modal loop with the close code and
 * calls OnFinalMessage last. Free helpers start frame drags and centre windows inside a screen's
 * work area.
 */
#include "ui/toolkit/UIWindow.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "ui/toolkit/UITestHooks.h"

namespace rideze {

namespace {

// Escape, Return/Enter and Tab become their virtual-key codes; any other Qt key code passes
// through unchanged, so other keys reach WM_KEYDOWN as Qt::Key values.
WPARAM VirtualKey(int key) {
    switch (key) {
        case Qt::Key_Escape:
            return VK_ESCAPE;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return VK_RETURN;
        case Qt::Key_Tab:
            return VK_TAB;
        default:
            return static_cast<WPARAM>(key);
    }
}

// Puts x in the low and y in the high 16 bits, as in a message's lParam; each coordinate is cut to
// 16 bits, so (3, -1) packs to 0xFFFF0003.
LPARAM PackPoint(QPoint p) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(p.y() & 0xFFFF) << 16) |
                               static_cast<std::uint32_t>(p.x() & 0xFFFF));
}

}  // namespace

// The native window of a CWindowWnd: turns Qt events into the window's messages.
class WindowHost : public QWidget {
public:
    WindowHost(CWindowWnd* window, QWidget* parent, Qt::WindowFlags flags)
        : QWidget(parent, flags), window_(window) {
        // Qt deletes the host after it closes; the window learns of this through closeEvent, and
        // the window's destructor deletes a host that is still alive.
        setAttribute(Qt::WA_DeleteOnClose);
        // It hears the keys its controls leave (Escape) but is no stop of Tab's own.
        setFocusPolicy(Qt::ClickFocus);
    }
    // Cuts the link to the window, so none of the host's later events calls into it; used when the
    // window object is destroyed first.
    void Detach() { window_ = nullptr; }
    CWindowWnd* Window() const { return window_; }

    // Starts a move or resize when the window says the point is caption or border.
    bool TryFrameDrag(QPoint globalPos) {
        // Without a native window handle there is nothing to start a system move or resize on.
        if (window_ == nullptr || windowHandle() == nullptr) {
            return false;
        }
        // The window's WM_NCHITTEST answer decides; the default handler answers HTCLIENT, which
        // falls to the default case and leaves the press to normal handling.
        const LRESULT hit = window_->SendMessage(WM_NCHITTEST, 0, PackPoint(globalPos));
        Qt::Edges edges;
        switch (hit) {
            case HTCAPTION:
                windowHandle()->startSystemMove();
                return true;
            case HTLEFT:
                edges = Qt::LeftEdge;
                break;
            case HTRIGHT:
                edges = Qt::RightEdge;
                break;
            case HTTOP:
                edges = Qt::TopEdge;
                break;
            case HTBOTTOM:
                edges = Qt::BottomEdge;
                break;
            case HTTOPLEFT:
                edges = Qt::TopEdge | Qt::LeftEdge;
                break;
            case HTTOPRIGHT:
                edges = Qt::TopEdge | Qt::RightEdge;
                break;
            case HTBOTTOMLEFT:
                edges = Qt::BottomEdge | Qt::LeftEdge;
                break;
            case HTBOTTOMRIGHT:
                edges = Qt::BottomEdge | Qt::RightEdge;
                break;
            default:
                return false;
        }
        // Corner codes combine two edges, e.g. HTBOTTOMRIGHT resizes by the bottom and right edges
        // at once.
        windowHandle()->startSystemResize(edges);
        return true;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (window_ != nullptr) {
            // WM_SIZE carries the new size packed like a point: width low, height high.
            window_->SendMessage(WM_SIZE, 0, PackPoint(QPoint(width(), height())));
        }
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (window_ != nullptr) {
            window_->SendMessage(WM_MOVE, 0, PackPoint(pos()));
        }
    }
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (window_ != nullptr) {
            window_->SendMessage(WM_SHOWWINDOW, 1, 0);
        }
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (window_ != nullptr) {
            window_->SendMessage(WM_SHOWWINDOW, 0, 0);
        }
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (window_ != nullptr && event->type() == QEvent::ActivationChange) {
            // Activation of the top-level window is reported to the window as gaining or losing
            // focus.
            window_->SendMessage(isActiveWindow() ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
        }
        if (window_ != nullptr && event->type() == QEvent::WindowStateChange) {
            // A state change resends WM_SIZE with SIZE_MINIMIZED or SIZE_RESTORED in wParam; any
            // state other than minimized, maximized included, reports SIZE_RESTORED.
            window_->SendMessage(WM_SIZE, isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED,
                                 PackPoint(QPoint(width(), height())));
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (window_ != nullptr) {
            // While attached, every key goes to the window as WM_KEYDOWN and QWidget's own handler
            // is skipped; only a detached host falls back to it.
            window_->SendMessage(WM_KEYDOWN, VirtualKey(event->key()), 0);
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        // A left press on what the window calls caption or border is used up by the system move or
        // resize.
        if (event->button() == Qt::LeftButton && TryFrameDrag(event->globalPosition().toPoint())) {
            return;
        }
        QWidget::mousePressEvent(event);
    }
    void wheelEvent(QWheelEvent* event) override {
        if (window_ != nullptr) {
            // Neither delta nor position is passed on; the event is accepted either way, so it
            // never travels on to a parent.
            window_->SendMessage(WM_MOUSEWHEEL, 0, 0);
        }
        event->accept();
    }
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (window_ != nullptr) {
            // window_ is cleared before Destroyed, so events during the host's teardown no longer
            // reach a window that may delete itself in Destroyed.
            CWindowWnd* w = window_;
            window_ = nullptr;
            w->Destroyed();
        }
    }

private:
    CWindowWnd* window_;
};

bool StartFrameDragAt(QWidget* anyWidgetOfWindow, QPoint globalPos) {
    // window() climbs to the top-level widget; a window not made by CWindowWnd is no WindowHost
    // and starts no drag.
    auto* host = dynamic_cast<WindowHost*>(anyWidgetOfWindow->window());
    return host != nullptr && host->TryFrameDrag(globalPos);
}

// The post target is shared with queued calls, timers and WindowPosters; clearing its window
// pointer is how they learn the window is gone.
CWindowWnd::CWindowWnd() : postTarget_(std::make_shared<PostTarget>()) {
    postTarget_->window = this;
}

CWindowWnd::~CWindowWnd() {
    postTarget_->window = nullptr;
    // A window destroyed without closing still ends the loop its ShowModal waits in.
    if (modalLoop_ != nullptr) {
        modalLoop_->exit(static_cast<int>(closeCode_));
    }
    // The host is detached and host_ cleared before the delete, so the deletion's own events
    // cannot call back into this half-destroyed object.
    if (auto* host = static_cast<WindowHost*>(host_.data())) {
        host->Detach();
        host_ = nullptr;
        delete host;
    }
}

bool CWindowWnd::Create(CWindowWnd* parent, const QString& title, std::uint32_t style,
                        std::uint32_t exStyle, int x, int y, int cx, int cy) {
    // A window is created once; Create on a window that still has a host fails.
    if (host_ != nullptr) {
        return false;
    }
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    // Popup and dialog flags need a parent; without one, a popup-menu or dialog style gives a
    // plain frameless top-level window.
    if ((exStyle & UI_WNDSTYLE_EX_POPUPMENU) != 0 && parent != nullptr) {
        flags = Qt::Popup | Qt::FramelessWindowHint;
    } else if ((exStyle & UI_WNDSTYLE_EX_TOOLWINDOW) != 0) {
        flags |= Qt::Tool;
    } else if ((style & UI_WNDSTYLE_DIALOG) != 0 && parent != nullptr) {
        flags |= Qt::Dialog;
    }
    QWidget* owner = parent != nullptr ? parent->GetHWND() : nullptr;
    auto* host = new WindowHost(this, owner, flags);
    host->setObjectName(GetWindowClassName());
    host->setWindowTitle(title);
    host_ = host;
    // A zero or negative width or height leaves the size to the layout: cx = 0 only moves the host
    // to (x, y) and keeps its own size.
    sizeFromLayout_ = cx <= 0 || cy <= 0;
    if (!sizeFromLayout_) {
        host->setGeometry(x, y, cx, cy);
    } else {
        host->move(x, y);
    }
    SendMessage(WM_CREATE, 0, 0);
    // The WM_CREATE handler may close the window; Destroyed then has cleared host_ and Create
    // reports failure.
    return host_ != nullptr;
}

QWidget* CWindowWnd::GetHWND() const {
    return static_cast<QWidget*>(host_.data());
}

CWindowWnd* CWindowWnd::FindByClass(const QString& className) {
    // Returns the first match in the order Qt lists top-level widgets; hosts already detached from
    // their window are skipped.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* host = dynamic_cast<WindowHost*>(widget);
        if (host != nullptr && host->Window() != nullptr &&
            host->Window()->GetWindowClassName() == className) {
            return host->Window();
        }
    }
    return nullptr;
}

CWindowWnd* CWindowWnd::FindVisibleByClass(const QString& className) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* host = dynamic_cast<WindowHost*>(widget);
        if (host != nullptr && host->isVisible() && host->Window() != nullptr &&
            host->Window()->GetWindowClassName() == className) {
            return host->Window();
        }
    }
    return nullptr;
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
    if (host_ == nullptr) {
        return;
    }
    if (!show) {
        GetHWND()->hide();
        return;
    }
    if (GetHWND()->isMinimized()) {
        GetHWND()->showNormal();  // a window asked to show comes back from the taskbar
    } else {
        GetHWND()->show();
    }
    if (takeFocus) {
        GetHWND()->raise();
        GetHWND()->activateWindow();
    }
}

UINT CWindowWnd::ShowModal() {
    if (host_ == nullptr) {
        return 0;
    }
    // The window may delete itself when it closes; the result outlives it.
    auto result = std::make_shared<UINT>(0);
    modalResult_ = result;
    GetHWND()->setWindowModality(Qt::ApplicationModal);
    ShowWindow(true, true);
    // A test responder's answer goes through Close, which only posts WM_CLOSE, so it is handled
    // once the loop below runs.
    if (auto answer = test::ModalResponder::TakeAnswer(*this)) {
        Close(*answer);
    }
    QEventLoop loop;
    modalLoop_ = &loop;
    // Returns when Destroyed exits the loop; *result then holds the close code Destroyed stored,
    // or 0 if it never ran.
    loop.exec(QEventLoop::DialogExec);
    return *result;
}

void CWindowWnd::Close(UINT code) {
    if (host_ == nullptr) {
        return;
    }
    // Posted, not sent: Close returns before the window handles WM_CLOSE, where DefaultHandle
    // stores the code and closes the host.
    PostMessage(WM_CLOSE, code, 0);
}

void CWindowWnd::CenterWindow() {
    if (host_ != nullptr) {
        CenterWindowOn(GetHWND(), GetHWND()->parentWidget());
    }
}

void CWindowWnd::SetWindowTitle(const QString& title) {
    if (host_ != nullptr) {
        GetHWND()->setWindowTitle(title);
    }
}

QRect CWindowWnd::GetWindowRect() const {
    return host_ != nullptr ? GetHWND()->frameGeometry() : QRect();
}

void CWindowWnd::MoveWindow(QPoint topLeft) {
    if (host_ != nullptr) {
        GetHWND()->move(topLeft);
    }
}

void CWindowWnd::ResizeWindow(QSize size) {
    if (host_ != nullptr) {
        GetHWND()->resize(size);
    }
}

bool CWindowWnd::IsVisible() const {
    return host_ != nullptr && GetHWND()->isVisible();
}
void CWindowWnd::Minimize() {
    if (host_ != nullptr) {
        GetHWND()->showMinimized();
    }
}

bool CWindowWnd::IsMinimized() const {
    return host_ != nullptr && GetHWND()->isMinimized();
}
bool CWindowWnd::IsMaximized() const {
    return host_ != nullptr && GetHWND()->isMaximized();
}

void CWindowWnd::SetRoundRegion(QSize corner) {
    if (host_ == nullptr) {
        return;
    }
    // A zero corner size removes the mask, giving back a square window.
    if (corner.width() == 0 && corner.height() == 0) {
        GetHWND()->clearMask();
        return;
    }
    QPainterPath path;
    // One pixel is added each way so the rounded path reaches the last row and column: a 200 x 100
    // window gets a 201 x 101 rectangle.
    path.addRoundedRect(QRectF(0, 0, GetHWND()->width() + 1, GetHWND()->height() + 1),
                        corner.width(), corner.height());
    GetHWND()->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void CWindowWnd::SetColorKey(QColor key) {
    if (host_ == nullptr) {
        return;
    }
    // The window's magenta parts become see-through: paint it once, mask out the key colour.
    const QImage image = GetHWND()->grab().toImage();
    const QRegion keep =
        QRegion(QBitmap::fromImage(image.createMaskFromColor(key.rgb(), Qt::MaskOutColor)));
    // An image wholly in the key colour gives an empty region, and the mask is then left as it
    // was.
    if (!keep.isEmpty()) {
        GetHWND()->setMask(keep);
    }
}

void CWindowWnd::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<PostTarget> target = postTarget_;
    // Queued on the application object, so it runs on a later turn of the event loop; the shared
    // target is checked then, so a message to a window destroyed meanwhile is dropped.
    QMetaObject::invokeMethod(
        qApp,
        [target, msg, wParam, lParam] {
            if (target->window != nullptr) {
                target->window->HandleMessage(msg, wParam, lParam);
            }
        },
        Qt::QueuedConnection);
}

WindowPoster CWindowWnd::Poster() const {
    // The target is handed out type-erased; PostTargetWindow turns it back into the window when a
    // posted call runs.
    return WindowPoster(std::static_pointer_cast<void>(postTarget_));
}

void WindowPoster::Message(UINT msg, WPARAM wParam, LPARAM lParam) const {
    Call([msg, wParam, lParam](CWindowWnd& window) { window.HandleMessage(msg, wParam, lParam); });
}

void WindowPoster::Call(std::function<void(CWindowWnd&)> call) const {
    // A WindowPoster without a target posts nothing.
    if (target_ == nullptr) {
        return;
    }
    std::shared_ptr<void> target = target_;
    QMetaObject::invokeMethod(
        qApp,
        [target, call = std::move(call)] {
            CWindowWnd* window = CWindowWnd::PostTargetWindow(target.get());
            if (window != nullptr) {
                call(*window);
            }
        },
        Qt::QueuedConnection);
}

CWindowWnd* CWindowWnd::PostTargetWindow(void* target) {
    return static_cast<PostTarget*>(target)->window;
}

LRESULT CWindowWnd::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Sent messages run at once through HandleMessage, with no queue.
    return HandleMessage(msg, wParam, lParam);
}

bool CWindowWnd::SetTimer(UINT id, UINT elapseMs) {
    if (host_ == nullptr) {
        return false;
    }
    // An id already in use is restarted with the new interval rather than run twice.
    KillTimer(id);
    // Parented to the host and connected with it as context, so the timer stops firing once the
    // host is deleted.
    auto* timer = new QTimer(host_.data());
    timer->setInterval(static_cast<int>(elapseMs));
    std::shared_ptr<PostTarget> target = postTarget_;
    QObject::connect(timer, &QTimer::timeout, host_.data(), [target, id] {
        if (target->window != nullptr) {
            // The timer's id arrives as WM_TIMER's wParam.
            target->window->HandleMessage(WM_TIMER, id, 0);
        }
    });
    timers_.insert(id, timer);
    timer->start();
    return true;
}

bool CWindowWnd::KillTimer(UINT id) {
    QTimer* timer = timers_.take(id);
    if (timer == nullptr) {
        return false;
    }
    timer->stop();
    // deleteLater lets KillTimer be called from within that timer's own WM_TIMER handler.
    timer->deleteLater();
    return true;
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefaultHandle(msg, wParam, lParam);
}

LRESULT CWindowWnd::DefaultHandle(UINT msg, WPARAM wParam, LPARAM) {
    switch (msg) {
        case WM_CLOSE:
            // Kept for Destroyed, which hands it to a waiting ShowModal.
            closeCode_ = static_cast<UINT>(wParam);
            if (host_ != nullptr) {
                GetHWND()->close();  // ends in Destroyed()
            }
            return 0;
        case WM_NCHITTEST:
            // Everything counts as client area by default, so no press starts a frame drag unless
            // a subclass answers otherwise.
            return HTCLIENT;
        default:
            return 0;
    }
}

void CWindowWnd::Destroyed() {
    // Timers are only stopped and forgotten here; as children of the host they are deleted with
    // it.
    for (QTimer* t : std::as_const(timers_)) {
        t->stop();
    }
    timers_.clear();
    // Cleared before WM_DESTROY, so its handler and anything it calls see the window as gone.
    host_ = nullptr;
    HandleMessage(WM_DESTROY, 0, 0);
    if (modalResult_) {
        *modalResult_ = closeCode_;
    }
    if (modalLoop_ != nullptr) {
        QEventLoop* loop = modalLoop_;
        modalLoop_ = nullptr;
        loop->exit(0);
    }
    postTarget_->window = nullptr;
    // Called last, after every use of members, as an override may delete the window.
    OnFinalMessage();
}

void CWindowWnd::OnFinalMessage() {}

QRect WorkAreaAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // Falls back to the primary screen, and to a fixed 1024 x 768 area when there is no screen at
    // all.
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void CenterWindowOn(QWidget* window, QWidget* owner) {
    const QRect frame = window->frameGeometry();
    // The screen is the one under the owner's centre, or under the window's own centre when it has
    // no owner.
    const QRect work = WorkAreaAt(owner != nullptr ? owner->frameGeometry().center()
                                                   : window->frameGeometry().center());
    const QRect area = owner != nullptr ? owner->frameGeometry() : work;
    // Example: a work area 1920 wide from 0 and a 400-wide frame over an owner centred at x 1850
    // give x 1650, pulled back to 1920 - 400 = 1520; a frame wider than the work area is pinned to
    // its left edge, since max is applied last.
    int x = area.center().x() - frame.width() / 2;
    int y = area.center().y() - frame.height() / 2;
    // Pulled back inside the work area on each axis.
    x = std::max(work.left(), std::min(x, work.right() + 1 - frame.width()));
    y = std::max(work.top(), std::min(y, work.bottom() + 1 - frame.height()));
    window->move(x, y);
}

}  // namespace rideze
