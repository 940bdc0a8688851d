/*
 * Drives the settings window offscreen and checks what it shows and what it stores in the shared
 * settings, the registry fake and the config file. A TestSettingsWindow subclass writes its
 * destruction and its scroll-timer ticks back into fixture fields by reference, which is how tests
 * know a posted close has finished or a tab choice has run. The fixture's hooks stand in for the
 * service's tools and record each call; IPsec removal runs on threads the fixture owns and joins
 * before teardown. Derived fixtures install a file-backed registry store for autostart, or start a
 * local account service and a main window for the language refresh.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QWidget>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Catalogue.h"
#include "core/Connection.h"
#include "core/HostsFile.h"
#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/LatencyProbe.h"
#include "core/Login.h"
#include "core/ProxySetting.h"
#include "core/SettingRules.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "engines/drivers/IpsecDrivers.h"
#include "engines/openvpn/ClientConfig.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "platform/fake/FakeNetworkMonitor.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxRegistry.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "ui/common/ShadowWindow.h"
#include "ui/main/MainWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIAccessible.h"
#include "ui/toolkit/UILayered.h"
#include "ui/toolkit/UIScrollPage.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

// The autorun test creates this key without a value, to see the removal of a value that is not
// there.
const QString kRunKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
// Created empty by the fixture, so ProhibitIpSec is absent until a test writes it or the window
// does on ok.
const QString kRasMan = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters");
// Compared byte for byte after proxy changes, to prove the window never writes the template.
const QByteArray kTemplate = QByteArray("client\n") + kProxyMarkerLine + "\nca ca.crt\nverb 3\n";

// Pumps the event loop five times, so events posted while earlier ones are handled, such as a
// posted close, are processed too.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// The settings window; the fixture learns when it is gone and how often its tab timer ran.
class TestSettingsWindow : public SettingsWindow {
public:
    TestSettingsWindow(AppContext& context, Hooks hooks, bool& gone, int& tabTicks)
        : SettingsWindow(context, std::move(hooks)), gone_(gone), tabTicks_(tabTicks) {
        // The fixture's `gone` starts true, meaning no window; constructing one sets it false
        // until the destructor runs.
        gone_ = false;
    }
    ~TestSettingsWindow() override { gone_ = true; }

    // The base handler runs first, so by the time a kScrollTimer tick is counted, the tab choice
    // of that tick has already been made.
    void Notify(TNotifyUI& msg) override {
        SettingsWindow::Notify(msg);
        if (msg.sType == QLatin1String("timer") && msg.wParam == kScrollTimer) {
            ++tabTicks_;
        }
    }

private:
    // References into fields of the fixture, which outlives every window it opens.
    bool& gone_;
    int& tabTicks_;
};

// A client directory with the real language files and the OpenVPN template, fakes for the
// registry, boxes and the reboot, and hooks that record what the window would open or run.
class SettingsWindowTest : public test::AppFixture {
protected:
    // The config file holds only a user name, so no language is stored and ConfigLanguage reads
    // "<absent>". The modal responder is reset so answers and boxes from an earlier test do not
    // leak in.
    SettingsWindowTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        dir.Write("openvpn/template.ovpn", kTemplate);
        dir.Write("user-config/config.ini", "[Setting]\nusername=demo\n");
        registry.CreateKey(kRasMan);
        test::ModalResponder::Reset();
        settings.remember_pw = "1";
        settings.auto_login = "0";
        settings.proxy_mode = "0";
        settings.DnsList = {"10.0.0.53"};
    }

    // Closes a window still open, then joins the IPsec workers so none outlives the fixture's
    // directory; the second Settle runs the reports those workers posted back.
    ~SettingsWindowTest() override {
        if (frame != nullptr && !gone) {
            frame->Close(1);
            Settle();
        }
        JoinWorkers();
        Settle();
        test::ModalResponder::Reset();
    }

    SettingsWindow::Hooks DefaultHooks() {
        SettingsWindow::Hooks hooks;
        hooks.applyLanguage = [this](const QString& code) { applied.append(code); };
        hooks.refreshCatalogue = [this] { ++refreshes; };
        // The service's hosts entry, written here into the workspace's hosts file.
        hooks.writeHostsEntry = [this](const QString& address, ToolAnswer done) {
            toolCalls.append("hosts " + address);
            done(tools.ok && WriteHostsEntry(address), tools.failure);
        };
        // The service removes the IPsec files on a worker of its own.
        hooks.removeIpsecFiles = [this](ToolStatus status, ToolAnswer done) {
            const IpsecFiles files{dir.File("dialup/ca"), dir.File("dialup/ipsec")};
            std::lock_guard lock(workersMutex_);
            // The thread captures by value, so it needs nothing from this hook's frame once the
            // hook has returned.
            workers_.emplace_back([status, done, files] {
                UninstallIpsecDrivers(status, files);
                done(true, {});
            });
        };
        // The root service's tools, answering as the test sets them.
        hooks.flushDns = [this](ToolAnswer done) {
            toolCalls.append("flush");
            done(tools.ok, tools.failure);
        };
        hooks.repairRoutes = [this](ToolAnswer done) {
            toolCalls.append("repair");
            done(tools.ok, tools.failure);
        };
        // Emits each configured status key in order, then answers with `tools.removal`, all before
        // the hook returns.
        hooks.removeTunnelDevice = [this](ToolStatus status, DeviceRemovalAnswer done) {
            toolCalls.append("remove");
            for (const QString& key : tools.statuses) {
                status(key);
            }
            done(tools.removal);
        };
        hooks.liftKillSwitch = [this] { toolCalls.append("lift"); };
        return hooks;
    }

    SettingsWindow* Open() { return Open(DefaultHooks()); }
    // The owner is passed through to the window; the main-window tests use it to open the settings
    // over the main window.
    SettingsWindow* Open(SettingsWindow::Hooks hooks, CWindowWnd* owner = nullptr) {
        frame = new TestSettingsWindow(context, std::move(hooks), gone, tabTicks);
        frame->ShowModeless(owner);
        Settle();
        return frame;
    }

    // Takes the threads out under the lock and joins them outside it, so the lock is never held
    // while waiting on a thread.
    void JoinWorkers() {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(workersMutex_);
            workers.swap(workers_);
        }
        for (std::thread& t : workers) {
            t.join();
        }
    }

    void Click(const char* name) {
        ASSERT_TRUE(test::Click(frame->Manager(), QString::fromLatin1(name))) << name;
    }
    // Returns once the tab timer has run after the call, so that the tab shown is the one it
    // chose for the page's position now.
    void RunTabTimer() {
        const int seen = tabTicks;
        // The tick count is read before waiting, so a tick that ran before this call does not
        // count; the wait gives up after ten seconds.
        ASSERT_TRUE(test::WaitUntil([this, seen] { return tabTicks > seen; }, 10000))
            << "the tab timer did not run";
    }
    COptionUI* Option(const char* name) {
        return dynamic_cast<COptionUI*>(frame->Find(QString::fromLatin1(name)));
    }
    // A missing option records a failure and reads as off.
    bool On(const char* name) {
        COptionUI* o = Option(name);
        EXPECT_NE(o, nullptr) << name;
        return o != nullptr && o->IsSelected();
    }
    QString Text(const char* name) {
        CControlUI* c = frame->Find(QString::fromLatin1(name));
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    void SetText(const char* name, const QString& text) {
        CControlUI* c = frame->Find(QString::fromLatin1(name));
        ASSERT_NE(c, nullptr) << name;
        c->SetText(text);
    }
    CScrollPageUI* Area() { return dynamic_cast<CScrollPageUI*>(frame->Find("area")); }
    QStringList Boxes() {
        QStringList seen;
        for (const auto& s : test::ModalResponder::Seen_()) {
            seen.append(s.description);
        }
        return seen;
    }
    // The "<absent>" default lets a test tell a language never written from an empty one; 64 is
    // the buffer length passed.
    QString ConfigLanguage() {
        QString out;
        platform::profile().ReadString(QStringLiteral("Setting"), QStringLiteral("language"),
                                       QStringLiteral("<absent>"), out, 64, ConfigIniPath());
        return out;
    }
    // An absent value gives nullopt, so a test can tell an untouched policy from one written as 0.
    std::optional<std::uint32_t> ProhibitIpSec() {
        const std::optional<RegValue> v = registry.Value(kRasMan, QStringLiteral("ProhibitIpSec"));
        return v ? v->AsDword() : std::nullopt;
    }
    // The owner's execute bit is added to whatever permissions the write left.
    void WriteScript(const QString& name, const QByteArray& body) {
        const QString path = dir.Write(name, "#!/bin/sh\n" + body);
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    }

    // Keeps pointing at the last window after it has deleted itself; check `gone` before touching
    // it.
    TestSettingsWindow* frame = nullptr;
    bool gone = true;
    int tabTicks = 0;
    // The route tables the window repairs through, shared with the test.
    // What the fake tools answer.
    struct {
        bool ok = true;
        // Shared by the flush, route repair and hosts fakes; `statuses` and `removal` serve only
        // the tunnel device removal.
        QString failure;
        QStringList statuses;
        DeviceRemoval removal;
    } tools;
    QStringList toolCalls;
    QStringList applied;
    int refreshes = 0;

private:
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(SettingsWindowTest, OpensWithTheStoredChoicesAndTexts) {
    settings.autorun = "1";
    settings.reconn = "1";
    settings.hide = "0";
    settings.proxy_mode = "2";
    settings.proxy_addr = "10.1.2.3";
    settings.proxy_port = "8080";
    settings.DnsList = {"10.0.0.53", "10.0.0.54"};
    // A stored ProhibitIpSec of 1 must show the L2TP switch off and make the context report IPsec
    // as not allowed.
    registry.SetValue(kRasMan, "ProhibitIpSec", RegValue::FromDword(1));
    Open();
    EXPECT_EQ(frame->GetWindowClassName(), "SettingFrame");
    EXPECT_EQ(frame->GetHWND()->windowTitle(), "Settings") << "its name, not its class";
    EXPECT_TRUE(On("remepwdopt"));
    EXPECT_FALSE(On("autoopt"));
    EXPECT_FALSE(On("l2tpopt")) << "read from the policy when the window opens";
    EXPECT_FALSE(context.ipsec.Allowed());
    EXPECT_TRUE(On("autorunopt"));
    EXPECT_TRUE(On("reconnopt"));
    EXPECT_FALSE(On("hideopt"));
    EXPECT_TRUE(On("engopt"));
    EXPECT_TRUE(On("setting"));
    EXPECT_TRUE(frame->Find("server_edit")->IsEnabled());
    EXPECT_EQ(Text("server_edit"), "10.1.2.3");
    EXPECT_EQ(Text("port_edit"), "8080");
    EXPECT_FALSE(frame->Find("optUserDnsSetting")->IsEnabled());
    EXPECT_EQ(Text("ok"), Lang("ok"));
    EXPECT_EQ(Text("tools_title"), Lang("tools_title"));
    EXPECT_FALSE(Lang("tools_title").isEmpty());

    // One label per stored address; the second is named after its address and is 130 wide.
    auto* dns = dynamic_cast<CContainerUI*>(frame->Find("layoutDefaultDns"));
    ASSERT_NE(dns, nullptr);
    ASSERT_EQ(dns->GetCount(), 2);
    EXPECT_EQ(dns->GetItemAt(0)->GetText(), "10.0.0.53");
    EXPECT_EQ(dns->GetItemAt(1)->GetName(), "10.0.0.54");
    EXPECT_EQ(dns->GetItemAt(1)->FixedWidth(), 130);
}

TEST_F(SettingsWindowTest, ProxyModesShownAtOpening) {
    const struct {
        const char* mode;
        const char* selected;
    } cases[] = {{"0", "noproxy"}, {"1", "autosetting"}, {"7", "noproxy"}, {"", "noproxy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        settings.proxy_mode = c.mode;
        Open();
        EXPECT_TRUE(On(c.selected));
        EXPECT_FALSE(frame->Find("server_edit")->IsEnabled());
        frame->Close(1);
        Settle();
        // Stops the loop if the window did not close, since the next Open would replace `frame`
        // while the old window still exists.
        ASSERT_TRUE(gone);
    }
}

TEST_F(SettingsWindowTest, AnEmptyDefaultDnsGivesOneEmptyLabel) {
    // An empty defaultdns value loads as a list holding one empty string, which the window shows
    // as one empty label.
    dir.Write("user-config/config.ini", "[Setting]\ndefaultdns=\n");
    LoadSettings(settings);
    ASSERT_EQ(settings.DnsList.size(), 1);
    Open();
    auto* dns = dynamic_cast<CContainerUI*>(frame->Find("layoutDefaultDns"));
    ASSERT_NE(dns, nullptr);
    ASSERT_EQ(dns->GetCount(), 1);
    EXPECT_EQ(dns->GetItemAt(0)->GetText(), "");
}

// ---- Language --------------------------------------------------------------------------------

TEST_F(SettingsWindowTest, AnUnknownLanguageShowsEnglishAndOkLeavesItAlone) {
    // A language without a radio button shows English selected while the window keeps "xyz" as its
    // choice; ok with that choice unchanged stores, applies and refreshes nothing.
    WriteLanguage("xyz", "ok=Okay\n");
    SelectLanguage("xyz");
    LoadLanguageTable();
    Open();
    EXPECT_TRUE(On("engopt"));
    EXPECT_EQ(frame->ChosenLanguage(), "xyz");
    Click("ok");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(CurrentLanguageCode(), "xyz");
    EXPECT_EQ(ConfigLanguage(), "<absent>");
    EXPECT_TRUE(settings.language.isEmpty());
    EXPECT_TRUE(applied.isEmpty());
    EXPECT_EQ(refreshes, 0);
}

TEST_F(SettingsWindowTest, ALanguageChoiceWaitsForOk) {
    Open();
    // Clicking the label selects its option; choices only move ChosenLanguage, and closing without
    // ok discards them.
    Click("chtlabel");
    EXPECT_TRUE(On("chtopt"));
    EXPECT_FALSE(On("engopt"));
    EXPECT_EQ(CurrentLanguageCode(), "eng") << "nothing changes before ok";
    Click("chsopt");
    EXPECT_EQ(frame->ChosenLanguage(), "chs");
    Click("closebtn");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(CurrentLanguageCode(), "eng");
    EXPECT_EQ(ConfigLanguage(), "<absent>");
    EXPECT_TRUE(applied.isEmpty());
}

TEST_F(SettingsWindowTest, OkWithANewLanguageRelabelsStoresAndRefreshes) {
    Open();
    const QString englishTitle = Text("advanced_title");
    Click("chtopt");
    // Ok relabels synchronously and posts the close, so the new texts can be read here before
    // Settle lets the close run.
    Click("ok");
    // The close is posted: the window still shows its new texts.
    ASSERT_FALSE(gone);
    EXPECT_EQ(CurrentLanguageCode(), "cht");
    EXPECT_NE(Text("advanced_title"), englishTitle);
    EXPECT_EQ(Text("advanced_title"), Lang("advanced_title"));
    EXPECT_EQ(Text("reset"), Lang("reset"));
    Settle();
    EXPECT_TRUE(gone);
    // After the close: the settings and the config file hold the new code, the apply hook got it
    // once and the catalogue was refreshed once.
    EXPECT_EQ(settings.language, "cht");
    EXPECT_EQ(ConfigLanguage(), "cht");
    EXPECT_EQ(applied, QStringList{"cht"});
    EXPECT_EQ(refreshes, 1);
}

// ---- Proxy -----------------------------------------------------------------------------------

TEST_F(SettingsWindowTest, NoProxyAndSystemProxyApplyAtOnce) {
    settings.proxy_mode = "2";
    settings.proxy_addr = "10.1.2.3";
    settings.proxy_port = "80";
    // The system proxy string lists one entry per scheme; the http entry's host and port are the
    // ones taken, 8080 and not the https entry's 1.
    context.browserProxy = "http=proxy.lan:8080;https=other:1";
    Open();
    Click("noproxy_lab");
    EXPECT_TRUE(On("noproxy"));
    EXPECT_FALSE(frame->Find("server_edit")->IsEnabled());
    EXPECT_EQ(settings.proxy_mode, "0");
    EXPECT_FALSE(ProxyOfSettings(settings, context.browserProxy).IsSet());
    Click("autosetting");
    EXPECT_EQ(settings.proxy_mode, "1");
    EXPECT_EQ(frame->ProxyChoice(), 1);
    // The system's proxy is what a connection takes now, and what the settings keep.
    EXPECT_EQ(ProxyOfSettings(settings, context.browserProxy).host, QStringLiteral("proxy.lan"));
    EXPECT_EQ(settings.proxy_addr, "proxy.lan");
    EXPECT_EQ(settings.proxy_port, "8080");
    // Selecting the manual mode only enables its fields; the stored mode stays 1 until ok checks
    // them.
    Click("setting_lab");
    EXPECT_TRUE(frame->Find("port_edit")->IsEnabled());
    EXPECT_EQ(settings.proxy_mode, "1") << "the manual proxy waits for ok";
}

TEST_F(SettingsWindowTest, ManualProxyIsCheckedOnOk) {
    // Going by the rows, the server name is refused for a dot, an underscore, non-ASCII letters or
    // emptiness; the port is refused for letters, emptiness, a sign, zero, a value as large as
    // 99999 and a leading zero.
    const struct {
        const char* server;
        const char* port;
        const char* box;  // language key of the box, or nullptr when accepted
    } cases[] = {
        {"10.0.0.1", "8080", "adress_error"},  // a dot is refused like any other character
        {"", "8080", "adress_error"},         {"proxy_1", "8080", "adress_error"},
        {"代理", "8080", "adress_error"},     {"proxy-1", "80a", "port_error"},
        {"proxy-1", "", "port_error"},        {"proxy-1", "-1", "port_error"},
        {"proxy-1", "0", "port_error"},       {"proxy-1", "99999", "port_error"},
        {"proxy-1", "080", "port_error"},     {"Proxy-7", "3128", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.port);
        settings.proxy_mode = "0";
        test::ModalResponder::Reset();
        Open();
        Click("setting");
        SetText("server_edit", QString::fromUtf8(c.server));
        SetText("port_edit", QString::fromUtf8(c.port));
        // Pre-answers the box the window may raise, so the modal call returns at once; boxes are
        // recorded as "button|text".
        test::ModalResponder::Answer(1);
        Click("ok");
        Settle();
        if (c.box != nullptr) {
            EXPECT_EQ(Boxes(), QStringList{"ok|" + Lang(QString::fromLatin1(c.box))});
            EXPECT_FALSE(gone) << "the window stays open";
            EXPECT_EQ(settings.proxy_mode, "0");
            // A refused ok leaves the window open, so it is closed here before the next case opens
            // another.
            frame->Close(1);
            Settle();
        } else {
            EXPECT_TRUE(Boxes().isEmpty());
            EXPECT_TRUE(gone);
            EXPECT_EQ(settings.proxy_mode, "2");
            const ProxyEndpoint inForce = ProxyOfSettings(settings, {});
            EXPECT_EQ(inForce.host, QString::fromUtf8(c.server));
            EXPECT_EQ(inForce.port, QString::fromUtf8(c.port));
        }
        ASSERT_TRUE(gone);
    }
}

// With a manual proxy already in force, ok leaves the stored address and port as they were, though
// other values were typed.
TEST_F(SettingsWindowTest, ManualProxyAlreadyInForceIsNotAppliedAgain) {
    settings.proxy_mode = "2";
    settings.proxy_addr = "10.1.2.3";
    settings.proxy_port = "80";
    Open();
    Click("setting");
    SetText("server_edit", "other-proxy");
    SetText("port_edit", "3128");
    test::ModalResponder::Answer(1);
    Click("ok");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_EQ(settings.proxy_addr, "10.1.2.3");
    EXPECT_EQ(settings.proxy_port, "80");
}

TEST_F(SettingsWindowTest, TheProxyChoiceNeverWritesTheTemplate) {
    // The template belongs to the installation; each connection carries its own proxy.
    Open();
    Click("autosetting");
    Click("setting");
    SetText("server_edit", "proxy-2");
    SetText("port_edit", "3128");
    Click("ok");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(settings.proxy_mode, "2");
    EXPECT_EQ(dir.Read("openvpn/template.ovpn"), kTemplate);
    // No message box either: the template is neither read for writing nor reported on.
    EXPECT_TRUE(messageBox.shown().isEmpty());
}

// ---- Check options ---------------------------------------------------------------------------

TEST_F(SettingsWindowTest, PasswordAndAutoLoginGoTogether) {
    // Each row gives the stored flags, the control clicked, and the expected check states and
    // stored flags. Clearing the password always clears auto-login here, while ticking auto-login
    // from "0","0" ticks the password too.
    const struct {
        const char* rememberPw;
        const char* autoLogin;
        const char* click;
        bool rememberOn;
        bool autoOn;
        const char* rememberAfter;
        const char* autoAfter;
    } cases[] = {
        {"1", "1", "remepwdopt", false, false, "0", "0"},
        {"1", "0", "remepwdopt", false, false, "0", "0"},
        {"0", "0", "remepwdopt", true, false, "1", "0"},
        {"0", "0", "autoopt", true, true, "1", "1"},
        {"1", "1", "autoopt", true, false, "1", "0"},
        {"1", "1", "remepwdlabel", false, false, "0", "0"},
        // An unchecked option: only the password flag changes.
        {"0", "1", "remepwdlabel", true, true, "1", "1"},
        {"0", "0", "autolabel", true, true, "1", "1"},
        {"1", "1", "autolabel", true, false, "1", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.click) + " from " + c.rememberPw + c.autoLogin);
        settings.remember_pw = c.rememberPw;
        settings.auto_login = c.autoLogin;
        Open();
        Click(c.click);
        EXPECT_EQ(On("remepwdopt"), c.rememberOn);
        EXPECT_EQ(On("autoopt"), c.autoOn);
        EXPECT_EQ(settings.remember_pw, c.rememberAfter);
        EXPECT_EQ(settings.auto_login, c.autoAfter);
        frame->Close(1);
        Settle();
        ASSERT_TRUE(gone);
    }
}

// These switches store on every click, without waiting for ok.
TEST_F(SettingsWindowTest, SwitchesAndTheirLabelsStoreAtOnce) {
    settings.reconn = "0";
    settings.hide = "1";
    Open();
    Click("reconnopt");
    EXPECT_EQ(settings.reconn, "1");
    Click("reconnlabel");
    EXPECT_FALSE(On("reconnopt"));
    EXPECT_EQ(settings.reconn, "0");
    Click("hidelabel");
    EXPECT_FALSE(On("hideopt"));
    EXPECT_EQ(settings.hide, "0");
    Click("hideopt");
    EXPECT_EQ(settings.hide, "1");
    // The kill switch and its exception, off unless stored on.
    EXPECT_FALSE(On("killswitchopt"));
    Click("killswitchopt");
    EXPECT_TRUE(settings.BlockOutside());
    Click("lanlabel");
    EXPECT_TRUE(On("lanopt"));
    EXPECT_TRUE(settings.AllowLan());
    toolCalls.clear();
    // Off also lifts a kill switch that still holds from an earlier tunnel; on lifts nothing.
    Click("killswitchlabel");
    EXPECT_FALSE(On("killswitchopt"));
    EXPECT_FALSE(settings.BlockOutside());
    EXPECT_EQ(toolCalls, QStringList{"lift"});
    Click("killswitchopt");
    EXPECT_EQ(toolCalls, QStringList{"lift"});
    Click("killswitchopt");
    EXPECT_EQ(toolCalls, (QStringList{"lift", "lift"}));
    EXPECT_EQ(Text("killswitchlabel"), Lang("killswitchlabel"));
    EXPECT_FALSE(Lang("lanlabel").isEmpty());
    settings.use_dns = "true";
    // The option is disabled, so the click does nothing and its result is ignored; SendNotify
    // below reaches the handler regardless of the disabled state.
    test::Click(frame->Manager(), "optUserDnsSetting");
    EXPECT_EQ(settings.use_dns, "true") << "disabled when the window opens";
    frame->Manager().SendNotify(frame->Find("optUserDnsSetting"), "click");
    EXPECT_EQ(settings.use_dns, "false");
    frame->Manager().SendNotify(frame->Find("optUserDnsSetting"), "click");
    EXPECT_EQ(settings.use_dns, "true");
    Click("closebtn");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(settings.hide, "1") << "kept after close";
}

// ---- IPsec switch and reboot -----------------------------------------------------------------

TEST_F(SettingsWindowTest, IpsecSwitchOnAndOffAgainAsksNothing) {
    // Two clicks bring the switch back to where it started, so ok finds nothing to write and
    // nothing to ask.
    Open();
    ASSERT_TRUE(On("l2tpopt"));
    Click("l2tpopt");
    Click("l2tplabel");
    EXPECT_TRUE(On("l2tpopt"));
    Click("ok");
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_EQ(restart.calls(), 0);
    EXPECT_FALSE(ProhibitIpSec().has_value());
}

// L2TP reads the switch at its next dial, so "ok" keeps the new value and neither asks to
// restart the machine nor restarts it.
TEST_F(SettingsWindowTest, IpsecChangeWritesThePolicyWithoutARestart) {
    const struct {
        std::uint32_t before;
        std::uint32_t after;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        registry.SetValue(kRasMan, "ProhibitIpSec", RegValue::FromDword(c.before));
        test::ModalResponder::Reset();
        Open();
        EXPECT_EQ(On("l2tpopt"), c.before == 0);
        Click("l2tpopt");
        // The context follows the switch at once, while the registry is written only on ok.
        EXPECT_EQ(context.ipsec.Allowed(), c.after == 0);
        EXPECT_EQ(ProhibitIpSec(), c.before) << "written only by ok";
        // Were a box still raised, it would be accepted: the restart count tells.
        test::ModalResponder::Answer(1);
        Click("ok");
        Settle();
        EXPECT_TRUE(gone);
        EXPECT_TRUE(Boxes().isEmpty());
        EXPECT_EQ(ProhibitIpSec(), c.after);
        EXPECT_EQ(restart.calls(), 0);
    }
}

TEST_F(SettingsWindowTest, CloseAppliesNothingFurther) {
    Open();
    Click("l2tpopt");
    Click("setting");
    SetText("server_edit", "proxy");
    SetText("port_edit", "1");
    Click("chsopt");
    // Escape closes like the close button and drops every pending change: IPsec, the manual proxy
    // and the language.
    QTest::keyClick(frame->GetHWND(), Qt::Key_Escape);
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_FALSE(ProhibitIpSec().has_value());
    EXPECT_EQ(settings.proxy_mode, "0");
    EXPECT_EQ(CurrentLanguageCode(), "eng");
}

// ---- Section tabs ----------------------------------------------------------------------------

TEST_F(SettingsWindowTest, TabsJumpToTheirSections) {
    Open();
    ASSERT_NE(Area(), nullptr);
    // The page must scroll at least this far, or positions would be clamped below the tools
    // section's 585.
    ASSERT_GE(Area()->GetScrollRange(), 585) << "the page must reach the tools section";
    const struct {
        const char* tab;
        int y;
    } cases[] = {{"tools_opt", 585}, {"proxy_opt", 170}, {"dns_opt", 345}, {"normal_opt", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        Click(c.tab);
        // The timer runs after the jump and must keep the clicked tab rather than choose another
        // for the new position.
        RunTabTimer();
        EXPECT_EQ(Area()->GetScrollPos(), c.y);
        EXPECT_TRUE(On(c.tab)) << "the timer keeps the tab";
    }
}

TEST_F(SettingsWindowTest, ScrollingByHandMovesTheTab) {
    Open();
    ASSERT_NE(Area(), nullptr);
    const struct {
        const char* selected;
        int y;
        const char* expected;
    } cases[] = {
        {"tools_opt", 0, "normal_opt"},    {"tools_opt", 169, "normal_opt"},
        {"normal_opt", 170, "proxy_opt"},  {"tools_opt", 344, "proxy_opt"},
        {"normal_opt", 345, "dns_opt"},    {"proxy_opt", 584, "dns_opt"},
        {"tools_opt", 400, "tools_opt"},   {"dns_opt", 400, "dns_opt"},
        {"normal_opt", 585, "normal_opt"}, {"proxy_opt", 700, "proxy_opt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.selected) + " at " + std::to_string(c.y));
        Option(c.selected)->Selected(true);
        Area()->SetScrollPos(c.y);
        // SetScrollPos clamps to the scroll range, which the expected position allows for.
        ASSERT_EQ(Area()->GetScrollPos(), std::min(c.y, Area()->GetScrollRange()));
        RunTabTimer();
        EXPECT_TRUE(On(c.expected));
    }
}

// Returns the index of the tab to select, or -1 when the selection should stay; from 0 with
// nothing selected it is tab 0, from 400 it is tab 2.
TEST(SectionTabAt, SelectsOnlyWhatChanges) {
    EXPECT_EQ(SectionTabAt(0, 0), -1) << "already selected";
    EXPECT_EQ(SectionTabAt(0, -1), 0);
    EXPECT_EQ(SectionTabAt(400, -1), 2);
    EXPECT_EQ(SectionTabAt(400, 3), -1);
    EXPECT_EQ(SectionTabAt(100000, 0), -1);
}

// ---- Autorun ---------------------------------------------------------------------------------

// The real registry store on temporary files, so the autostart entry is really written.
class AutorunTest : public SettingsWindowTest {
protected:
    // A registry backed by a JSON file in the workspace is installed as the platform's registry
    // through an override that lives as long as the fixture.
    AutorunTest() : store(dir.File("state/registry.json"), PredefinedRegistryKeys()) {
        PlatformServices o;
        o.registry = &store;
        scope_ = std::make_unique<PlatformOverride>(o);
    }
    // The window is closed before the override is reset, so it never runs against the restored
    // platform.
    ~AutorunTest() override {
        if (frame != nullptr && !gone) {
            frame->Close(1);
            Settle();
        }
        scope_.reset();
    }
    QString Entry() const { return dir.File("autostart/rideze.desktop"); }

    LinuxRegistry store;

private:
    std::unique_ptr<PlatformOverride> scope_;
};

TEST_F(AutorunTest, TheSwitchWritesAndRemovesTheAutostartEntry) {
    Open();
    Click("autorunopt");
    EXPECT_EQ(settings.autorun, "1");
    ASSERT_TRUE(QFile::exists(Entry()));
    // The entry starts the client of the application directory, whatever program asked.
    const QByteArray entry = dir.Read("autostart/rideze.desktop");
    // The entry's Exec line quotes the client binary of the application directory.
    EXPECT_TRUE(entry.contains("\nExec=\"" + dir.File("rideze").toUtf8() + "\"\n"))
        << entry.constData();
    Click("autorunalbel");
    EXPECT_FALSE(On("autorunopt"));
    EXPECT_EQ(settings.autorun, "0");
    EXPECT_FALSE(QFile::exists(Entry()));
    Click("autorunalbel");
    EXPECT_TRUE(QFile::exists(Entry()));
    EXPECT_TRUE(messageBox.shown().isEmpty());
}

TEST_F(AutorunTest, FailuresShowTheSystemBoxAndKeepTheSetting) {
    // An autostart folder that is a file cannot take the entry.
    dir.Write("autostart", "not a folder");
    Open();
    Click("autorunopt");
    EXPECT_EQ(messageBox.shown(), QStringList{"写注册表失败"});
    EXPECT_EQ(settings.autorun, "1");
    // A store that cannot be read: the key does not open.
    dir.Write("state/registry.json", "{ broken");
    Click("autorunopt");
    Click("autorunopt");
    EXPECT_EQ(messageBox.shown(), (QStringList{"写注册表失败", "打开注册表项失败"}))
        << "switching off with an unopenable key says nothing";
}

TEST_F(SettingsWindowTest, RemovingAnAbsentAutorunValueIsReported) {
    // The Run key exists without the value, so switching off reports a failed deletion while the
    // setting still becomes "0".
    registry.CreateKey(kRunKey);
    settings.autorun = "1";
    Open();
    Click("autorunopt");
    EXPECT_EQ(messageBox.shown(), QStringList{"删除注册表失败"});
    EXPECT_EQ(settings.autorun, "0");
}

// ---- Reset -----------------------------------------------------------------------------------

TEST_F(AutorunTest, ResetRestoresTheDefaults) {
    // Reset takes its default language from the environment; LC_ALL is unset right after the click
    // so later code does not see it.
    qputenv("LC_ALL", "zh_TW.UTF-8");
    settings.remember_pw = "0";
    settings.auto_login = "1";
    settings.hide = "0";
    settings.reconn = "0";
    settings.proxy_mode = "2";
    settings.block_outside = "1";
    settings.allow_lan = "1";
    Open();
    EXPECT_TRUE(On("killswitchopt"));
    EXPECT_TRUE(On("lanopt"));
    Click("autorunopt");
    ASSERT_TRUE(QFile::exists(Entry()));
    Click("reset");
    qunsetenv("LC_ALL");
    EXPECT_EQ(frame->ChosenLanguage(), "cht");
    EXPECT_TRUE(On("chtopt"));
    // Reset writes the language to the config file at once, but the shown language changes only
    // after ok.
    EXPECT_EQ(ConfigLanguage(), "cht") << "written at once";
    EXPECT_EQ(CurrentLanguageCode(), "eng") << "shown after ok only";
    EXPECT_EQ(settings.remember_pw, "1");
    EXPECT_EQ(settings.auto_login, "0");
    EXPECT_EQ(settings.hide, "1");
    EXPECT_EQ(settings.reconn, "1");
    EXPECT_EQ(settings.autorun, "0");
    EXPECT_FALSE(settings.BlockOutside());
    EXPECT_FALSE(On("killswitchopt"));
    EXPECT_FALSE(On("lanopt"));
    EXPECT_FALSE(QFile::exists(Entry()));
    EXPECT_FALSE(context.ipsec.Allowed());
    EXPECT_TRUE(On("remepwdopt"));
    EXPECT_FALSE(On("autoopt"));
    EXPECT_FALSE(On("l2tpopt"));
    EXPECT_FALSE(On("autorunopt"));
    EXPECT_TRUE(On("reconnopt"));
    EXPECT_TRUE(On("hideopt"));
    EXPECT_TRUE(On("noproxy"));
    EXPECT_FALSE(frame->Find("server_edit")->IsEnabled());
    EXPECT_EQ(settings.proxy_mode, "0");
}

// ---- Tools -----------------------------------------------------------------------------------

// The hosts file is root's: no editor of the desktop could save it. The client's own editor
// opens, modal over the settings, on the machine's hosts file.
TEST_F(SettingsWindowTest, HostsOpensTheClientsEditorOnTheHostsFile) {
    Open();
    test::ModalResponder::Answer(1);
    Click("hostsbtn");
    Settle();
    // The responder records each modal's window class and description; here the description is the
    // hosts file's path, which must also be the platform's hosts path.
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].windowClass, "HostsEditor");
    EXPECT_EQ(seen[0].description, dir.File("etc/hosts"));
    EXPECT_EQ(seen[0].description, platform::paths().hostsFile);
    EXPECT_TRUE(toolCalls.isEmpty()) << "nothing written by opening it";
}

// "What is happening" opens modal over the settings.
TEST_F(SettingsWindowTest, WhatIsHappeningOpensTheLastAttemptsSteps) {
    Open();
    EXPECT_EQ(Text("attemptbtn"), Lang("attemptbtn"));
    test::ModalResponder::Answer(1);
    Click("attemptbtn");
    Settle();
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].windowClass, "AttemptView");
}

TEST_F(SettingsWindowTest, DnsFlushBoxesFollowTheServicesAnswer) {
    const QString refused = "You are not allowed to do this (not authorized).";
    const struct {
        bool ok;
        QString failure;
        QString box;
        // Success raises an ok box and failure a box with the flush button; the status label
        // changes only when the service gives a reason.
        QString status;  // empty: left as it was
    } cases[] = {
        {true, "", "ok|" + Lang("msg_clear_dns_cache_ok"), ""},
        {false, "", "cleardns|" + Lang("msg_clear_dns_cache_failed"), ""},
        {false, refused, "cleardns|" + Lang("msg_clear_dns_cache_failed"), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box.toStdString());
        test::ModalResponder::Reset();
        tools.ok = c.ok;
        tools.failure = c.failure;
        Open();
        const QString before = Text("status");
        test::ModalResponder::Answer(1);
        Click("cleardnsbtn");
        Settle();
        EXPECT_EQ(Boxes(), QStringList{c.box});
        EXPECT_EQ(Text("status"), c.status.isEmpty() ? before : c.status);
        EXPECT_FALSE(gone);
        frame->Close(1);
        Settle();
    }
    EXPECT_EQ(toolCalls, (QStringList{"flush", "flush", "flush"}));
}

TEST_F(SettingsWindowTest, RouteRepairReportsWhatTheServiceSaid) {
    const QString unreachable = "The helper cannot be reached.";
    const struct {
        bool ok;
        QString failure;
        QString status;
        QStringList systemBoxes;
    } cases[] = {
        {true, "", Lang("str_route_recove_ok"), {}},
        // The service answered that the route tool did not start.
        {false, "", Lang("str_route_recove_fail"), {Lang("str_deleteroutefail")}},
        {false, unreachable, unreachable, {}},
    };
    // One window serves every case, so each case's system boxes are those shown after
    // `shownBefore`; only a refusal without a reason raises one.
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        const qsizetype shownBefore = messageBox.shown().size();
        tools.ok = c.ok;
        tools.failure = c.failure;
        Click("recove_route_btn");
        Settle();
        EXPECT_EQ(Text("status"), c.status);
        EXPECT_EQ(messageBox.shown().mid(shownBefore), c.systemBoxes);
    }
}

TEST_F(SettingsWindowTest, AStatusKeyWithoutTextShowsTheKey) {
    // Replacing the English file with one holding only "ok" leaves the status key without a text,
    // and the key itself is shown.
    WriteLanguage("eng", "ok=OK\n");
    LoadLanguageTable();
    Open();
    Click("recove_route_btn");
    Settle();
    EXPECT_EQ(Text("status"), "str_route_recove_ok");
}

// The removal ends saying what it did: the device it removed, that there was nothing to remove,
// or why nothing was removed; never a success it did not have.
TEST_F(SettingsWindowTest, TheTunnelDeviceRemovalSaysWhatItDid) {
    using Outcome = DeviceRemoval::Outcome;
    const QString refused = "You are not allowed to do this (not authorized).";
    const struct {
        const char* what;
        QStringList steps;
        DeviceRemoval removal;
        QString status;
    } cases[] = {
        {"removed",
         {"str_tap_uninstalling", "str_tap_uninstallok"},
         {Outcome::Removed, "rideze0", ""},
         "The tunnel device rideze0 was removed."},
        {"nothing there",
         {"str_tap_uninstalling", "str_tap_uninstall"},
         {Outcome::NothingToRemove, "", ""},
         "Nothing to remove: there is no tunnel device."},
        {"tried and failed",
         {"str_tap_uninstalling", "str_tap_uninstallfailed"},
         {Outcome::Failed, "", ""},
         "The tunnel device could not be removed."},
        {"refused", {}, {Outcome::Failed, "", refused}, refused},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "before" is overwritten in every case, so a case that set no final status would show
        // here; the step statuses are replaced by the final one.
        SetText("status", "before");
        tools.statuses = c.steps;
        tools.removal = c.removal;
        Click("uninstall_openvpn_btn");
        Settle();
        EXPECT_EQ(Text("status"), c.status);
    }
    EXPECT_EQ(toolCalls, (QStringList{"remove", "remove", "remove", "remove"}));
}

TEST_F(SettingsWindowTest, TheIpsecRemovalReportsFromItsWorker) {
    Open();
    Click("uninstall_ipsec_btn");
    // The worker's report is posted to the GUI thread, so it shows only after the join and the
    // Settle.
    JoinWorkers();
    Settle();
    EXPECT_EQ(Text("status"), Lang("str_tap_uninstall")) << "nothing was placed";

    // Files placed in both IPsec locations are removed by the worker, the ipsec folder with them.
    dir.Write("dialup/ca/rideze-ipsec-ca.crt", "-----BEGIN CERTIFICATE-----\n");
    dir.Write("dialup/ipsec/swanctl.conf", "connections {}\n");
    Click("uninstall_ipsec_btn");
    JoinWorkers();
    Settle();
    EXPECT_EQ(Text("status"), Lang("str_tap_uninstallok"));
    EXPECT_FALSE(QFile::exists(dir.File("dialup/ca/rideze-ipsec-ca.crt")));
    EXPECT_FALSE(QFile::exists(dir.File("dialup/ipsec")));
}

TEST_F(SettingsWindowTest, AReportAfterTheWindowClosedIsDropped) {
    // Kept as an object after its close (it would delete itself), so that the test can see
    // whether late reports still reach it.
    class KeptWindow : public SettingsWindow {
    public:
        using SettingsWindow::SettingsWindow;
        bool closed = false;

    protected:
        // Overridden to keep the object alive after its close, so the status control can still be
        // read.
        void OnFinalMessage() override { closed = true; }
    };
    auto window = std::make_unique<KeptWindow>(context, DefaultHooks());
    window->ShowModeless(nullptr);
    Settle();
    CControlUI* status = window->Find(QStringLiteral("status"));
    ASSERT_NE(status, nullptr);
    // The reporter is a callable that outlives the window; after the close, reports from another
    // thread must not reach the label.
    const StatusReport report = window->StatusReporter();
    report("str_tap_uninstalling");
    Settle();
    EXPECT_EQ(status->GetText(), Lang("str_tap_uninstalling"));
    window->Close(1);
    ASSERT_TRUE(test::WaitUntil([&window] { return window->closed; }, 10000));

    // Fifty late reports from a thread other than the GUI thread.
    std::thread late([report] {
        for (int i = 0; i < 50; ++i) {
            report("str_tap_uninstallok");
        }
    });
    late.join();
    // Queued after the reports: once it has run, so have they.
    bool handled = false;
    QMetaObject::invokeMethod(
        qApp, [&handled] { handled = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(test::WaitUntil([&handled] { return handled; }, 10000));
    EXPECT_EQ(status->GetText(), Lang("str_tap_uninstalling"));
}

// ---- With the main window --------------------------------------------------------------------

// The main window as the login leaves it, against the local account service, so that the
// catalogue refresh after a language change really asks the service again.
class SettingsWithMainWindowTest : public SettingsWindowTest {
protected:
    // Starts the account service from the built binary with the demo data and a log in the
    // workspace, points the login at its port, and sets the demo credentials the refresh logs in
    // with.
    void SetUp() override {
        ASSERT_TRUE(
            service_.Start(RIDEZE_ACCOUNT_BIN, RIDEZE_DEMO_DATA, {}, dir.File("account.log")))
            << service_.Error();
        context.login->SetActiveUrl(
            QStringLiteral("127.0.0.1:%1/windows/login.php").arg(service_.Port()));
        settings.username = "demo";
        settings.password = "demo123";
    }
    // Order matters: close the settings, join the refresh threads, wait for the probes, and only
    // then delete the main window.
    void TearDown() override {
        if (frame != nullptr && !gone) {
            frame->Close(1);
            Settle();
        }
        JoinRefreshes();
        WaitForProbes();
        if (main != nullptr) {
            delete main;
            Settle();
        }
    }

    void OpenMain() {
        MainWindow::Hooks hooks;
        hooks.quit = [] {};
        hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
        // Records the requested language and runs the real refresh worker on a thread kept for
        // JoinRefreshes.
        hooks.refresh = [this](CatalogueRefreshRequest request, std::function<void(QString)> post) {
            refreshLanguages.append(request.languageCode);
            refreshThreads_.emplace_back(
                [request, post] { CatalogueRefreshWorker(request, post); });
        };
        main = new MainWindow(context, QStringLiteral("yes|0000srvtype,vip|days,30_"), QString(),
                              hooks);
        probes = main->Probes();
        test::ModalResponder::Answer(1);  // the missing version file's box
        ASSERT_TRUE(main->Open());
        main->ShowWindow(true);
        Settle();
        // Clears the box raised while opening, so tests see only their own.
        test::ModalResponder::Reset();
    }
    void JoinRefreshes() {
        for (std::thread& t : refreshThreads_) {
            t.join();
        }
        refreshThreads_.clear();
    }
    void WaitForProbes() {
        // Probes may be null; the wait gives up after fifteen seconds.
        EXPECT_TRUE(test::WaitUntil([this] { return probes == nullptr || probes->Idle(); }, 15000));
        Settle();
    }

    test::WebNavigationRecorder web;
    MainWindow* main = nullptr;
    // The main window's probe batches, watched also after the window has gone.
    std::shared_ptr<ProbeCounters> probes;
    QStringList refreshLanguages;

private:
    test::AccountServiceProcess service_;
    std::vector<std::thread> refreshThreads_;
};

TEST_F(SettingsWithMainWindowTest, OkWithANewLanguageRelabelsBothWindowsAndRefreshes) {
    OpenMain();
    // Read before the change, to prove the tab's text differs afterwards.
    const QString englishTab = main->Find("accelerateopt")->GetText();
    Open(main->SettingsHooks(), main);
    Click("chsopt");
    Click("ok");
    ASSERT_FALSE(gone);
    EXPECT_EQ(Text("ok"), Lang("ok"));
    // Every window's title in the new language, the shaped one behind the main window too.
    EXPECT_EQ(frame->GetHWND()->windowTitle(), QString::fromUtf8("设置"));
    EXPECT_EQ(main->GetHWND()->windowTitle(), QString::fromUtf8("rideze加速器"));
    EXPECT_EQ(main->ShapedWindow()->Layered()->Title(), QString::fromUtf8("rideze加速器"));
    Settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(CurrentLanguageCode(), "chs");
    const QString chineseTab = main->Find("accelerateopt")->GetText();
    EXPECT_NE(chineseTab, englishTab);
    EXPECT_EQ(chineseTab, Lang("accelerateopt"));
    EXPECT_EQ(refreshLanguages, QStringList{"chs"});

    // The service's catalogue arrives in the main window.
    JoinRefreshes();
    // Bucket 0 filling shows that the refreshed catalogue has reached the main window; the wait
    // gives up after ten seconds.
    EXPECT_TRUE(test::WaitUntil([this] { return !main->Catalogue().buckets[0].isEmpty(); }, 10000));
    // The service writes its log line once the answer is out: the window may have it first.
    EXPECT_TRUE(test::WaitUntil(
        [this] { return dir.Read("account.log").contains("login demo (chs): accepted"); }, 10000))
        << dir.Read("account.log").constData();
}

TEST_F(SettingsWithMainWindowTest, TheMainWindowOpensTheSettingsModally) {
    OpenMain();
    test::ModalResponder::Answer(1);
    // The settings button must open the settings as a modal, which the responder records by window
    // class.
    ASSERT_TRUE(test::Click(main->Manager(), "settingBtn"));
    Settle();
    const auto seen = test::ModalResponder::Seen_();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].windowClass, "SettingFrame");
}

// ---- Connecting by itself --------------------------------------------------------------------

TEST_F(SettingsWindowTest, TheStartChoiceAndTheUntrustedSwitchShowStoreAndReset) {
    const struct {
        QByteArray stored;
        const char* shown;
    } opening[] = {
        {"0", "startoffopt"}, {"1", "startlastopt"}, {"2", "startfastopt"}, {"", "startoffopt"}};
    for (const auto& c : opening) {
        SCOPED_TRACE(c.stored.constData());
        settings.connect_at_start = c.stored;
        settings.connect_untrusted = c.stored == "2" ? "1" : "0";
        Open();
        EXPECT_TRUE(On(c.shown));
        EXPECT_EQ(On("untrustedopt"), c.stored == "2");
        EXPECT_EQ(Text("startfastlabel"), Lang("startfastlabel"));
        EXPECT_FALSE(Lang("startfastlabel").isEmpty());
        frame->Close(1);
        Settle();
    }

    // An out-of-range value is shown as off and kept until a click stores another.
    settings.connect_at_start = "9";  // not one of the three: shown and kept as off
    settings.connect_untrusted = "0";
    Open();
    EXPECT_TRUE(On("startoffopt"));
    const struct {
        const char* clicked;
        const char* selected;
        QByteArray stored;
    } clicks[] = {{"startfastopt", "startfastopt", "2"},
                  {"startlastlabel", "startlastopt", "1"},
                  {"startofflabel", "startoffopt", "0"},
                  {"startlastopt", "startlastopt", "1"}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.clicked);
        Click(c.clicked);
        EXPECT_TRUE(On(c.selected));
        EXPECT_EQ(settings.connect_at_start, c.stored);
    }
    Click("untrustedopt");
    EXPECT_TRUE(On("untrustedopt"));
    EXPECT_EQ(settings.connect_untrusted, "1");
    Click("untrustedlabel");
    EXPECT_FALSE(On("untrustedopt"));
    EXPECT_EQ(settings.connect_untrusted, "0");
    Click("untrustedlabel");
    EXPECT_TRUE(On("untrustedopt"));
    EXPECT_EQ(settings.connect_untrusted, "1");

    // Reset restores off and untrusted-off for both stored values.
    Click("reset");
    EXPECT_TRUE(On("startoffopt"));
    EXPECT_FALSE(On("untrustedopt"));
    EXPECT_EQ(settings.connect_at_start, "0");
    EXPECT_EQ(settings.connect_untrusted, "0");
}

TEST_F(SettingsWindowTest, TrustedNetworksAreListedAndMarkedByUuid) {
    const QString home = QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-1d2e3f4a5b6c");
    const QString cafe = QStringLiteral("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");
    const QString office = QStringLiteral("0c5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
    // A name that would break the markup of a row if it went through it.
    const QString odd = QStringLiteral("Caf\u00e9 \" name=\"ok");
    // Known networks come from the fake monitor; the stored list also names an office the machine
    // does not know.
    auto networks = std::make_shared<FakeNetworkMonitor>();
    networks->SetKnown({{home, QStringLiteral("Home")}, {cafe, odd}});
    context.networks = networks;
    settings.trusted_networks = FormatTrustedNetworks(
        {{home, QStringLiteral("Home")}, {office, QStringLiteral("Old office")}});
    settings.connect_untrusted = "1";
    Open();

    const struct {
        const char* row;
        QString name;
        bool trusted;
    } rows[] = {{"trustednet_0", QStringLiteral("Home"), true},
                {"trustednet_1", odd, false},
                {"trustednet_2", QStringLiteral("Old office"), true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        COptionUI* option = Option(r.row);
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->GetText(), r.name);
        EXPECT_EQ(option->IsSelected(), r.trusted);
        EXPECT_EQ(AccessibleControlName(option), r.name);
        ASSERT_TRUE(option->HasWidget());
        EXPECT_TRUE(option->GetWidget()->focusPolicy() & Qt::TabFocus) << "reached by Tab";
    }
    EXPECT_EQ(frame->Find("trustednet_3"), nullptr);
    EXPECT_EQ(frame->Find("ok")->GetText(), Lang("ok")) << "no row took another's name";
    EXPECT_FALSE(frame->Find("trusted_none")->IsVisible());

    // Trusting the café appends it after the stored entries, with its name kept as given.
    Click("trustednet_1");
    EXPECT_TRUE(On("trustednet_1"));
    EXPECT_EQ(TrustedUuids(ParseTrustedNetworks(settings.trusted_networks)),
              (QStringList{home, office, cafe}));
    EXPECT_EQ(ParseTrustedNetworks(settings.trusted_networks).last().name, odd);
    Click("trustednet_0");
    Click("trustednet_2");
    EXPECT_FALSE(On("trustednet_0"));
    EXPECT_EQ(ParseTrustedNetworks(settings.trusted_networks),
              (QList<TrustedNetwork>{{cafe, odd}}));
    // Reset leaves the trusted list as the user made it.
    Click("reset");
    EXPECT_EQ(TrustedUuids(ParseTrustedNetworks(settings.trusted_networks)), QStringList{cafe})
        << "the user's list is not a default that a reset restores";

    // The machine forgets the café while the window is open: the list follows, and the café
    // stays listed as trusted.
    networks->SetKnown({{home, QStringLiteral("Home")}});
    // Lets the monitor's change rebuild the rows: the café stays as a stored row, and the office,
    // no longer stored, loses its row.
    Settle();
    EXPECT_EQ(Text("trustednet_0"), QStringLiteral("Home"));
    EXPECT_FALSE(On("trustednet_0"));
    EXPECT_EQ(Text("trustednet_1"), odd);
    EXPECT_TRUE(On("trustednet_1"));
    EXPECT_EQ(frame->Find("trustednet_2"), nullptr);
    Click("trustednet_1");
    EXPECT_TRUE(settings.trusted_networks.isEmpty());
}

TEST_F(SettingsWindowTest, WithoutKnownNetworksTheListSaysSo) {
    struct Case {
        const char* what;
        bool monitor;
    };
    // No network monitor at all and a monitor knowing no networks show the same "none" label and
    // no rows.
    for (const Case& c : {Case{"no network manager", false}, Case{"none known", true}}) {
        SCOPED_TRACE(c.what);
        context.networks =
            c.monitor ? std::make_shared<FakeNetworkMonitor>() : std::shared_ptr<NetworkMonitor>();
        Open();
        EXPECT_TRUE(frame->Find("trusted_none")->IsVisible());
        EXPECT_EQ(Text("trusted_none"), Lang("trusted_none"));
        EXPECT_EQ(frame->Find("trustednet_0"), nullptr);
        frame->Close(1);
        Settle();
    }
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

// Programs are added by name or full path, kept in the settings, started through rideze-cli's
// run command around the tunnel or through it (only while a tunnel is up), and removed.
TEST_F(SettingsWindowTest, ProgramsAreKeptAndStartedAroundOrThroughTheTunnel) {
    QList<QStringList> started;
    bool startWorks = true;
    bool tunnelUp = false;
    SettingsWindow::Hooks hooks = DefaultHooks();
    // Records each command and answers with `startWorks`, so a test can make a start fail.
    hooks.startProgram = [&](const QStringList& command) {
        started.append(command);
        return startWorks;
    };
    hooks.tunnelUp = [&] { return tunnelUp; };
    settings.app_programs = "firefox";
    Open(std::move(hooks));
    EXPECT_FALSE(frame->Find("apps_none")->IsVisible());
    EXPECT_EQ(Text("appbypass_0"), Lang("apps_bypass"));
    EXPECT_EQ(frame->Find("appbypass_1"), nullptr);

    // What is no program is refused with a message; nothing is kept.
    for (const QString& typed : {QStringLiteral("firefox --private"), QStringLiteral("../bin/sh"),
                                 QStringLiteral("-rf"), QStringLiteral("a,b"), QString()}) {
        SCOPED_TRACE(typed.toStdString());
        SetText("appedit", typed);
        Click("appadd");
        EXPECT_EQ(Text("status"), Lang("str_apps_bad"));
        EXPECT_EQ(settings.app_programs, "firefox");
    }
    SetText("appedit", QStringLiteral("/usr/bin/curl"));
    Click("appadd");
    // Programs are stored as a comma-joined list in the order added; the edit is cleared after a
    // success.
    EXPECT_EQ(settings.app_programs, "firefox,/usr/bin/curl");
    EXPECT_EQ(Text("appedit"), QString());
    // Made after the row's name and text set, so no program's text reaches markup.
    EXPECT_EQ(Text("appthrough_1"), Lang("apps_through"));

    // With no tunnel up, starting a program only sets the status and runs nothing.
    Click("appbypass_0");
    EXPECT_EQ(Text("status"), Lang("str_apps_need_tunnel"));
    EXPECT_TRUE(started.isEmpty());

    tunnelUp = true;
    // The commands go through the command-line tool in the application directory, with "--" before
    // the program so it is never read as an option.
    const QString cli = QDir(AppDir()).filePath(QStringLiteral("rideze-cli"));
    Click("appbypass_0");
    Click("appthrough_1");
    EXPECT_EQ(started, (QList<QStringList>{{cli, "run", "--bypass", "--", "firefox"},
                                           {cli, "run", "--through", "--", "/usr/bin/curl"}}));
    EXPECT_EQ(Text("status"), FillPlaceholder(Lang("str_apps_started"), "/usr/bin/curl"));
    startWorks = false;
    // A start that fails names the program in the status.
    Click("appbypass_1");
    EXPECT_EQ(Text("status"), FillPlaceholder(Lang("str_apps_not_started"), "/usr/bin/curl"));

    // Removing row 0 renumbers the rest, so curl becomes row 0.
    Click("appremove_0");
    EXPECT_EQ(settings.app_programs, "/usr/bin/curl");
    EXPECT_EQ(Text("appbypass_0"), Lang("apps_bypass"));
    EXPECT_EQ(frame->Find("appbypass_1"), nullptr);
    Click("appremove_0");
    EXPECT_TRUE(settings.app_programs.isEmpty());
    EXPECT_TRUE(frame->Find("apps_none")->IsVisible());
}

}  // namespace
}  // namespace rideze
