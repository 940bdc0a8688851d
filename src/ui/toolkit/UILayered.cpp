/*
 * Backs LayeredWindow with a private frameless, translucent QWidget that holds the image to draw
 * and passes its move, resize and left-press events to the owner's Events callbacks. LayeredWindow
 * owns the widget through a unique_ptr, so the widget goes with it, and its public methods just
 * forward to the widget. SetImage sizes the widget to the image's device-independent size, so a
 * high-DPI image keeps its logical size on screen. StartWindowMove does the same system move for a
 * CWindowWnd's widget.
 */
#include "ui/toolkit/UILayered.h"

#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWidget>
#include <QWindow>

#include "ui/toolkit/UIWindow.h"

namespace rideze {

class LayeredWindow::Widget : public QWidget {
public:
    Widget(const QString& className, const QString& title, Events events)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), events_(std::move(events)) {
        setObjectName(className);
        setWindowTitle(title);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override {
        // Source mode writes transparency over the whole area instead of blending, so none of the
        // window's earlier pixels survive; SourceOver is then restored so the image blends its own
        // alpha normally.
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!image.isNull()) {
            p.drawImage(QPoint(0, 0), image);
        }
    }
    void moveEvent(QMoveEvent* e) override {
        QWidget::moveEvent(e);
        if (events_.moved) {
            events_.moved(pos());
        }
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (events_.resized) {
            events_.resized(size());
        }
    }
    void mousePressEvent(QMouseEvent* e) override {
        // Only a left press counts: the drag goes to the window system through startSystemMove,
        // then the owner is told; other buttons do nothing.
        if (e->button() == Qt::LeftButton) {
            if (windowHandle() != nullptr) {
                windowHandle()->startSystemMove();
            }
            if (events_.pressed) {
                events_.pressed();
            }
        }
    }

private:
    Events events_;
};

LayeredWindow::LayeredWindow(const QString& className, const QString& title, Events events)
    : widget_(std::make_unique<Widget>(className, title, std::move(events))) {}

LayeredWindow::~LayeredWindow() = default;

bool LayeredWindow::SetImage(const QImage& image) {
    // The image is stored even when null, so Image() returns that null image; no resize or repaint
    // is requested in that case.
    widget_->image = image;
    if (image.isNull()) {
        return false;
    }
    widget_->resize(image.deviceIndependentSize().toSize());
    widget_->update();
    return true;
}

QString LayeredWindow::Title() const {
    return widget_->windowTitle();
}

void LayeredWindow::SetTitle(const QString& title) {
    widget_->setWindowTitle(title);
}

QImage LayeredWindow::Image() const {
    return widget_->image;
}
void LayeredWindow::Show() {
    widget_->show();
}
void LayeredWindow::Hide() {
    widget_->hide();
}
bool LayeredWindow::IsVisible() const {
    return widget_->isVisible();
}
QRect LayeredWindow::Geometry() const {
    return widget_->geometry();
}
void LayeredWindow::Move(QPoint topLeft) {
    widget_->move(topLeft);
}
void LayeredWindow::StartMove() {
    if (widget_->windowHandle() != nullptr) {
        widget_->windowHandle()->startSystemMove();
    }
}
QString LayeredWindow::ClassName() const {
    return widget_->objectName();
}

void StartWindowMove(CWindowWnd& window) {
    QWidget* w = window.GetHWND();
    // Nothing happens when the window has no widget yet or the widget has no native window handle.
    if (w != nullptr && w->windowHandle() != nullptr) {
        w->windowHandle()->startSystemMove();
    }
}

}  // namespace rideze
