/*
 * Implements painting, input and markup attributes for the label, button, option, edit and
 * progress controls. Each SetAttribute handles its own names, passes the rest to its base class,
 * and mostly calls Invalidate after a change so the widget repaints. Buttons choose their
 * background, image and text colour from the disabled, pushed and hot states; options take over
 * painting while selected and clear same-group options anywhere in the window tree. The edit
 * control is backed by a QLineEdit subclass that turns focus, edits, Return and Tab into manager
 * notifications, and its settings live in fields that are copied to the line edit whenever it
 * exists. The progress bar draws a track and clips its fore image to the filled share.
 */
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIManager.h"

namespace rideze {

namespace {

// Fallbacks for when a control has no valid textcolor or disabledtextcolor.
const QColor kDefaultText(0x33, 0x33, 0x33);
const QColor kDefaultDisabledText(0x99, 0x99, 0x99);

// "left", "center", "right" set the horizontal alignment; "top", "vcenter", "bottom" the
// vertical one.
Qt::Alignment ParseAlign(const QString& value, Qt::Alignment current) {
    // The axis the value does not name is kept, so a current AlignLeft|AlignVCenter with value
    // "bottom" gives AlignLeft|AlignBottom. Unknown words are skipped, and a later word wins on
    // its axis ("left right" gives right).
    Qt::Alignment h = current & Qt::AlignHorizontal_Mask;
    Qt::Alignment v = current & Qt::AlignVertical_Mask;
    for (const QString& word : value.split(u' ', Qt::SkipEmptyParts)) {
        if (word == QLatin1String("left")) {
            h = Qt::AlignLeft;
        } else if (word == QLatin1String("center")) {
            h = Qt::AlignHCenter;
        } else if (word == QLatin1String("right")) {
            h = Qt::AlignRight;
        } else if (word == QLatin1String("top")) {
            v = Qt::AlignTop;
        } else if (word == QLatin1String("vcenter")) {
            v = Qt::AlignVCenter;
        } else if (word == QLatin1String("bottom")) {
            v = Qt::AlignBottom;
        }
    }
    return h | v;
}

// An edit that reports its focus, text, Return and Tab as notifications. Tab and Shift+Tab
// then move the focus along the window's order, as everywhere else.
class SkinEdit : public QLineEdit {
public:
    // It connects textEdited rather than textChanged, so only user edits send "textchanged";
    // SetText from code stays silent. The frame is off because the parent box draws the border and
    // focus ring.
    explicit SkinEdit(CEditUI* control) : control_(control) {
        setFrame(false);
        connect(this, &QLineEdit::textEdited, this, [this] { Notify("textchanged"); });
        connect(this, &QLineEdit::returnPressed, this, [this] { Notify("return"); });
    }
    void Detach() { control_ = nullptr; }

protected:
    // A "tab" handler may delete this edit, for example by rebuilding the window, so a guarded
    // pointer checks survival. If the edit is gone, the event is swallowed without touching this;
    // otherwise QLineEdit still moves the focus as usual.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(e);
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
                QPointer<SkinEdit> self(this);
                Notify("tab");
                if (self == nullptr) {
                    return true;
                }
            }
        }
        return QLineEdit::event(e);
    }
    void focusInEvent(QFocusEvent* e) override {
        // The box is repainted so its focus ring follows the change, and only then are handlers
        // told.
        QLineEdit::focusInEvent(e);
        UpdateBox();
        Notify("setfocus");
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        UpdateBox();
        Notify("killfocus");
    }

private:
    // The box around the edit draws its focus ring.
    void UpdateBox() {
        // The edit may not have been placed in a box yet.
        if (parentWidget() != nullptr) {
            parentWidget()->update();
        }
    }
    void Notify(const char* type) {
        // Silent once Detach has run or while the control has no painter.
        if (control_ != nullptr && control_->GetManager() != nullptr) {
            control_->GetManager()->SendNotify(control_, QString::fromLatin1(type));
        }
    }
    CEditUI* control_;
};

}  // namespace

// ---- CLabelUI

void CLabelUI::SetAttribute(const QString& name, const QString& value) {
    // A value that does not parse resets the field: font becomes -1 and colours become an invalid
    // QColor, which Paint replaces with a default. Unknown names go to CControlUI and return
    // early, skipping the Invalidate below.
    if (name == QLatin1String("font")) {
        font_ = ParseInt(value).value_or(-1);
    } else if (name == QLatin1String("textcolor")) {
        textColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("disabledtextcolor")) {
        disabledTextColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("align") || name == QLatin1String("valign")) {
        // align and valign share one parser, so either may set both axes.
        align_ = ParseAlign(value, align_);
    } else if (name == QLatin1String("textpadding")) {
        textPadding_ = ParseMargins(value).value_or(QMargins());
    } else if (name == QLatin1String("multiline") || name == QLatin1String("wordbreak")) {
        multiline_ = ParseBool(value);
    } else if (name == QLatin1String("endellipsis")) {
        endEllipsis_ = ParseBool(value);
    } else {
        CControlUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void CLabelUI::PaintText(QPainter& painter, const QRect& rect, const QColor& color) {
    // Empty text draws nothing. The font is set only when the control has a painter.
    if (text_.isEmpty()) {
        return;
    }
    const QRect area = rect.marginsRemoved(textPadding_);
    if (GetManager() != nullptr) {
        painter.setFont(GetManager()->GetFont(font_));
    }
    painter.setPen(color);
    QString text = text_;
    int flags = static_cast<int>(align_);
    // Eliding uses the painter's current font metrics, which is why setFont comes first. It elides
    // against the width left after textPadding, not the full rect.
    if (multiline_) {
        flags |= Qt::TextWordWrap;
    } else {
        flags |= Qt::TextSingleLine;
        if (endEllipsis_) {
            text = painter.fontMetrics().elidedText(text, Qt::ElideRight, area.width());
        }
    }
    painter.drawText(area, flags, text);
}

void CLabelUI::Paint(QPainter& painter, const QRect& rect) {
    CControlUI::Paint(painter, rect);
    // A disabled label with no disabledtextcolor keeps its normal colour; CButtonUI falls back to
    // kDefaultDisabledText instead.
    const QColor color = !IsEnabled() && disabledTextColor_.isValid() ? disabledTextColor_
                         : textColor_.isValid()                       ? textColor_
                                                                      : kDefaultText;
    PaintText(painter, rect, color);
}

// ---- CButtonUI

QWidget* CButtonUI::CreateWidget() {
    QWidget* w = CLabelUI::CreateWidget();
    // Buttons take focus by Tab only, not by click, so OnKeyPress can activate them from the
    // keyboard.
    w->setFocusPolicy(Qt::TabFocus);
    w->setCursor(Qt::PointingHandCursor);
    return w;
}

void CButtonUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("normalimage")) {
        normalImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("hotimage")) {
        hotImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("pushedimage")) {
        pushedImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("disabledimage")) {
        disabledImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("foreimage")) {
        foreImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("hotforeimage")) {
        hotForeImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("hotbkcolor")) {
        hotBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("pushedbkcolor")) {
        pushedBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("hottextcolor")) {
        hotTextColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("pushedtextcolor")) {
        pushedTextColor_ = ParseColor(value).value_or(QColor());
    } else {
        CLabelUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void CButtonUI::Paint(QPainter& painter, const QRect& rect) {
    const bool disabled = !IsEnabled();
    // Pushed counts only while the pointer is still over the button, so dragging off shows the
    // normal look. The background ignores the disabled state, while images go disabled, then
    // pushed, then hot, then normal.
    const bool pushed = IsPushed() && IsHot();
    QColor bk = bkColor_;
    if (!disabled && pushed && pushedBkColor_.isValid()) {
        bk = pushedBkColor_;
    } else if (!disabled && IsHot() && hotBkColor_.isValid()) {
        bk = hotBkColor_;
    }
    QString image = normalImage_;
    if (disabled && !disabledImage_.isEmpty()) {
        image = disabledImage_;
    } else if (pushed && !pushedImage_.isEmpty()) {
        image = pushedImage_;
    } else if (IsHot() && !hotImage_.isEmpty()) {
        image = hotImage_;
    }
    // Layers go background, state image, fore image, then text, each over the last.
    PaintBackground(painter, rect, bk, bkImage_);
    if (!image.isEmpty()) {
        DrawImage(painter, rect, image);
    }
    const QString fore = IsHot() && !hotForeImage_.isEmpty() ? hotForeImage_ : foreImage_;
    if (!fore.isEmpty()) {
        DrawImage(painter, rect, fore);
    }
    QColor text = textColor_.isValid() ? textColor_ : kDefaultText;
    if (disabled) {
        text = disabledTextColor_.isValid() ? disabledTextColor_ : kDefaultDisabledText;
    } else if (pushed && pushedTextColor_.isValid()) {
        text = pushedTextColor_;
    } else if (IsHot() && hotTextColor_.isValid()) {
        text = hotTextColor_;
    }
    PaintText(painter, rect, text);
}

void CButtonUI::OnMousePress(QPoint pos) {
    CLabelUI::OnMousePress(pos);
    // Repaint so the pushed look appears at once.
    Invalidate();
}

void CButtonUI::OnMouseRelease(QPoint pos, bool inside) {
    // Pushed is read before the base release, which may clear it. A click fires only when the
    // press began here and the release lands inside.
    const bool wasPushed = IsPushed();
    CLabelUI::OnMouseRelease(pos, inside);
    Invalidate();
    if (wasPushed && inside) {
        Activate();
    }
}

void CButtonUI::OnHover(bool hot) {
    CLabelUI::OnHover(hot);
}

bool CButtonUI::OnKeyPress(int key) {
    // Other keys return false so the caller can handle them.
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        Activate();
        return true;
    }
    return false;
}

void CButtonUI::Activate() {
    // No click while detached or disabled.
    if (GetManager() != nullptr && IsEnabled()) {
        GetManager()->SendNotify(this, QStringLiteral("click"));
    }
}

// ---- COptionUI

COptionUI::~COptionUI() = default;

void COptionUI::SetManager(CPaintManagerUI* manager, CContainerUI* parent) {
    CButtonUI::SetManager(manager, parent);
}

void COptionUI::SetAttribute(const QString& name, const QString& value) {
    // "selected" goes through Selected, so a group can be cleared during markup load. If
    // "selected" comes before "group" in an attribute list, that clearing does not happen.
    if (name == QLatin1String("group")) {
        SetGroup(value);
    } else if (name == QLatin1String("selected")) {
        Selected(ParseBool(value));
    } else if (name == QLatin1String("selectedimage")) {
        selectedImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("selectedhotimage")) {
        selectedHotImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("selecteddisabledimage")) {
        selectedDisabledImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("selectedbkcolor")) {
        selectedBkColor_ = ParseColor(value).value_or(QColor());
    } else if (name == QLatin1String("selectedtextcolor")) {
        selectedTextColor_ = ParseColor(value).value_or(QColor());
    } else {
        CButtonUI::SetAttribute(name, value);
        return;
    }
    Invalidate();
}

void COptionUI::SetGroup(const QString& group) {
    group_ = group;
}

// Ungrouped options toggle, but grouped ones only select. Clicking a grouped option that is
// already selected changes nothing and sends no "selectchanged".
void COptionUI::Activate() {
    if (!IsEnabled()) {
        return;
    }
    // The click goes out first: handlers read the state as it was before the click.
    CButtonUI::Activate();
    if (group_.isEmpty()) {
        Selected(!selected_);
    } else {
        Selected(true);
    }
}

void COptionUI::Selected(bool selected) {
    // When the state is unchanged, this returns without any notification.
    if (selected_ == selected) {
        return;
    }
    selected_ = selected;
    // Peers are found by a depth-first walk from the root through every container's Items(). Their
    // fields are cleared directly rather than through Selected, which avoids recursion. Each peer
    // gets its own "selectchanged" before this option's.
    if (selected_ && !group_.isEmpty() && GetManager() != nullptr &&
        GetManager()->GetRoot() != nullptr) {
        // Clear the rest of the group, wherever in the window it sits.
        QList<CControlUI*> stack{GetManager()->GetRoot()};
        while (!stack.isEmpty()) {
            CControlUI* c = stack.takeLast();
            if (auto* opt = dynamic_cast<COptionUI*>(c);
                opt != nullptr && opt != this && opt->group_ == group_ && opt->selected_) {
                opt->selected_ = false;
                opt->Invalidate();
                GetManager()->SendNotify(opt, QStringLiteral("selectchanged"));
            }
            if (auto* box = dynamic_cast<CContainerUI*>(c)) {
                stack.append(box->Items());
            }
        }
    }
    Invalidate();
    if (GetManager() != nullptr) {
        GetManager()->SendNotify(this, QStringLiteral("selectchanged"));
    }
}

void COptionUI::Paint(QPainter& painter, const QRect& rect) {
    // Unselected options use the button look. The selected look has no hot or pushed background
    // and ignores hotForeImage_.
    if (!selected_) {
        CButtonUI::Paint(painter, rect);
        return;
    }
    QColor bk = selectedBkColor_.isValid() ? selectedBkColor_ : bkColor_;
    PaintBackground(painter, rect, bk, bkImage_);
    // A chosen option that is off shows it, so the choice does not look changeable.
    const QString image = !IsEnabled() && !selectedDisabledImage_.isEmpty() ? selectedDisabledImage_
                          : IsHot() && !selectedHotImage_.isEmpty()         ? selectedHotImage_
                          : !selectedImage_.isEmpty()                       ? selectedImage_
                                                                            : normalImage_;
    if (!image.isEmpty()) {
        DrawImage(painter, rect, image);
    }
    if (!foreImage_.isEmpty()) {
        DrawImage(painter, rect, foreImage_);
    }
    const QColor text = selectedTextColor_.isValid() ? selectedTextColor_
                        : textColor_.isValid()       ? textColor_
                                                     : kDefaultText;
    // The disabled colour is always kDefaultDisabledText here, whatever disabledtextcolor says.
    PaintText(painter, rect, IsEnabled() ? text : kDefaultDisabledText);
}

// ---- CEditUI

QWidget* CEditUI::CreateWidget() {
    // The line edit keeps a back pointer to this control for its notifications.
    auto* edit = new SkinEdit(this);
    return edit;
}

QLineEdit* CEditUI::LineEdit() {
    // The cast holds because CreateWidget always makes a SkinEdit, and GetWidget creates it on
    // first use.
    return static_cast<QLineEdit*>(GetWidget());
}

// Runs when the widget is made and after generic attribute changes, copying every stored setting.
// The style sheet drops the border and background so the control's own box shows. A colour is
// added only when textcolor is valid; opaque 0x333333 gives "color:#ff333333;".
void CEditUI::SyncWidget() {
    CLabelUI::SyncWidget();
    QLineEdit* e = static_cast<QLineEdit*>(WidgetIfCreated());
    e->setText(text_);
    e->setEchoMode(password_ ? QLineEdit::Password : QLineEdit::Normal);
    e->setMaxLength(maxChar_);
    e->setReadOnly(readOnly_);
    e->setPlaceholderText(placeholder_);
    e->setAlignment(align_);
    e->setTextMargins(textPadding_);
    if (GetManager() != nullptr) {
        e->setFont(GetManager()->GetFont(font_));
    }
    QString style = QStringLiteral("QLineEdit{border:none;background:transparent;");
    if (textColor_.isValid()) {
        style += QStringLiteral("color:%1;").arg(textColor_.name(QColor::HexArgb));
    }
    style += u'}';
    e->setStyleSheet(style);
}

QString CEditUI::GetText() const {
    // Once the widget exists, its live text wins, because user edits never write back to text_.
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        return e->text();
    }
    return text_;
}

void CEditUI::SetText(const QString& text) {
    // Storing text_ as well lets a widget made later pick it up in SyncWidget.
    text_ = text;
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        e->setText(text);
    }
}

void CEditUI::SetEnabled(bool enabled) {
    CLabelUI::SetEnabled(enabled);
}

void CEditUI::SetPasswordMode(bool on) {
    // These setters store the field and apply it to the widget only if one exists, so their order
    // against widget creation does not matter.
    password_ = on;
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        e->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
    }
}

void CEditUI::SetMaxChar(int max) {
    maxChar_ = max;
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        e->setMaxLength(max);
    }
}

void CEditUI::SetReadOnly(bool on) {
    readOnly_ = on;
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        e->setReadOnly(on);
    }
}

void CEditUI::SetPlaceholder(const QString& text) {
    placeholder_ = text;
    if (auto* e = static_cast<QLineEdit*>(WidgetIfCreated())) {
        e->setPlaceholderText(text);
    }
}

void CEditUI::SetAttribute(const QString& name, const QString& value) {
    // Edit-specific names go through setters that update the widget directly. Other names go to
    // the label, followed by a full resync so font, colour, alignment and padding reach the line
    // edit.
    if (name == QLatin1String("password")) {
        SetPasswordMode(ParseBool(value));
    } else if (name == QLatin1String("maxchar")) {
        SetMaxChar(ParseInt(value).value_or(255));
    } else if (name == QLatin1String("readonly")) {
        SetReadOnly(ParseBool(value));
    } else if (name == QLatin1String("placeholder") || name == QLatin1String("prompttext")) {
        SetPlaceholder(value);
    } else if (name == QLatin1String("normalimage")) {
        normalImage_ = ImageSpecOf(value);
    } else if (name == QLatin1String("focusedimage")) {
        focusedImage_ = ImageSpecOf(value);
    } else {
        CLabelUI::SetAttribute(name, value);
        if (WidgetIfCreated() != nullptr) {
            SyncWidget();
        }
    }
}

// Painting is left empty because the line edit draws its own text.
void CEditUI::Paint(QPainter&, const QRect&) {}

// ---- CProgressUI

void CProgressUI::SetAttribute(const QString& name, const QString& value) {
    // Values that do not parse fall back to min 0, max 100 and value 0.
    if (name == QLatin1String("foreimage")) {
        SetForeImage(ImageFileOf(value));
    } else if (name == QLatin1String("min")) {
        SetMinValue(ParseInt(value).value_or(0));
    } else if (name == QLatin1String("max")) {
        SetMaxValue(ParseInt(value).value_or(100));
    } else if (name == QLatin1String("value")) {
        SetValue(ParseInt(value).value_or(0));
    } else if (name == QLatin1String("hor")) {
        horizontal_ = ParseBool(value);
    } else {
        CLabelUI::SetAttribute(name, value);
    }
}

void CProgressUI::SetMinValue(int v) {
    min_ = v;
    Invalidate();
}
void CProgressUI::SetMaxValue(int v) {
    max_ = v;
    Invalidate();
}
void CProgressUI::SetValue(int v) {
    value_ = v;
    Invalidate();
}
void CProgressUI::SetForeImage(const QString& image) {
    foreImage_ = image;
    Invalidate();
}

void CProgressUI::Paint(QPainter& painter, const QRect& rect) {
    CControlUI::Paint(painter, rect);
    // With neither a background colour nor an image, it draws a pill whose radius is half the
    // shorter side, so a 200x8 bar gets radius 4.
    if (!bkColor_.isValid() && bkImage_.isEmpty()) {
        // Without a background of its own the bar shows a quiet track.
        const qreal r = std::min(rect.height(), rect.width()) / 2.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE3, 0xE6, 0xEA));
        painter.drawRoundedRect(QRectF(rect), r, r);
    }
    // The fill is skipped when max is not above min, which keeps the division safe. With min 0,
    // max 200, value 50 and width 300, part is 0.25 and the fill is 75 pixels wide. A vertical bar
    // fills up from the bottom.
    if (!foreImage_.isEmpty() && max_ > min_) {
        // The fore image is the whole bar; the value decides how much of it shows.
        const double part =
            std::clamp(static_cast<double>(value_ - min_) / (max_ - min_), 0.0, 1.0);
        QRect shown = rect;
        if (horizontal_) {
            shown.setWidth(static_cast<int>(rect.width() * part + 0.5));
        } else {
            shown.setTop(rect.bottom() - static_cast<int>(rect.height() * part + 0.5));
        }
        painter.save();
        painter.setClipRect(shown);
        // The image is drawn across the whole rect and clipped, so it is cut off rather than
        // squeezed into the filled part.
        DrawImage(painter, rect, foreImage_);
        painter.restore();
    }
    // The text goes over the bar; disabled state does not change its colour.
    CLabelUI::PaintText(painter, rect, textColor_.isValid() ? textColor_ : kDefaultText);
}

}  // namespace rideze
