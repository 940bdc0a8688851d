#pragma once

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QRect>
#include <QString>
class QWidget;
#include <functional>
#include <memory>

#include "ui/toolkit/UIDefs.h"

class QEventLoop;
class QTimer;

namespace rideze {

class WindowHost;
class CWindowWnd;

// A handle through which any thread may post to one window. Copyable; it never keeps the
// window alive, and whatever is posted after the window is gone is dropped on arrival.
class WindowPoster {
public:
    WindowPoster() = default;
    // Queues a message for the window's HandleMessage.
    void Message(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const;
    // Queues `call` to run on the window's thread with the window, arguments captured by
    // value; it does not run when the window is gone by then.
    void Call(std::function<void(CWindowWnd&)> call) const;

private:
    friend class CWindowWnd;
    explicit WindowPoster(std::shared_ptr<void> target) : target_(std::move(target)) {}
    std::shared_ptr<void> target_;
};

// A top-level window with a message procedure. Derived windows override HandleMessage and
// see the messages the toolkit turns Qt events into (create, size, close, key-down, timer,
// hit test, posted messages); OnFinalMessage runs once the window is gone (self-deleting
// windows delete themselves there).
class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    virtual QString GetWindowClassName() const = 0;
    virtual QString GetSuperClassName() const { return {}; }
    virtual UINT GetClassStyle() const { return 0; }

    // Creates the native window. `parent` owns it (popups stay above their owner). A zero
    // size with default position leaves the layout's own size.
    bool Create(CWindowWnd* parent, const QString& title, std::uint32_t style,
                std::uint32_t exStyle, int x = 0, int y = 0, int cx = 0, int cy = 0);
    QWidget* GetHWND() const;
    bool IsWindow() const { return host_ != nullptr; }

    void ShowWindow(bool show = true, bool takeFocus = true);
    // Shows the window modally and returns the code it was closed with.
    UINT ShowModal();
    // Closes the window with `code` (posted, as the close message is).
    void Close(UINT code = 0);
    void CenterWindow();
    void SetWindowTitle(const QString& title);
    // Frame rectangle in screen coordinates.
    QRect GetWindowRect() const;
    // Moves the window without activating it or changing the stacking order.
    void MoveWindow(QPoint topLeft);
    void ResizeWindow(QSize size);
    bool IsVisible() const;
    bool IsMinimized() const;
    // Iconifies the window (and the windows it owns).
    void Minimize();
    bool IsMaximized() const;
    // Clips the window to a rounded rectangle one pixel larger than it (no clip when both
    // corner sizes are 0).
    void SetRoundRegion(QSize corner);
    // Makes pixels of `key` in the window's own painting transparent.
    void SetColorKey(QColor key);

    // Queues a message for HandleMessage on the window's thread. Safe from any thread; a
    // message for a window that is gone by then is dropped.
    void PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    // A handle for posting to this window from other threads.
    WindowPoster Poster() const;
    // Delivers a message now.
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

    // Native window timers, delivered as WM_TIMER with wParam = id.
    bool SetTimer(UINT id, UINT elapseMs);
    bool KillTimer(UINT id);

    virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    // The code of the last Close.
    UINT CloseCode() const { return closeCode_; }
    // Whether Create left the size to the layout (a zero size was asked for).
    bool SizeFromLayout() const { return sizeFromLayout_; }
    // A short description of what the window shows, for test hooks (a box's mode and text).
    virtual QString TestDescription() const { return GetWindowClassName(); }

    // The first top-level window of this process with that class name, or nullptr.
    static CWindowWnd* FindByClass(const QString& className);
    // The first shown window of the class: a popup that lost the focus is only hidden, so
    // several windows of one class may exist, in no particular order.
    static CWindowWnd* FindVisibleByClass(const QString& className);

protected:
    virtual void OnFinalMessage();
    LRESULT DefaultHandle(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    friend class WindowHost;
    friend class WindowPoster;
    static CWindowWnd* PostTargetWindow(void* target);
    void Destroyed();

    QPointer<QObject> host_;  // a WindowHost
    struct PostTarget {
        CWindowWnd* window = nullptr;  // cleared on the window thread when the window goes
    };
    QHash<UINT, QTimer*> timers_;
    QEventLoop* modalLoop_ = nullptr;
    std::shared_ptr<UINT> modalResult_;
    UINT closeCode_ = 0;
    bool sizeFromLayout_ = false;
    const std::shared_ptr<PostTarget> postTarget_;
};

// The work area (screen less panels) of the screen that holds `point`, or of the primary
// screen.
QRect WorkAreaAt(QPoint point);
// Moves `window` so that it is centred on `owner` (or on the work area when it has none),
// pulled back inside the work area on each axis.
void CenterWindowOn(QWidget* window, QWidget* owner);

}  // namespace rideze
