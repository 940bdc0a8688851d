#include "ui/common/ShadowWindow.h"

#include <algorithm>

#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UISystem.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

ShadowWindow::ShadowWindow(const QString& title) {
    LayeredWindow::Events events;
    // The carried window sits inside the shadow margin of the picture.
    events.moved = [this](QPoint topLeft) {
        if (attached_ != nullptr) {
            attached_->MoveWindow(topLeft + QPoint(margin_.width(), margin_.height()));
        }
    };
    events.resized = [this](QSize size) {
        if (attached_ != nullptr && !layered_->Image().isNull()) {
            attached_->ResizeWindow(size - 2 * margin_);
        }
    };
    layered_ = std::make_unique<LayeredWindow>(QString::fromLatin1(kClassName), title, events);
    Show();
}

ShadowWindow::~ShadowWindow() = default;

bool ShadowWindow::Attach(CWindowWnd* window, const QString& imageName) {
    if (attached_ != nullptr || window == nullptr || !window->IsWindow()) {
        return false;
    }
    attached_ = window;
    imagePath_ = imageName;
    Draw();
    window->SetColorKey(QColor::fromRgb(kColorKey));
    return true;
}

void ShadowWindow::Draw() {
    if (imagePath_.isEmpty()) {
        return;
    }
    const QImage image = Skin().Image(imagePath_);
    if (!image.isNull() && attached_ != nullptr) {
        const QSize free =
            image.deviceIndependentSize().toSize() - attached_->GetWindowRect().size();
        margin_ = QSize(std::max(0, free.width() / 2), std::max(0, free.height() / 2));
    }
    if (!layered_->SetImage(image)) {
        ShowSystemMessageBox(QStringLiteral("UpdateLayeredWindow 调用失败,错误代码:%1").arg(2),
                             QStringLiteral("提示"));
    }
}

void ShadowWindow::Show() {
    // A shadow is a window of its own beside the main one; where the compositor places every
    // window, it would stand somewhere else as a grey box, so the main window goes without.
    if (!CompositorPlacesWindows()) {
        layered_->Show();
    }
}
void ShadowWindow::Hide() {
    layered_->Hide();
}

}  // namespace rideze
