#pragma once

#include <QString>

#include "ui/toolkit/UIBuilder.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

// The base of every skinned window: a native window with its painter and control tree built
// from the window's layout, the window itself as notifier, caption dragging and the size box
// by hit test, and the behaviour of framed windows or popups. Windows are made with new and
// delete themselves when their native window is gone.
class WindowBase : public CWindowWnd, public INotifyUI {
public:
    enum class Kind {
        Framed,  // caption and size box by hit test; Escape as OnEscape says
        Popup,   // round region, hides when it loses focus, swallows the wheel, Escape closes 1
    };

    WindowBase(QString className, QString layoutFile, Kind kind, UINT classStyle = 8);
    ~WindowBase() override;

    QString GetWindowClassName() const override { return className_; }
    UINT GetClassStyle() const override { return classStyle_; }
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void Notify(TNotifyUI& msg) override;

    // The window's name in the user's language: what a task switcher shows. By default the
    // name of its window class (WindowTitleKey); the product's name for the main windows.
    virtual QString WindowTitle() const;
    // Gives every window its title in the language now in force (after a language switch).
    static void RetitleWindows();

    CPaintManagerUI& Manager() { return pm_; }
    CControlUI* Find(const QString& name) const { return pm_.FindControl(name); }

    // Creates the window as a popup owned by `owner` (default position, the layout's size),
    // centres it, shows it with focus and runs it modally.
    UINT RunModal(CWindowWnd* owner);
    // How many windows run modally now (boxes, the settings): the user is being asked.
    static int ModalCount();
    // The same without waiting.
    void ShowModeless(CWindowWnd* owner);
    // Creates the window as a popup owned by the window of `owner` (a control of another
    // window) and leaves it hidden until it is shown at a point.
    void CreateHiddenPopup(CControlUI* owner);

protected:
    virtual IDialogBuilderCallback* BuilderCallback() { return nullptr; }
    // After the layout is attached and the window is a notifier.
    virtual void OnCreated() {}
    // Control classes that stay client area inside the caption (buttons and options always).
    virtual bool IsClientClass(const QString& controlClass) const;
    // Whether the window answers hit tests at all (the update window does not).
    virtual bool HasHitTest() const { return true; }
    // Escape on a framed window; true when handled.
    virtual bool OnEscape() { return false; }
    LRESULT HitTest(QPoint globalPos);
    void OnFinalMessage() override;

    CPaintManagerUI pm_;

private:
    QString className_;
    QString layoutFile_;
    Kind kind_;
    UINT classStyle_;
};

// The language key of the name of the windows of `windowClass` ("SettingFrame" ->
// "advanced_title", "MenuWnd" -> "menu_title", …); the product's name ("rideze") for any other.
QString WindowTitleKey(const QString& windowClass);

// Places a popup of size `size` with its corner at `anchor`, fitted into the work area of
// the screen holding the anchor: a window passing the bottom (right) edge moves up (left) to
// end there, or to 0 when it is as tall (wide) as the work area or more.
QPoint FitIntoWorkArea(QPoint topLeft, QSize size);

}  // namespace rideze
