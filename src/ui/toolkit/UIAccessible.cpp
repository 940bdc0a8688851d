/*
 * Lets screen readers read the skinned controls through Qt's accessibility layer. Factory hands
 * out one interface per widget: ControlAccessible for the plain widgets of controls and windows,
 * EditAccessible for line edits, and DrawnListAccessible for a ListRowView, whose
 * DrawnRowAccessible rows are made and registered only when asked for. The interfaces hold only
 * widgets and look up the control behind them at every call, so they follow controls that come and
 * go. AccessibleControlName picks each control's name from row texts, kNameKeys, placeholders,
 * shown text, option labels and tooltips. InstallAccessibility installs the factory and
 * MaskPasswordText, which turns password text events into masks, once however often it is called.
 * AccessibleNotify turns the controls' selection notifications into accessibility events.
 */
#include "ui/toolkit/UIAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QHash>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "core/Language.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIListModel.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UIWeb.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

namespace {

// Controls the skin draws without words: what each one is called, by language key. The
// layouts' names are the skin's contract, so they may be listed here.
constexpr struct {
    // The control's name in the layout markup, compared with CControlUI::GetName exactly.
    const char* control;
    // The language key whose text Lang gives as the control's name.
    const char* key;
} kNameKeys[] = {
    {"minbtn", "acc_minimise"},
    {"closebtn", "acc_close"},
    {"menubtn", "acc_menu"},
    {"settingBtn", "acc_settings"},
    {"logo_url", "acc_home"},
    {"ie", "acc_portal"},
    {"newsweb", "newsopt"},
    {"navigateweb", "navigateopt"},
    {"serverlist", "line_lab"},
    {"menulist", "acc_menu"},
    {"listProtocol", "acc_protocols"},
    {"attempt_lines", "attempt_lines"},
    {"username_edit", "username"},
    {"pwd_edit", "pwd_tip"},
    {"server_edit", "server"},
    {"port_edit", "port"},
    {"appedit", "acc_appedit"},
};

// Windows that are boxes the user answers or dialogs beside the main window, by class name.
constexpr const char* kDialogClasses[] = {"PopBox", "AboutFrame", "SettingFrame", "AttemptView"};

// What a password edit shows in place of each character.
constexpr char16_t kMaskCharacter = u'\u25CF';

// Linear search of kNameKeys; "closebtn" gives "acc_close", and a name not listed gives an empty
// string, which AccessibleControlName treats as having no key.
QString NameKeyOf(const QString& controlName) {
    for (const auto& entry : kNameKeys) {
        if (controlName == QLatin1String(entry.control)) {
            return QString::fromLatin1(entry.key);
        }
    }
    return {};
}

// A label's text as the name of what it labels: one line, without the colon after it.
QString AsName(const QString& text) {
    // simplified() turns line breaks and runs of spaces into single spaces and trims the ends. The
    // loop then drops colons, ASCII or full-width, together with the spaces before them: "User
    // name :" becomes "User name".
    QString name = text.simplified();
    while (name.endsWith(u':') || name.endsWith(u'\uFF1A')) {
        name.chop(1);
        name = name.trimmed();
    }
    return name;
}

// Depth-first, pre-order, without recursion: the root is visited first. Children are pushed in
// reverse so that they come off the stack, and are visited, in their own order.
void ForEachControl(CControlUI* root, const std::function<void(CControlUI*)>& visit) {
    QList<CControlUI*> stack{root};
    while (!stack.isEmpty()) {
        CControlUI* c = stack.takeLast();
        visit(c);
        if (auto* box = dynamic_cast<CContainerUI*>(c)) {
            const QList<CControlUI*>& items = box->Items();
            for (auto it = items.rbegin(); it != items.rend(); ++it) {
                stack.append(*it);
            }
        }
    }
}

// The control `step` places away in its parent's items, or null when it has no parent, is not
// among the parent's items, or the step leaves the list. For example, at index 2 with step -1 it
// gives the item at 1.
CControlUI* Sibling(CControlUI* control, int step) {
    CContainerUI* parent = control->GetParent();
    if (parent == nullptr) {
        return nullptr;
    }
    const qsizetype at = parent->Items().indexOf(control);
    const qsizetype other = at + step;
    return at >= 0 && other >= 0 && other < parent->Items().size() ? parent->Items()[other]
                                                                   : nullptr;
}

// The button beside an option that shows the option's text, when the option draws none.
CButtonUI* LabelOfOption(COptionUI* option) {
    // An option that draws its own words needs no label.
    if (!option->GetText().trimmed().isEmpty()) {
        return nullptr;
    }
    // Only the item right after the option counts, and it must be a button with words of its own
    // that is not another option.
    auto* next = dynamic_cast<CButtonUI*>(Sibling(option, 1));
    if (next == nullptr || dynamic_cast<COptionUI*>(next) != nullptr ||
        next->GetText().trimmed().isEmpty()) {
        return nullptr;
    }
    return next;
}

// The reverse of LabelOfOption: the previous item must be an option whose label is this very
// button, so both sides agree on the pair.
COptionUI* OptionOfLabel(CButtonUI* button) {
    if (dynamic_cast<COptionUI*>(button) != nullptr) {
        return nullptr;
    }
    auto* previous = dynamic_cast<COptionUI*>(Sibling(button, -1));
    return previous != nullptr && LabelOfOption(previous) == button ? previous : nullptr;
}

// A tab strip: a group of options with words, as many as the pages of a tab layout of the
// window.
bool IsPageTab(const COptionUI* option) {
    // Walks the whole window's control tree on each call, counting options of the same group and
    // collecting each tab layout's page count. For example, a group of 4 options and a tab layout
    // of 4 pages reads as tabs; 3 options beside a 4-page layout read as radio buttons. A lone
    // option never counts as a tab.
    CPaintManagerUI* manager = option->GetManager();
    if (option->GetGroup().isEmpty() || option->GetText().trimmed().isEmpty() ||
        manager == nullptr || manager->GetRoot() == nullptr) {
        return false;
    }
    int members = 0;
    QList<int> pages;
    ForEachControl(manager->GetRoot(), [&](CControlUI* c) {
        if (auto* o = dynamic_cast<COptionUI*>(c);
            o != nullptr && o->GetGroup() == option->GetGroup()) {
            ++members;
        } else if (auto* tabs = dynamic_cast<CTabLayoutUI*>(c)) {
            pages.append(tabs->GetCount());
        }
    });
    return members > 1 && pages.contains(members);
}

// A button drawn as its words alone that labels no option reads as a link.
bool IsLink(CButtonUI* button) {
    // Options and column headers are excluded first, and then any button that labels an option,
    // which LabelOfOption treats as the option's words.
    return dynamic_cast<COptionUI*>(button) == nullptr &&
           dynamic_cast<CListHeaderItemUI*>(button) == nullptr && button->IsTextOnly() &&
           !button->GetText().trimmed().isEmpty() && OptionOfLabel(button) == nullptr;
}

// The first test that matches decides, so a control that passes several casts gets the earliest
// role: column header, then tab or option, then link or push button, then edit, progress bar,
// label, row, list and web pane.
QAccessible::Role RoleOfControl(CControlUI* c) {
    if (dynamic_cast<CListHeaderItemUI*>(c) != nullptr) {
        return QAccessible::ColumnHeader;
    }
    if (auto* option = dynamic_cast<COptionUI*>(c)) {
        if (IsPageTab(option)) {
            return QAccessible::PageTab;
        }
        return option->GetGroup().isEmpty() ? QAccessible::CheckBox : QAccessible::RadioButton;
    }
    if (auto* button = dynamic_cast<CButtonUI*>(c)) {
        return IsLink(button) ? QAccessible::Link : QAccessible::PushButton;
    }
    if (dynamic_cast<CEditUI*>(c) != nullptr) {
        return QAccessible::EditableText;
    }
    if (dynamic_cast<CProgressUI*>(c) != nullptr) {
        return QAccessible::ProgressBar;
    }
    if (dynamic_cast<CLabelUI*>(c) != nullptr) {
        return QAccessible::StaticText;
    }
    if (dynamic_cast<CListContainerElementUI*>(c) != nullptr) {
        return QAccessible::ListItem;
    }
    if (auto* list = dynamic_cast<CListUI*>(c)) {
        // A drawn list's rows are the children of its view, which is the list proper.
        return list->HasDrawnRows() ? QAccessible::Grouping : QAccessible::List;
    }
    if (dynamic_cast<CWebBrowserUI*>(c) != nullptr) {
        return QAccessible::Pane;
    }
    // Anything else is a generic client area.
    return QAccessible::Client;
}

// Controls a click acts on.
bool IsClickable(CControlUI* c) {
    // Buttons, options included, and list rows; ControlAccessible offers a press or toggle only
    // for these.
    return dynamic_cast<CButtonUI*>(c) != nullptr ||
           dynamic_cast<CListContainerElementUI*>(c) != nullptr;
}

// The control whose own widget `widget` is (not one it merely sits in).
CControlUI* ControlOf(QWidget* widget) {
    // A SkinWidget knows its control. For other widgets, ControlOfWidget's answer counts only when
    // that control's own widget is this one, so a widget lying inside a control does not take on
    // the control's role and name.
    if (widget == nullptr) {
        return nullptr;
    }
    if (auto* skin = dynamic_cast<SkinWidget*>(widget)) {
        return skin->Control();
    }
    CControlUI* c = ControlOfWidget(widget);
    return c != nullptr && c->HasWidget() && c->GetWidget() == widget ? c : nullptr;
}

// The root control of the skinned window whose native window `widget` is.
CControlUI* RootOf(QWidget* widget) {
    // Only top-level widgets qualify. Among their direct children it looks for a SkinWidget whose
    // control's manager paints into this very window; that control is the root. Any missing link
    // in the chain makes that child not count.
    if (widget == nullptr || !widget->isWindow()) {
        return nullptr;
    }
    for (QObject* child : widget->children()) {
        auto* skin = dynamic_cast<SkinWidget*>(child);
        CControlUI* root = skin != nullptr ? skin->Control() : nullptr;
        CPaintManagerUI* manager = root != nullptr ? root->GetManager() : nullptr;
        CWindowWnd* window = manager != nullptr ? manager->GetPaintWindow() : nullptr;
        if (window != nullptr && window->GetHWND() == widget) {
            return root;
        }
    }
    return nullptr;
}

// The manager is not checked again here, because RootOf only returns a root whose manager and
// paint window it has already found.
CWindowWnd* WindowOf(QWidget* widget) {
    CControlUI* root = RootOf(widget);
    return root != nullptr ? root->GetManager()->GetPaintWindow() : nullptr;
}

// A window is a dialog when its class is listed in kDialogClasses or its native window is modal.
bool IsDialog(CWindowWnd* window) {
    for (const char* name : kDialogClasses) {
        if (window->GetWindowClassName() == QLatin1String(name)) {
            return true;
        }
    }
    return window->GetHWND() != nullptr && window->GetHWND()->isModal();
}

// A window's name: its title unless that is its class name, else its title label, else its
// list's name, else the product's name.
QString WindowName(CWindowWnd* window) {
    // A title equal to the window class name counts as no title. The fallbacks are the first
    // LabelUI in tree order whose name ends in "title", then the name of the first list, then
    // Lang("rideze").
    const QString title = window->GetHWND()->windowTitle().simplified();
    if (!title.isEmpty() && title != window->GetWindowClassName()) {
        return title;
    }
    QString label;
    QString list;  // a popup of choices is named by its list
    if (CControlUI* root = RootOf(window->GetHWND())) {
        ForEachControl(root, [&label, &list](CControlUI* c) {
            if (label.isEmpty() && c->GetClass() == QLatin1String("LabelUI") &&
                c->GetName().endsWith(QLatin1String("title"))) {
                label = c->GetText().simplified();
            } else if (list.isEmpty() && dynamic_cast<CListUI*>(c) != nullptr) {
                list = AccessibleControlName(c);
            }
        });
    }
    if (label.isEmpty()) {
        label = list;
    }
    return !label.isEmpty() ? label : Lang(QStringLiteral("rideze"));
}

// What a control shows, as a person reads it: a text that is only the control's own name in the
// markup (a protocol chooser's entries) reads as the language's text for that name.
QString ShownText(CControlUI* c) {
    // Only a text equal to the control's markup name is translated. For a control named "ikev2"
    // that shows "ikev2", Lang("ikev2") is read, and "ikev2" stays when the language has no text
    // for it.
    const QString text = c->GetText().simplified();
    if (!text.isEmpty() && text == c->GetName()) {
        const QString spoken = Lang(text).simplified();
        return spoken.isEmpty() ? text : spoken;
    }
    return text;
}

// Hidden controls add nothing, and neither do their children. A label that is not an edit adds its
// shown text and its children are not visited; other containers are searched; anything else adds
// nothing.
void CollectTexts(CControlUI* c, QStringList& texts) {
    if (!c->IsVisible()) {
        return;
    }
    if (dynamic_cast<CLabelUI*>(c) != nullptr && dynamic_cast<CEditUI*>(c) == nullptr) {
        const QString text = ShownText(c);
        if (!text.isEmpty()) {
            texts.append(text);
        }
    } else if (auto* box = dynamic_cast<CContainerUI*>(c)) {
        for (CControlUI* child : box->Items()) {
            CollectTexts(child, texts);
        }
    }
}

// What a left click at the middle of `widget` does: the control it lands on is pressed and
// released there, as its widget would have it.
void ClickAtMiddle(QWidget* widget) {
    // childAt finds the deepest child under the middle point, falling back to `widget` itself.
    // Both the widget and the control must be enabled. The point is mapped into the control's own
    // widget, because that is where its mouse handlers measure.
    const QPoint middle = widget->rect().center();
    QWidget* target = widget->childAt(middle);
    if (target == nullptr) {
        target = widget;
    }
    CControlUI* control = ControlOfWidget(target);
    if (control == nullptr || !target->isEnabled() || !control->IsEnabled() ||
        !control->HasWidget()) {
        return;
    }
    QPointer<QWidget> alive = control->GetWidget();
    const QPoint at = alive->mapFrom(widget, middle);
    control->OnMousePress(at);
    // The press may already have taken the control away (a row whose click closes its popup).
    if (!alive.isNull()) {
        control->OnMouseRelease(at, true);
    }
}

// The ListRowView is looked for only among the direct children of the list's widget, and only for
// lists that draw their rows.
ListRowView* DrawnViewOf(CListUI* list) {
    if (!list->HasDrawnRows() || !list->HasWidget()) {
        return nullptr;
    }
    return list->GetWidget()->findChild<ListRowView*>(QString(), Qt::FindDirectChildrenOnly);
}

// ---- Controls and windows

// The widget of a control, a window, or any plain widget (which keeps Qt's own behaviour).
// The control behind the widget is looked up at each call, so the interface stays right
// while the widget is being made and after its control is gone.
class ControlAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    // `fallback` is the role QAccessibleWidget reports for a widget that is neither a control nor
    // a skinned window.
    ControlAccessible(QWidget* widget, QAccessible::Role fallback)
        : QAccessibleWidget(widget, fallback) {}

    // Decided at each call: a control gives its own role, a skinned window is a dialog or a
    // window, and anything else keeps Qt's role.
    QAccessible::Role role() const override {
        if (CControlUI* c = Control()) {
            return RoleOfControl(c);
        }
        if (CWindowWnd* window = WindowOf(widget())) {
            return IsDialog(window) ? QAccessible::Dialog : QAccessible::Window;
        }
        return QAccessibleWidget::role();
    }

    // A window's name is WindowName; its other texts are Qt's. A control's description is its
    // tooltip, dropped when it equals the name so a reader does not say it twice. Only progress
    // bars have a value.
    QString text(QAccessible::Text t) const override {
        CControlUI* c = Control();
        if (c == nullptr) {
            CWindowWnd* window = WindowOf(widget());
            if (window != nullptr && t == QAccessible::Name) {
                return WindowName(window);
            }
            return QAccessibleWidget::text(t);
        }
        switch (t) {
            case QAccessible::Name:
                return AccessibleControlName(c);
            case QAccessible::Description: {
                const QString tip = c->GetToolTip().simplified();
                return tip != AccessibleControlName(c) ? tip : QString();
            }
            case QAccessible::Value:
                if (auto* bar = dynamic_cast<CProgressUI*>(c)) {
                    return QString::number(bar->GetValue());
                }
                return {};
            default:
                return {};
        }
    }

    // Tabs report selected while other options report checked, matching the roles RoleOfControl
    // gives them. Rows are selectable, links are linked, and plain labels, which are not buttons,
    // are read-only.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        CControlUI* c = Control();
        if (c == nullptr) {
            return s;
        }
        if (!c->IsEnabled()) {
            s.disabled = true;
        }
        if (auto* option = dynamic_cast<COptionUI*>(c)) {
            if (IsPageTab(option)) {
                s.selectable = true;
                s.selected = option->IsSelected();
            } else {
                s.checkable = true;
                s.checked = option->IsSelected();
            }
        } else if (auto* row = dynamic_cast<CListContainerElementUI*>(c)) {
            s.selectable = true;
            s.selected = row->IsSelected();
        } else if (auto* button = dynamic_cast<CButtonUI*>(c);
                   button != nullptr && IsLink(button)) {
            s.linked = true;
        } else if (dynamic_cast<CLabelUI*>(c) != nullptr &&
                   dynamic_cast<CButtonUI*>(c) == nullptr) {
            s.readOnly = true;
        }
        return s;
    }

    // Adds the option–label pair found by LabelOfOption and OptionOfLabel. It is added only when
    // the caller's mask asks for that relation and the other control has a widget with an
    // interface.
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        auto all = QAccessibleWidget::relations(match);
        CControlUI* c = Control();
        const auto add = [&all, match](CControlUI* other, QAccessible::Relation relation) {
            if (other != nullptr && other->HasWidget() && (match & relation)) {
                if (QAccessibleInterface* iface =
                        QAccessible::queryAccessibleInterface(other->GetWidget())) {
                    all.append({iface, relation});
                }
            }
        };
        if (auto* option = dynamic_cast<COptionUI*>(c)) {
            add(LabelOfOption(option), QAccessible::Labelled);
        } else if (auto* button = dynamic_cast<CButtonUI*>(c)) {
            add(OptionOfLabel(button), QAccessible::Label);
        }
        return all;
    }

    // The value interface is offered only for progress bars, so no other control appears to carry
    // a value.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) {
            return dynamic_cast<CProgressUI*>(Control()) != nullptr
                       ? static_cast<QAccessibleValueInterface*>(this)
                       : nullptr;
        }
        return QAccessibleWidget::interface_cast(t);
    }

    // A checkbox or radio option toggles; tabs, buttons and rows are pressed. Nothing is offered
    // while the control or its widget is disabled, and Qt's own actions follow.
    QStringList actionNames() const override {
        QStringList names;
        CControlUI* c = Control();
        if (c != nullptr && IsClickable(c) && c->IsEnabled() && widget()->isEnabled()) {
            auto* option = dynamic_cast<COptionUI*>(c);
            names << (option != nullptr && !IsPageTab(option) ? toggleAction() : pressAction());
        }
        return names + QAccessibleWidget::actionNames();
    }

    // Press and toggle are checked against actionNames again, so a disabled control ignores them,
    // and they never fall through to Qt's handling. They act as a mouse click at the widget's
    // middle.
    void doAction(const QString& action) override {
        CControlUI* c = Control();
        if (c != nullptr && (action == pressAction() || action == toggleAction())) {
            if (actionNames().contains(action)) {
                ClickAtMiddle(widget());
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }

    // A progress bar's value.
    QVariant currentValue() const override {
        auto* bar = dynamic_cast<CProgressUI*>(Control());
        return bar != nullptr ? QVariant(bar->GetValue()) : QVariant();
    }
    void setCurrentValue(const QVariant&) override {}  // shown, not set by the user
    QVariant maximumValue() const override {
        auto* bar = dynamic_cast<CProgressUI*>(Control());
        return bar != nullptr ? QVariant(bar->GetMaxValue()) : QVariant();
    }
    QVariant minimumValue() const override {
        auto* bar = dynamic_cast<CProgressUI*>(Control());
        return bar != nullptr ? QVariant(bar->GetMinValue()) : QVariant();
    }
    // Progress bars move in whole steps.
    QVariant minimumStepSize() const override { return 1; }

private:
    // Looked up again at each call, so the answer follows the control that is behind the widget at
    // that moment.
    CControlUI* Control() const { return ControlOf(widget()); }
};

// ---- Edits

// A one-line edit. The name says what goes in (never the text typed); a password edit says
// it is one and gives out neither its text nor its characters: only as many masks as it has.
class EditAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    // Covers any QLineEdit, whether or not a control stands behind it.
    explicit EditAccessible(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    // With no control behind the edit, the name is its accessible name, else its placeholder. A
    // hidden edit gives no value. The description is the tooltip unless it repeats the name.
    QString text(QAccessible::Text t) const override {
        CControlUI* c = ControlOf(widget());
        switch (t) {
            case QAccessible::Name:
                if (c != nullptr) {
                    return AccessibleControlName(c);
                }
                return Edit()->accessibleName().isEmpty() ? Edit()->placeholderText()
                                                          : Edit()->accessibleName();
            case QAccessible::Value:
                return Hidden() ? QString() : Edit()->text();
            case QAccessible::Description: {
                const QString tip =
                    (c != nullptr ? c->GetToolTip() : Edit()->toolTip()).simplified();
                return tip != text(QAccessible::Name) ? tip : QString();
            }
            default:
                return {};
        }
    }

    // Selectable text in every case, editable unless read-only, and marked as a password edit
    // whenever its echo mode is not Normal.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectableText = true;
        if (Edit()->isReadOnly()) {
            s.readOnly = true;
        } else {
            s.editable = true;
        }
        if (Hidden()) {
            s.passwordEdit = true;
        }
        return s;
    }

    // Both text interfaces are offered, so readers can walk the text and change it through this
    // object.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        if (t == QAccessible::EditableTextInterface) {
            return static_cast<QAccessibleEditableTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(t);
    }

    // Text
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        // The edit has at most one selection, always at index 0.
        if (selectionIndex == 0 && Edit()->hasSelectedText()) {
            *startOffset = Edit()->selectionStart();
            *endOffset = Edit()->selectionEnd();
        }
    }
    int selectionCount() const override { return Edit()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex == 0) {
            Edit()->deselect();
        }
    }
    // Offsets count the edit's characters; the length handed to QLineEdit is end minus start, so
    // start 2 and end 5 select three characters.
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0) {
            Edit()->setSelection(startOffset, endOffset - startOffset);
        }
    }
    int cursorPosition() const override { return Edit()->cursorPosition(); }
    void setCursorPosition(int position) override { Edit()->setCursorPosition(position); }
    // Read from Shown(), so a password edit yields masks; a reversed range yields nothing.
    QString text(int startOffset, int endOffset) const override {
        if (startOffset > endOffset) {
            return {};
        }
        return Shown().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(Shown().size()); }
    // Out-of-range offsets give an empty rectangle. For offset 3 the box starts at the text area's
    // left plus the width of the first three shown characters and is as wide as the fourth.
    QRect characterRect(int offset) const override {
        const QString shown = Shown();
        if (offset < 0 || offset >= shown.size()) {
            return {};
        }
        // Where the edit draws the character, less its scrolling, which it keeps to itself.
        const QFontMetrics metrics(Edit()->font());
        const QRect area = Edit()->contentsRect().marginsRemoved(Edit()->textMargins());
        const int x = area.left() + metrics.horizontalAdvance(shown.left(offset));
        const QRect local(x, area.top(), metrics.horizontalAdvance(shown.at(offset)),
                          area.height());
        return QRect(Edit()->mapToGlobal(local.topLeft()), local.size());
    }
    // -1 for a point outside the edit.
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = Edit()->mapFromGlobal(point);
        if (!Edit()->rect().contains(local)) {
            return -1;
        }
        return Edit()->cursorPositionAt(local);
    }
    // Moving the cursor to the end of the substring makes the edit scroll it into view.
    void scrollToSubstring(int, int endIndex) override { Edit()->setCursorPosition(endIndex); }
    // No attributes: a single run spanning every character.
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

    // Editable text: as if typed, so the window hears of it as of typing.
    void deleteText(int startOffset, int endOffset) override {
        // Read-only or disabled edits refuse any change.
        if (!Writable()) {
            return;
        }
        // del() removes the selection just made, so start 2 and end 5 delete three characters.
        Edit()->setSelection(startOffset, endOffset - startOffset);
        Edit()->del();
    }
    void insertText(int offset, const QString& text) override {
        if (!Writable()) {
            return;
        }
        // insert() types at the cursor, as a keyboard would.
        Edit()->setCursorPosition(offset);
        Edit()->insert(text);
    }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        if (!Writable()) {
            return;
        }
        // insert() replaces the selected range with the new text.
        Edit()->setSelection(startOffset, endOffset - startOffset);
        Edit()->insert(text);
    }

private:
    QLineEdit* Edit() const { return static_cast<QLineEdit*>(widget()); }
    // Password, NoEcho and on-edit password modes all count as hidden.
    bool Hidden() const { return Edit()->echoMode() != QLineEdit::Normal; }
    bool Writable() const { return !Edit()->isReadOnly() && Edit()->isEnabled(); }
    // The text as a reader may have it: a password edit's as masks.
    QString Shown() const {
        // NoEcho shows nothing at all, so nothing is given out, not even a length. Any other
        // hidden mode gives one mask per character: "abc" reads as three masks.
        if (Edit()->echoMode() == QLineEdit::NoEcho) {
            return {};
        }
        return Hidden() ? QString(Edit()->text().size(), QChar(kMaskCharacter)) : Edit()->text();
    }
};

// ---- Drawn lists

// The view of a drawn list: the list, whose children are its rows, made on demand.
class DrawnListAccessible : public QAccessibleWidget {
public:
    // The view is the list proper; its rows are interfaces made on demand by child().
    explicit DrawnListAccessible(ListRowView* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~DrawnListAccessible() override {
        // The rows' interfaces have no object whose end would take them away.
        for (QAccessible::Id id : std::as_const(rows_)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    ListRowView* View() const { return static_cast<ListRowView*>(widget()); }
    CListUI* List() const { return View()->List(); }

    // One child per item of the list; none once the view has no list.
    int childCount() const override {
        CListUI* list = List();
        return list != nullptr ? list->GetCount() : 0;
    }
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    // Maps the screen point into the viewport and takes the row the view draws there.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = View()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = View()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }
    // The chosen row has focus only while the view itself has it.
    QAccessibleInterface* focusChild() const override {
        CListUI* list = List();
        if (list == nullptr || !View()->hasFocus() || list->GetCurSel() < 0) {
            return nullptr;
        }
        return child(list->GetCurSel());
    }
    // The name is the list control's; with no list, the name is empty, and other texts stay Qt's.
    QString text(QAccessible::Text t) const override {
        CListUI* list = List();
        if (t == QAccessible::Name && list != nullptr) {
            return AccessibleControlName(list);
        }
        return t == QAccessible::Name ? QString() : QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        CListUI* list = List();
        if (list != nullptr && !list->IsEnabled()) {
            s.disabled = true;
        }
        return s;
    }

private:
    // Row index to registered id. Mutable because child() is const and fills it. An id whose
    // interface has gone is replaced on the next ask.
    mutable QHash<int, QAccessible::Id> rows_;
};

// One row of a drawn list. It reads as the list's model says (its shown texts) and a press
// clicks it in the view, as the mouse does.
class DrawnRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Holds the view through a QPointer, so a row that outlives its view only turns invalid.
    DrawnRowAccessible(ListRowView* view, int row) : view_(view), row_(row) {}

    ListRowView* View() const { return view_.data(); }
    int Row() const { return row_; }

    // A row past the list's current count is invalid, for example after rows were removed.
    bool isValid() const override {
        return !view_.isNull() && view_->List() != nullptr && row_ < view_->List()->GetCount();
    }
    // A row has no QObject of its own; that is why child() registers it and the list's destructor
    // deletes it.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return view_.isNull() ? nullptr : view_->window()->windowHandle();
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // The view's interface, which is a DrawnListAccessible.
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(view_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    // Only a name, read from the model's accessible text at column 0 of the row.
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) {
            return {};
        }
        return view_->model()
            ->data(view_->model()->index(row_, 0), Qt::AccessibleTextRole)
            .toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    // The view gives the row's box in viewport coordinates; it is mapped to the screen.
    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect local = view_->visualRect(view_->model()->index(row_, 0));
        return QRect(view_->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // Chosen means the list's current selection; focused also needs the view's focus. A hidden
    // view makes every row invisible; a row scrolled outside the viewport is offscreen.
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        CListUI* list = view_->List();
        const bool chosen = list->GetCurSel() == row_;
        s.selectable = true;
        s.selected = chosen;
        s.focusable = true;
        s.focused = chosen && view_->hasFocus();
        const QRect local = view_->visualRect(view_->model()->index(row_, 0));
        if (!view_->isVisible()) {
            s.invisible = true;
        } else if (!view_->viewport()->rect().intersects(local)) {
            s.offscreen = true;
        }
        if (!list->IsEnabled() || !view_->isEnabled()) {
            s.disabled = true;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                 : nullptr;
    }

    // No press is offered when the list's rows take no mouse input, or when the row is disabled or
    // invalid.
    QStringList actionNames() const override {
        if (!isValid() || !view_->List()->RowsTakeMouse() || state().disabled) {
            return {};
        }
        return {pressAction()};
    }
    // Sends a real press and release at the row's middle, in viewport coordinates, so the view
    // handles it just as it handles a mouse click.
    void doAction(const QString& action) override {
        if (action != pressAction() || !actionNames().contains(action)) {
            return;
        }
        // A click in the middle of the row, brought into view first as a user would.
        const QModelIndex index = view_->model()->index(row_, 0);
        view_->scrollTo(index);
        const QPoint middle = view_->visualRect(index).center();
        const QPoint global = view_->viewport()->mapToGlobal(middle);
        // The press may close a popup and delete the viewport, so the release is sent only if it
        // still exists.
        QPointer<QWidget> viewport = view_->viewport();
        QMouseEvent press(QEvent::MouseButtonPress, middle, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &press);
        if (!viewport.isNull()) {
            QMouseEvent release(QEvent::MouseButtonRelease, middle, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &release);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<ListRowView> view_;
    int row_;
};

// The first ask for a row creates and registers its interface; later asks return the same one
// while it is alive. Out-of-range indexes give null.
QAccessibleInterface* DrawnListAccessible::child(int index) const {
    if (index < 0 || index >= childCount()) {
        return nullptr;
    }
    if (const QAccessible::Id id = rows_.value(index)) {
        if (QAccessibleInterface* iface = QAccessible::accessibleInterface(id)) {
            return iface;
        }
    }
    auto* row = new DrawnRowAccessible(View(), index);
    rows_.insert(index, QAccessible::registerAccessibleInterface(row));
    return row;
}

// Only rows of this same view that are still within range have an index.
int DrawnListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const DrawnRowAccessible*>(child);
    return row != nullptr && row->View() == View() && row->Row() < childCount() ? row->Row() : -1;
}

// ---- Factory and events

QAccessibleInterface* Factory(const QString& className, QObject* object) {
    // Drawn lists and line edits get their own classes whatever their class name; otherwise only
    // an exact QWidget, or a QFrame that is a control's own widget, is taken, and every other
    // object is left to Qt.
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) {
        return nullptr;
    }
    if (auto* view = qobject_cast<ListRowView*>(widget)) {
        return new DrawnListAccessible(view);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return new EditAccessible(edit);
    }
    // Controls' widgets and windows are plain widgets (the web pane a frame): the interface
    // decides by what is behind the widget when asked, so one made while the widget is still
    // being built is right later too.
    if (className == QLatin1String("QWidget")) {
        return new ControlAccessible(widget, QAccessible::Client);
    }
    if (className == QLatin1String("QFrame") && ControlOf(widget) != nullptr) {
        return new ControlAccessible(widget, QAccessible::Border);
    }
    return nullptr;
}

// The update handler in place before MaskPasswordText; may be null.
QAccessible::UpdateHandler previousHandler = nullptr;

// Puts the previous handler back around the call, so the event takes the path it would have taken
// without MaskPasswordText rather than coming back here, then reinstalls this one.
void Forward(QAccessibleEvent* event) {
    const QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(previousHandler);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(self);
}

// One mask per UTF-16 unit: "pw1" becomes three masks.
QString Masked(const QString& text) {
    return QString(text.size(), QChar(kMaskCharacter));
}

// A password edit reports what is typed into it in its text events; readers hear masks.
void MaskPasswordText(QAccessibleEvent* event) {
    // Events that are not from an edit, or from an edit with normal echo, pass through unchanged.
    // Masked copies keep the change position and cursor, so only the characters differ.
    auto* edit = qobject_cast<QLineEdit*>(event->object());
    if (edit == nullptr || edit->echoMode() == QLineEdit::Normal) {
        Forward(event);
        return;
    }
    switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
            QAccessibleTextInsertEvent masked(edit, e->changePosition(), Masked(e->textInserted()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        case QAccessible::TextRemoved: {
            auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
            QAccessibleTextRemoveEvent masked(edit, e->changePosition(), Masked(e->textRemoved()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        case QAccessible::TextUpdated: {
            auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            QAccessibleTextUpdateEvent masked(edit, e->changePosition(), Masked(e->textRemoved()),
                                              Masked(e->textInserted()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        default:
            Forward(event);
            return;
    }
}

// Takes a temporary, so callers can build the event inline.
void Update(QAccessibleEvent&& event) {
    QAccessible::updateAccessibility(&event);
}

// Out-of-range rows are ignored, -1 included, as when nothing was selected before. A drawn list's
// row interface gets the selection event, plus focus when selected, asked for, and the view has
// focus. Otherwise the row control's own widget reports it.
void NotifyRow(CListUI* list, int row, bool selected, bool focus) {
    if (row < 0 || row >= list->GetCount()) {
        return;
    }
    if (ListRowView* view = DrawnViewOf(list)) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
        QAccessibleInterface* rowIface = iface != nullptr ? iface->child(row) : nullptr;
        if (rowIface == nullptr) {
            return;
        }
        Update(QAccessibleEvent(
            rowIface, selected ? QAccessible::SelectionAdd : QAccessible::SelectionRemove));
        if (selected && focus && view->hasFocus()) {
            Update(QAccessibleEvent(rowIface, QAccessible::Focus));
        }
        return;
    }
    CControlUI* item = list->GetItemAt(row);
    if (item == nullptr || !item->HasWidget()) {
        return;
    }
    Update(QAccessibleEvent(item->GetWidget(),
                            selected ? QAccessible::SelectionAdd : QAccessible::SelectionRemove));
}

}  // namespace

// The function-local static makes the installation happen once, however often this is called.
void InstallAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        previousHandler = QAccessible::installUpdateHandler(&MaskPasswordText);
        return true;
    }();
    (void)installed;
}

// The row's own shown text, then its descendants' label texts in tree order, joined by ", ". A row
// without text holding labels "Tokyo" and "32 ms" reads "Tokyo, 32 ms". A null row gives an empty
// string.
QString AccessibleRowText(CControlUI* row) {
    if (row == nullptr) {
        return {};
    }
    QStringList texts;
    const QString own = ShownText(row);
    if (!own.isEmpty()) {
        texts.append(own);
    }
    if (auto* box = dynamic_cast<CContainerUI*>(row)) {
        for (CControlUI* child : box->Items()) {
            CollectTexts(child, texts);
        }
    }
    return texts.join(QStringLiteral(", "));
}

// The first source that gives words wins. Rows read their texts. Edits try their listed key, then
// their placeholder, then their tooltip. Other controls try their shown text, the label beside an
// option, the tooltip, and last the listed key.
QString AccessibleControlName(CControlUI* control) {
    if (control == nullptr) {
        return {};
    }
    if (dynamic_cast<CListContainerElementUI*>(control) != nullptr) {
        return AccessibleRowText(control);
    }
    const QString key = NameKeyOf(control->GetName());
    const QString tip = control->GetToolTip().simplified();
    if (dynamic_cast<CEditUI*>(control) != nullptr) {
        // An edit's text is what was typed: the name says what goes in.
        if (const QString name = AsName(Lang(key)); !key.isEmpty() && !name.isEmpty()) {
            return name;
        }
        if (auto* edit =
                qobject_cast<QLineEdit*>(control->HasWidget() ? control->GetWidget() : nullptr)) {
            if (const QString hint = AsName(edit->placeholderText()); !hint.isEmpty()) {
                return hint;
            }
        }
        return tip;
    }
    if (const QString text = ShownText(control); !text.isEmpty()) {
        return text;
    }
    if (auto* option = dynamic_cast<COptionUI*>(control)) {
        if (CButtonUI* label = LabelOfOption(option)) {
            return AsName(ShownText(label));
        }
    }
    if (!tip.isEmpty()) {
        return tip;
    }
    return key.isEmpty() ? QString() : AsName(Lang(key));
}

// Nothing is sent while no reader is listening. "selectchanged" on a tab reports selection added
// or removed; on another option it reports a change of its checked state. "itemselect" carries the
// new row in wParam and the old one in lParam.
void AccessibleNotify(CControlUI* sender, const QString& type, WPARAM wParam, LPARAM lParam) {
    if (sender == nullptr || !QAccessible::isActive()) {
        return;
    }
    if (type == QLatin1String("selectchanged")) {
        auto* option = dynamic_cast<COptionUI*>(sender);
        if (option == nullptr || !option->HasWidget()) {
            return;
        }
        QWidget* widget = option->GetWidget();
        if (IsPageTab(option)) {
            Update(QAccessibleEvent(widget, option->IsSelected() ? QAccessible::SelectionAdd
                                                                 : QAccessible::SelectionRemove));
        } else {
            QAccessible::State changed;
            changed.checked = true;
            Update(QAccessibleStateChangeEvent(widget, changed));
        }
    } else if (type == QLatin1String("itemselect")) {
        auto* list = dynamic_cast<CListUI*>(sender);
        if (list == nullptr) {
            return;
        }
        const int current = static_cast<int>(static_cast<std::intptr_t>(wParam));
        const int old = static_cast<int>(lParam);
        // The old row is deselected only when the selection actually moved, so choosing the same
        // row again does not announce a removal.
        if (old != current) {
            NotifyRow(list, old, false, false);
        }
        NotifyRow(list, current, true, true);
    }
}

}  // namespace rideze
