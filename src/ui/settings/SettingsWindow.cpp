/*
 * A settings window that shows the client's stored settings as options, edits and lists, and
 * writes each change back into `context_.settings`. On "windowinit" it fills every control from
 * the settings. Each click's control name then goes down a chain of handlers, and the first one
 * that owns the name acts on it. Most changes are stored at once, but a new language waits for
 * "ok", and so does a manual proxy when another mode is stored. Tools that need root go through
 * the `hooks_` functions, whose defaults share one RemoteTools on the helper bus; their answers
 * come back to the window through a WindowPoster. A timer keeps the section tab in step with the
 * page's scroll position, and the trusted-network and program lists are rebuilt from the settings
 * whenever those change.
 */
#include "ui/settings/SettingsWindow.h"

#include <QDir>
#include <algorithm>

#include "core/Allowlists.h"
#include "core/AppPrograms.h"
#include "core/DesktopLaunch.h"
#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/ProxySetting.h"
#include "core/SettingRules.h"
#include "core/Settings.h"
#include "core/TextConversions.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/SystemMessageBox.h"
#include "ui/common/MessageBox.h"
#include "ui/settings/AttemptView.h"
#include "ui/settings/HostsEditor.h"
#include "ui/toolkit/UIScrollPage.h"

namespace rideze {

namespace {

// The four section tabs in page order. Index i is the same i in `tabs_` and `kSettingSectionTops`,
// so OnClick scrolls tab i to section top i, and OnTimer maps a scroll position back to an index.
const char* const kTabNames[4] = {"normal_opt", "proxy_opt", "dns_opt", "tools_opt"};

// Controls whose text is the language text of their own name. The last five are this
// layout's own captions.
const char* const kLabelledControls[] = {
    "advanced_title",
    "normal_opt",
    "tools_opt",
    "proxy_opt",
    "dns_opt",
    "language",
    "remepwdlabel",
    "autolabel",
    "autorunalbel",
    "reconnlabel",
    "l2tplabel",
    "hidelabel",
    "hostsbtn",
    "cleardnsbtn",
    "optUserDnsSetting",
    "killswitchlabel",
    "lanlabel",
    "uninstall_openvpn_btn",
    "uninstall_ipsec_btn",
    "recove_route_btn",
    "attemptbtn",
    "noproxy_lab",
    "autosetting_lab",
    "setting_lab",
    "server",
    "port",
    "reset",
    "ok",
    "tools_title",
    "proxy_title",
    "setting_title",
    "dns_title",
    "defaultdns_title",
    "chslabel",
    "chtlabel",
    "englabel",
    "autoconn_title",
    "connect_start",
    "startofflabel",
    "startlastlabel",
    "startfastlabel",
    "untrustedlabel",
    "trusted_title",
    "trusted_none",
    "apps_title",
    "apps_hint",
    "appadd",
    "apps_none",
};

// The start choices' options, by StartConnect.
const char* const kStartOptions[] = {"startoffopt", "startlastopt", "startfastopt"};
// The labels beside the start options, in the same order, so a click on option i or on label i
// picks the same mode.
const char* const kStartLabels[] = {"startofflabel", "startlastlabel", "startfastlabel"};
// Index i pairs `kStartOptions[i]` and `kStartLabels[i]` with its mode. ShowStartConnect and
// OnAutoConnectClick walk all three arrays in step, so reordering only one of them would pair
// names with the wrong mode.
constexpr StartConnect kStartModes[] = {StartConnect::Off, StartConnect::LastServer,
                                        StartConnect::Fastest};

// A row of the trusted list is the option "trustednet_N" for the shown network N.
const QString kTrustedRowPrefix = QStringLiteral("trustednet_");
// Used both for each row's markup and for the list's height sum in FillTrustedList.
constexpr int kTrustedRowHeight = 26;
// The section around the list: its other lines, and the least height that lets the tools
// above it scroll to the top of the page.
constexpr int kAutoConnectFixedHeight = 144;
// Example: 3 networks give a list of 3*26+4 = 82 and 144+82 = 226, so the section stays at 300.
// With 7 networks the list is 186 and 144+186 = 330, so the section grows to 330.
constexpr int kAutoConnectMinHeight = 300;
// A row of the programs' list: the program's name, then its buttons "appbypass_N",
// "appthrough_N" and "appremove_N" for shown program N.
const QString kAppBypassPrefix = QStringLiteral("appbypass_");
// Each row's buttons are named by prefix plus the shown index, and OnAppsClick parses that index
// back from the text after the prefix.
const QString kAppThroughPrefix = QStringLiteral("appthrough_");
// The row's remove button is 64 wide; its other two buttons are 104.
const QString kAppRemovePrefix = QStringLiteral("appremove_");
// Example: 2 programs give a list of 2*30+4 = 64 and a section of 136+64 = 200.
constexpr int kAppRowHeight = 30;
// The section around the list: its other lines.
constexpr int kAppsFixedHeight = 136;

// Converts the plain ASCII names of the tables above to QString.
QString L1(const char* text) {
    return QString::fromLatin1(text);
}

// Reads the stored proxy mode as an integer after trimming spaces. QByteArray::toInt gives 0 for
// text that is not a number.
int StoredProxyMode(const ClientSettings& settings) {
    return settings.proxy_mode.trimmed().toInt();
}

}  // namespace

// Each custom class name in the layout goes to CreateScrollPage, which is how "area" can be cast
// to CScrollPageUI in OnCreated.
CControlUI* SettingsWindow::BuilderCallbackImpl::CreateControl(const QString& className) {
    return CreateScrollPage(className);
}

// Empty hooks: every tool falls back to the RemoteTools defaults below.
SettingsWindow::SettingsWindow(AppContext& context) : SettingsWindow(context, Hooks{}) {}

SettingsWindow::SettingsWindow(AppContext& context, Hooks hooks)
    : WindowBase(QStringLiteral("SettingFrame"), QStringLiteral("setting.xml"), Kind::Framed),
      context_(context),
      hooks_(std::move(hooks)),
      chosenLanguage_(CurrentLanguageCode()) {
    // RemoteTools is built only when at least one tool hook is missing. One RemoteTools on one bus
    // then serves every missing hook. When all six are given, no RemoteTools is made and
    // `helperBus` is never called.
    if (!hooks_.flushDns || !hooks_.repairRoutes || !hooks_.removeTunnelDevice ||
        !hooks_.removeIpsecFiles || !hooks_.writeHostsEntry || !hooks_.liftKillSwitch) {
        // Without a given bus, the default tools use the system bus.
        if (!hooks_.helperBus) {
            hooks_.helperBus = [] { return QDBusConnection::systemBus(); };
        }
        remoteTools_ = std::make_unique<RemoteTools>(hooks_.helperBus);
        // The defaults capture this raw pointer rather than the unique_ptr. `remoteTools_` keeps
        // the object alive alongside `hooks_`, and both are members of this window.
        RemoteTools* tools = remoteTools_.get();
        if (!hooks_.flushDns) {
            hooks_.flushDns = [tools](ToolAnswer done) { tools->FlushDns(std::move(done)); };
        }
        if (!hooks_.repairRoutes) {
            hooks_.repairRoutes = [tools](ToolAnswer done) {
                tools->RepairRoutes(std::move(done));
            };
        }
        if (!hooks_.removeTunnelDevice) {
            hooks_.removeTunnelDevice = [tools](ToolStatus status, DeviceRemovalAnswer done) {
                tools->RemoveTunnelDevice(std::move(status), std::move(done));
            };
        }
        if (!hooks_.removeIpsecFiles) {
            hooks_.removeIpsecFiles = [tools](ToolStatus status, ToolAnswer done) {
                tools->RemoveIpsecFiles(std::move(status), std::move(done));
            };
        }
        if (!hooks_.writeHostsEntry) {
            hooks_.writeHostsEntry = [tools](const QString& address, ToolAnswer done) {
                tools->WriteHostsEntry(address, std::move(done));
            };
        }
        if (!hooks_.liftKillSwitch) {
            // Lifting the kill switch is fire-and-forget: it takes no answer.
            hooks_.liftKillSwitch = [tools] { tools->LiftKillSwitch(); };
        }
    }
}

// The listener registered in OnWindowInit captures `this`, so it is removed here before the window
// goes.
SettingsWindow::~SettingsWindow() {
    if (context_.networks) {
        context_.networks->Unsubscribe(networkListener_);
    }
}

// Caches controls by name. Any of them may be null when the layout lacks it, which is why every
// use goes through SetCheck, IsOn or a null test. The scroll timer starts only when the scroll
// page exists.
void SettingsWindow::OnCreated() {
    area_ = dynamic_cast<CScrollPageUI*>(Find(QStringLiteral("area")));
    for (int i = 0; i < 4; ++i) {
        tabs_[i] = dynamic_cast<COptionUI*>(Find(L1(kTabNames[i])));
    }
    remePwdOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("remepwdopt")));
    autoOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("autoopt")));
    l2tpOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("l2tpopt")));
    hideOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("hideopt")));
    autorunOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("autorunopt")));
    reconnOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("reconnopt")));
    killSwitchOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("killswitchopt")));
    lanOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("lanopt")));
    untrustedOpt_ = dynamic_cast<COptionUI*>(Find(QStringLiteral("untrustedopt")));
    status_ = Find(QStringLiteral("status"));
    if (area_ != nullptr) {
        pm_.SetTimer(area_, kScrollTimer, kScrollTimerMs);
    }
}

// Escape leaves the same way as the close button and reports the key as handled.
bool SettingsWindow::OnEscape() {
    Finish();
    return true;
}

// Every way out (escape, the close button, "ok") passes here, so the scroll timer is always
// stopped before the window closes with code 1.
void SettingsWindow::Finish() {
    if (area_ != nullptr) {
        pm_.KillTimer(area_, kScrollTimer);
    }
    Close(1);
}

// A timer message from another control, or with another timer id, is ignored; a click is
// dispatched by its sender's name.
void SettingsWindow::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        OnWindowInit();
    } else if (msg.sType == QLatin1String("timer")) {
        if (msg.pSender == area_ && msg.wParam == kScrollTimer) {
            OnTimer();
        }
    } else if (msg.sType == QLatin1String("click") && msg.pSender != nullptr) {
        OnClick(msg.pSender->GetName());
    }
}

// ---- Opening ---------------------------------------------------------------------------------

void SettingsWindow::OnWindowInit() {
    // The IPsec policy is re-read from its store on each opening. Its value is kept so that Ok
    // writes only when the switch ended up different.
    context_.ipsec.SetAllowed(IpsecPolicy::Read());
    openingIpsecAllowed_ = context_.ipsec.Allowed();
    const ClientSettings& s = context_.settings;
    SetCheck(remePwdOpt_, s.RememberPassword());
    SetCheck(autoOpt_, s.AutoLogin());
    SetCheck(l2tpOpt_, context_.ipsec.Allowed());

    // `chosenLanguage_` was set to this same code in the constructor, so Ok sees no change unless
    // a language option is clicked.
    const QString code = CurrentLanguageCode();
    Select(LanguageOptionFor(code));
    Relabel(code);

    // The layout leaves these off; only a stored "on" changes them.
    if (s.Autorun()) {
        SetCheck(autorunOpt_, true);
    }
    if (s.Reconnect()) {
        SetCheck(reconnOpt_, true);
    }
    if (s.Hide()) {
        SetCheck(hideOpt_, true);
    }
    // Unlike the three above, these follow the stored value both ways.
    SetCheck(killSwitchOpt_, s.BlockOutside());
    SetCheck(lanOpt_, s.AllowLan());
    ShowStartConnect(StartConnectOf(s.connect_at_start));
    SetCheck(untrustedOpt_, s.ConnectUntrusted());
    FillTrustedList();
    FillAppList();
    // Subscribes once: a nonzero listener id marks it done, so a repeated "windowinit" adds no
    // second listener.
    if (context_.networks && networkListener_ == 0) {
        networkListener_ = context_.networks->Subscribe([this] { FillTrustedList(); });
    }

    // Only the manual mode enables the edits and fills them with the stored address and port. Any
    // stored value other than the system or manual mode shows "noproxy".
    proxyChoice_ = StoredProxyMode(context_.settings);
    if (proxyChoice_ == kProxySystem) {
        Select(QStringLiteral("autosetting"));
    } else if (proxyChoice_ == kProxyManual) {
        Select(QStringLiteral("setting"));
        // These are enabled here only for a stored manual proxy; ChooseProxy enables or disables
        // the two edits as the choice changes.
        for (const char* name : {"server_edit", "port_edit", "ok"}) {
            if (CControlUI* c = Find(L1(name))) {
                c->SetEnabled(true);
            }
        }
        if (CControlUI* c = Find(QStringLiteral("server_edit"))) {
            c->SetText(AnsiToWide(s.proxy_addr));
        }
        if (CControlUI* c = Find(QStringLiteral("port_edit"))) {
            c->SetText(AnsiToWide(s.proxy_port));
        }
    } else {
        Select(QStringLiteral("noproxy"));
    }

    // The user DNS option is always shown disabled.
    if (CControlUI* c = Find(QStringLiteral("optUserDnsSetting"))) {
        c->SetEnabled(false);
    }
    FillDnsList();
}

// Rebuilds the default DNS list from the settings on each call. Each entry becomes both the name
// and the text of a label built from markup.
void SettingsWindow::FillDnsList() {
    auto* list = dynamic_cast<CContainerUI*>(Find(QStringLiteral("layoutDefaultDns")));
    if (list == nullptr) {
        return;
    }
    list->RemoveAll();
    for (const QByteArray& entry : context_.settings.DnsList) {
        const QString text = AnsiToWide(entry);
        auto* row = new CLabelUI;
        row->ApplyAttributeList(
            QStringLiteral("name=\"%1\" text=\"%1\" height=\"20\" width=\"130\" align=\"left\" "
                           "textpadding=\"5,5,5,0\" textcolor=\"#FF666666\"")
                .arg(text));
        list->Add(row);
    }
}

// Switches the language and reloads its table. Each control named in kLabelledControls then gets
// the text found under its own name; names the layout lacks are skipped. Last, other windows are
// retitled.
void SettingsWindow::Relabel(const QString& code) {
    SelectLanguage(code);
    LoadLanguageTable();
    for (const char* name : kLabelledControls) {
        if (CControlUI* c = Find(L1(name))) {
            c->SetText(Lang(L1(name)));
        }
    }
    RetitleWindows();
}

// ---- Section tabs ----------------------------------------------------------------------------

void SettingsWindow::OnTimer() {
    // Runs every kScrollTimerMs. If several tabs read as on, the last one wins as the current tab.
    // SectionTabAt picks the tab for the scroll position, and a negative answer leaves the tabs as
    // they are.
    if (area_ == nullptr) {
        return;
    }
    const int y = area_->GetScrollPos();
    lastScrollY_ = y;
    lastScrollX_ = 0;
    int selected = -1;
    for (int i = 0; i < 4; ++i) {
        if (IsOn(tabs_[i])) {
            selected = i;
        }
    }
    const int tab = SectionTabAt(y, selected);
    if (tab >= 0 && tabs_[tab] != nullptr) {
        tabs_[tab]->Selected(true);
    }
}

// ---- Clicks ----------------------------------------------------------------------------------

void SettingsWindow::OnClick(const QString& name) {
    // A tab click only scrolls to its section's top; the next timer tick then selects the tab from
    // the new position.
    for (int i = 0; i < 4; ++i) {
        if (name == QLatin1String(kTabNames[i])) {
            if (area_ != nullptr) {
                area_->SetScrollPos(kSettingSectionTops[i]);
            }
            return;
        }
    }
    // Each handler returns true when it owns the name, which ends the chain. A name no handler
    // owns falls through to the plain buttons below.
    if (OnCheckClick(name) || OnLabelClick(name) || OnLanguageClick(name) || OnProxyClick(name) ||
        OnToolClick(name) || OnAutoConnectClick(name) || OnAppsClick(name)) {
        return;
    }
    if (name == QLatin1String("optUserDnsSetting")) {
        ClientSettings& s = context_.settings;
        // Toggles the stored text: "true" becomes "false", and anything else, empty included,
        // becomes "true".
        s.SetUseDns(s.UseDns() == "true" ? QByteArrayLiteral("false") : QByteArrayLiteral("true"));
    } else if (name == QLatin1String("reset")) {
        Reset();
    } else if (name == QLatin1String("ok")) {
        Ok();
    } else if (name == QLatin1String("closebtn")) {
        Finish();
    }
}

// The option's click comes before it flips: its new state is the opposite of what it shows.
bool SettingsWindow::OnCheckClick(const QString& name) {
    ClientSettings& s = context_.settings;
    if (name == QLatin1String("remepwdopt")) {
        FlipLoginOption(LoginOption::kRememberPassword, remePwdOpt_);
    } else if (name == QLatin1String("autoopt")) {
        FlipLoginOption(LoginOption::kAutoLogin, autoOpt_);
    } else if (name == QLatin1String("reconnopt")) {
        // The option flips itself after this click, so the value stored is the opposite of what it
        // shows now.
        s.SetReconnect(!IsOn(reconnOpt_));
    } else if (name == QLatin1String("hideopt")) {
        s.SetHide(!IsOn(hideOpt_));
    } else if (name == QLatin1String("killswitchopt")) {
        // Goes through SetKillSwitch so that turning it off also lifts the block right away.
        SetKillSwitch(!IsOn(killSwitchOpt_));
    } else if (name == QLatin1String("lanopt")) {
        s.SetAllowLan(!IsOn(lanOpt_));
    } else if (name == QLatin1String("l2tpopt")) {
        // Only changed in memory here; Ok writes it when it differs from the opening value, and
        // Reset writes it at once.
        context_.ipsec.SetAllowed(!IsOn(l2tpOpt_));
    } else if (name == QLatin1String("autorunopt")) {
        // Autorun also updates the desktop start entry at once, so the start at login follows the
        // box.
        const bool on = !IsOn(autorunOpt_);
        s.SetAutorun(on);
        UpdateAutorunEntry(on);
    } else {
        return false;
    }
    return true;
}

// Stores the switch. Turning it off also calls `liftKillSwitch`, so the block goes now rather than
// at the next connection; turning it on does nothing more here.
void SettingsWindow::SetKillSwitch(bool on) {
    context_.settings.SetBlockOutside(on);
    if (!on) {
        hooks_.liftKillSwitch();
    }
}

// Labels flip their option themselves.
bool SettingsWindow::OnLabelClick(const QString& name) {
    // A label does not flip its option, so each branch flips the option first and then stores from
    // it. This is the reverse order of OnCheckClick.
    ClientSettings& s = context_.settings;
    if (name == QLatin1String("remepwdlabel")) {
        // Passing nullptr makes FlipLoginOption set both options itself.
        FlipLoginOption(LoginOption::kRememberPassword, nullptr);
    } else if (name == QLatin1String("autolabel")) {
        FlipLoginOption(LoginOption::kAutoLogin, nullptr);
    } else if (name == QLatin1String("reconnlabel")) {
        SetCheck(reconnOpt_, !IsOn(reconnOpt_));
        s.SetReconnect(IsOn(reconnOpt_));
    } else if (name == QLatin1String("hidelabel")) {
        SetCheck(hideOpt_, !IsOn(hideOpt_));
        s.SetHide(IsOn(hideOpt_));
    } else if (name == QLatin1String("killswitchlabel")) {
        SetCheck(killSwitchOpt_, !IsOn(killSwitchOpt_));
        SetKillSwitch(IsOn(killSwitchOpt_));
    } else if (name == QLatin1String("lanlabel")) {
        SetCheck(lanOpt_, !IsOn(lanOpt_));
        s.SetAllowLan(IsOn(lanOpt_));
    } else if (name == QLatin1String("l2tplabel")) {
        SetCheck(l2tpOpt_, !IsOn(l2tpOpt_));
        context_.ipsec.SetAllowed(IsOn(l2tpOpt_));
    } else if (name == QLatin1String("autorunalbel")) {
        SetCheck(autorunOpt_, !IsOn(autorunOpt_));
        s.SetAutorun(IsOn(autorunOpt_));
        UpdateAutorunEntry(IsOn(autorunOpt_));
    } else {
        return false;
    }
    return true;
}

// An option or its label is named code+"opt" or code+"label". Example: "chtlabel" selects "chtopt"
// and sets `chosenLanguage_` to "cht". Nothing is applied until Ok.
bool SettingsWindow::OnLanguageClick(const QString& name) {
    static const char* const kCodes[] = {"chs", "cht", "eng"};
    for (const char* code : kCodes) {
        const QString c = L1(code);
        if (name == c + QStringLiteral("opt") || name == c + QStringLiteral("label")) {
            Select(c + QStringLiteral("opt"));
            chosenLanguage_ = c;
            return true;
        }
    }
    return false;
}

bool SettingsWindow::OnProxyClick(const QString& name) {
    // The option and its label both pick the same mode.
    if (name == QLatin1String("noproxy") || name == QLatin1String("noproxy_lab")) {
        ChooseProxy(kProxyNone);
    } else if (name == QLatin1String("autosetting") || name == QLatin1String("autosetting_lab")) {
        ChooseProxy(kProxySystem);
    } else if (name == QLatin1String("setting") || name == QLatin1String("setting_lab")) {
        ChooseProxy(kProxyManual);
    } else {
        return false;
    }
    return true;
}

// No proxy and the system proxy act at once; the manual one waits for "ok".
void SettingsWindow::ChooseProxy(int mode) {
    // The mode indexes this table, so it must be 0, 1 or 2.
    static const char* const kOptions[] = {"noproxy", "autosetting", "setting"};
    Select(L1(kOptions[mode]));
    const bool manual = mode == kProxyManual;
    for (const char* edit : {"server_edit", "port_edit"}) {
        if (CControlUI* c = Find(L1(edit))) {
            c->SetEnabled(manual);
        }
    }
    // No proxy and the system proxy are stored now. `proxyChoice_` records every choice, so Ok can
    // tell that a manual proxy is still waiting.
    if (!manual) {
        ApplyProxyMode(mode, {}, {});
    }
    proxyChoice_ = mode;
}

// Returns false and leaves the settings untouched when a manual server or port gets error text
// from ProxyValueError. Otherwise it stores the mode and then takes the proxy either from the
// given values or from the settings and `browserProxy`.
bool SettingsWindow::ApplyProxyMode(int mode, const QString& server, const QString& port) {
    ClientSettings& s = context_.settings;
    if (mode == kProxyManual && !ProxyValueError(server, port).isEmpty()) {
        return false;
    }
    s.proxy_mode = QByteArray::number(mode);
    // The proxy in force is kept beside the choice, as the settings show it; each connection
    // takes it from there.
    const ProxyEndpoint proxy = mode == kProxyManual ? ProxyEndpoint{server, port}
                                                     : ProxyOfSettings(s, context_.browserProxy);
    // An unset proxy leaves the previously stored address and port in place.
    if (proxy.IsSet()) {
        s.proxy_addr = WideToMultiByte(proxy.host, kCodePageAnsi);
        s.proxy_port = WideToMultiByte(proxy.port, kCodePageAnsi);
    }
    return true;
}

// ---- Reset and ok ----------------------------------------------------------------------------

void SettingsWindow::Reset() {
    // Reset writes the system language at once instead of waiting for Ok. An option is selected
    // only for the three codes this window offers.
    chosenLanguage_ = SystemLanguageCode();
    WriteLanguageSetting(chosenLanguage_);
    if (chosenLanguage_ == QLatin1String("chs") || chosenLanguage_ == QLatin1String("cht") ||
        chosenLanguage_ == QLatin1String("eng")) {
        Select(chosenLanguage_ + QStringLiteral("opt"));
    }

    // Defaults go straight into the settings. The IPsec switch is written now, and the autorun
    // entry is touched only when autorun was on.
    ClientSettings& s = context_.settings;
    s.SetRememberPassword(true);
    s.SetAutoLogin(false);
    s.SetHide(true);
    s.SetReconnect(true);
    s.SetBlockOutside(false);
    s.SetAllowLan(false);
    s.connect_at_start = StoredStartConnect(StartConnect::Off);
    s.SetConnectUntrusted(false);
    context_.ipsec.SetAllowed(false);
    context_.ipsec.Write();
    if (s.Autorun()) {
        s.SetAutorun(false);
        UpdateAutorunEntry(false);
    }

    // The options are then set from the stored values, so they show exactly what was written.
    SetCheck(remePwdOpt_, s.RememberPassword());
    SetCheck(autoOpt_, s.AutoLogin());
    SetCheck(l2tpOpt_, context_.ipsec.Allowed());
    SetCheck(autorunOpt_, s.Autorun());
    SetCheck(reconnOpt_, s.Reconnect());
    SetCheck(hideOpt_, s.Hide());
    SetCheck(killSwitchOpt_, s.BlockOutside());
    SetCheck(lanOpt_, s.AllowLan());
    ShowStartConnect(StartConnect::Off);
    SetCheck(untrustedOpt_, s.ConnectUntrusted());

    // The proxy goes back to none and is stored at once, and the edits are disabled.
    ChooseProxy(kProxyNone);
}

void SettingsWindow::Ok() {
    // Language work happens only when the chosen language differs from the current one. Both hooks
    // are optional.
    if (chosenLanguage_ != CurrentLanguageCode()) {
        context_.settings.language = WideToMultiByte(chosenLanguage_, kCodePageAnsi);
        WriteLanguageSetting(chosenLanguage_);
        Relabel(chosenLanguage_);
        if (hooks_.applyLanguage) {
            hooks_.applyLanguage(chosenLanguage_);
        }
        if (hooks_.refreshCatalogue) {
            hooks_.refreshCatalogue();
        }
    }

    // The edits are checked and stored only when the manual mode is chosen while another mode is
    // stored.
    if (proxyChoice_ != StoredProxyMode(context_.settings) && proxyChoice_ == kProxyManual) {
        const CControlUI* serverEdit = Find(QStringLiteral("server_edit"));
        const CControlUI* portEdit = Find(QStringLiteral("port_edit"));
        const QString server = serverEdit != nullptr ? serverEdit->GetText() : QString();
        const QString port = portEdit != nullptr ? portEdit->GetText() : QString();
        // The host label is checked first, then the port, each with its own message. Returning
        // leaves the window open so the user can correct the value.
        if (!IsProxyHostLabel(server)) {
            MessageBox::Ask(this, QStringLiteral("ok"), Lang(QStringLiteral("adress_error")));
            return;
        }
        if (!IsPortNumber(port)) {
            MessageBox::Ask(this, QStringLiteral("ok"), Lang(QStringLiteral("port_error")));
            return;
        }
        // A label may still be too long for a host name: no proxy is kept that a connection
        // could not use, and the user hears why.
        if (!ApplyProxyMode(kProxyManual, server, port)) {
            MessageBox::Ask(this, QStringLiteral("ok"), Lang(QStringLiteral("adress_error")));
            return;
        }
    }

    // The L2TP tunnel reads the switch at its next dial (it travels with each connect), so
    // the machine needs no restart for it: the value is only kept.
    if (context_.ipsec.Allowed() != openingIpsecAllowed_) {
        context_.ipsec.Write();
    }

    // Reached only when every check above passed.
    Finish();
}

// ---- Tools -----------------------------------------------------------------------------------

bool SettingsWindow::OnToolClick(const QString& name) {
    if (name == QLatin1String("hostsbtn")) {
        // The file is root's: an editor of the desktop could not save it. The client's own
        // window shows it and has the service write the client's line.
        HostsEditor::Hooks hosts;
        // The editor writes through this window's own hook, so a hook given to this window reaches
        // the editor too.
        hosts.writeEntry = hooks_.writeHostsEntry;
        (new HostsEditor(std::move(hosts)))->RunModal(this);
    } else if (name == QLatin1String("attemptbtn")) {
        AttemptView::Hooks attempt;
        // The attempt view runs the steps given in this window's hooks.
        attempt.steps = hooks_.attemptSteps;
        (new AttemptView(std::move(attempt)))->RunModal(this);
    } else if (name == QLatin1String("cleardnsbtn")) {
        FlushDns();
    } else if (name == QLatin1String("uninstall_openvpn_btn")) {
        RemoveTunnelDevice();
    } else if (name == QLatin1String("uninstall_ipsec_btn")) {
        // IPsec removal uses the shared path. The tunnel device has its own, because its answer is
        // a DeviceRemoval rather than ok and failure text.
        RemoveThroughService(hooks_.removeIpsecFiles);
    } else if (name == QLatin1String("recove_route_btn")) {
        RestoreRoutes();
    } else {
        return false;
    }
    return true;
}

// Success means only that the service started the flush; its exit code is not examined.
void SettingsWindow::FlushDns() {
    // The answer reaches the window through the poster, captured by value, and never through
    // `this`. Failure text is shown in the status line, and then a message box says ok or failed,
    // so both can appear for one answer.
    const WindowPoster poster = Poster();
    hooks_.flushDns([poster](bool ok, const QString& failure) {
        poster.Call([ok, failure](CWindowWnd& window) {
            auto& self = static_cast<SettingsWindow&>(window);
            if (!failure.isEmpty()) {
                self.ShowStatus(failure);
            }
            if (ok) {
                MessageBox::Ask(&self, QStringLiteral("ok"),
                                Lang(QStringLiteral("msg_clear_dns_cache_ok")));
            } else {
                MessageBox::Ask(&self, QStringLiteral("cleardns"),
                                Lang(QStringLiteral("msg_clear_dns_cache_failed")));
            }
        });
    });
}

// Three endings: ok shows the success key, failure text is shown as it is, and no text at all
// means the tool never ran, which gets a system message box plus the failure key.
void SettingsWindow::RestoreRoutes() {
    const WindowPoster poster = Poster();
    hooks_.repairRoutes([poster](bool ok, const QString& failure) {
        poster.Call([ok, failure](CWindowWnd& window) {
            auto& self = static_cast<SettingsWindow&>(window);
            if (ok) {
                self.ShowStatus(QStringLiteral("str_route_recove_ok"));
            } else if (!failure.isEmpty()) {
                self.ShowStatus(failure);
            } else {
                // The service could not start the route tool.
                platform::messageBox().Show(Lang(QStringLiteral("str_deleteroutefail")));
                self.ShowStatus(QStringLiteral("str_route_recove_fail"));
            }
        });
    });
}

// Status keys stream to the window through StatusReporter while the service works. The final
// answer only adds failure text, and when that is empty it adds nothing.
void SettingsWindow::RemoveThroughService(
    const std::function<void(ToolStatus, ToolAnswer)>& removal) {
    const WindowPoster poster = Poster();
    const StatusReport report = StatusReporter();
    removal(report, [poster](bool, const QString& failure) {
        if (failure.isEmpty()) {
            return;  // the service's last status key says how it ended
        }
        poster.Call([failure](CWindowWnd& window) {
            static_cast<SettingsWindow&>(window).ShowStatus(failure);
        });
    });
}

// The message is built inside the answer itself, and only the finished text is posted. "Removed"
// fills the device's name into its language text; "Failed" prefers the service's own failure text
// over the generic one.
void SettingsWindow::RemoveTunnelDevice() {
    const WindowPoster poster = Poster();
    hooks_.removeTunnelDevice(StatusReporter(), [poster](const DeviceRemoval& removal) {
        QString said;
        switch (removal.outcome) {
            case DeviceRemoval::Outcome::Removed:
                said = FillPlaceholder(Lang(QStringLiteral("str_tunnel_device_removed")),
                                       removal.device);
                break;
            case DeviceRemoval::Outcome::NothingToRemove:
                said = Lang(QStringLiteral("str_tunnel_device_none"));
                break;
            case DeviceRemoval::Outcome::Failed:
                said = removal.failure.isEmpty() ? Lang(QStringLiteral("str_tunnel_device_failed"))
                                                 : removal.failure;
                break;
        }
        poster.Call(
            [said](CWindowWnd& window) { static_cast<SettingsWindow&>(window).ShowStatus(said); });
    });
}

// Each key the service reports is posted to ShowStatus. The lambda holds the poster, not `this`.
StatusReport SettingsWindow::StatusReporter() const {
    const WindowPoster poster = Poster();
    return [poster](const QString& key) {
        poster.Call(
            [key](CWindowWnd& window) { static_cast<SettingsWindow&>(window).ShowStatus(key); });
    };
}

// Shows the language text for the key, or the key itself when the table has none. That is how
// plain failure text passes through the same call, and an empty key clears the line.
void SettingsWindow::ShowStatus(const QString& key) {
    if (status_ != nullptr) {
        status_->SetText(TextOr(Lang(key), key));
    }
}

// ---- Connecting by itself -------------------------------------------------------------------

bool SettingsWindow::OnAutoConnectClick(const QString& name) {
    ClientSettings& s = context_.settings;
    for (int i = 0; i < 3; ++i) {
        // A start option or its label selects the option and stores the mode at once.
        if (name == QLatin1String(kStartOptions[i]) || name == QLatin1String(kStartLabels[i])) {
            ShowStartConnect(kStartModes[i]);
            s.connect_at_start = StoredStartConnect(kStartModes[i]);
            return true;
        }
    }
    if (name == QLatin1String("untrustedopt")) {
        // The option flips itself after the click, while the label branch below sets it, and both
        // store the same new value.
        s.SetConnectUntrusted(!IsOn(untrustedOpt_));
    } else if (name == QLatin1String("untrustedlabel")) {
        s.SetConnectUntrusted(!IsOn(untrustedOpt_));
        SetCheck(untrustedOpt_, s.ConnectUntrusted());
    } else if (name.startsWith(kTrustedRowPrefix)) {
        // Example: "trustednet_2" with three shown networks gives index 2. A non-number or an
        // out-of-range index returns false so that later handlers in the chain still see the name.
        bool number = false;
        const qsizetype index = name.mid(kTrustedRowPrefix.size()).toInt(&number);
        if (!number || index < 0 || index >= shownNetworks_.size()) {
            return false;
        }
        // The row is an option that flips itself after this click, so the new trust is the
        // opposite of what it shows.
        SetTrusted(index, !IsOn(dynamic_cast<COptionUI*>(Find(name))));
    } else {
        return false;
    }
    return true;
}

// Selects the option for the mode; a mode not in kStartModes selects nothing.
void SettingsWindow::ShowStartConnect(StartConnect mode) {
    for (int i = 0; i < 3; ++i) {
        if (kStartModes[i] == mode) {
            Select(L1(kStartOptions[i]));
        }
    }
}

// Every stored entry with this uuid is removed first, so trusting never duplicates an entry and
// untrusting removes them all. If the formatted text, parsed back, no longer holds the network,
// the status line says the list is full.
void SettingsWindow::SetTrusted(qsizetype index, bool trusted) {
    const TrustedNetwork& network = shownNetworks_[index];
    ClientSettings& s = context_.settings;
    QList<TrustedNetwork> stored = ParseTrustedNetworks(s.trusted_networks);
    stored.removeIf([&](const TrustedNetwork& n) { return n.uuid == network.uuid; });
    if (trusted) {
        stored.append(network);
    }
    s.trusted_networks = FormatTrustedNetworks(stored);
    if (trusted && !ParseTrustedNetworks(s.trusted_networks).contains(network)) {
        ShowStatus(QStringLiteral("str_trusted_full"));
    }
}

// Rows show the known networks that pass both checks, then every stored trusted network the
// monitor does not list. That way a network that is not around can still be untrusted. The row
// names index `shownNetworks_`, which is rebuilt here each time.
void SettingsWindow::FillTrustedList() {
    auto* list = dynamic_cast<CContainerUI*>(Find(QStringLiteral("layoutTrusted")));
    if (list == nullptr) {
        return;
    }
    const QList<TrustedNetwork> trusted = ParseTrustedNetworks(context_.settings.trusted_networks);
    shownNetworks_.clear();
    if (context_.networks) {
        for (const NetworkMonitor::Network& known : context_.networks->Known()) {
            // The monitor checked both; checked again as they reach a row's markup.
            if (IsConnectionUuid(known.uuid) && IsNetworkName(known.name)) {
                // The uuid is lowercased before it is compared for equality with the stored uuids.
                shownNetworks_.append({known.uuid.toLower(), known.name});
            }
        }
    }
    for (const TrustedNetwork& n : trusted) {
        const bool shown = std::any_of(shownNetworks_.cbegin(), shownNetworks_.cend(),
                                       [&](const TrustedNetwork& s) { return s.uuid == n.uuid; });
        if (!shown) {
            shownNetworks_.append(n);
        }
    }

    // Rows of an earlier fill go; the "none" line stays, shown only without rows.
    for (int i = list->GetCount() - 1; i >= 0; --i) {
        if (CControlUI* row = list->GetItemAt(i); row->GetName().startsWith(kTrustedRowPrefix)) {
            list->Remove(row);
        }
    }
    if (CControlUI* none = Find(QStringLiteral("trusted_none"))) {
        none->SetVisible(shownNetworks_.isEmpty());
    }
    for (qsizetype i = 0; i < shownNetworks_.size(); ++i) {
        const TrustedNetwork& n = shownNetworks_[i];
        auto* row = new COptionUI;
        row->ApplyAttributeList(
            QStringLiteral("height=\"%1\" font=\"0\" textcolor=\"#FF333333\" align=\"left\" "
                           "textpadding=\"24,0,0,0\" normalimage=\"file='check_off.png' "
                           "dest='0,5,16,21'\" hotimage=\"file='check_off_hot.png' "
                           "dest='0,5,16,21'\" selectedimage=\"file='check_on.png' "
                           "dest='0,5,16,21'\"")
                .arg(kTrustedRowHeight));
        // Name and text set directly: a network's name never passes through markup.
        row->SetName(kTrustedRowPrefix + QString::number(i));
        row->SetText(n.name);
        row->SetToolTip(n.name);
        // A row starts checked when its uuid is among the stored trusted networks.
        row->Selected(std::any_of(trusted.cbegin(), trusted.cend(),
                                  [&](const TrustedNetwork& t) { return t.uuid == n.uuid; }));
        list->Add(row);
    }
    // At least one row's height is kept, so the "none" line fits when there are no rows.
    const int rows = std::max<int>(1, static_cast<int>(shownNetworks_.size()));
    const int listHeight = rows * kTrustedRowHeight + 4;
    list->SetFixedHeight(listHeight);
    if (CControlUI* section = Find(QStringLiteral("autoconn_section"))) {
        section->SetFixedHeight(
            std::max(kAutoConnectMinHeight, kAutoConnectFixedHeight + listHeight));
    }
}

// ---- Programs and the tunnel ------------------------------------------------------------------

bool SettingsWindow::OnAppsClick(const QString& name) {
    ClientSettings& s = context_.settings;
    // Adding trims the text and refuses a bad program or a full list with a status line. Adding a
    // program already stored changes nothing but still clears the field. Every outcome returns
    // true, since the name belonged here.
    if (name == QLatin1String("appadd")) {
        CControlUI* edit = Find(QStringLiteral("appedit"));
        const QString program = edit != nullptr ? edit->GetText().trimmed() : QString();
        if (!IsProgramToRoute(program)) {
            ShowStatus(QStringLiteral("str_apps_bad"));
            return true;
        }
        QStringList programs = ParseAppPrograms(s.app_programs);
        if (!programs.contains(program)) {
            if (programs.size() >= kMaxAppPrograms) {
                ShowStatus(QStringLiteral("str_apps_full"));
                return true;
            }
            programs.append(program);
            s.app_programs = FormatAppPrograms(programs);
        }
        if (edit != nullptr) {
            edit->SetText(QString());
        }
        ShowStatus(QString());
        FillAppList();
        return true;
    }
    // Gives -1 for text after the prefix that is not a number or is out of range for
    // `shownPrograms_`; callers then return false and let the chain go on.
    const auto indexAfter = [&](const QString& prefix) -> qsizetype {
        bool number = false;
        const qsizetype index = name.mid(prefix.size()).toInt(&number);
        return number && index >= 0 && index < shownPrograms_.size() ? index : -1;
    };
    // Bypass and through share one path and differ only in the flag passed to RouteProgramCommand.
    for (const QString& prefix : {kAppBypassPrefix, kAppThroughPrefix}) {
        if (!name.startsWith(prefix)) {
            continue;
        }
        const qsizetype index = indexAfter(prefix);
        if (index < 0) {
            return false;
        }
        // Without a `tunnelUp` hook there is no check, and the program is started regardless.
        if (hooks_.tunnelUp && !hooks_.tunnelUp()) {
            ShowStatus(QStringLiteral("str_apps_need_tunnel"));
            return true;
        }
        const QString& program = shownPrograms_[index];
        const QStringList command =
            RouteProgramCommand(QDir(AppDir()).filePath(QStringLiteral("rideze-cli")), program,
                                prefix == kAppThroughPrefix);
        // A `startProgram` hook replaces StartCommand when given.
        const bool started =
            hooks_.startProgram ? hooks_.startProgram(command) : StartCommand(command);
        if (status_ != nullptr) {
            status_->SetText(FillPlaceholder(Lang(started ? QStringLiteral("str_apps_started")
                                                          : QStringLiteral("str_apps_not_started")),
                                             program));
        }
        return true;
    }
    // Removal drops every stored entry equal to the shown text, then refills the rows.
    if (name.startsWith(kAppRemovePrefix)) {
        const qsizetype index = indexAfter(kAppRemovePrefix);
        if (index < 0) {
            return false;
        }
        QStringList programs = ParseAppPrograms(s.app_programs);
        programs.removeAll(shownPrograms_[index]);
        s.app_programs = FormatAppPrograms(programs);
        FillAppList();
        return true;
    }
    return false;
}

// `shownPrograms_` is what the buttons' indexes point into, so it is replaced in the same pass
// that rebuilds the rows.
void SettingsWindow::FillAppList() {
    auto* list = dynamic_cast<CContainerUI*>(Find(QStringLiteral("layoutApps")));
    if (list == nullptr) {
        return;
    }
    shownPrograms_ = ParseAppPrograms(context_.settings.app_programs);
    for (int i = list->GetCount() - 1; i >= 0; --i) {
        // Only rows named "approw_" are removed; the "none" line and other children stay.
        if (CControlUI* row = list->GetItemAt(i); row->GetName().startsWith(u"approw_")) {
            list->Remove(row);
        }
    }
    if (CControlUI* none = Find(QStringLiteral("apps_none"))) {
        none->SetVisible(shownPrograms_.isEmpty());
    }
    const QString button = QStringLiteral(
        "height=\"24\" padding=\"0,3,0,0\" font=\"0\" textcolor=\"#FF699400\" "
        "hottextcolor=\"#FF587D00\" bkcolor=\"#FFFFFFFF\" hotbkcolor=\"#FFF1F6E6\" "
        "bordercolor=\"#FFD5DAE0\" bordersize=\"1\" borderround=\"4,4\" align=\"center\"");
    for (qsizetype i = 0; i < shownPrograms_.size(); ++i) {
        auto* row = new CHorizontalLayoutUI;
        row->ApplyAttributeList(
            QStringLiteral("height=\"%1\" childpadding=\"6\"").arg(kAppRowHeight));
        row->SetName(QStringLiteral("approw_%1").arg(i));
        auto* label = new CLabelUI;
        label->ApplyAttributeList(QStringLiteral(
            "font=\"0\" textcolor=\"#FF333333\" align=\"left\" textpadding=\"5,0,0,0\" "
            "endellipsis=\"true\""));
        // The program's text set directly: it never passes through markup.
        label->SetText(shownPrograms_[i]);
        label->SetToolTip(shownPrograms_[i]);
        row->Add(label);
        // Three buttons per row, each named by prefix plus index, with text from the language
        // table; the remove button is the narrower one.
        const std::pair<const QString*, const char*> buttons[] = {
            {&kAppBypassPrefix, "apps_bypass"},
            {&kAppThroughPrefix, "apps_through"},
            {&kAppRemovePrefix, "apps_remove"}};
        for (const auto& [prefix, key] : buttons) {
            auto* b = new CButtonUI;
            b->ApplyAttributeList(
                button +
                QStringLiteral(" width=\"%1\"").arg(*prefix == kAppRemovePrefix ? 64 : 104));
            b->SetName(*prefix + QString::number(i));
            b->SetText(Lang(QLatin1String(key)));
            row->Add(b);
        }
        list->Add(row);
    }
    // The list is sized like the trusted one, with at least one row; unlike that one, its section
    // has no least height.
    const int rows = std::max<int>(1, static_cast<int>(shownPrograms_.size()));
    const int listHeight = rows * kAppRowHeight + 4;
    list->SetFixedHeight(listHeight);
    if (CControlUI* section = Find(QStringLiteral("apps_section"))) {
        section->SetFixedHeight(kAppsFixedHeight + listHeight);
    }
}

// ---- Helpers ---------------------------------------------------------------------------------

// `clicked` is the option whose own click this is (it flips itself afterwards), or nullptr
// for a label's click, which sets the options here.
void SettingsWindow::FlipLoginOption(LoginOption flipped, const COptionUI* clicked) {
    // The pair rule lives in the free function of the same name, hence the qualified call. The
    // clicked option is skipped because it flips itself afterwards, and setting it here would be
    // undone by that flip. Both values are then stored.
    const LoginOptions next = rideze::FlipLoginOption({IsOn(remePwdOpt_), IsOn(autoOpt_)}, flipped);
    if (clicked != remePwdOpt_) {
        SetCheck(remePwdOpt_, next.rememberPassword);
    }
    if (clicked != autoOpt_) {
        SetCheck(autoOpt_, next.autoLogin);
    }
    ClientSettings& s = context_.settings;
    s.SetRememberPassword(next.rememberPassword);
    s.SetAutoLogin(next.autoLogin);
}

// A missing option is skipped.
void SettingsWindow::SetCheck(COptionUI* option, bool on) {
    if (option != nullptr) {
        option->Selected(on);
    }
}

// Only an option is selected; a name that finds another kind of control, or nothing, is ignored.
void SettingsWindow::Select(const QString& optionName) {
    if (auto* option = dynamic_cast<COptionUI*>(Find(optionName))) {
        option->Selected(true);
    }
}

// A missing option reads as off.
bool SettingsWindow::IsOn(const COptionUI* option) {
    return option != nullptr && option->IsSelected();
}

}  // namespace rideze
