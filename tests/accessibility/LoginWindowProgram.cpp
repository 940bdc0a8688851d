// The login window on its own, for the test that reads it over AT-SPI: the built skin, the
// shipped language files, a remembered account, and hooks that start nothing. Its folders are
// the XDG folders of its environment.
//
//   rideze-a11y-login SKIN_ARCHIVE LANGUAGE_DIR APP_DIR PASSWORD
//
// Prints "ready" once the window is shown, and each address the window would open; ends on
// SIGTERM or when the window's close button is pressed.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "core/AppContext.h"
#include "core/Language.h"
#include "core/Workspace.h"
#include "ui/login/LoginWindow.h"
#include "ui/toolkit/SkinArchive.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("rideze-a11y-login"));
    const QStringList args = QApplication::arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: rideze-a11y-login SKIN LANGUAGES APP_DIR PASSWORD\n");
        return 2;
    }
    const QString appDir = args[3];
    QDir().mkpath(appDir + QStringLiteral("/language"));
    for (const char* code : {"chs", "cht", "eng"}) {
        const QString name = QString::fromLatin1(code) + QStringLiteral(".lng");
        QFile::copy(args[2] + u'/' + name, appDir + QStringLiteral("/language/") + name);
    }
    rideze::SetAppDir(appDir);
    rideze::SelectLanguage(QStringLiteral("eng"));
    rideze::LoadLanguageTable();
    if (!rideze::Skin().Open(args[1])) {
        std::fprintf(stderr, "rideze-a11y-login: cannot open the skin\n");
        return 1;
    }

    rideze::AppContext context;
    context.settings.username = "demo";
    context.settings.password = args[4].toLatin1();
    context.settings.auto_login = "0";
    context.settings.remember_pw = "0";
    rideze::LoginWindow::Hooks hooks;
    hooks.startLogin = [](rideze::LoginUi, rideze::LoginRequest) {};
    hooks.openUrl = [](const QString& url) {
        std::printf("open %s\n", qPrintable(url));
        std::fflush(stdout);
        return rideze::OpenResult::Opened;
    };
    hooks.quit = [] { QTimer::singleShot(0, qApp, &QApplication::quit); };
    hooks.makeMain = [](const QString&, const QString&) -> rideze::MainWindow* { return nullptr; };
    // Deletes itself when its window goes.
    auto* login = new rideze::LoginWindow(context, hooks);
    login->Open();
    QTimer::singleShot(0, qApp, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
