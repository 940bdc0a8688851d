#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <memory>

#include "ui/toolkit/UILayered.h"

namespace rideze {

class CWindowWnd;

// The shaped companion of the main window: a translucent window painting "bg.dll" (the
// shadow and outline) that carries the main window with it. Moving it moves the main
// window; dragging either moves both.
class ShadowWindow {
public:
    static constexpr char kClassName[] = "__IrregularWindowClass";
    static constexpr QRgb kColorKey = 0xFFFF00FF;  // magenta: see-through in the main window

    explicit ShadowWindow(const QString& title);
    ~ShadowWindow();

    // Carries `window` from now on and draws `imageName` from the skin. Refused when a window
    // is already attached or `window` has no native window.
    bool Attach(CWindowWnd* window, const QString& imageName);
    CWindowWnd* Attached() const { return attached_; }
    QString ImagePath() const { return imagePath_; }
    LayeredWindow* Layered() const { return layered_.get(); }
    void Show();
    void Hide();
    // The title a task switcher shows: the product's name, in the language of the moment.
    void SetTitle(const QString& title) { layered_->SetTitle(title); }

private:
    void Draw();

    std::unique_ptr<LayeredWindow> layered_;
    CWindowWnd* attached_ = nullptr;
    QString imagePath_;
    QSize margin_{0, 0};  // of the picture around the carried window
};

}  // namespace rideze
