#pragma once

#include <QLayout>
#include <QList>
#include <QWidget>

class QPainter;
class QScrollArea;

namespace rideze {

class CControlUI;
class CContainerUI;

// Whether a widget's focus shows its ring. A click's focus does not; focus from Tab, from the
// window or handed over before the window showed does; a window coming back keeps the look.
class FocusLook {
public:
    void FocusIn(Qt::FocusReason reason) {
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            shown_ = reason != Qt::MouseFocusReason;
        } else if (!everFocused_) {
            shown_ = true;
        }
        everFocused_ = true;
    }
    void FocusOut(Qt::FocusReason reason) {
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            shown_ = false;
        }
    }
    void Show() { shown_ = true; }
    void Hide() { shown_ = false; }
    bool Shown() const { return shown_; }

private:
    bool shown_ = false;
    bool everFocused_ = false;
};

// The widget of a control: paints through the control and hands it the mouse and keys.
class SkinWidget : public QWidget {
public:
    SkinWidget(CControlUI* control, QWidget* parent = nullptr);
    CControlUI* Control() const { return control_; }
    void Detach() { control_ = nullptr; }
    // Focus shows a ring unless a click gave it; keys act only on a control whose focus shows.
    bool HasKeyboardFocus() const { return focusLook_.Shown() && hasFocus(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool EditInsideHasFocus() const;

    CControlUI* control_;
    FocusLook focusLook_;
};

// The skin's focus ring: 2 px of the accent colour just inside `rect`, with `radius` corners.
void PaintFocusRing(QPainter& painter, const QRect& rect, int radius);

// Lays out a container's children by the markup's rules: fixed sizes are kept, the rest of
// the space is shared among the children without one, padding surrounds each child, inset
// and childpadding space the whole; floating children sit at their pos.
class SkinLayout : public QLayout {
public:
    explicit SkinLayout(CContainerUI* container);
    ~SkinLayout() override;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    void Detach() { container_ = nullptr; }
    // A scrolled body must be as tall as its rows, or nothing would scroll.
    void SetKeepsHeight(bool keep) { keepsHeight_ = keep; }

private:
    CContainerUI* container_;
    bool keepsHeight_ = false;
    QList<QLayoutItem*> items_;
};

// A borderless vertical scroll area whose body lays out `container`'s children (as tall as
// they are) and lets the container's own background show through. `body` receives the body.
QScrollArea* NewSkinScrollArea(QWidget* parent, CContainerUI* container, QWidget** body);

// Starts moving or resizing the window of `widget` when its hit test names the caption or
// a border at `globalPos`; false when the point is client area.
bool StartFrameDragAt(QWidget* widget, QPoint globalPos);

// The control behind a widget, or nullptr.
CControlUI* ControlOfWidget(QWidget* widget);

}  // namespace rideze
