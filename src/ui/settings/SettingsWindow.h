#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/AppContext.h"
#include "core/AttemptRecord.h"
#include "core/AutoConnect.h"

#include "core/Connection.h"
#include "core/SettingRules.h"
#include "engines/remote/RemoteTools.h"
#include "ui/base/WindowBase.h"

namespace rideze {

class CScrollPageUI;
class COptionUI;

// The modal settings window: one scrolling page of four sections (general, proxy, DNS,
// tools) with tabs that jump between them. Switches act when clicked; the language, the
// manual proxy and the IPsec switch wait for "ok".
class SettingsWindow : public WindowBase {
public:
    // The painter timer that keeps the section tabs in step with the page.
    static constexpr UINT kScrollTimer = 1;
    static constexpr UINT kScrollTimerMs = 100;

    // What the window reaches beyond itself; tests replace them.
    struct Hooks {
        // The main window: relabel it in a new language, and ask the service for the
        // catalogue again. Unset when the window runs without a main window.
        std::function<void(const QString& code)> applyLanguage;
        std::function<void()> refreshCatalogue;
        // The tools that change the system, done by the root service; default: RemoteTools on
        // the system bus. Each answers once, on the window thread, or never when the window
        // is gone first. The DNS flush answers whether the flush started; the route repair
        // whether the route tool started.
        std::function<void(ToolAnswer)> flushDns;
        std::function<void(ToolAnswer)> repairRoutes;
        std::function<void(ToolStatus, DeviceRemovalAnswer)> removeTunnelDevice;
        std::function<void(ToolStatus, ToolAnswer)> removeIpsecFiles;
        // The hosts editor's write of the client's entry (WriteHostsEntry).
        std::function<void(const QString& address, ToolAnswer)> writeHostsEntry;
        // The steps "What is happening" shows; default: the record's file.
        std::function<QList<AttemptStep>()> attemptSteps;
        // Turning the kill switch off lifts one that still holds without a tunnel.
        std::function<void()> liftKillSwitch;
        // The root service's bus for the default tools; default: the system bus.
        std::function<QDBusConnection()> helperBus;
        // Starts a program for the user and leaves it running; whether it started. Default:
        // StartCommand.
        std::function<bool(const QStringList& command)> startProgram;
        // Whether a tunnel is up, so that a program can be routed; unset: not known, and the
        // command line says so itself.
        std::function<bool()> tunnelUp;
    };

    // `context` must outlive the window.
    explicit SettingsWindow(AppContext& context);
    SettingsWindow(AppContext& context, Hooks hooks);
    ~SettingsWindow() override;

    void Notify(TNotifyUI& msg) override;

    // Where the removal workers report, from any thread; reports for a window that is gone
    // by then are dropped.
    StatusReport StatusReporter() const;
    // Shows a report key's text in the status line.
    void ShowStatus(const QString& key);

    QString ChosenLanguage() const { return chosenLanguage_; }
    int ProxyChoice() const { return proxyChoice_; }

protected:
    IDialogBuilderCallback* BuilderCallback() override { return &builderCallback_; }
    void OnCreated() override;
    bool OnEscape() override;

private:
    class BuilderCallbackImpl : public IDialogBuilderCallback {
    public:
        CControlUI* CreateControl(const QString& className) override;
    };

    void OnWindowInit();
    void OnTimer();
    void OnClick(const QString& name);
    bool OnCheckClick(const QString& name);
    bool OnLabelClick(const QString& name);
    void FlipLoginOption(LoginOption flipped, const COptionUI* clicked);
    // The kill switch option: off also lifts a kill switch that holds without a tunnel.
    void SetKillSwitch(bool on);
    bool OnLanguageClick(const QString& name);
    // Connecting by itself: the start choice, the untrusted networks switch and the networks
    // the user trusts.
    bool OnAutoConnectClick(const QString& name);
    void ShowStartConnect(StartConnect mode);
    void FillTrustedList();
    // The option of shown network `index` is about to show `trusted`.
    void SetTrusted(qsizetype index, bool trusted);
    // The programs' list: add, start around or through the tunnel, remove.
    bool OnAppsClick(const QString& name);
    void FillAppList();
    bool OnProxyClick(const QString& name);
    bool OnToolClick(const QString& name);
    void Relabel(const QString& code);
    void FillDnsList();
    void ChooseProxy(int mode);
    // Keeps the proxy choice in the settings; false, with nothing changed, for a manual proxy
    // no connection could use.
    bool ApplyProxyMode(int mode, const QString& server, const QString& port);
    void Reset();
    void Ok();
    void Finish();
    void FlushDns();
    // A removal the root service does, its status keys shown as they come.
    void RemoveThroughService(const std::function<void(ToolStatus, ToolAnswer)>& removal);
    // The removal of the tunnel device, which ends saying what it removed.
    void RemoveTunnelDevice();
    void RestoreRoutes();
    void SetCheck(COptionUI* option, bool on);
    void Select(const QString& optionName);
    static bool IsOn(const COptionUI* option);

    AppContext& context_;
    Hooks hooks_;
    // The default tools' connection to the root service.
    std::unique_ptr<RemoteTools> remoteTools_;
    BuilderCallbackImpl builderCallback_;
    CScrollPageUI* area_ = nullptr;
    COptionUI* tabs_[4] = {};
    COptionUI* remePwdOpt_ = nullptr;
    COptionUI* autoOpt_ = nullptr;
    COptionUI* l2tpOpt_ = nullptr;
    COptionUI* hideOpt_ = nullptr;
    COptionUI* autorunOpt_ = nullptr;
    COptionUI* reconnOpt_ = nullptr;
    COptionUI* killSwitchOpt_ = nullptr;
    COptionUI* lanOpt_ = nullptr;
    COptionUI* untrustedOpt_ = nullptr;
    // The networks the trusted list shows, by row: the known ones, then those trusted before
    // that the machine does not know now.
    QList<TrustedNetwork> shownNetworks_;
    // The programs the list shows, by row (the setting's, checked).
    QStringList shownPrograms_;
    int networkListener_ = 0;  // the list follows the machine's networks while open
    CControlUI* status_ = nullptr;
    int lastScrollX_ = 0;
    int lastScrollY_ = 0;
    bool openingIpsecAllowed_ = true;
    int proxyChoice_ = 0;
    QString chosenLanguage_;
};

}  // namespace rideze
