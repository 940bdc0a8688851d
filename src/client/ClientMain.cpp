#include "client/ClientMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QTextStream>
#include <cstdio>

#include "client/SingleInstance.h"
#include "client/StartupTiming.h"
#include "core/AppContext.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/ProgramVersion.h"
#include "core/Settings.h"
#include "core/Startup.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/StopSignals.h"
#include "platform/keyring/KeyringSecretStore.h"
#include "platform/linux/LinuxNetworkMonitor.h"
#include "platform/linux/SessionBus.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UISystem.h"
#include "ui/toolkit/UIWeb.h"
#include "ui/update/UpdateWindow.h"

namespace rideze {

namespace {

// The lock and socket that keep the client to one copy.
constexpr char kInstanceName[] = "VELMOR_2014";
constexpr int kAskTimeoutMs = 3000;

struct Options {
    QString appDir;  // empty: the executable's directory
    QString error;
};

Options ParseOptions(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        if (word == QLatin1String("--app-dir") && i + 1 < arguments.size()) {
            options.appDir = QDir(arguments[++i]).absolutePath() + u'/';
        } else {
            // The first one is named: what follows it may be its value.
            options.error = QStringLiteral("unknown argument: ") + word;
            break;
        }
    }
    return options;
}

// A later copy asked to be shown: the main window with its shaped companion when there is
// one, otherwise the login window.
void ShowRunningWindows() {
    if (auto* main =
            dynamic_cast<MainWindow*>(CWindowWnd::FindByClass(QStringLiteral("QexFrame")))) {
        main->ShowWindows();
        WriteLog(QStringLiteral("another copy started: main window shown"));
        return;
    }
    if (CWindowWnd* login = CWindowWnd::FindByClass(QStringLiteral("LoginFrame"))) {
        login->ShowWindow(true, true);
        WriteLog(QStringLiteral("another copy started: login window shown"));
    }
}

}  // namespace

int RunClient(int argc, char** argv, const ClientHooks& hooks) {
    // Nothing starts for it: no lock, display or bus.
    if (const std::optional<QByteArray> line = VersionRequested(argc, argv, "rideze")) {
        std::fwrite(line->constData(), 1, static_cast<size_t>(line->size()), stdout);
        return 0;
    }
    // Before any thread and the application object: nothing may start a session bus.
    KeepSessionBusFromAutolaunch();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const Options options = ParseOptions(arguments);
    QTextStream err(stderr);
    if (!options.error.isEmpty()) {
        err << "rideze: " << options.error
            << "\nusage: rideze [--app-dir DIR]\n       rideze --version" << Qt::endl;
        return 2;
    }

    // Before anything is shown: a later copy of the same user only brings the first forward.
    SingleInstance instance(UserRuntimeDir(), QString::fromLatin1(kInstanceName));
    const SingleInstance::Role role = instance.Claim();
    if (role == SingleInstance::Role::Failed) {
        err << "rideze: " << instance.Error() << Qt::endl;
        return 1;
    }
    if (role == SingleInstance::Role::Second) {
        if (!instance.AskFirstToShow(kAskTimeoutMs)) {
            err << "rideze: another copy runs but did not answer: " << instance.Error() << Qt::endl;
        }
        return 0;
    }

    // What the windows share; declared before the application object so that it outlives
    // every window the application may still tear down.
    AppContext context;
    PrepareWebEngine();
    CApplicationUI app(argc, argv);
    if (const QString times = qEnvironmentVariable("RIDEZE_STARTUP_TIMES"); !times.isEmpty()) {
        RecordStartupTimes(times);
    }
    QtSystemMessageBox systemBox;
    KeyringSecretStore keyring(QString::fromLatin1(kPasswordSecretService));
    PlatformServices services;
    services.messageBox = &systemBox;
    services.secrets = &keyring;
    const PlatformOverride platformScope(services);
    // The end of the session or a kill ends the run as the exit of the windows does: the
    // settings are saved, the tunnel ended.
    OnStopSignals([] { QCoreApplication::quit(); });
    instance.OnShowRequest(ShowRunningWindows);
    if (!instance.Listen()) {
        err << "rideze: " << instance.Error() << Qt::endl;
    }

    if (options.appDir.isEmpty()) {
        EnterAppDir();
    } else {
        SetAppDir(options.appDir);
        QDir::setCurrent(options.appDir);
    }
    TrustPaneCertificateAuthorities(DeploymentCaFile());
    if (!Skin().Open(AppDir() + QStringLiteral("skin.dll"))) {
        err << "rideze: cannot open " << AppDir() << "skin.dll" << Qt::endl;
        return 1;
    }
    LoadSettings(context.settings);
    InitApplication(context);

    auto* updater = new UpdateWindow(context);
    updater->Open(Lang(QStringLiteral("rideze")));
    if (hooks.firstWindowOpen) {
        hooks.firstWindowOpen();
    }
    // After the first window, which need not wait for the system bus; only the main window
    // asks it. After the log is new, so that its one line about an absent manager stays.
    context.networks = std::make_shared<LinuxNetworkMonitor>(
        QDBusConnection::systemBus(), [](const QString& line) { WriteLog(line); });
    int code = CPaintManagerUI::MessageLoop();
    if (hooks.exitStatus) {
        code = hooks.exitStatus(code);
    }
    // Its bus connection goes with the application object.
    context.networks.reset();
    SaveSettings(context.settings);
    return code;
}

}  // namespace rideze
