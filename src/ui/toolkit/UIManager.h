#pragma once

#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <map>
#include <memory>
#include <utility>

#include "ui/toolkit/UIDefs.h"

class QTimer;

namespace rideze {

class CControlUI;
class CWindowWnd;

// The per-window painter: owns the control tree of one window, finds controls by name,
// dispatches notifications to the window's notifiers, runs per-control timers, and keeps the
// window-level layout values (caption, size box, round corners) and the fonts.
class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // Runs the process's event loop until the last window asks it to quit; returns its code.
    static int MessageLoop();
    // Ends MessageLoop with `code` (posted, as the quit message is).
    static void PostQuit(int code = 0);

    void Init(CWindowWnd* window);
    CWindowWnd* GetPaintWindow() const { return window_; }
    // Takes ownership of `root` and shows it as the window's content; sends "windowinit" once
    // the window is shown.
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return root_; }

    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    // Window messages the painter itself acts on; true when handled.
    bool MessageHandler(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

    CControlUI* FindControl(const QString& name) const;
    // The deepest visible control under `point` (window client coordinates).
    CControlUI* FindControl(QPoint point) const;
    CControlUI* FindSubControlByName(CControlUI* parent, const QString& name) const;

    // Delivers a notification to every notifier. Asynchronous ones are posted and delivered
    // from the event loop, and dropped when the sender is gone by then.
    void SendNotify(CControlUI* control, const QString& type, WPARAM wParam = 0, LPARAM lParam = 0,
                    bool async = false);
    void SendNotify(TNotifyUI& msg, bool async = false);

    // Per-control timers, delivered as "timer" notifications with wParam = id.
    bool SetTimer(CControlUI* control, UINT id, UINT elapseMs);
    bool KillTimer(CControlUI* control, UINT id);
    void KillTimer(CControlUI* control);
    bool HasTimer(CControlUI* control, UINT id) const;

    QRect GetCaptionRect() const { return caption_; }
    void SetCaptionRect(const QRect& rect) { caption_ = rect; }
    QRect GetSizeBox() const { return sizeBox_; }
    void SetSizeBox(const QRect& rect) { sizeBox_ = rect; }
    QSize GetRoundCorner() const { return roundCorner_; }
    void SetRoundCorner(int cx, int cy);
    QSize GetInitSize() const { return initSize_; }
    void SetInitSize(int cx, int cy) { initSize_ = QSize(cx, cy); }

    void SetFocus(CControlUI* control);
    // Tab and Shift+Tab walk `controls` in this order and wrap round; controls that cannot be
    // seen or used at that moment are passed over. A list stands for its rows.
    void SetTabOrder(const QList<CControlUI*>& controls);
    void SetFocusNeeded(CControlUI* control);
    CControlUI* GetFocus() const;

    // Fonts of the layout's <Font> list, by index; -1 or an unknown index is the default.
    void AddFont(const QFont& font, bool isDefault);
    QFont GetFont(int index) const;
    // Skin images by name, decoded once; a missing image is logged once and is null.
    QImage GetImage(const QString& name) const;

    // Called by controls.
    void RegisterName(CControlUI* control);
    void UnregisterControl(CControlUI* control);
    void SendWindowInitIfNeeded();

private:
    CWindowWnd* window_ = nullptr;
    CControlUI* root_ = nullptr;
    QList<INotifyUI*> notifiers_;
    QHash<QString, CControlUI*> names_;
    std::map<std::pair<CControlUI*, UINT>, QTimer*> timers_;
    QRect caption_;
    QRect sizeBox_;
    QSize roundCorner_;
    QSize initSize_;
    QList<QFont> fonts_;
    int defaultFont_ = -1;
    mutable QHash<QString, QImage> images_;
    bool windowInitSent_ = false;
    QObject* context_ = nullptr;  // owns posted deliveries and timers
    std::shared_ptr<bool> alive_;
};

}  // namespace rideze
