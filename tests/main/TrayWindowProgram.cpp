// The main window as a program of its own, for the tray's tests on a real display and session
// bus: what the test cannot reach from outside (the window's state, the engine's calls) it
// asks through a small object on the same session bus, net.rideze.test.TrayWindow.
//
// rideze-tray-window --app-dir DIR [--language CODE] [--hide]
// DIR holds the language files and config/version.ini; the user's folders go below it too.

#include <QApplication>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <atomic>
#include <cstdio>
#include <memory>

#include "core/AppContext.h"
#include "core/Language.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/fake/FakeIcmpEcho.h"
#include "platform/fake/FakeMisc.h"
#include "platform/fake/FakeRegistry.h"
#include "platform/fake/FakeSecretStore.h"
#include "platform/fake/FakeServiceControl.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UITray.h"

namespace rideze {
namespace {

// The one server of the window's list.
constexpr char kAnswer[] =
    "yes|0000srvtype,vip_area,美国|nasname,LA|IP,10.13.0.1|info,|allow,1|onlineusers,10|"
    "maxusers,100|connect_type,OVPN-UDP=1194";

// An engine that only counts; the test reports for it through the control object.
class CountingEngine final : public TunnelEngine {
public:
    // Each Start call only adds one to the counter that the control object's Starts reports; the
    // connection request is ignored.
    void Start(const ConnectionRequest&) override { ++starts; }
    void Stop() override { ++stops; }
    // An abort counts as a stop, so Stops reports both ways the window can end a tunnel.
    void Abort() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// With ExportAllSlots, each public slot below becomes a method of the bus interface, so the test
// reads state and drives the window by calling slots by name.
class TrayWindowControl final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.rideze.test.TrayWindow")

public:
    // Only references are held: the window, engine and counter all live in Run for as long as the
    // event loop runs. The counter is held by const reference, so SettingsOpened reads its current
    // value, not a copy.
    TrayWindowControl(MainWindow& frame, CountingEngine& engine, const int& settingsOpened)
        : frame_(frame), engine_(engine), settingsOpened_(settingsOpened) {}

public Q_SLOTS:
    // "shown", "minimised" or "hidden".
    QString Window() const {
        // Visibility is checked first, so a window that is not visible reports "hidden" whether or
        // not it is also minimised.
        if (!frame_.IsVisible()) {
            return QStringLiteral("hidden");
        }
        return frame_.IsMinimized() ? QStringLiteral("minimised") : QStringLiteral("shown");
    }
    int Starts() const { return engine_.starts; }
    int Stops() const { return engine_.stops; }
    int SettingsOpened() const { return settingsOpened_; }
    bool TrayAvailable() const { return frame_.Tray()->IsAvailable(); }
    QString Tip() const { return frame_.Tray()->Tip(); }
    void ReportConnected() { frame_.Reports().OnConnected("10.8.0.6", {}); }
    void ReportDisconnected() { frame_.Reports().OnDisconnected(false); }
    void Show() { frame_.ShowWindows(); }
    // The click goes through the skin's widget named "minbtn", the same path a user's click takes,
    // not a direct call on the window.
    void Minimise() { test::Click(frame_.Manager(), QStringLiteral("minbtn")); }
    void Connect() { test::Click(frame_.Manager(), QStringLiteral("btn_connect")); }
    // Ends the event loop in Run, which then destroys the window and returns the loop's code as
    // the exit status.
    void Quit() { QApplication::quit(); }

private:
    MainWindow& frame_;
    CountingEngine& engine_;
    const int& settingsOpened_;
};

int Run(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    // Each option's value is the argument after its first occurrence; "--app-dir" as the last
    // argument has no value and gets the usage message with exit code 2.
    const qsizetype at = args.indexOf(QStringLiteral("--app-dir"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fputs("usage: rideze-tray-window --app-dir DIR [--language CODE] [--hide]\n", stderr);
        return 2;
    }
    const QString dir = args[at + 1];
    const qsizetype languageAt = args.indexOf(QStringLiteral("--language"));
    // A missing "--language", or one given as the last argument, both fall back to "eng".
    const QString language =
        languageAt >= 0 && languageAt + 1 < args.size() ? args[languageAt + 1] : QString("eng");

    // The application folder is set before any fake or path below is built from it, and before the
    // skin and language files are read.
    SetAppDir(dir);
    FakeRegistry registry;
    FakeServiceControl services;
    FakeIcmpEcho icmp;
    // Scripts the fake echo for the address of the one server in kAnswer. If that address fails to
    // parse, it is scripted for address 0.
    icmp.ScriptMulti(ParseIpv4(u"10.13.0.1").value_or(0), {3});
    FakeBrowserProxy browserProxy;
    FakeOsInfo os;
    FakeMessageBox messageBox;
    FakeRestartMachine restart;
    FakeSecretStore secrets;
    // The secret store always answers that no service exists, so nothing is read from or written
    // to a real keyring.
    secrets.SetAnswer(SecretResult::Status::kNoService, QStringLiteral("none here"));
    PlatformServices seams;
    seams.registry = &registry;
    seams.services = &services;
    seams.icmp = &icmp;
    seams.browserProxy = &browserProxy;
    seams.os = &os;
    seams.messageBox = &messageBox;
    seams.restart = &restart;
    seams.secrets = &secrets;
    // Every system path points below the application folder, so the window never touches the
    // machine's own hosts file, configuration or autostart entries.
    seams.paths.hostsFile = dir + QStringLiteral("/etc/hosts");
    seams.paths.configDir = dir + QStringLiteral("/user-config");
    seams.paths.stateDir = dir + QStringLiteral("/state");
    seams.paths.runtimeDir = dir + QStringLiteral("/run");
    seams.paths.autostartDir = dir + QStringLiteral("/autostart");
    // The override installs the fakes for its lifetime. The window is reset before Run returns, so
    // it never outlives them.
    PlatformOverride platform(seams);

    Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
    // The language is chosen before its table is loaded; the table read depends on the selection.
    SelectLanguage(language);
    LoadLanguageTable();
    AppContext context;
    context.settings.username = "demo";
    context.settings.password = "secret";
    // The setting holds "1" or "0" as text, set by whether "--hide" appears anywhere among the
    // arguments.
    context.settings.hide = args.contains(QStringLiteral("--hide")) ? "1" : "0";
    context.login->SetActiveUrl(QStringLiteral("http://127.0.0.1:9/windows/login.php"));

    // The panes record where they would go: no web engine, no network.
    test::WebNavigationRecorder panes;
    CountingEngine engine;
    int settingsOpened = 0;
    MainWindow::Hooks hooks;
    // URL opening always reports success without opening anything. Settings only bump the counter
    // the control object exposes. Refresh and kick do nothing.
    hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
    hooks.openSettings = [&settingsOpened](MainWindow&) { ++settingsOpened; };
    hooks.refresh = [](CatalogueRefreshRequest, std::function<void(QString)>) {};
    hooks.kick = [](KickRequest, KickShow) {};
    // Only the OpenVPN kind gets the counting engine; every other kind gets no engine.
    hooks.engines.engineFor = [&engine](EngineKind kind) -> TunnelEngine* {
        return kind == EngineKind::OpenVpn ? &engine : nullptr;
    };
    // A connection looked up by a name that was never connected, so any helper call on it fails
    // instead of reaching a real helper.
    hooks.helperBus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
    // The server list is decoded as UTF-8 because it holds non-ASCII text.
    auto frame = std::make_unique<MainWindow>(context, QString::fromUtf8(kAnswer),
                                              QStringLiteral("home.example"), hooks);
    if (!frame->Open()) {
        std::fputs("the window did not open\n", stderr);
        return 1;
    }
    // The first startup step runs once the window is open, before the control object appears on
    // the bus. A test that sees the bus name therefore finds a window that has already started.
    frame->StartupStep();

    TrayWindowControl control(*frame, engine, settingsOpened);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the well-known name is claimed, so any client that finds the
    // name also finds /TrayWindow. Either failure ends the program with code 1.
    if (!bus.registerObject(QStringLiteral("/TrayWindow"), &control,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("net.rideze.test.TrayWindow"))) {
        std::fprintf(stderr, "no control object on the session bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    const int code = QApplication::exec();
    // The window is destroyed explicitly here, while the fakes, the platform override and the
    // engine it points to still exist.
    frame.reset();
    return code;
}

}  // namespace
}  // namespace rideze

int main(int argc, char** argv) {
    return rideze::Run(argc, argv);
}

#include "TrayWindowProgram.moc"
