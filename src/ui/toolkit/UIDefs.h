#pragma once

#include <QPoint>
#include <QString>
#include <cstdint>

namespace rideze {

// Window messages, numbered as the client's code knows them.
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_USER = 0x0400;

// WM_SIZE kinds.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;

inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_TAB = 0x09;

// Hit-test answers of WM_NCHITTEST.
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;

// Window styles the windows ask for; mapped to Qt window flags.
inline constexpr std::uint32_t UI_WNDSTYLE_FRAME = 0x10CF0000;   // visible overlapped window
inline constexpr std::uint32_t UI_WNDSTYLE_DIALOG = 0x80000000;  // popup
inline constexpr std::uint32_t UI_WNDSTYLE_EX_TOOLWINDOW = 0x00000080;
// A menu or chooser: a popup of its owner window, so the compositor places it beside its
// control (a Wayland session places other windows where it likes).
inline constexpr std::uint32_t UI_WNDSTYLE_EX_POPUPMENU = 0x01000000;

class CControlUI;

// One notification: what happened (a type string such as "click") and to which control.
struct TNotifyUI {
    QString sType;
    CControlUI* pSender = nullptr;
    std::uint64_t dwTimestamp = 0;
    QPoint ptMouse;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// A receiver of a window's notifications.
class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

}  // namespace rideze
