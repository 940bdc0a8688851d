#include "ui/login/LoginWindow.h"

#include <algorithm>

#include "core/Deployment.h"
#include "core/DesktopLaunch.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/MainLinks.h"
#include "core/SettingRules.h"
#include "core/Settings.h"
#include "core/TextConversions.h"
#include "core/WebLink.h"
#include "platform/Worker.h"
#include "ui/common/MessageBox.h"
#include "ui/common/ShadowWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/UILayered.h"

namespace rideze {

namespace {

const QString kUserEdit = QStringLiteral("username_edit");
const QString kPasswordEdit = QStringLiteral("pwd_edit");
const QString kLoginButton = QStringLiteral("login_btn");
const QString kTips = QStringLiteral("tips");
const QString kRememberBox = QStringLiteral("remeberbox");
const QString kAutoBox = QStringLiteral("autologbox");

// Colours of the "tips" line: progress in the muted text colour, failures in the error colour.
constexpr char kTipNormal[] = "textcolor=\"#FF666666\"";
constexpr char kTipError[] = "textcolor=\"#FFD64541\"";
// The account edit shows its placeholder as text; it is drawn muted so it reads as a hint.
constexpr char kEditText[] = "textcolor=\"#FF333333\"";
constexpr char kEditHint[] = "textcolor=\"#FF999999\"";

bool IsLegal(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

bool HasIllegal(const QString& text) {
    for (const QChar c : text) {
        if (!IsLegal(c)) {
            return true;
        }
    }
    return false;
}

// The main window takes over from the login: it gets its native window, is centred with its
// shaped companion and shown by its start-up step.
bool OpenMainAfterLogin(MainWindow* frame) {
    if (!frame->Open()) {
        WriteLog(QStringLiteral("创建主窗口失败"));
        delete frame;
        return false;
    }
    // The shaped window carries the main window, so placing it places both. It has no owner:
    // it is centred on the work area.
    if (ShadowWindow* shaped = frame->ShapedWindow(); shaped != nullptr) {
        const QRect shadow = shaped->Layered()->Geometry();
        const QRect work = WorkAreaAt(shadow.center());
        const QSize size = shadow.isValid() ? shadow.size() : frame->GetWindowRect().size();
        QPoint topLeft = work.center() - QPoint(size.width() / 2, size.height() / 2);
        topLeft.setX(std::max(topLeft.x(), work.left()));
        topLeft.setY(std::max(topLeft.y(), work.top()));
        shaped->Layered()->Move(topLeft);
    } else {
        frame->CenterWindow();
    }
    frame->StartupStep();
    return true;
}

}  // namespace

QString LoginInputError(const QString& user, const QString& password) {
    if (user.isEmpty() || password.isEmpty()) {
        return user.isEmpty() ? (password.isEmpty() ? QStringLiteral("username_pw_empty")
                                                    : QStringLiteral("username_empty"))
                              : QStringLiteral("password_empty");
    }
    const bool badUser = HasIllegal(user);
    const bool badPassword = HasIllegal(password);
    if (badUser) {
        return badPassword ? QStringLiteral("illegal_username_pwd")
                           : QStringLiteral("illegal_username");
    }
    if (badPassword) {
        return QStringLiteral("illegal_password");
    }
    if (user.size() > 3) {
        return password.size() > 3 ? QString() : QStringLiteral("password_short");
    }
    return password.size() > 3 ? QStringLiteral("username_short")
                               : QStringLiteral("username_pw_short");
}

LoginWindow::LoginWindow(AppContext& context) : LoginWindow(context, Hooks{}) {}

LoginWindow::LoginWindow(AppContext& context, Hooks hooks)
    : WindowBase(QStringLiteral("LoginFrame"), QStringLiteral("LoginFrame.xml"), Kind::Framed),
      context_(context),
      hooks_(std::move(hooks)),
      site_(QString::fromLatin1(deployment::kAccountBase)) {
    if (!hooks_.startLogin) {
        hooks_.startLogin = [results = context_.login](LoginUi ui, LoginRequest request) {
            StartWorker([results, ui = std::move(ui), request = std::move(request)] {
                RunLogin(*results, ui, request);
            });
        };
    }
    if (!hooks_.openUrl) {
        hooks_.openUrl = [](const QString& url) { return OpenWebLink(url); };
    }
    if (!hooks_.quit) {
        hooks_.quit = [] { CPaintManagerUI::PostQuit(0); };
    }
    if (!hooks_.makeMain) {
        hooks_.makeMain = [&context = context_](const QString& answer, const QString& site) {
            return new MainWindow(context, answer, site);
        };
    }
}

void LoginWindow::Open() {
    Create(nullptr, Lang(QStringLiteral("rideze")), UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572);
    CenterWindow();
    ShowWindow(true, true);
}

QString LoginWindow::RegisterUrl() const {
    return site_ + QStringLiteral("/member.php?mod=register&fromuid=") +
           AnsiToWide(context_.settings.Refer());
}

QString LoginWindow::LostPasswordUrl() const {
    return site_ + QStringLiteral("/member.php?mod=logging&action=login&viewlostpw=1");
}

bool LoginWindow::IsClientClass(const QString& controlClass) const {
    // The edits sit below the caption in the skin, but a click into one must never drag.
    return controlClass == QLatin1String("EditUI") || WindowBase::IsClientClass(controlClass);
}

LRESULT LoginWindow::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER && wParam == kStatusTimer) {
        PollStatus();
        return 0;
    }
    if (msg == WM_DESTROY && !handedOver_) {
        // Closed some other way than by a login (the window manager's close): nothing would
        // be left open, so the client ends as with the close button.
        hooks_.quit();
    }
    return WindowBase::HandleMessage(msg, wParam, lParam);
}

void LoginWindow::Notify(TNotifyUI& msg) {
    const QString sender = msg.pSender != nullptr ? msg.pSender->GetName() : QString();
    const QString& type = msg.sType;
    if (type == QLatin1String("windowinit")) {
        Init();
    } else if (type == QLatin1String("click")) {
        OnClick(sender);
    } else if (type == QLatin1String("setfocus")) {
        if (sender == kUserEdit) {
            if (msg.pSender->GetText() == Lang(QStringLiteral("username"))) {
                msg.pSender->SetText(QString());
            }
        } else if (sender == kPasswordEdit) {
            CControlUI* user = Find(kUserEdit);
            if (user != nullptr && user->GetText().isEmpty()) {
                user->SetText(Lang(QStringLiteral("username")));
            }
        }
    } else if (type == QLatin1String("killfocus")) {
        if (sender == kUserEdit && msg.pSender->GetText().isEmpty()) {
            msg.pSender->SetText(Lang(QStringLiteral("username")));
        }
    } else if (type == QLatin1String("textchanged")) {
        if (sender == kUserEdit && msg.pSender->GetText().isEmpty()) {
            SetText(kPasswordEdit, QString());
        }
    } else if (type == QLatin1String("return")) {
        // Enter in the account moves on to the password; in the password it logs in, as the
        // button would. Tab follows the window's order by itself.
        if (sender == kUserEdit) {
            pm_.SetFocus(Find(kPasswordEdit));
        } else if (sender == kPasswordEdit) {
            CControlUI* button = Find(kLoginButton);
            if (button != nullptr && button->IsEnabled()) {
                StartLogin();
            }
        }
    }
    if (sender == kUserEdit || sender == kPasswordEdit) {
        ShowPlaceholderLook();
    }
}

void LoginWindow::ShowPlaceholderLook() {
    CControlUI* edit = Find(kUserEdit);
    if (edit == nullptr) {
        return;
    }
    const QString text = edit->GetText();
    const bool hint = !text.isEmpty() && text == Lang(QStringLiteral("username"));
    if (hint == hintShown_) {
        return;
    }
    hintShown_ = hint;
    // Applying an attribute rebuilds the edit from its stored text, so store what it shows.
    edit->SetText(text);
    edit->ApplyAttributeList(QString::fromLatin1(hint ? kEditHint : kEditText));
}

void LoginWindow::Init() {
    ReadSite();

    const QString editTip = Lang(QStringLiteral("edit_tip"));
    for (const QString& name : {kUserEdit, kPasswordEdit}) {
        if (CControlUI* edit = Find(name)) {
            edit->SetToolTip(editTip);
        }
    }
    for (const char* name :
         {"register_lab", "getpwd_lab", "remepwd_lab", "auto_lab", "login_btn"}) {
        SetText(QString::fromLatin1(name), Lang(QString::fromLatin1(name)));
    }
    SetText(QStringLiteral("title"), Lang(QStringLiteral("rideze")));
    SetText(QStringLiteral("product"), Lang(QStringLiteral("rideze")));

    const ClientSettings& settings = context_.settings;
    SetText(kUserEdit, AnsiToWide(settings.username));
    SetText(kPasswordEdit, AnsiToWide(settings.password));
    if (settings.username.isEmpty() && settings.password.isEmpty()) {
        SetText(kUserEdit, Lang(QStringLiteral("username")));
    }
    if (auto* password = dynamic_cast<CEditUI*>(Find(kPasswordEdit))) {
        password->SetPlaceholder(Lang(QStringLiteral("pwd_tip")));
    }
    // The account's hint is its text while it has no focus; with the focus in it, it is drawn.
    if (auto* user = dynamic_cast<CEditUI*>(Find(kUserEdit))) {
        user->SetPlaceholder(Lang(QStringLiteral("username")));
    }
    ShowPlaceholderLook();
    Select(kAutoBox, settings.AutoLogin());
    Select(kRememberBox, settings.RememberPassword());
    // Reading order, then the title bar.
    pm_.SetTabOrder({Find(kUserEdit), Find(kPasswordEdit), Find(kRememberBox), Find(kAutoBox),
                     Find(kLoginButton), Find(QStringLiteral("register_lab")),
                     Find(QStringLiteral("getpwd_lab")), Find(QStringLiteral("minbtn")),
                     Find(QStringLiteral("closebtn"))});
    // Typing goes where something is missing: the account, the password, else the button.
    if (settings.username.isEmpty()) {
        pm_.SetFocusNeeded(Find(kUserEdit));
    } else if (settings.password.isEmpty()) {
        pm_.SetFocusNeeded(Find(kPasswordEdit));
    } else {
        pm_.SetFocusNeeded(Find(kLoginButton));
    }
    if (IsSelected(kAutoBox)) {
        StartLogin();
    }
}

void LoginWindow::ReadSite() {
    // The same reading as the main window's links: the stored value is decoded, and one that
    // could not be opened safely keeps the built-in site.
    MainLinks links = DefaultMainLinks(site_);
    if (ReadMainLinks(VersionUrlFiles::Current(), links)) {
        site_ = links.home;
    }
}

void LoginWindow::OpenLink(const QString& link, QStringView what) {
    if (const std::optional<QUrl> url = CheckWebLink(link, what)) {
        const QString address = url->toString(QUrl::FullyEncoded);
        if (const QString why = OpenFailureMessage(hooks_.openUrl(address), address);
            !why.isEmpty()) {
            MessageBox::Ask(this, QStringLiteral("ok"), why);
        }
    }
}

void LoginWindow::OnClick(const QString& sender) {
    if (sender == QLatin1String("closebtn")) {
        // The whole client ends, a running login included.
        hooks_.quit();
    } else if (sender == QLatin1String("minbtn")) {
        Minimize();
    } else if (sender == kLoginButton) {
        StartLogin();
    } else if (sender == kRememberBox || sender == QLatin1String("remepwd_lab") ||
               sender == kAutoBox || sender == QLatin1String("auto_lab")) {
        OptionClicked(sender);
    } else if (sender == QLatin1String("register_lab")) {
        OpenLink(RegisterUrl(), u"registration page");
    } else if (sender == QLatin1String("getpwd_lab")) {
        OpenLink(LostPasswordUrl(), u"lost-password page");
    }
}

// The click arrives before an option flips itself, so the states read here are the states
// before the click; a box flips itself, a label's click sets its box here.
void LoginWindow::OptionClicked(const QString& sender) {
    const bool remember = sender == kRememberBox || sender == QLatin1String("remepwd_lab");
    const LoginOptions next =
        FlipLoginOption({IsSelected(kRememberBox), IsSelected(kAutoBox)},
                        remember ? LoginOption::kRememberPassword : LoginOption::kAutoLogin);
    if (sender != kRememberBox) {
        Select(kRememberBox, next.rememberPassword);
    }
    if (sender != kAutoBox) {
        Select(kAutoBox, next.autoLogin);
    }
    // Switching an option off holds at once; switching one on only with a login that
    // succeeds (HandOver), so a login that fails leaves no automatic login for the next start.
    ClientSettings& settings = context_.settings;
    settings.SetRememberPassword(settings.RememberPassword() && next.rememberPassword);
    settings.SetAutoLogin(settings.AutoLogin() && next.autoLogin);
}

void LoginWindow::StartLogin() {
    EnableLogin(false);
    CControlUI* userEdit = Find(kUserEdit);
    CControlUI* passwordEdit = Find(kPasswordEdit);
    QString user = userEdit != nullptr ? userEdit->GetText() : QString();
    if (user == Lang(QStringLiteral("username"))) {
        user.clear();  // the placeholder: nothing typed (no account name looks like it)
    }
    const QString password = passwordEdit != nullptr ? passwordEdit->GetText() : QString();
    const QString error = LoginInputError(user, password);
    if (!error.isEmpty()) {
        ShowTip(Lang(error), true);
        EnableLogin(true);
        return;
    }

    ClientSettings& settings = context_.settings;
    settings.username = WideToMultiByte(user, kCodePageAnsi);
    settings.password = WideToMultiByte(password, kCodePageAnsi);

    // The worker shows its progress text through the window's queue; once the window is gone
    // the call is dropped.
    LoginUi ui;
    ui.showTip = [poster = Poster()](const QString& text) {
        poster.Call(
            [text](CWindowWnd& window) { static_cast<LoginWindow&>(window).ShowTip(text, false); });
    };
    context_.login->status.store(login_status::kRunning);
    hooks_.startLogin(std::move(ui), CaptureLoginRequest(context_.settings, context_.http));
    SetTimer(kStatusTimer, kStatusPeriodMs);
}

void LoginWindow::PollStatus() {
    const int status = context_.login->status.load();
    switch (status) {
        case login_status::kIdle:
        case login_status::kRunning:
            return;
        case login_status::kSucceeded:
            KillTimer(kStatusTimer);
            HandOver();
            return;
        case login_status::kRefused:
            KillTimer(kStatusTimer);
            ShowTip(
                JoinDetail(Lang(QStringLiteral("str_logfailed")), context_.login->FailureText()),
                true);
            EnableLogin(true);
            return;
        case login_status::kNetworkError:
        case login_status::kNameNotResolved:
        case login_status::kTimedOut: {
            KillTimer(kStatusTimer);
            const char* key = status == login_status::kNetworkError      ? "str_login_neterr"
                              : status == login_status::kNameNotResolved ? "str_login_domerr"
                                                                         : "str_login_timeout";
            ShowTip(Lang(QString::fromLatin1(key)), true);
            EnableLogin(true);
            return;
        }
        default:
            // Not a status the worker sets; treated as a failed exchange rather than waited on.
            KillTimer(kStatusTimer);
            WriteLog(QStringLiteral("未知的登录状态 ") + QString::number(status));
            ShowTip(Lang(QStringLiteral("str_login_neterr")), true);
            EnableLogin(true);
            return;
    }
}

void LoginWindow::HandOver() {
    MainWindow* frame = hooks_.makeMain(context_.login->Answer(), site_);
    if (frame == nullptr || !OpenMainAfterLogin(frame)) {
        // Nothing to hand over to: stay, so the user can try again or quit.
        ShowTip(Lang(QStringLiteral("str_logfailed")), true);
        EnableLogin(true);
        return;
    }
    handedOver_ = true;
    // The options as the user left them, now that a login succeeded with them.
    ClientSettings& settings = context_.settings;
    settings.SetRememberPassword(IsSelected(kRememberBox));
    settings.SetAutoLogin(IsSelected(kAutoBox));
    Close(1);
}

void LoginWindow::ShowTip(const QString& text, bool error) {
    if (CControlUI* tips = Find(kTips)) {
        tips->ApplyAttributeList(QString::fromLatin1(error ? kTipError : kTipNormal));
        tips->SetText(text);
    }
}

void LoginWindow::SetText(const QString& name, const QString& text) {
    if (CControlUI* control = Find(name)) {
        control->SetText(text);
    }
}

bool LoginWindow::IsSelected(const QString& name) const {
    auto* option = dynamic_cast<COptionUI*>(Find(name));
    return option != nullptr && option->IsSelected();
}

void LoginWindow::Select(const QString& name, bool selected) {
    if (auto* option = dynamic_cast<COptionUI*>(Find(name))) {
        option->Selected(selected);
    }
}

void LoginWindow::EnableLogin(bool enabled) {
    CControlUI* button = Find(kLoginButton);
    if (button == nullptr) {
        return;
    }
    button->SetEnabled(enabled);
    // Disabling the button pushed the keyboard focus on to the links; give it back unless the
    // user went on typing meanwhile.
    if (enabled && IsWindow()) {
        CControlUI* focus = pm_.GetFocus();
        if (focus == nullptr || focus->GetClass() != QLatin1String("EditUI")) {
            pm_.SetFocus(button);
        }
    }
}

void OpenLoginWindow(AppContext& context) {
    // Deletes itself when its window goes: after a successful login, or never, when its close
    // button ends the client.
    auto* login = new LoginWindow(context);
    login->Open();
}

}  // namespace rideze
