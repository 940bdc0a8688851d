// rideze-shots: writes a picture of every common window in each language, so the skin can be
// looked at without clicking through the client. The login window's pictures are
// OUTDIR/login-{empty,filled,error}-LANG.png.
//   rideze-shots OUTDIR          (runs on the offscreen platform unless QT_QPA_PLATFORM is set)
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <functional>

#include "core/Language.h"
#include "core/Workspace.h"
#include "ui/base/WindowBase.h"
#include "ui/common/AboutBox.h"
#include "ui/common/MessageBox.h"
#include "ui/common/PopupMenu.h"
#include "ui/common/ProtocolChooser.h"
#include "ui/common/ShadowWindow.h"
#include "ui/login/LoginWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWeb.h"
#include "ui/toolkit/UIWindow.h"

#include "AccountData.h"
#include "core/AppContext.h"
#include "core/Catalogue.h"
#include "core/LatencyProbe.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "platform/Platform.h"
#include "platform/fake/FakeIcmpEcho.h"
#include "platform/fake/FakeRegistry.h"
#include "ui/main/MainWindow.h"

namespace {

using namespace rideze;

// Runs exactly ten passes of the event queue so posted layout and paint work is handled before a
// grab. It does not wait for timers.
void Settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
}

// Every picture goes through this function, which settles first and reports "wrote" or "FAILED" on
// stdout. Callers combine the results with &=.
bool Save(CWindowWnd& window, const QString& path) {
    Settle();
    const bool ok = test::GrabWindow(window, path);
    QTextStream(stdout) << (ok ? "wrote " : "FAILED ") << path << Qt::endl;
    return ok;
}

// The login answer the local account service gives its first demo user.
QString DemoAnswer() {
    using namespace rideze::account;
    // The answer is built as "yes|0000", then the first user's header, then '_', then every server
    // record joined with ';'. It is empty when loading fails or there are no users.
    QString error;
    const std::optional<AccountData> data =
        LoadAccountData(QStringLiteral(RIDEZE_DEMO_DATA), &error);
    if (!data || data->users.empty()) {
        QTextStream(stderr) << "demo data: " << error << Qt::endl;
        return {};
    }
    QStringList records;
    for (const ServerEntry& server : data->servers) {
        records << ServerRecord(server);
    }
    return QStringLiteral("yes|0000") + AccountHeader(data->users.front()) + u'_' +
           records.join(u';');
}

// Waits up to 10000 passes for the rows to fill in. It then waits, with no cap, until the probes
// are idle, spending at most 20 ms per pass.
void WaitForList(MainWindow& frame) {
    for (int i = 0; i < 10000 && !frame.RowsComplete(); ++i) {
        QApplication::processEvents();
    }
    while (!frame.Probes()->Idle()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    Settle();
}

// The main window with the demo catalogue: the server page, a region, a selected server, and
// the video tab. Echo replies come from a script, so nothing leaves the machine.
bool MainWindowShots(const QString& dir, const QString& answer) {
    // The fake and the override below outlive `frame`, which is deleted before the function
    // returns.
    FakeIcmpEcho icmp;
    int step = 0;
    const ServerCatalogue catalogue = ParseCatalogue(answer);
    for (const QString& record : catalogue.buckets[0]) {
        // Every fifth server never answers; the others take 18 ms and up.
        if (const std::optional<std::uint32_t> address = DescribeRow(record).address) {
            // `step` counts every record, including those without an address, so the pattern
            // follows row position. Steps 0, 1 and 2 get 18, 41 and 64 ms; step 4 gets -1; step 5
            // gets 133 ms.
            icmp.ScriptMulti(*address, {step % 5 == 4 ? -1 : 18 + 23 * step});
        }
        ++step;
    }
    PlatformServices services;
    services.icmp = &icmp;
    PlatformOverride scope(services);
    test::WebNavigationRecorder panes;

    MainWindow::Hooks hooks;
    hooks.quit = [] {};
    hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
    AppContext context;
    auto* frame = new MainWindow(context, answer, QString(), hooks);
    test::ModalResponder::Answer(1);  // no version file: its box
    frame->Open();
    frame->ShowWindow(true);
    WaitForList(*frame);
    // Cleared once the list has settled, so later boxes are not answered automatically.
    test::ModalResponder::Reset();
    bool ok = Save(*frame, dir + QStringLiteral("main.png"));
    // If no control named "serverlist" is a CListUI, nothing is selected and main-selected.png
    // looks like main.png. Index 2 is the third row.
    if (auto* list = dynamic_cast<CListUI*>(frame->Find(QStringLiteral("serverlist")))) {
        list->SelectItem(2);
    }
    ok &= Save(*frame, dir + QStringLiteral("main-selected.png"));
    // Each region tab triggers a new list with new probes, so it waits again before the grab. The
    // video tab is grabbed without waiting.
    test::Click(frame->Manager(), QStringLiteral("Chinaopt"));
    WaitForList(*frame);
    ok &= Save(*frame, dir + QStringLiteral("main-china.png"));
    test::Click(frame->Manager(), QStringLiteral("Europeopt"));
    WaitForList(*frame);
    ok &= Save(*frame, dir + QStringLiteral("main-europe.png"));
    test::Click(frame->Manager(), QStringLiteral("videoopt"));
    ok &= Save(*frame, dir + QStringLiteral("main-video.png"));
    delete frame;
    Settle();
    return ok;
}

// The settings window at each of its sections, as OUTDIR/settings-SECTION-LANG.png. The
// registry is a fake, so the real one is neither read nor written.
bool SettingsShots(const QString& out, const QString& code, CWindowWnd* owner) {
    // The key is created in the fake before the window is built, and the override below routes
    // registry use to that fake.
    FakeRegistry registry;
    registry.CreateKey(QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters"));
    PlatformServices services;
    services.registry = &registry;
    PlatformOverride scope(services);
    AppContext context;
    // These values are set before SettingsWindow is built from `context`.
    context.settings.remember_pw = "1";
    context.settings.reconn = "1";
    context.settings.DnsList = {"10.0.0.53", "10.0.0.54"};

    bool ok = true;
    auto* frame = new SettingsWindow(context);
    frame->ShowModeless(owner);
    Settle();
    // Set before the loop, so the same status shows in every section's picture.
    frame->ShowStatus(QStringLiteral("str_route_recove_ok"));
    const struct {
        const char* tab;
        const char* section;
    } sections[] = {{"normal_opt", "general"},
                    {"proxy_opt", "proxy"},
                    {"dns_opt", "dns"},
                    {"tools_opt", "tools"}};
    for (const auto& s : sections) {
        test::Click(frame->Manager(), QString::fromLatin1(s.tab));
        // Let the tab timer catch up with the jump.
        QEventLoop wait;
        // A 250 ms local loop gives timers time to fire, which Settle alone does not wait for.
        QTimer::singleShot(250, &wait, &QEventLoop::quit);
        wait.exec();
        ok &= Save(*frame, out + QStringLiteral("/settings-") + QString::fromLatin1(s.section) +
                               u'-' + code + QStringLiteral(".png"));
    }
    frame->Close(1);
    Settle();
    return ok;
}

// The login window as OUTDIR/login-STATE-LANG.png: empty with its placeholder, filled in, and
// showing the longest of its failure texts. Nothing is sent: the worker is never started.
bool LoginShots(const QString& out, const QString& code) {
    AppContext context;
    context.settings.remember_pw = "0";
    context.settings.auto_login = "0";
    LoginWindow::Hooks hooks;
    // A no-op worker means clicking login_btn sends nothing. The failure is then stored directly,
    // and WM_TIMER with kStatusTimer makes the window read it without waiting for its timer.
    hooks.startLogin = [](LoginUi, LoginRequest) {};
    hooks.openUrl = [](const QString&) { return OpenResult::Opened; };
    hooks.quit = [] {};
    auto* login = new LoginWindow(context, hooks);
    login->Open();
    const auto name = [&](const char* state) {
        return out + QStringLiteral("/login-") + QString::fromLatin1(state) + u'-' + code +
               QStringLiteral(".png");
    };
    bool ok = Save(*login, name("empty"));
    // Typed in, as a user would: the edit reports the change.
    CControlUI* user = login->Find(QStringLiteral("username_edit"));
    user->SetText(QStringLiteral("demo"));
    login->Manager().SendNotify(user, QStringLiteral("textchanged"));
    login->Find(QStringLiteral("pwd_edit"))->SetText(QStringLiteral("demo123"));
    test::Click(login->Manager(), QStringLiteral("remeberbox"));
    ok &= Save(*login, name("filled"));
    test::Click(login->Manager(), QStringLiteral("login_btn"));
    context.login->status.store(login_status::kNetworkError);
    login->SendMessage(WM_TIMER, LoginWindow::kStatusTimer);
    ok &= Save(*login, name("error"));
    login->Close(0);
    Settle();
    return ok;
}

// An owner for the popups.
class Owner : public WindowBase {
public:
    // Built from ok.xml; the protocol chooser and popup menu are anchored to its "ok" control.
    Owner() : WindowBase(QStringLiteral("ShotOwner"), QStringLiteral("ok.xml"), Kind::Framed) {}
};

}  // namespace

int main(int argc, char** argv) {
    // A platform set by the caller is kept; only an empty value is replaced.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    PrepareWebEngine();
    QApplication app(argc, argv);
    // Checked after QApplication is built, which removes Qt's own options from argc and argv
    // first.
    if (argc < 2) {
        QTextStream(stderr) << "usage: rideze-shots OUTDIR" << Qt::endl;
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    // The user's folders in a temporary home: the pictures never depend on the files of
    // whoever takes them, and those files stay untouched.
    const QTemporaryDir home;
    // `home` is declared before `homeScope`, so the override ends before the temporary directory
    // is removed.
    PlatformServices userFolders;
    userFolders.paths.configDir = home.filePath(QStringLiteral("config"));
    userFolders.paths.stateDir = home.filePath(QStringLiteral("state"));
    userFolders.paths.runtimeDir = home.filePath(QStringLiteral("run"));
    const PlatformOverride homeScope(userFolders);
    // Must come before Skin().Open, which builds its path from AppDir().
    SetAppDir(ExecutableDir());
    if (!Skin().Open(AppDir() + QStringLiteral("skin.dll"))) {
        QTextStream(stderr) << "cannot open " << AppDir() << "skin.dll" << Qt::endl;
        return 1;
    }
    const QString answer = DemoAnswer();
    // An empty answer makes the exit status 1, but every picture is still attempted.
    bool ok = !answer.isEmpty();
    for (const char* code : {"chs", "cht", "eng"}) {
        // The language is chosen and its table loaded before any window of this pass is built, so
        // their texts use this language.
        SelectLanguage(QString::fromLatin1(code));
        LoadLanguageTable();
        // Dialogs and main-window pictures go into OUTDIR/LANG/. Settings and login pictures go
        // into OUTDIR itself with the language as a suffix.
        const QString dir = out + u'/' + QString::fromLatin1(code) + u'/';
        QDir().mkpath(dir);

        auto* owner = new Owner;
        owner->Create(nullptr, QStringLiteral("owner"), UI_WNDSTYLE_FRAME, 0, 200, 200, 0, 0);

        const struct {
            const char* mode;
            const char* key;
        } boxes[] = {{"ok", "msg_no_version"},
                     {"okcancel", "msg_sure_exit"},
                     {"update_now", "msg_need_update"},
                     {"restart", "l2tp-reboot"},
                     {"cleardns", "msg_clear_dns_cache_failed"}};
        // Each box is closed and settled before the next is shown, so a picture holds only one
        // box.
        for (const auto& b : boxes) {
            auto* box =
                new MessageBox(QString::fromLatin1(b.mode), Lang(QString::fromLatin1(b.key)));
            box->ShowModeless(owner);
            ok &= Save(*box, dir + QString::fromLatin1(b.mode) + QStringLiteral(".png"));
            box->Close(2);
            Settle();
        }

        // OVPN-UDP is passed as the current choice among the seven protocols.
        auto* chooser = new ProtocolChooser(
            QStringLiteral("OVPN-UDP"),
            {QStringLiteral("PPTP"), QStringLiteral("L2TP"), QStringLiteral("OVPN-UDP"),
             QStringLiteral("OVPN-TCP"), QStringLiteral("OVPN-UDP+"), QStringLiteral("OVPN-TCP+"),
             QStringLiteral("IPSEC")});
        chooser->Init(owner->Find(QStringLiteral("ok")));
        chooser->ShowAt(QPoint(400, 500));
        ok &= Save(*chooser, dir + QStringLiteral("protocol.png"));
        chooser->Close(1);

        auto* menu = new PopupMenu;
        menu->Init(owner->Find(QStringLiteral("ok")));
        menu->ShowAt(QPoint(300, 300));
        ok &= Save(*menu, dir + QStringLiteral("menu.png"));
        menu->Close(1);

        auto* about = new AboutBox;
        about->ShowModeless(owner);
        ok &= Save(*about, dir + QStringLiteral("about.png"));
        about->Close(1);

        {
            // Scoped to this block so it is gone before the settings window opens. Its picture
            // comes from the layered image instead of Save, with the same wrote/FAILED report.
            ShadowWindow shaped(QStringLiteral("rideze"));
            shaped.Attach(owner, QStringLiteral("bg.dll"));
            Settle();
            const QImage bg = shaped.Layered()->Image();
            const bool saved = !bg.isNull() && bg.save(dir + QStringLiteral("bg.png"));
            QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << dir << "bg.png" << Qt::endl;
            ok &= saved;
        }
        // The settings window is given `owner` while it is still open. The login window has no
        // owner.
        ok &= SettingsShots(out, QString::fromLatin1(code), owner);
        ok &= LoginShots(out, QString::fromLatin1(code));

        owner->Close(0);
        Settle();

        // Runs after the owner is closed and writes into the language folder.
        ok &= MainWindowShots(dir, answer);
    }
    return ok ? 0 : 1;
}
