/*
 * Ties toolkit controls to Qt widgets and lays them out. Each CControlUI keeps its state in fields
 * and creates its widget only when first needed. SkinWidget paints through the control and
 * forwards mouse, hover, key and focus events to it. SkinLayout places a container's child widgets
 * by the container's flow, inset, padding and fixed sizes. Containers own their children, attach
 * child widgets to their host as those widgets come into being, and hold back relayouts between
 * update calls.
 */
#include "ui/toolkit/UIControl.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSet>
#include <QWidget>
#include <mutex>

#include "core/Log.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UIManager.h"

namespace rideze {

namespace {

// Dynamic property set on every control widget, holding a back pointer to its control; the
// control's destructor clears it.
constexpr char kControlProperty[] = "rideze_control";

// Logs each unknown attribute name once per run, so a skin mistake is visible without
// flooding the log.
void LogUnknownAttribute(const QString& cls, const QString& name) {
    // The set and its mutex last for the whole process. The key joins class and attribute, so the
    // same name on two classes is logged twice.
    static std::mutex mutex;
    static QSet<QString> seen;
    const QString key = cls + u'.' + name;
    std::lock_guard lock(mutex);
    if (!seen.contains(key)) {
        seen.insert(key);
        WriteLog(QStringLiteral("skin: unknown attribute %1 of %2").arg(name, cls));
    }
}

}  // namespace

// Walks from `widget` up through its parents and returns the first control found, so a plain Qt
// widget inside a control, such as an edit inside a box, maps to that control. A SkinWidget
// answers through its own pointer; any other widget answers through the property.
CControlUI* ControlOfWidget(QWidget* widget) {
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (auto* skin = dynamic_cast<SkinWidget*>(w)) {
            return skin->Control();
        }
        const QVariant v = w->property(kControlProperty);
        if (v.isValid()) {
            return static_cast<CControlUI*>(v.value<void*>());
        }
    }
    return nullptr;
}

// ---- SkinWidget

SkinWidget::SkinWidget(CControlUI* control, QWidget* parent) : QWidget(parent), control_(control) {
    // Makes Qt repaint on mouse entry and exit, so hover looks can follow.
    setAttribute(Qt::WA_Hover);
}

void SkinWidget::paintEvent(QPaintEvent*) {
    if (control_ == nullptr) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    control_->Paint(painter, rect());
    // Drawn after the control, so the ring sits on top of its content.
    if (HasKeyboardFocus() || EditInsideHasFocus()) {
        PaintFocusRing(painter, rect(), control_->BorderRound());
    }
}

// True only when the focused widget is a QLineEdit that is a direct child of this widget and the
// control draws a border.
bool SkinWidget::EditInsideHasFocus() const {
    // A box around an edit shows the edit's focus: the edit itself draws no frame.
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && focus->parentWidget() == this &&
           qobject_cast<const QLineEdit*>(focus) != nullptr && control_->BorderSize() > 0;
}

void PaintFocusRing(QPainter& painter, const QRect& rect, int radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x69, 0x94, 0x00), 2));
    painter.setBrush(Qt::NoBrush);
    // The 2-pixel pen is centered on a rectangle inset by 1, so the stroke covers exactly the
    // outer two pixels of `rect` and is not clipped.
    const QRectF ring = QRectF(rect).adjusted(1, 1, -1, -1);
    if (radius > 0) {
        painter.drawRoundedRect(ring, radius, radius);
    } else {
        painter.drawRect(ring);
    }
    painter.restore();
}

void SkinWidget::mousePressEvent(QMouseEvent* event) {
    // A press that starts a frame drag is consumed here and never reaches the control.
    if (event->button() == Qt::LeftButton &&
        StartFrameDragAt(this, event->globalPosition().toPoint())) {
        event->accept();
        return;
    }
    // Presses on disabled controls fall through to QWidget's default, which leaves the event to
    // the parent widget.
    if (control_ != nullptr && event->button() == Qt::LeftButton && control_->IsEnabled()) {
        control_->OnMousePress(event->position().toPoint());
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SkinWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (control_ != nullptr && event->button() == Qt::LeftButton && control_->IsEnabled()) {
        // The second argument says whether the release landed inside the widget, which lets the
        // control tell a click from a press dragged off.
        control_->OnMouseRelease(event->position().toPoint(),
                                 rect().contains(event->position().toPoint()));
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SkinWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (control_ != nullptr && event->button() == Qt::LeftButton && control_->IsEnabled()) {
        control_->OnMouseDoubleClick(event->position().toPoint());
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void SkinWidget::enterEvent(QEnterEvent* event) {
    if (control_ != nullptr) {
        control_->OnHover(true);
    }
    QWidget::enterEvent(event);
}

void SkinWidget::leaveEvent(QEvent* event) {
    if (control_ != nullptr) {
        control_->OnHover(false);
    }
    QWidget::leaveEvent(event);
}

void SkinWidget::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool acts = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
    // The first Space or Enter on a widget whose focus ring is not shown is spent revealing the
    // ring; only the next one acts.
    if (acts && hasFocus() && !focusLook_.Shown()) {
        // A key on a control whose focus nobody can see only shows where the focus is.
        focusLook_.Show();
        update();
        event->accept();
        return;
    }
    // Keys the control does not handle (OnKeyPress returns false, the base default) go to QWidget
    // and on to the parent.
    if (control_ != nullptr && control_->IsEnabled() && control_->OnKeyPress(key)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SkinWidget::focusInEvent(QFocusEvent* event) {
    // The reason goes to focusLook_, and the widget repaints to add or drop the ring.
    focusLook_.FocusIn(event->reason());
    QWidget::focusInEvent(event);
    update();
}

void SkinWidget::focusOutEvent(QFocusEvent* event) {
    focusLook_.FocusOut(event->reason());
    QWidget::focusOutEvent(event);
    update();
}

// ---- SkinLayout

SkinLayout::SkinLayout(CContainerUI* container) : container_(container) {
    setContentsMargins(0, 0, 0, 0);
}

// Builds a scroll area whose body lays out `container`'s children; the body is handed back through
// `body`. The body resizes to the viewport's width with horizontal scrolling off. Its minimum
// height is the content's hint, so longer content scrolls vertically. Palettes and fills are
// transparent so the skin behind shows through.
QScrollArea* NewSkinScrollArea(QWidget* parent, CContainerUI* container, QWidget** body) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    auto* rows = new SkinLayout(container);
    rows->SetKeepsHeight(true);
    inner->setLayout(rows);
    inner->setAutoFillBackground(false);
    scroll->setWidget(inner);
    QPalette clear = scroll->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    scroll->setPalette(clear);
    scroll->viewport()->setPalette(clear);
    scroll->viewport()->setAutoFillBackground(false);
    *body = inner;
    return scroll;
}

SkinLayout::~SkinLayout() {
    // The layout owns its QLayoutItems.
    qDeleteAll(items_);
}

void SkinLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

QLayoutItem* SkinLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* SkinLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// Sums sizes along the flow and takes the maximum across it. Overlay and Stack take the maximum
// both ways and add no child padding, and a negative fixed size (a stretcher) counts as 0.
// Example: a vertical flow with two visible children of heights 30 and 40 and widths 100 and 80,
// no padding, childpadding 5 gives along = 30 + 40 + 5 = 75 and across = 100. The hint is then
// 100×75 plus the inset.
QSize SkinLayout::sizeHint() const {
    if (container_ == nullptr) {
        return {};
    }
    const QMargins inset = container_->Inset();
    int along = 0;
    int across = 0;
    const bool vertical = container_->GetFlow() == CContainerUI::Flow::Vertical;
    int shown = 0;
    for (CControlUI* c : container_->Items()) {
        if (!c->IsVisible() || c->IsFloat()) {
            continue;
        }
        ++shown;
        const QMargins p = c->Padding();
        const int w = std::max(c->FixedWidth(), 0) + p.left() + p.right();
        const int h = std::max(c->FixedHeight(), 0) + p.top() + p.bottom();
        if (container_->GetFlow() == CContainerUI::Flow::Horizontal) {
            along += w;
            across = std::max(across, h);
        } else if (vertical) {
            along += h;
            across = std::max(across, w);
        } else {
            along = std::max(along, w);
            across = std::max(across, h);
        }
    }
    if (shown > 1 && (vertical || container_->GetFlow() == CContainerUI::Flow::Horizontal)) {
        along += container_->ChildPadding() * (shown - 1);
    }
    QSize s = container_->GetFlow() == CContainerUI::Flow::Horizontal ? QSize(along, across)
              : vertical                                              ? QSize(across, along)
                                                                      : QSize(along, across);
    s += QSize(inset.left() + inset.right(), inset.top() + inset.bottom());
    return s;
}

QSize SkinLayout::minimumSize() const {
    // With keepsHeight_ the layout may not be shorter than its content, so a scroll area's body
    // grows and scrolls instead of squeezing its rows.
    return keepsHeight_ ? QSize(0, sizeHint().height()) : QSize(0, 0);
}

void SkinLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (container_ == nullptr) {
        return;
    }
    const QRect area = rect.marginsRemoved(container_->Inset());
    const CContainerUI::Flow flow = container_->GetFlow();
    QList<CControlUI*> flowing;
    for (CControlUI* c : container_->Items()) {
        if (!c->IsVisible() && !c->HasWidget()) {
            continue;  // never shown: nothing to place
        }
        QWidget* w = c->GetWidget();
        if (w->parentWidget() != parentWidget()) {
            continue;  // lives in another host (a list's scrolled body)
        }
        // Floating children sit at FloatPos relative to the layout's top-left, with fixed sizes
        // overriding the pos size, and are raised above flowing siblings. Hidden ones that already
        // have a widget are placed too.
        if (c->IsFloat()) {
            QRect pos = c->FloatPos().translated(rect.topLeft());
            if (c->FixedWidth() >= 0) {
                pos.setWidth(c->FixedWidth());
            }
            if (c->FixedHeight() >= 0) {
                pos.setHeight(c->FixedHeight());
            }
            w->setGeometry(pos);
            w->raise();
            continue;
        }
        if (c->IsVisible()) {
            flowing.append(c);
        }
    }
    // Overlay and Stack give every flowing child the whole area less its padding; a fixed width or
    // height shrinks that from the top-left corner.
    if (flow == CContainerUI::Flow::Overlay || flow == CContainerUI::Flow::Stack) {
        for (CControlUI* c : flowing) {
            QRect r = area.marginsRemoved(c->Padding());
            if (c->FixedWidth() >= 0) {
                r.setWidth(c->FixedWidth());
            }
            if (c->FixedHeight() >= 0) {
                r.setHeight(c->FixedHeight());
            }
            c->GetWidget()->setGeometry(r);
        }
        return;
    }
    // Fixed sizes, paddings and child paddings are reserved first; what remains is split among
    // children with a negative fixed size.
    const bool horizontal = flow == CContainerUI::Flow::Horizontal;
    const int total = horizontal ? area.width() : area.height();
    int fixed = 0;
    int stretchers = 0;
    for (CControlUI* c : flowing) {
        const QMargins p = c->Padding();
        const int size = horizontal ? c->FixedWidth() : c->FixedHeight();
        fixed += horizontal ? p.left() + p.right() : p.top() + p.bottom();
        if (size >= 0) {
            fixed += size;
        } else {
            ++stretchers;
        }
    }
    if (flowing.size() > 1) {
        fixed += container_->ChildPadding() * static_cast<int>(flowing.size() - 1);
    }
    const int free = std::max(0, total - fixed);
    int shareLeft = free;
    int stretchLeft = stretchers;
    int cursor = horizontal ? area.left() : area.top();
    for (CControlUI* c : flowing) {
        const QMargins p = c->Padding();
        int along = horizontal ? c->FixedWidth() : c->FixedHeight();
        if (along < 0) {
            // Each stretcher gets an even share of what is left, so any remainder falls to later
            // ones. Example: width 300, children fixed 100 then two stretchers, child padding 10
            // gives fixed = 120 and free = 180, so the shares are 90 and 90; with free 181 they
            // would be 90 and 91. When fixed exceeds the total, free is 0 and stretchers get 0.
            along = stretchLeft > 0 ? shareLeft / stretchLeft : 0;
            shareLeft -= along;
            --stretchLeft;
        }
        QRect r;
        if (horizontal) {
            cursor += p.left();
            // Across the flow, a child fills the area less its padding unless a fixed size is set.
            const int h = c->FixedHeight() >= 0 ? c->FixedHeight()
                                                : std::max(0, area.height() - p.top() - p.bottom());
            r = QRect(cursor, area.top() + p.top(), along, h);
            cursor += along + p.right() + container_->ChildPadding();
        } else {
            cursor += p.top();
            const int w = c->FixedWidth() >= 0 ? c->FixedWidth()
                                               : std::max(0, area.width() - p.left() - p.right());
            r = QRect(area.left() + p.left(), cursor, w, along);
            cursor += along + p.bottom() + container_->ChildPadding();
        }
        // Most children keep their place when a long list grows; leave those alone.
        QWidget* widget = c->GetWidget();
        if (widget->geometry() != r) {
            widget->setGeometry(r);
        }
    }
}

// ---- CControlUI

CControlUI::CControlUI() = default;

// Unregisters from the manager, then detaches the widget before deleting it; the SkinWidget
// handlers that use control_ test it for null. Clearing the property stops ControlOfWidget from
// reaching this control. Deleting the widget also deletes its child widgets, as Qt does.
CControlUI::~CControlUI() {
    if (manager_ != nullptr) {
        manager_->UnregisterControl(this);
    }
    if (auto* skin = qobject_cast<QWidget*>(widget_.data())) {
        if (auto* sw = dynamic_cast<SkinWidget*>(skin)) {
            sw->Detach();
        }
        skin->setProperty(kControlProperty, QVariant());
        delete skin;
    }
}

// Creates the widget lazily through the virtual CreateWidget, tags it with the back pointer and
// pushes current state into it with SyncWidget. Later calls return the same widget.
QWidget* CControlUI::GetWidget() {
    if (widget_.isNull()) {
        QWidget* w = CreateWidget();
        w->setProperty(kControlProperty, QVariant::fromValue<void*>(this));
        widget_ = w;
        SyncWidget();
    }
    return WidgetIfCreated();
}

QWidget* CControlUI::WidgetIfCreated() const {
    return static_cast<QWidget*>(widget_.data());
}

QWidget* CControlUI::CreateWidget() {
    return new SkinWidget(this);
}

void CControlUI::SyncWidget() {
    QWidget* w = WidgetIfCreated();
    if (w == nullptr) {
        return;
    }
    w->setObjectName(name_);
    w->setToolTip(toolTip_);
    w->setEnabled(enabled_);
    // A widget without a parent yet would become a window of its own if shown; the container
    // that takes it in shows it (AttachChildWidget).
    if (w->parentWidget() != nullptr) {
        w->setVisible(visible_);
    }
    w->setAttribute(Qt::WA_TransparentForMouseEvents, !mouse_);
    // Only turns focus off; with tabstop true, the policy CreateWidget chose stays.
    if (!tabStop_) {
        w->setFocusPolicy(Qt::NoFocus);
    }
}

void CControlUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    // Leaves the old manager's registry before joining the new one; with the same manager, it only
    // registers the name again.
    if (manager_ != nullptr && manager_ != manager) {
        manager_->UnregisterControl(this);
    }
    manager_ = manager;
    parent_ = parent;
    if (manager_ != nullptr) {
        manager_->RegisterName(this);
    }
}

void CControlUI::SetName(const QString& name) {
    // Unregistered and registered again so the manager's lookup follows the new name.
    if (manager_ != nullptr) {
        manager_->UnregisterControl(this);
    }
    name_ = name;
    if (manager_ != nullptr) {
        manager_->RegisterName(this);
    }
    if (widget_ != nullptr) {
        WidgetIfCreated()->setObjectName(name);
    }
}

void CControlUI::SetText(const QString& text) {
    if (text_ == text) {
        return;
    }
    text_ = text;
    Invalidate();
}

void CControlUI::SetToolTip(const QString& text) {
    toolTip_ = text;
    if (widget_ != nullptr) {
        WidgetIfCreated()->setToolTip(text);
    }
}

void CControlUI::SetVisible(bool visible) {
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    if (widget_ != nullptr) {
        WidgetIfCreated()->setVisible(visible);
    } else if (visible && parent_ != nullptr && parent_->HasWidget()) {
        parent_->AttachChildWidget(this);
    }
    // Showing or hiding changes the parent's free space, so the siblings are placed again.
    if (parent_ != nullptr) {
        parent_->Relayout();
    }
}

void CControlUI::SetEnabled(bool enabled) {
    enabled_ = enabled;
    if (widget_ != nullptr) {
        WidgetIfCreated()->setEnabled(enabled);
    }
    Invalidate();
}

// A negative width means the control stretches along a linear flow; "width" text that does not
// parse sets -1.
void CControlUI::SetFixedWidth(int w) {
    fixedWidth_ = w;
    if (parent_ != nullptr) {
        parent_->Relayout();
    }
}

void CControlUI::SetFixedHeight(int h) {
    fixedHeight_ = h;
    if (parent_ != nullptr) {
        parent_->Relayout();
    }
}

// Gives the position relative to the top-level window, and an empty rect until the widget exists.
QRect CControlUI::GetPos() const {
    if (widget_ == nullptr) {
        return {};
    }
    QWidget* top = WidgetIfCreated()->window();
    return QRect(WidgetIfCreated()->mapTo(top, QPoint(0, 0)), WidgetIfCreated()->size());
}

void CControlUI::Invalidate() {
    if (widget_ != nullptr) {
        WidgetIfCreated()->update();
    }
}

void CControlUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("name")) {
        SetName(value);
    } else if (name == QLatin1String("text")) {
        SetText(value);
    } else if (name == QLatin1String("tooltip")) {
        SetToolTip(value);
    } else if (name == QLatin1String("userdata")) {
        SetUserData(value);
    } else if (name == QLatin1String("width")) {
        SetFixedWidth(ParseInt(value).value_or(-1));
    } else if (name == QLatin1String("height")) {
        SetFixedHeight(ParseInt(value).value_or(-1));
    } else if (name == QLatin1String("padding")) {
        padding_ = ParseMargins(value).value_or(QMargins());
    } else if (name == QLatin1String("float")) {
        float_ = ParseBool(value);
    } else if (name == QLatin1String("pos")) {
        // pos fills in fixed sizes only where none is set, so order matters: width then pos keeps
        // the width, while pos then width lets width win. Example: pos "10,10,110,40" is 100×30,
        // so it sets width 100 and height 30 if those are unset.
        const auto r = ParseRect(value);
        if (r) {
            pos_ = *r;
            if (pos_.width() > 0 && fixedWidth_ < 0) {
                fixedWidth_ = pos_.width();
            }
            if (pos_.height() > 0 && fixedHeight_ < 0) {
                fixedHeight_ = pos_.height();
            }
        }
    } else if (name == QLatin1String("visible")) {
        SetVisible(ParseBool(value));
    } else if (name == QLatin1String("enabled")) {
        SetEnabled(ParseBool(value));
    } else if (name == QLatin1String("tabstop")) {
        // "false": the keyboard passes over it (a check box's label, which its box stands for).
        tabStop_ = ParseBool(value);
        if (!tabStop_ && widget_ != nullptr) {
            WidgetIfCreated()->setFocusPolicy(Qt::NoFocus);
        }
    } else if (name == QLatin1String("mouse")) {
        mouse_ = ParseBool(value);
        if (widget_ != nullptr) {
            WidgetIfCreated()->setAttribute(Qt::WA_TransparentForMouseEvents, !mouse_);
        }
    } else if (name == QLatin1String("bkcolor")) {
        bkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("bordercolor")) {
        borderColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("bordersize")) {
        borderSize_ = ParseInt(value).value_or(0);
    } else if (name == QLatin1String("borderround")) {
        const auto s = ParseSize(value);
        // Accepts "w,h" (only w is used) or a single integer; anything else gives 0, which means
        // square corners.
        borderRound_ = s ? s->width() : ParseInt(value).value_or(0);
    } else if (name == QLatin1String("bkimage")) {
        bkImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("align") || name == QLatin1String("minwidth") ||
               name == QLatin1String("maxwidth") || name == QLatin1String("minheight") ||
               name == QLatin1String("maxheight")) {
        // Layout hints a plain control has no use for.
    } else {
        LogUnknownAttribute(GetClass(), name);
    }
    // Every attribute, handled or not, repaints the widget if there is one.
    Invalidate();
}

// All or nothing: a list that fails to parse sets none of its attributes. Duplicates are applied
// in order, so the last one wins.
bool CControlUI::ApplyAttributeList(const QString& list) {
    QString error;
    const auto attrs = ParseAttributeList(list, &error);
    if (!attrs) {
        WriteLog(
            QStringLiteral("skin: attribute list of %1 not applied: %2").arg(GetClass(), error));
        return false;
    }
    for (const UIAttribute& a : *attrs) {
        SetAttribute(a.name, a.value);
    }
    return true;
}

// Paints the fill, then the image, then the border, so the border lies over the image. An invalid
// color, or one with zero alpha, paints no fill.
void CControlUI::PaintBackground(QPainter& painter, const QRect& rect, const QColor& color,
                                 const QString& image) {
    if (color.isValid() && color.alpha() > 0) {
        if (borderRound_ > 0) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect), borderRound_, borderRound_);
            painter.fillPath(path, color);
        } else {
            painter.fillRect(rect, color);
        }
    }
    if (!image.isEmpty()) {
        DrawImage(painter, rect, image);
    }
    if (borderSize_ > 0 && borderColor_.isValid()) {
        QPen pen(borderColor_, borderSize_);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen width so the stroke lies inside `rect`; for example, bordersize 2
        // insets by 1.
        const qreal half = borderSize_ / 2.0;
        const QRectF r = QRectF(rect).adjusted(half, half, -half, -half);
        if (borderRound_ > 0) {
            painter.drawRoundedRect(r, borderRound_, borderRound_);
        } else {
            painter.drawRect(r);
        }
    }
}

// A dest rectangle is read like pos, with exclusive right and bottom, and offset by the control's
// top-left: dest='0,0,16,16' draws a 16×16 image at the corner. Images come from the manager, so a
// control with no manager draws none.
void CControlUI::DrawImage(QPainter& painter, const QRect& rect, const QString& image) {
    if (manager_ == nullptr) {
        return;
    }
    // `file='x.png' dest='l,t,r,b'` draws into part of the control; a plain name fills it.
    QString file = image;
    QRect dest = rect;
    if (image.contains(u'=')) {
        file.clear();
        if (const auto attrs = ParseAttributeList(image)) {
            for (const UIAttribute& a : *attrs) {
                if (a.name == QLatin1String("file")) {
                    file = a.value;
                } else if (a.name == QLatin1String("dest")) {
                    if (const auto d = ParseRect(a.value)) {
                        dest = d->translated(rect.topLeft());
                    }
                }
            }
        }
    }
    const QImage img = manager_->GetImage(file);
    if (!img.isNull()) {
        painter.drawImage(QRectF(dest), img);
    }
}

void CControlUI::Paint(QPainter& painter, const QRect& rect) {
    PaintBackground(painter, rect, bkColor_, bkImage_);
}

void CControlUI::OnMousePress(QPoint) {
    pushed_ = true;
}
void CControlUI::OnMouseRelease(QPoint, bool) {
    pushed_ = false;
}
void CControlUI::OnMouseDoubleClick(QPoint) {}
// Leaving clears pushed_, so a press dragged out of the control no longer looks pressed.
void CControlUI::OnHover(bool hot) {
    hot_ = hot;
    if (!hot) {
        pushed_ = false;
    }
    Invalidate();
}
bool CControlUI::OnKeyPress(int) {
    return false;
}

// ---- CContainerUI

CContainerUI::CContainerUI(Flow flow) : flow_(flow) {}

// The container owns its children. items_ is emptied before the deletes, so it holds no freed
// pointer while they run.
CContainerUI::~CContainerUI() {
    const QList<CControlUI*> items = items_;
    items_.clear();
    qDeleteAll(items);
}

// Each container widget carries a SkinLayout that places its children's widgets.
QWidget* CContainerUI::CreateWidget() {
    auto* w = new SkinWidget(this);
    w->setLayout(new SkinLayout(this));
    return w;
}

// Returns where child widgets live. A subclass may give a different host; SkinLayout skips any
// widget not parented to its own widget.
QWidget* CContainerUI::ChildHost() {
    return GetWidget();
}

void CContainerUI::SyncWidget() {
    // The container's widget is new, so each child that is visible or already has a widget is
    // attached to it now.
    CControlUI::SyncWidget();
    for (CControlUI* c : items_) {
        AttachChildWidget(c);
    }
}

void CContainerUI::AttachChildWidget(CControlUI* control) {
    if (!control->IsVisible() && !control->HasWidget()) {
        // A hidden control (a row's data holders) gets its widget when it is first shown.
        return;
    }
    QWidget* host = ChildHost();
    QWidget* w = control->GetWidget();
    if (w->parentWidget() != host) {
        w->setParent(host);
    }
    // With mousechild false, the child ignores the mouse and clicks land on the container's
    // widget.
    if (!mouseChild_) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
    // Shown only now that it has a parent, so it never opens as a window of its own.
    w->setVisible(control->IsVisible());
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    CControlUI::SetManager(manager, parent);
    for (CControlUI* c : items_) {
        c->SetManager(manager, this);
    }
}

void CContainerUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("inset")) {
        inset_ = ParseMargins(value).value_or(QMargins());
    } else if (name == QLatin1String("childpadding")) {
        childPadding_ = ParseInt(value).value_or(0);
    } else if (name == QLatin1String("mousechild")) {
        mouseChild_ = ParseBool(value);
        for (CControlUI* c : items_) {
            // Applies to all current children, creating any widget not made yet; a child stays
            // transparent when its own mouse flag is off.
            c->GetWidget()->setAttribute(Qt::WA_TransparentForMouseEvents,
                                         !mouseChild_ || !c->MouseEnabled());
        }
    } else {
        // Base attributes skip this container's relayout; those that change size relayout the
        // parent themselves.
        CControlUI::SetAttribute(name, value);
        return;
    }
    Relayout();
}

bool CContainerUI::Add(CControlUI* control) {
    return AddAt(control, GetCount());
}

bool CContainerUI::AddAt(CControlUI* control, int index) {
    // Rejects a null control, an index outside 0..count and a control already held. On success the
    // container owns the control, which Remove and the destructor delete.
    if (control == nullptr || index < 0 || index > items_.size() || items_.contains(control)) {
        return false;
    }
    items_.insert(index, control);
    control->SetManager(GetManager(), this);
    // If the container has no widget yet, the child is attached later by SyncWidget.
    if (WidgetIfCreated() != nullptr) {
        AttachChildWidget(control);
    }
    Relayout();
    return true;
}

bool CContainerUI::Remove(CControlUI* control) {
    const qsizetype i = items_.indexOf(control);
    if (i < 0) {
        return false;
    }
    items_.removeAt(i);
    // Remove deletes the control rather than just unlinking it.
    delete control;
    Relayout();
    return true;
}

void CContainerUI::RemoveAll() {
    const QList<CControlUI*> items = items_;
    items_.clear();
    qDeleteAll(items);
    Relayout();
}

CControlUI* CContainerUI::GetItemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

// Returns -1 when the control is not held.
int CContainerUI::GetItemIndex(CControlUI* control) const {
    return static_cast<int>(items_.indexOf(control));
}

void CContainerUI::EndUpdate() {
    // Relayouts asked for during an update only set relayoutDue_. The call that brings the depth
    // to zero runs one relayout, and an EndUpdate at depth zero does nothing.
    if (updateDepth_ > 0 && --updateDepth_ == 0 && relayoutDue_) {
        Relayout();
    }
}

void CContainerUI::Relayout() {
    if (updateDepth_ > 0) {
        relayoutDue_ = true;
        return;
    }
    relayoutDue_ = false;
    QWidget* host = WidgetIfCreated() != nullptr ? ChildHost() : nullptr;
    if (host == nullptr || host->layout() == nullptr) {
        return;
    }
    // Places the children at once rather than waiting for Qt's deferred layout pass;
    // updateGeometry tells enclosing layouts the size hint may have changed.
    host->layout()->setGeometry(host->rect());
    host->updateGeometry();
}

// ---- CTabLayoutUI

void CTabLayoutUI::SetAttribute(const QString& name, const QString& value) {
    // selectedid is not range-checked, and ShowCurrent hides every page when it names none. The
    // attribute comes before the pages in markup, which is why Add applies the selection again as
    // each page arrives.
    if (name == QLatin1String("selectedid")) {
        current_ = ParseInt(value).value_or(0);
        ShowCurrent();
        return;
    }
    CContainerUI::SetAttribute(name, value);
}

bool CTabLayoutUI::Add(CControlUI* control) {
    // Each added page is shown only if its index is current_.
    if (!CContainerUI::Add(control)) {
        return false;
    }
    ShowCurrent();
    return true;
}

// Unlike selectedid, an index outside the pages is refused here and changes nothing.
bool CTabLayoutUI::SelectItem(int index) {
    if (index < 0 || index >= GetCount()) {
        return false;
    }
    current_ = index;
    ShowCurrent();
    return true;
}

void CTabLayoutUI::ShowCurrent() {
    for (int i = 0; i < GetCount(); ++i) {
        GetItemAt(i)->SetVisible(i == current_);
    }
}

}  // namespace rideze
