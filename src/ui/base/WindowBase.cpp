/*
 * Every skinned window shares this native message handling. Construction adds the object to a live
 * list for RetitleWindows. WM_CREATE builds the layout's control tree into the paint manager.
 * HandleMessage applies framed or popup behaviour before passing messages on. Hit testing turns
 * the size box and caption into resize and drag codes. OnFinalMessage deletes the object, so
 * windows must come from new.
 */
#include "ui/base/WindowBase.h"

#include <algorithm>
#include <vector>

#include "core/Language.h"
#include "core/Log.h"

namespace rideze {

namespace {

// Every window object alive, so a language switch reaches their titles (window thread only).
std::vector<WindowBase*>& LiveWindows() {
    static std::vector<WindowBase*> windows;
    return windows;
}

// RunModal raises this before ShowModal and lowers it after, so nested modal windows each count:
// settings opening a box gives 2 while the box runs.
int modalCount = 0;  // window thread only

}  // namespace

QString WindowTitleKey(const QString& windowClass) {
    static const struct {
        const char* windowClass;
        const char* key;
    } kTitles[] = {
        {"SettingFrame", "advanced_title"},
        {"AboutFrame", "about_title"},
        {"PopBox", "msg_title"},
        {"MenuWnd", "menu_title"},
        {"HostsEditor", "hosts_title"},
        {"AttemptView", "attempt_title"},
    };
    // A linear search over the table; an unknown class such as "Foo" falls through to the product
    // key.
    for (const auto& t : kTitles) {
        if (windowClass == QLatin1String(t.windowClass)) {
            return QString::fromLatin1(t.key);
        }
    }
    return QStringLiteral("rideze");
}

WindowBase::WindowBase(QString className, QString layoutFile, Kind kind, UINT classStyle)
    : className_(std::move(className)),
      layoutFile_(std::move(layoutFile)),
      kind_(kind),
      classStyle_(classStyle) {
    LiveWindows().push_back(this);
}

WindowBase::~WindowBase() {
    std::vector<WindowBase*>& live = LiveWindows();
    // Erase-remove drops every entry for this object, so RetitleWindows never reaches a destroyed
    // window.
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

QString WindowBase::WindowTitle() const {
    return Lang(WindowTitleKey(className_));
}

void WindowBase::RetitleWindows() {
    for (WindowBase* window : LiveWindows()) {
        // Objects whose native window does not exist yet, or no longer exists, are skipped.
        if (window->IsWindow()) {
            window->SetWindowTitle(window->WindowTitle());
        }
    }
}

LRESULT WindowBase::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE: {
            pm_.Init(this);
            CDialogBuilder builder;
            CControlUI* root = builder.Create(layoutFile_, BuilderCallback(), &pm_);
            if (root == nullptr) {
                // A window whose layout is missing still opens, empty, rather than vanish.
                root = new CVerticalLayoutUI;
            }
            // The notifier is added after the root is attached, and OnCreated runs last, so
            // overrides can already Find controls.
            pm_.AttachDialog(root);
            pm_.AddNotifier(this);
            OnCreated();
            return 0;
        }
        case WM_NCHITTEST:
            if (kind_ == Kind::Framed && HasHitTest()) {
                // The coordinates are signed 16-bit words: a low word of 0xFFF6 gives x = -10 on a
                // screen left of the primary one, where an unsigned read would give 65526.
                const QPoint global(static_cast<std::int16_t>(lParam & 0xFFFF),
                                    static_cast<std::int16_t>((lParam >> 16) & 0xFFFF));
                return HitTest(global);
            }
            return HTCLIENT;
        case WM_KEYDOWN:
            if (wParam == VK_ESCAPE) {
                if (kind_ == Kind::Popup) {
                    // Escape closes a popup with code 1 without consulting OnEscape; on a framed
                    // window it goes on to the manager when OnEscape returns false.
                    Close(1);
                    return 0;
                }
                if (OnEscape()) {
                    return 0;
                }
            }
            break;
        case WM_SIZE:
            // Popups always follow their corner size; framed windows when the layout asks.
            if (!IsMinimized() && !IsMaximized()) {
                SetRoundRegion(pm_.GetRoundCorner());
            }
            break;
        case WM_KILLFOCUS:
            if (kind_ == Kind::Popup) {
                // Losing focus only hides the popup and keeps its native window, so it can be
                // shown again.
                ShowWindow(false);
                return 0;
            }
            break;
        case WM_MOUSEWHEEL:
            if (kind_ == Kind::Popup) {
                return 0;
            }
            break;
        default:
            break;
    }
    LRESULT result = 0;
    if (pm_.MessageHandler(msg, wParam, lParam, result)) {
        return result;
    }
    return CWindowWnd::HandleMessage(msg, wParam, lParam);
}

void WindowBase::Notify(TNotifyUI&) {}

bool WindowBase::IsClientClass(const QString& controlClass) const {
    return controlClass == QLatin1String("ButtonUI") || controlClass == QLatin1String("OptionUI");
}

LRESULT WindowBase::HitTest(QPoint globalPos) {
    const QWidget* host = GetHWND();
    if (host == nullptr) {
        return HTCLIENT;
    }
    const QRect frame = GetWindowRect();
    const QPoint pt = globalPos - frame.topLeft();
    const QRect client(QPoint(0, 0), frame.size());
    if (!IsMaximized()) {
        const QRect box = pm_.GetSizeBox();  // margins, as written
        // Each side of the size box is a margin. For a 400x300 frame with 4 on each side, pt (398,
        // 2) has right and top true and gives HTTOPRIGHT.
        const bool top = pt.y() < client.top() + box.top();
        const bool bottom = pt.y() >= client.bottom() + 1 - box.bottom();
        const bool left = pt.x() < client.left() + box.left();
        const bool right = pt.x() >= client.right() + 1 - box.right();
        if (top) {
            return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
        }
        if (bottom) {
            return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
        }
        if (left) {
            return HTLEFT;
        }
        if (right) {
            return HTRIGHT;
        }
    }
    // Caption: left and right are margins, top and bottom rows.
    const QRect caption = pm_.GetCaptionRect();
    // The caption spans x from caption.left() up to the width minus caption.right(), and y from
    // caption.top() up to, but not including, caption.bottom().
    if (pt.x() >= caption.left() && pt.x() < client.right() + 1 - caption.right() &&
        pt.y() >= caption.top() && pt.y() < caption.bottom()) {
        CControlUI* control = pm_.FindControl(pt);
        // Only a control found at the point that is not of a client class starts a drag; a spot
        // with no control stays client area.
        if (control != nullptr && !IsClientClass(control->GetClass())) {
            return HTCAPTION;
        }
    }
    return HTCLIENT;
}

UINT WindowBase::RunModal(CWindowWnd* owner) {
    Create(owner, WindowTitle(), UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
    CenterWindow();
    ++modalCount;
    const UINT code = ShowModal();
    --modalCount;
    return code;
}

int WindowBase::ModalCount() {
    return modalCount;
}

void WindowBase::ShowModeless(CWindowWnd* owner) {
    Create(owner, WindowTitle(), UI_WNDSTYLE_DIALOG, UI_WNDSTYLE_EX_TOOLWINDOW);
    CenterWindow();
    ShowWindow(true, true);
}

void WindowBase::CreateHiddenPopup(CControlUI* owner) {
    CWindowWnd* ownerWindow = owner != nullptr && owner->GetManager() != nullptr
                                  ? owner->GetManager()->GetPaintWindow()
                                  : nullptr;
    Create(ownerWindow, WindowTitle(), UI_WNDSTYLE_DIALOG,
           UI_WNDSTYLE_EX_TOOLWINDOW | UI_WNDSTYLE_EX_POPUPMENU);
    ShowWindow(false);
}

void WindowBase::OnFinalMessage() {
    delete this;
}

QPoint FitIntoWorkArea(QPoint topLeft, QSize size) {
    const QRect work = WorkAreaAt(topLeft);
    QPoint p = topLeft;
    // Example: a work area 1080 tall starting at 0, with y 900 and height 300, gives 1200, which
    // passes 1080, so y becomes 780. A height of 1200 puts y at 0.
    if (p.y() + size.height() > work.bottom() + 1) {
        p.setY(size.height() >= work.height() ? 0 : work.bottom() + 1 - size.height());
    }
    if (p.x() + size.width() > work.right() + 1) {
        p.setX(size.width() >= work.width() ? 0 : work.right() + 1 - size.width());
    }
    return p;
}

}  // namespace rideze
