#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariant>
class QWidget;

#include "ui/toolkit/UIDefs.h"

class QPainter;
class QLineEdit;
class QScrollArea;

namespace rideze {

class CPaintManagerUI;
class CContainerUI;
class SkinWidget;

// The base of every control. A control owns exactly one QWidget, created on first use; the
// control tree mirrors the widget tree. Controls are deleted by their container (or, for the
// root, by the window's painter).
class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    // Class name as the markup and hit testing know it ("ControlUI", "ButtonUI", …).
    virtual QString GetClass() const { return QStringLiteral("ControlUI"); }

    QWidget* GetWidget();
    // Whether the widget has been made (controls that were never shown may have none).
    bool HasWidget() const { return WidgetIfCreated() != nullptr; }
    CPaintManagerUI* GetManager() const { return manager_; }
    CContainerUI* GetParent() const { return parent_; }
    // Attaches the control (and its children) to a painter and a parent.
    virtual void SetManager(CPaintManagerUI* manager, CContainerUI* parent);

    QString GetName() const { return name_; }
    void SetName(const QString& name);
    virtual QString GetText() const { return text_; }
    virtual void SetText(const QString& text);
    QString GetToolTip() const { return toolTip_; }
    void SetToolTip(const QString& text);
    bool IsVisible() const { return visible_; }
    virtual void SetVisible(bool visible);
    bool IsEnabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled);
    QString GetUserData() const { return userData_; }
    void SetUserData(const QString& data) { userData_ = data; }
    std::uintptr_t GetTag() const { return tag_; }
    void SetTag(std::uintptr_t tag) { tag_ = tag; }

    // One markup attribute. Unknown names are ignored (and logged once per name).
    virtual void SetAttribute(const QString& name, const QString& value);
    // Applies `name="value" …` in order; a malformed list is logged and applies nothing.
    bool ApplyAttributeList(const QString& list);

    // Layout hints, in logical pixels.
    int FixedWidth() const { return fixedWidth_; }
    int FixedHeight() const { return fixedHeight_; }
    void SetFixedWidth(int w);
    void SetFixedHeight(int h);
    QMargins Padding() const { return padding_; }
    bool IsFloat() const { return float_; }
    QRect FloatPos() const { return pos_; }
    bool MouseEnabled() const { return mouse_; }
    int BorderSize() const { return borderSize_; }
    int BorderRound() const { return borderRound_; }

    // Position of the control in its window's client coordinates.
    QRect GetPos() const;
    void Invalidate();

    // Painting and input, called by the control's widget.
    virtual void Paint(QPainter& painter, const QRect& rect);
    virtual void OnMousePress(QPoint pos);
    virtual void OnMouseRelease(QPoint pos, bool inside);
    virtual void OnMouseDoubleClick(QPoint pos);
    virtual void OnHover(bool hot);
    virtual bool OnKeyPress(int key);  // true when handled

protected:
    virtual QWidget* CreateWidget();
    QWidget* WidgetIfCreated() const;
    bool IsHot() const { return hot_; }
    bool IsPushed() const { return pushed_; }
    void PaintBackground(QPainter& painter, const QRect& rect, const QColor& color,
                         const QString& image);
    void DrawImage(QPainter& painter, const QRect& rect, const QString& image);
    // Called when the widget is made, to apply everything set before.
    virtual void SyncWidget();

    QString name_;
    QString text_;
    QString toolTip_;
    QString userData_;
    std::uintptr_t tag_ = 0;
    bool visible_ = true;
    bool enabled_ = true;
    bool mouse_ = true;
    bool tabStop_ = true;
    bool float_ = false;
    int fixedWidth_ = -1;
    int fixedHeight_ = -1;
    QMargins padding_;
    QRect pos_;
    QColor bkColor_;
    QColor borderColor_;
    int borderSize_ = 0;
    int borderRound_ = 0;
    QString bkImage_;

private:
    friend class SkinWidget;
    CPaintManagerUI* manager_ = nullptr;
    CContainerUI* parent_ = nullptr;
    QPointer<QObject> widget_;  // the QWidget, once made
    bool hot_ = false;
    bool pushed_ = false;
};

// A control that holds others and lays them out.
class CContainerUI : public CControlUI {
public:
    // Overlay: every child fills the container (less its padding), as a plain container does.
    // Stack: like Overlay, but only one child is shown (tab layouts).
    enum class Flow { Overlay, Vertical, Horizontal, Stack };
    explicit CContainerUI(Flow flow = Flow::Overlay);
    ~CContainerUI() override;

    QString GetClass() const override { return QStringLiteral("ContainerUI"); }
    void SetManager(CPaintManagerUI* manager, CContainerUI* parent) override;
    void SetAttribute(const QString& name, const QString& value) override;

    virtual bool Add(CControlUI* control);
    virtual bool AddAt(CControlUI* control, int index);
    virtual bool Remove(CControlUI* control);
    virtual void RemoveAll();
    virtual int GetCount() const { return static_cast<int>(items_.size()); }
    virtual CControlUI* GetItemAt(int index) const;
    virtual int GetItemIndex(CControlUI* control) const;
    const QList<CControlUI*>& Items() const { return items_; }

    QMargins Inset() const { return inset_; }
    int ChildPadding() const { return childPadding_; }
    Flow GetFlow() const { return flow_; }
    // The widget the children's widgets live in (the container's own, or a scrolled body).
    virtual QWidget* ChildHost();
    // Lays the children out again now, or once the outermost update ends.
    void Relayout();
    // Brackets many adds or removals so that the children are laid out once, at the end
    // (a list of thousands of rows would otherwise be laid out once per row). Nests.
    void BeginUpdate() { ++updateDepth_; }
    void EndUpdate();

protected:
    QWidget* CreateWidget() override;
    void SyncWidget() override;

    QList<CControlUI*> items_;
    QMargins inset_;
    int childPadding_ = 0;
    bool mouseChild_ = true;

private:
    friend class CControlUI;
    void AttachChildWidget(CControlUI* control);
    Flow flow_;
    int updateDepth_ = 0;
    bool relayoutDue_ = false;
};

class CVerticalLayoutUI : public CContainerUI {
public:
    CVerticalLayoutUI() : CContainerUI(Flow::Vertical) {}
    QString GetClass() const override { return QStringLiteral("VerticalLayoutUI"); }
};

class CHorizontalLayoutUI : public CContainerUI {
public:
    CHorizontalLayoutUI() : CContainerUI(Flow::Horizontal) {}
    QString GetClass() const override { return QStringLiteral("HorizontalLayoutUI"); }
};

// Shows one child at a time.
class CTabLayoutUI : public CContainerUI {
public:
    CTabLayoutUI() : CContainerUI(Flow::Stack) {}
    QString GetClass() const override { return QStringLiteral("TabLayoutUI"); }
    void SetAttribute(const QString& name, const QString& value) override;
    bool Add(CControlUI* control) override;
    bool SelectItem(int index);
    int GetCurSel() const { return current_; }

private:
    void ShowCurrent();
    int current_ = 0;
};

// Text with font, colour, alignment and padding.
class CLabelUI : public CControlUI {
public:
    QString GetClass() const override { return QStringLiteral("LabelUI"); }
    void SetAttribute(const QString& name, const QString& value) override;
    void Paint(QPainter& painter, const QRect& rect) override;
    QMargins TextPadding() const { return textPadding_; }
    int FontIndex() const { return font_; }
    QColor TextColor() const { return textColor_; }
    Qt::Alignment TextAlign() const { return align_; }

protected:
    void PaintText(QPainter& painter, const QRect& rect, const QColor& color);

    int font_ = -1;
    QColor textColor_;
    QColor disabledTextColor_;
    Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignVCenter;
    QMargins textPadding_;
    bool multiline_ = false;
    bool endEllipsis_ = false;
};

class CTextUI : public CLabelUI {
public:
    QString GetClass() const override { return QStringLiteral("TextUI"); }
};

// A label that can be clicked ("click" notification), with state images and colours.
class CButtonUI : public CLabelUI {
public:
    QString GetClass() const override { return QStringLiteral("ButtonUI"); }
    void SetAttribute(const QString& name, const QString& value) override;
    void Paint(QPainter& painter, const QRect& rect) override;
    void OnMousePress(QPoint pos) override;
    void OnMouseRelease(QPoint pos, bool inside) override;
    void OnHover(bool hot) override;
    bool OnKeyPress(int key) override;
    // What a click does; buttons notify "click".
    virtual void Activate();
    // Whether the button is drawn as its text alone: no background, image or border.
    bool IsTextOnly() const {
        return (!bkColor_.isValid() || bkColor_.alpha() == 0) && bkImage_.isEmpty() &&
               normalImage_.isEmpty() && foreImage_.isEmpty() && borderSize_ <= 0;
    }

protected:
    QWidget* CreateWidget() override;
    virtual bool IsSelectedLook() const { return false; }

    QString normalImage_;
    QString hotImage_;
    QString pushedImage_;
    QString disabledImage_;
    QString foreImage_;
    QString hotForeImage_;
    QColor hotBkColor_;
    QColor pushedBkColor_;
    QColor hotTextColor_;
    QColor pushedTextColor_;
};

// A button with a selection state, optionally in a group of which one is selected. The
// "click" notification arrives before the selection flips.
class COptionUI : public CButtonUI {
public:
    ~COptionUI() override;
    QString GetClass() const override { return QStringLiteral("OptionUI"); }
    void SetManager(CPaintManagerUI* manager, CContainerUI* parent) override;
    void SetAttribute(const QString& name, const QString& value) override;
    void Activate() override;
    bool IsSelected() const { return selected_; }
    // Selects or clears; a change sends "selectchanged". In a group, selecting clears the
    // others.
    void Selected(bool selected);
    QString GetGroup() const { return group_; }
    void SetGroup(const QString& group);

protected:
    bool IsSelectedLook() const override { return selected_; }
    void Paint(QPainter& painter, const QRect& rect) override;

private:
    QString group_;
    bool selected_ = false;
    QString selectedImage_;
    QString selectedHotImage_;
    QString selectedDisabledImage_;
    QColor selectedBkColor_;
    QColor selectedTextColor_;
};

// One line of text input: "setfocus", "killfocus", "textchanged", "return", "tab".
class CEditUI : public CLabelUI {
public:
    QString GetClass() const override { return QStringLiteral("EditUI"); }
    QString GetText() const override;
    void SetText(const QString& text) override;
    void SetAttribute(const QString& name, const QString& value) override;
    void SetEnabled(bool enabled) override;
    void SetPasswordMode(bool on);
    void SetMaxChar(int max);
    void SetReadOnly(bool on);
    void SetPlaceholder(const QString& text);
    QLineEdit* LineEdit();

protected:
    QWidget* CreateWidget() override;
    void SyncWidget() override;
    void Paint(QPainter& painter, const QRect& rect) override;

private:
    bool password_ = false;
    bool readOnly_ = false;
    int maxChar_ = 255;
    QString placeholder_;
    QString normalImage_;
    QString focusedImage_;
};

// A bar filled to value / (max - min) with its fore image.
class CProgressUI : public CLabelUI {
public:
    QString GetClass() const override { return QStringLiteral("ProgressUI"); }
    void SetAttribute(const QString& name, const QString& value) override;
    void Paint(QPainter& painter, const QRect& rect) override;
    int GetMinValue() const { return min_; }
    int GetMaxValue() const { return max_; }
    int GetValue() const { return value_; }
    void SetMinValue(int v);
    void SetMaxValue(int v);
    void SetValue(int v);
    QString GetForeImage() const { return foreImage_; }
    void SetForeImage(const QString& image);

private:
    int min_ = 0;
    int max_ = 100;
    int value_ = 0;
    bool horizontal_ = true;
    QString foreImage_;
};

}  // namespace rideze
