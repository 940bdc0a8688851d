/*
 * Wraps a layered window that paints a skin image and relays its moves, resizes and presses to one
 * attached window. Attach accepts only a single live window, draws the image and sets the colour
 * key on the attached window.
 */
#include "ui/common/IrregularWindow.h"

#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UISystem.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

CIrregularWindow::CIrregularWindow(const QString& title) {
    LayeredWindow::Events events;
    // Until Attach sets attached_, these callbacks do nothing, though the constructor already
    // shows the layered window.
    events.moved = [this](QPoint topLeft) {
        if (attached_ != nullptr) {
            attached_->MoveWindow(topLeft);
        }
    };
    events.resized = [this](QSize size) {
        if (attached_ != nullptr) {
            attached_->ResizeWindow(size);
        }
    };
    events.pressed = [this] {
        if (attached_ != nullptr) {
            StartWindowMove(*attached_);
        }
    };
    layered_ = std::make_unique<LayeredWindow>(QString::fromLatin1(kClassName), title, events);
    layered_->Show();
}

CIrregularWindow::~CIrregularWindow() = default;

bool CIrregularWindow::Attach(CWindowWnd* window, const QString& imageName) {
    if (attached_ != nullptr || window == nullptr || !window->IsWindow()) {
        return false;
    }
    attached_ = window;
    imagePath_ = imageName;
    Draw();
    window->SetColorKey(QColor::fromRgb(kColorKey));
    return true;
}

void CIrregularWindow::Draw() {
    // Before Attach, or with an empty image name, nothing is drawn.
    if (imagePath_.isEmpty()) {
        return;
    }
    const QImage image = Skin().Image(imagePath_);
    if (!layered_->SetImage(image)) {
        ShowSystemMessageBox(QStringLiteral("UpdateLayeredWindow 调用失败,错误代码:%1").arg(2),
                             QStringLiteral("提示"));
    }
}

void CIrregularWindow::Show() {
    layered_->Show();
}
void CIrregularWindow::Hide() {
    layered_->Hide();
}

}  // namespace rideze
