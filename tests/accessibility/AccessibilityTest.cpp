// What a screen reader finds in the windows, read in the process through Qt's accessibility
// interfaces (offscreen): every control a user acts on has a role and a name a person can
// read, states follow clicks, a password stays unread, and an accessible press does what a
// click does.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QLineEdit>
#include <QPointer>
#include <functional>
#include <set>

#include "core/Language.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "core/WebLink.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "ui/common/AboutBox.h"
#include "ui/common/MessageBox.h"
#include "ui/login/LoginWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/settings/AttemptView.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/SkinWidgets.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIListModel.h"
#include "ui/toolkit/UITestHooks.h"

// Google Test looks for a PrintTo overload for a value's type; with this one, a failed QString
// comparison prints the text in quotes instead of the object's raw bytes.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

using test::WaitUntil;

// The password the login window is opened with. Several checks search every accessible text for
// it, so it must not also be used as a name or label anywhere. sizeof kPassword - 1 is its length
// without the terminating nul, 8 here.
constexpr char kPassword[] = "hunter42";

// Five rounds of event processing, so that posted events, and the events they post in turn, are
// delivered before a check reads a state.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// A language text by its Latin-1 key. Tests compare names with the language's text, not with fixed
// words.
QString L(const char* key) {
    return Lang(QString::fromLatin1(key));
}

// What a user acts on, told by the control behind an interface: the roles are what is tested.
enum class Kind { None, Button, Option, Edit, Row };

// The casts are tried in this order, so a control that matches more than one kind is told as the
// first one that matches.
Kind KindOfControl(CControlUI* c) {
    if (dynamic_cast<COptionUI*>(c) != nullptr) {
        return Kind::Option;
    }
    if (dynamic_cast<CButtonUI*>(c) != nullptr) {
        return Kind::Button;
    }
    if (dynamic_cast<CEditUI*>(c) != nullptr) {
        return Kind::Edit;
    }
    if (dynamic_cast<CListContainerElementUI*>(c) != nullptr) {
        return Kind::Row;
    }
    return Kind::None;
}

// The control whose own widget the interface stands for, if any.
CControlUI* ControlBehind(QAccessibleInterface* iface) {
    // Maps the interface's widget back to the control that owns it, if there is one.
    auto* widget = qobject_cast<QWidget*>(iface->object());
    CControlUI* c = widget != nullptr ? ControlOfWidget(widget) : nullptr;
    // Only when the widget is the control's own widget. An interface on some inner widget of a
    // control yields null, so each control is counted at most once by the walk in ExpectReadable.
    return c != nullptr && c->HasWidget() && c->GetWidget() == widget ? c : nullptr;
}

// A drawn list's row: an interface of no object of its own under the list's view.
bool IsDrawnRow(QAccessibleInterface* iface) {
    // Drawn rows have no QObject of their own, so only their parent can tell what they belong to.
    // That parent must be a ListRowView.
    QAccessibleInterface* parent = iface->object() == nullptr ? iface->parent() : nullptr;
    return parent != nullptr && qobject_cast<ListRowView*>(parent->object()) != nullptr;
}

// Every interface under `root`, depth first, the root included.
QList<QAccessibleInterface*> Tree(QAccessibleInterface* root) {
    // A depth-first walk that uses an explicit stack instead of recursion. Children that come back
    // null are skipped.
    QList<QAccessibleInterface*> all;
    QList<QAccessibleInterface*> stack{root};
    while (!stack.isEmpty()) {
        QAccessibleInterface* iface = stack.takeLast();
        all.append(iface);
        // Children are pushed last to first, so they are popped first to last. This gives
        // pre-order with the children in index order.
        for (int i = iface->childCount() - 1; i >= 0; --i) {
            if (QAccessibleInterface* child = iface->child(i)) {
                stack.append(child);
            }
        }
    }
    return all;
}

QAccessibleInterface* WindowInterface(CWindowWnd* window) {
    // The top interface of a window is the one for its top widget, which GetHWND returns.
    return QAccessible::queryAccessibleInterface(window->GetHWND());
}

// Null when the window has no control of that name, so callers assert on it before they use it.
QAccessibleInterface* Iface(WindowBase* window, const char* name) {
    CControlUI* c = window->Find(QString::fromLatin1(name));
    return c != nullptr ? QAccessible::queryAccessibleInterface(c->GetWidget()) : nullptr;
}

// The action a click stands for: press, or toggle on check boxes and radio buttons.
bool Press(QAccessibleInterface* iface) {
    // No action interface means nothing can be pressed. The disabled login button below relies on
    // Press returning false.
    QAccessibleActionInterface* actions = iface->actionInterface();
    if (actions == nullptr) {
        return false;
    }
    // Press is preferred over toggle. The first of them the interface offers is done, and events
    // are settled so that its effects can be checked.
    for (const QString& name :
         {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
        if (actions->actionNames().contains(name)) {
            actions->doAction(name);
            Settle();
            return true;
        }
    }
    return false;
}

// Everything a reader could be told of an interface, in one text.
QString AllTextsOf(QAccessibleInterface* iface) {
    // Name, description, value and help, each followed by '|'. Then, if there is a text interface,
    // its whole text and its first line. A password found in any of these fails the search below.
    QString all;
    for (QAccessible::Text t :
         {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
        all += iface->text(t) + u'|';
    }
    if (QAccessibleTextInterface* text = iface->textInterface()) {
        all += text->text(0, text->characterCount());
        int start = 0;
        int end = 0;
        all += text->textAtOffset(0, QAccessible::LineBoundary, &start, &end);
    }
    return all;
}

// Every control a user acts on in `window`, as a reader finds it by walking the window's
// tree: a role that says what it is, a name a person can read (not its name in the markup),
// and, while enabled, the action a click stands for. And every such control is in the tree.
void ExpectReadable(WindowBase* window) {
    // The roles a reader may be given for each kind. A button may read as a link or a column
    // header, and an option as a check box, a radio button or a page tab.
    const std::map<Kind, std::set<QAccessible::Role>> allowed = {
        {Kind::Button, {QAccessible::PushButton, QAccessible::Link, QAccessible::ColumnHeader}},
        {Kind::Option, {QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::PageTab}},
        {Kind::Edit, {QAccessible::EditableText}},
        {Kind::Row, {QAccessible::ListItem}},
    };
    QAccessibleInterface* top = WindowInterface(window);
    ASSERT_NE(top, nullptr);
    // Controls found in the accessible tree. Drawn rows add nullptr here, which no control
    // compares equal to.
    std::set<CControlUI*> reached;
    int rows = 0;
    for (QAccessibleInterface* iface : Tree(top)) {
        CControlUI* c = ControlBehind(iface);
        // A control decides its own kind. An interface with no control counts only when it is a
        // drawn list row.
        const Kind kind = c != nullptr        ? KindOfControl(c)
                          : IsDrawnRow(iface) ? Kind::Row
                                              : Kind::None;
        if (kind == Kind::None) {
            continue;
        }
        reached.insert(c);
        // Counts drawn rows across the whole window, for the comparison with the list's row count
        // further down.
        rows += c == nullptr ? 1 : 0;
        const QString markupName = c != nullptr ? c->GetName() : QStringLiteral("drawn row");
        SCOPED_TRACE(markupName.toStdString());
        EXPECT_TRUE(allowed.at(kind).count(iface->role()) == 1) << "role " << iface->role();
        const QString name = iface->text(QAccessible::Name);
        EXPECT_FALSE(name.trimmed().isEmpty());
        // The markup's name only where the language says it so ("PPTP").
        EXPECT_TRUE(name != markupName || Lang(markupName) == name) << name.toStdString();
        const bool enabled = !iface->state().disabled;
        // Edits are exempt because typing, not pressing, is what acts on them. Disabled controls
        // are exempt because they need not offer an action.
        if (kind != Kind::Edit && enabled) {
            ASSERT_NE(iface->actionInterface(), nullptr);
            const QStringList actions = iface->actionInterface()->actionNames();
            EXPECT_TRUE(actions.contains(QAccessibleActionInterface::pressAction()) ||
                        actions.contains(QAccessibleActionInterface::toggleAction()))
                << actions.join(u',').toStdString();
        }
    }
    // Nothing a user acts on is left out of the tree.
    QList<CControlUI*> stack{window->Manager().GetRoot()};
    while (!stack.isEmpty()) {
        CControlUI* c = stack.takeLast();
        if (KindOfControl(c) != Kind::None && c->HasWidget() &&
            c->GetWidget()->window() == window->GetHWND()) {
            EXPECT_TRUE(reached.count(c) == 1) << c->GetName().toStdString() << " is not reached";
        }
        if (auto* box = dynamic_cast<CContainerUI*>(c)) {
            stack.append(box->Items());
        }
        // For a list that draws its rows, the drawn rows counted in the accessible tree must match
        // the list's item count.
        if (auto* list = dynamic_cast<CListUI*>(c); list != nullptr && list->HasDrawnRows()) {
            EXPECT_EQ(rows, list->GetCount()) << "every drawn row is a child of its view";
        }
    }
}

// One row of an expectation table: a control's markup name, its role, and the key of the language
// text that must be its name.
struct Expected {
    const char* control;
    QAccessible::Role role;
    const char* nameKey;  // the name is this language text
};

// Each listed control must exist, have exactly the given role, and be named by the given language
// text.
void ExpectControls(WindowBase* window, std::initializer_list<Expected> table) {
    for (const Expected& e : table) {
        SCOPED_TRACE(e.control);
        QAccessibleInterface* iface = Iface(window, e.control);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), e.role);
        EXPECT_EQ(iface->text(QAccessible::Name), L(e.nameKey));
    }
}

// inet_addr gives the address in network byte order. These values are the keys under which ICMP
// answers are scripted.
std::uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

// The login and main windows over a temporary client directory with the built skin and the
// shipped language files; a remembered password; hooks that record what the windows would
// open, start or end.
class AccessibilityTest : public test::AppFixture {
protected:
    // The settings remember a password without logging in automatically. The test that presses the
    // login button expects exactly one login to start.
    AccessibilityTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        settings.username = "demo";
        settings.password = kPassword;
        settings.auto_login = "0";
        settings.remember_pw = "1";
        context.login->SetActiveUrl(QStringLiteral("http://127.0.0.1:9/windows/login.php"));
        // The site address written here is what the logo and the menu's Home entry are expected to
        // open. Those tests check that the opened URL contains "site.example".
        dir.Write(
            "config/version.ini",
            "[URL]\nsite=" + EncodeUrlValue(QStringLiteral("site.example/")).toLatin1() + "\n");
        test::ModalResponder::Reset();
    }

    // Closes only the windows whose widget still exists. The QPointer becomes null once a widget
    // is destroyed, so a window that closed itself is not closed a second time.
    ~AccessibilityTest() override {
        for (const auto& [window, host] : opened_) {
            if (!host.isNull()) {
                window->Close(0);
            }
        }
        Settle();
        if (frame != nullptr) {
            // The main window is deleted only after its probes go idle or 15 s pass, so no probe
            // is still running when it goes.
            WaitUntil([this] { return probes == nullptr || probes->Idle(); }, 15000);
            delete frame;
        }
        Settle();
        test::ModalResponder::Reset();
    }

    // Keeps `window` (shown) to close when the test ends, unless it has gone by itself.
    template <typename W>
    W* Keep(W* window) {
        // Records the window together with a guard on its widget. The destructor uses the pair to
        // close it.
        opened_.emplace_back(window, window->GetHWND());
        Settle();
        return window;
    }

    // Hooks stand in for the effects. A login is counted, not performed; URLs are recorded;
    // quitting does nothing; no main window is made.
    LoginWindow* OpenLogin() {
        LoginWindow::Hooks hooks;
        hooks.startLogin = [this](LoginUi, LoginRequest) { ++loginsStarted; };
        hooks.openUrl = [this](const QString& url) {
            opened.append(url);
            return OpenResult::Opened;
        };
        hooks.quit = [] {};
        hooks.makeMain = [](const QString&, const QString&) -> MainWindow* { return nullptr; };
        auto* login = new LoginWindow(context, hooks);
        login->Open();
        return Keep(login);
    }

    MainWindow* OpenMain() {
        const char* answer =
            "yes|0000srvtype,vip|days,30_"
            "area,日本东京|nasname,Tokyo 1|IP,10.1.0.1|info,Low latency|allow,1|onlineusers,43|"
            "maxusers,200|connect_type,OVPN-UDP=1194#PPTP=1723;"
            "area,美国|nasname,Los Angeles|IP,10.1.0.2|info,Free line|allow,1|onlineusers,22|"
            "maxusers,100|connect_type,OVPN-UDP=1194;"
            "area,香港|nasname,HK|IP,10.1.0.3|info,|allow,1|onlineusers,82|maxusers,100|"
            "connect_type,OVPN-UDP=1194";
        // Scripted ICMP replies give the three servers 5, 9 and 7 ms. The expected row names and
        // the sort order depend on these numbers.
        icmp.ScriptMulti(Ip("10.1.0.1"), {5});
        icmp.ScriptMulti(Ip("10.1.0.2"), {9});
        icmp.ScriptMulti(Ip("10.1.0.3"), {7});
        MainWindow::Hooks hooks;
        hooks.openUrl = [this](const QString& url) {
            opened.append(url);
            return OpenResult::Opened;
        };
        hooks.quit = [] {};
        hooks.refresh = [](CatalogueRefreshRequest, std::function<void(QString)>) {};
        hooks.kick = [](KickRequest, KickShow) {};
        // A connection by that name that was never opened, so the window has no helper bus. No
        // tunnel engine is made, and opening settings is only counted.
        hooks.helperBus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
        hooks.makeTunnel = [](EngineCallbacks&) { return std::unique_ptr<RemoteTunnelEngine>(); };
        hooks.openSettings = [this](MainWindow&) { ++settingsOpened; };
        frame = new MainWindow(context, QString::fromUtf8(answer), QStringLiteral("home.example"),
                               hooks);
        probes = frame->Probes();
        EXPECT_TRUE(frame->Open());
        frame->ShowWindow(true);
        Settle();
        // Waits until the rows are complete and the probes are idle, so that each row name already
        // holds its latency before any test reads it.
        EXPECT_TRUE(WaitUntil([this] { return frame->RowsComplete(); }, 15000));
        EXPECT_TRUE(WaitUntil([this] { return probes->Idle(); }, 15000));
        Settle();
        return frame;
    }

    CListUI* ServerList() {
        // Null if the control of that name is not a list.
        return dynamic_cast<CListUI*>(frame->Find(QStringLiteral("serverlist")));
    }
    QAccessibleInterface* ServerView() {
        CListUI* list = ServerList();
        // The accessible list is the ListRowView found under the list's widget. Its children are
        // the drawn rows.
        auto* view = list->GetWidget()->findChild<ListRowView*>();
        return QAccessible::queryAccessibleInterface(view);
    }

    test::WebNavigationRecorder web;
    QStringList opened;
    int loginsStarted = 0;
    int settingsOpened = 0;
    MainWindow* frame = nullptr;
    std::shared_ptr<ProbeCounters> probes;

private:
    // Windows kept by Keep, each with a guard that turns null when the window's widget has gone.
    std::vector<std::pair<CWindowWnd*, QPointer<QWidget>>> opened_;
};

// ---- Login window -----------------------------------------------------------------------

TEST_F(AccessibilityTest, LoginWindowControlsHaveRolesAndReadableNames) {
    LoginWindow* login = OpenLogin();
    ExpectReadable(login);
    ExpectControls(login, {
                              {"minbtn", QAccessible::PushButton, "acc_minimise"},
                              {"closebtn", QAccessible::PushButton, "acc_close"},
                              {"username_edit", QAccessible::EditableText, "username"},
                              {"pwd_edit", QAccessible::EditableText, "pwd_tip"},
                              {"remeberbox", QAccessible::CheckBox, "remepwd_lab"},
                              {"remepwd_lab", QAccessible::PushButton, "remepwd_lab"},
                              {"autologbox", QAccessible::CheckBox, "auto_lab"},
                              {"login_btn", QAccessible::PushButton, "login_btn"},
                              {"register_lab", QAccessible::Link, "register_lab"},
                              {"getpwd_lab", QAccessible::Link, "getpwd_lab"},
                          });
    // The window itself is announced as a window named by the application's title text.
    QAccessibleInterface* top = WindowInterface(login);
    EXPECT_EQ(top->role(), QAccessible::Window);
    EXPECT_EQ(top->text(QAccessible::Name), L("rideze"));
    // The option and the words beside it name each other.
    const auto labelled = Iface(login, "remeberbox")->relations(QAccessible::Labelled);
    // Exactly one Labelled relation, and it points at the words beside the check box.
    ASSERT_EQ(labelled.size(), 1);
    EXPECT_EQ(labelled.first().first, Iface(login, "remepwd_lab"));
}

TEST_F(AccessibilityTest, ThePasswordEditSaysWhatItIsAndNeverWhatWasTyped) {
    LoginWindow* login = OpenLogin();
    QAccessibleInterface* pwd = Iface(login, "pwd_edit");
    ASSERT_NE(pwd, nullptr);
    // Precondition: the edit really holds the remembered password. Without it, the checks that it
    // is never read would prove nothing.
    ASSERT_EQ(login->Find(QStringLiteral("pwd_edit"))->GetText(), QLatin1String(kPassword));
    EXPECT_TRUE(pwd->state().passwordEdit);
    EXPECT_FALSE(Iface(login, "username_edit")->state().passwordEdit);
    // Unlike the account edit below, the value of a password edit is empty.
    EXPECT_EQ(pwd->text(QAccessible::Value), QString());
    ASSERT_NE(pwd->textInterface(), nullptr);
    // The length is still told, 8 for "hunter42", so a reader can count the masks.
    EXPECT_EQ(pwd->textInterface()->characterCount(), int(sizeof kPassword) - 1)
        << "as many masks as characters";
    // Typed through the reader's own interface, the text is still not read back.
    ASSERT_NE(pwd->editableTextInterface(), nullptr);
    // Inserts at the end through the reader's own interface. The next check confirms that the text
    // reached the control.
    pwd->editableTextInterface()->insertText(pwd->textInterface()->characterCount(),
                                             QStringLiteral("x9"));
    EXPECT_EQ(login->Find(QStringLiteral("pwd_edit"))->GetText(),
              QLatin1String(kPassword) + QStringLiteral("x9"));
    // No interface anywhere in the window reveals either the remembered password or the typed
    // part.
    for (QAccessibleInterface* iface : Tree(WindowInterface(login))) {
        const QString all = AllTextsOf(iface);
        EXPECT_FALSE(all.contains(QLatin1String(kPassword)) || all.contains(QLatin1String("x9")))
            << all.toStdString();
    }
    // The account edit reads out what is in it: that is what it is for.
    QAccessibleInterface* user = Iface(login, "username_edit");
    EXPECT_EQ(user->text(QAccessible::Value), QStringLiteral("demo"));
    EXPECT_EQ(user->textInterface()->text(0, 4), QStringLiteral("demo"));
}

TEST_F(AccessibilityTest, LoginWindowPressesDoWhatClicksDoAndChecksFollow) {
    LoginWindow* login = OpenLogin();
    // Pressing the words beside a box flips that box too, exactly as the box itself does.
    const struct {
        const char* pressed;
        const char* box;  // whose checked state flips
    } flips[] = {
        {"remeberbox", "remeberbox"},
        {"remepwd_lab", "remeberbox"},
        {"autologbox", "autologbox"},
        {"auto_lab", "autologbox"},
    };
    for (const auto& f : flips) {
        SCOPED_TRACE(f.pressed);
        auto* box = dynamic_cast<COptionUI*>(login->Find(QString::fromLatin1(f.box)));
        ASSERT_NE(box, nullptr);
        const bool before = box->IsSelected();
        // The accessible state agrees with the control before the press, and again after it.
        ASSERT_EQ(Iface(login, f.box)->state().checked, before);
        ASSERT_TRUE(Press(Iface(login, f.pressed)));
        EXPECT_EQ(box->IsSelected(), !before);
        EXPECT_EQ(Iface(login, f.box)->state().checked, !before);
        EXPECT_EQ(Iface(login, f.box)->state().checkable, true);
    }

    // The register link goes through the openUrl hook. It records exactly one URL, carrying
    // mod=register.
    ASSERT_TRUE(Press(Iface(login, "register_lab")));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.first().contains(QLatin1String("mod=register")))
        << opened.first().toStdString();

    // Once the login has started, the button is disabled. Press then finds no action and returns
    // false. A direct doAction must also do nothing: the count stays at 1.
    ASSERT_TRUE(Press(Iface(login, "login_btn")));
    EXPECT_EQ(loginsStarted, 1);
    // A login on its way disables the button: it is unavailable and cannot be pressed.
    QAccessibleInterface* button = Iface(login, "login_btn");
    EXPECT_TRUE(button->state().disabled);
    EXPECT_FALSE(Press(button));
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    Settle();
    EXPECT_EQ(loginsStarted, 1);
}

// ---- Main window ------------------------------------------------------------------------

TEST_F(AccessibilityTest, MainWindowControlsHaveRolesAndReadableNames) {
    MainWindow* main = OpenMain();
    ExpectReadable(main);
    ExpectControls(main,
                   {
                       {"logo_url", QAccessible::PushButton, "acc_home"},
                       {"menubtn", QAccessible::PushButton, "acc_menu"},
                       {"settingBtn", QAccessible::PushButton, "acc_settings"},
                       {"minbtn", QAccessible::PushButton, "acc_minimise"},
                       {"closebtn", QAccessible::PushButton, "acc_close"},
                       {"accelerateopt", QAccessible::PageTab, "accelerateopt"},
                       {"videoopt", QAccessible::PageTab, "videoopt"},
                       {"allopt", QAccessible::RadioButton, "allopt"},
                       {"fastestopt", QAccessible::RadioButton, "fastestopt"},
                       {"radio_auto_procotol", QAccessible::RadioButton, "radio_auto_procotol"},
                       {"radio_manual_protocol", QAccessible::RadioButton, "btnManual"},
                       {"btnManual", QAccessible::PushButton, "btnManual"},
                       {"radio_route_global", QAccessible::RadioButton, "global_lab"},
                       {"btn_connect", QAccessible::PushButton, "btn_connect"},
                       {"btn_kick", QAccessible::PushButton, "btn_kick"},
                       {"delay_header", QAccessible::ColumnHeader, "delay_header"},
                       {"ie", QAccessible::Pane, "acc_portal"},
                       {"newsweb", QAccessible::Pane, "newsopt"},
                       {"curnode_lab", QAccessible::StaticText, "curnode_lab"},
                   });
    // The global route option carries its tip as its description.
    EXPECT_EQ(Iface(main, "radio_route_global")->text(QAccessible::Description), L("global-tip"));
    EXPECT_EQ(WindowInterface(main)->role(), QAccessible::Window);
    EXPECT_EQ(WindowInterface(main)->text(QAccessible::Name), L("rideze"));

    // The server list reads as a list named by the line label's text.
    QAccessibleInterface* view = ServerView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->role(), QAccessible::List);
    EXPECT_EQ(view->text(QAccessible::Name), L("line_lab"));
}

TEST_F(AccessibilityTest, ServerRowsReadAsNameDescriptionLatencyAndLoad) {
    OpenMain();
    QAccessibleInterface* view = ServerView();
    // Three rows, one for each server in the catalogue answer.
    ASSERT_EQ(view->childCount(), 3);
    QStringList names;
    for (int i = 0; i < view->childCount(); ++i) {
        QAccessibleInterface* row = view->child(i);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        // Parent and index agree both ways, which a reader needs in order to move between rows.
        EXPECT_EQ(view->indexOfChild(row), i);
        EXPECT_EQ(row->parent(), view);
        names.append(row->text(QAccessible::Name));
    }
    // A row without a description reads without it; the hidden values (the address) never.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Tokyo 1, Low latency, 5ms, 21%"),
                                  QStringLiteral("Los Angeles, Free line, 9ms, 22%"),
                                  QStringLiteral("HK, 7ms, 82%")}));
    // The model says the same to anything that reads rows by their text.
    auto* model = ServerList()->GetWidget()->findChild<ListRowView*>()->model();
    // The model's display text and accessible text both equal the row's accessible name.
    EXPECT_EQ(model->data(model->index(2, 0), Qt::DisplayRole).toString(), names[2]);
    EXPECT_EQ(model->data(model->index(0, 0), Qt::AccessibleTextRole).toString(), names[0]);
}

TEST_F(AccessibilityTest, MainWindowPressesDoWhatClicksDoAndStatesFollow) {
    MainWindow* main = OpenMain();
    CListUI* list = ServerList();
    QAccessibleInterface* view = ServerView();
    // Precondition: the first row is selected once the window is open.
    ASSERT_EQ(list->GetCurSel(), 0);
    EXPECT_TRUE(view->child(0)->state().selected);

    // A row: selected as by a click, the window follows.
    ASSERT_TRUE(Press(view->child(2)));
    EXPECT_EQ(list->GetCurSel(), 2);
    EXPECT_EQ(main->SelectedRowIndex(), 2);
    EXPECT_EQ(main->Find(QStringLiteral("curnode"))->GetText(), QStringLiteral("HK"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(view->child(i)->state().selected, i == 2) << i;
        EXPECT_TRUE(view->child(i)->state().selectable);
    }
    // The pressed row also becomes the view's focus child.
    EXPECT_EQ(view->focusChild(), view->child(2));

    // A radio group: one checked.
    ASSERT_TRUE(Press(Iface(main, "radio_route_global")));
    // Route mode 1 is the global option. Its sibling in the group is unchecked.
    EXPECT_EQ(main->RouteModeIndex(), 1);
    EXPECT_TRUE(Iface(main, "radio_route_global")->state().checked);
    EXPECT_FALSE(Iface(main, "radio_route_abroad")->state().checked);

    // A tab: chosen, and its page shown.
    ASSERT_TRUE(Press(Iface(main, "newsopt")));
    EXPECT_TRUE(Iface(main, "newsopt")->state().selected);
    EXPECT_FALSE(Iface(main, "accelerateopt")->state().selected);
    EXPECT_EQ(dynamic_cast<CTabLayoutUI*>(main->Find(QStringLiteral("switch")))->GetCurSel(), 1);
    ASSERT_TRUE(Press(Iface(main, "accelerateopt")));

    // A column header sorts.
    ASSERT_TRUE(Press(Iface(main, "delay_header")));
    // The header's name gains " ▲", and the rows sort by latency ascending: Tokyo at 5 ms first,
    // HK at 7 ms in the middle, Los Angeles at 9 ms last.
    EXPECT_EQ(Iface(main, "delay_header")->text(QAccessible::Name),
              L("delay_header") + QStringLiteral(" \u25B2"));
    EXPECT_EQ(view->child(0)->text(QAccessible::Name),
              QStringLiteral("Tokyo 1, Low latency, 5ms, 21%"));
    EXPECT_EQ(view->child(2)->text(QAccessible::Name),
              QStringLiteral("Los Angeles, Free line, 9ms, 22%"));

    // Buttons of the title bar.
    ASSERT_TRUE(Press(Iface(main, "settingBtn")));
    EXPECT_EQ(settingsOpened, 1);
    ASSERT_TRUE(Press(Iface(main, "logo_url")));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.first().contains(QLatin1String("site.example")));
}

TEST_F(AccessibilityTest, TheMenuOpensAsAPopupWhoseRowsCanBePressed) {
    MainWindow* main = OpenMain();
    // The menu opens as a separate visible window of class MenuWnd. Keep makes sure it is closed
    // when the test ends.
    ASSERT_TRUE(Press(Iface(main, "menubtn")));
    auto* menu =
        dynamic_cast<WindowBase*>(CWindowWnd::FindVisibleByClass(QStringLiteral("MenuWnd")));
    ASSERT_NE(menu, nullptr);
    Keep(menu);
    ExpectReadable(menu);
    EXPECT_EQ(WindowInterface(menu)->text(QAccessible::Name), L("acc_menu"));
    ExpectControls(menu, {
                             {"menu_About", QAccessible::ListItem, "about"},
                             {"menu_Home", QAccessible::ListItem, "home"},
                             {"menu_Setting", QAccessible::ListItem, "setting"},
                         });
    ASSERT_TRUE(Press(Iface(menu, "menu_Home")));
    // The URL may be opened only after the popup has handled the press, so the test waits for it
    // for up to 5 s.
    WaitUntil([this] { return !opened.isEmpty(); }, 5000);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.first().contains(QLatin1String("site.example")));
}

TEST_F(AccessibilityTest, TheProtocolChooserReadsProtocolsByTheirNames) {
    MainWindow* main = OpenMain();
    // The manual protocol button opens a chooser that is also a MenuWnd window.
    ASSERT_TRUE(Press(Iface(main, "btnManual")));
    auto* chooser =
        dynamic_cast<WindowBase*>(CWindowWnd::FindVisibleByClass(QStringLiteral("MenuWnd")));
    ASSERT_NE(chooser, nullptr);
    Keep(chooser);
    ExpectReadable(chooser);
    // Named as its title says, in the user's language.
    EXPECT_FALSE(chooser->GetHWND()->windowTitle().isEmpty());
    EXPECT_EQ(WindowInterface(chooser)->text(QAccessible::Name), chooser->GetHWND()->windowTitle());
    // The entries show the protocols' names from the catalogue; they read as the language
    // says them.
    ExpectControls(chooser, {
                                {"OVPN-UDP", QAccessible::ListItem, "OVPN-UDP"},
                                {"PPTP", QAccessible::ListItem, "PPTP"},
                            });
    // The language text for "OVPN-UDP" differs from the key. This way the name check above proves
    // a translated name, not the raw catalogue name.
    ASSERT_NE(L("OVPN-UDP"), QStringLiteral("OVPN-UDP"));
    // Choosing PPTP sets the current type to its language text and checks the manual-protocol
    // option.
    ASSERT_TRUE(Press(Iface(chooser, "PPTP")));
    WaitUntil([main] { return main->Find(QStringLiteral("curtype"))->GetText() == L("PPTP"); },
              5000);
    EXPECT_EQ(main->Find(QStringLiteral("curtype"))->GetText(), L("PPTP"));
    EXPECT_TRUE(Iface(main, "radio_manual_protocol")->state().checked);
}

// ---- Boxes and dialogs --------------------------------------------------------------------

TEST_F(AccessibilityTest, BoxesAndDialogsAreDialogsNamedByTheirTitles) {
    // Each case builds one kind of window, with the key of the language text expected as its name.
    const struct {
        const char* what;
        std::function<WindowBase*()> make;
        const char* nameKey;
    } cases[] = {
        {"message box",
         [] { return new MessageBox(QStringLiteral("okcancel"), QStringLiteral("Exit now?")); },
         "msg_title"},
        {"about box", [] { return new AboutBox; }, "about_title"},
        {"settings",
         [this] {
             // Settings hooks that do nothing, and no helper bus, so the window opens without
             // touching the system.
             SettingsWindow::Hooks hooks;
             hooks.applyLanguage = [](const QString&) {};
             hooks.refreshCatalogue = [] {};
             hooks.flushDns = [](ToolAnswer) {};
             hooks.repairRoutes = [](ToolAnswer) {};
             hooks.removeTunnelDevice = [](ToolStatus, DeviceRemovalAnswer) {};
             hooks.removeIpsecFiles = [](ToolStatus, ToolAnswer) {};
             hooks.liftKillSwitch = [] {};
             hooks.helperBus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
             return new SettingsWindow(context, hooks);
         },
         "advanced_title"},
        {"what is happening",
         [] {
             AttemptView::Hooks hooks;
             // Two steps, enough for the view to have something to show.
             hooks.steps = [] {
                 return QList<AttemptStep>{
                     {1000, AttemptStep::Kind::Start, {}, QStringLiteral("srv")},
                     {2000, AttemptStep::Kind::Protocol, QStringLiteral("PPTP"), {}}};
             };
             return new AttemptView(hooks);
         },
         "attempt_title"},
    };
    // Each window is shown modeless and kept. It must read as a dialog named by its title, pass
    // the general readability walk, and name its close button by the close text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowBase* window = c.make();
        window->ShowModeless(nullptr);
        Keep(window);
        QAccessibleInterface* top = WindowInterface(window);
        EXPECT_EQ(top->role(), QAccessible::Dialog);
        EXPECT_EQ(top->text(QAccessible::Name), L(c.nameKey));
        ExpectReadable(window);
        EXPECT_EQ(Iface(window, "closebtn")->text(QAccessible::Name), L("acc_close"));
    }
}

}  // namespace
}  // namespace rideze
