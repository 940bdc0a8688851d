#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

namespace rideze {

class CWindowWnd;

// A frameless, translucent top-level window that shows one image with its per-pixel alpha
// (a drop shadow, a shaped outline). It tells its owner when it moves or is resized, and a
// press on it starts a window move, so it can carry another window along.
class LayeredWindow {
public:
    struct Events {
        std::function<void(QPoint topLeft)> moved;
        std::function<void(QSize size)> resized;
        std::function<void()> pressed;
    };

    LayeredWindow(const QString& className, const QString& title, Events events);
    ~LayeredWindow();
    LayeredWindow(const LayeredWindow&) = delete;
    LayeredWindow& operator=(const LayeredWindow&) = delete;

    // Shows `image` at its own size; false (nothing drawn) for a null image.
    bool SetImage(const QImage& image);
    QImage Image() const;
    void Show();
    void Hide();
    bool IsVisible() const;
    QRect Geometry() const;
    void Move(QPoint topLeft);
    // Starts a system move of this window (a press on the carried window calls it too).
    void StartMove();
    QString ClassName() const;
    QString Title() const;
    void SetTitle(const QString& title);

private:
    class Widget;
    std::unique_ptr<Widget> widget_;
};

// Starts a system move of `window`'s native window.
void StartWindowMove(CWindowWnd& window);

}  // namespace rideze
