// rideze-walkthrough: the client's own start-up and windows, walked along a whole connection
// (Walkthrough.h). The demo runs it; it is never installed, so the shipped client carries
// none of it.
//
//   rideze-walkthrough [--app-dir DIR] [--screenshots DIR] [--ping ADDR] [--user NAME]
//
// The password comes from the environment variable RIDEZE_WALKTHROUGH_PASSWORD, never from
// the command line, which every user sees in the process list. Without either, the demo's
// account logs in (demo / demo123).

#include <QDir>
#include <QString>
#include <QTextStream>
#include <memory>
#include <vector>

#include "Walkthrough.h"
#include "client/ClientMain.h"
#include "core/Allowlists.h"

namespace {

constexpr char kPasswordVariable[] = "RIDEZE_WALKTHROUGH_PASSWORD";

struct Arguments {
    rideze::WalkthroughOptions walk;
    // What goes on to the client's entry routine: the program name and --app-dir DIR.
    std::vector<char*> client;
    QString error;
};

Arguments Parse(int argc, char** argv) {
    Arguments parsed;
    parsed.client.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const QString word = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (word == QLatin1String("--app-dir") && hasValue) {
            parsed.client.push_back(argv[i]);
            parsed.client.push_back(argv[++i]);
        } else if (word == QLatin1String("--screenshots") && hasValue) {
            parsed.walk.screenshotDir = QDir(QString::fromLocal8Bit(argv[++i])).absolutePath();
        } else if (word == QLatin1String("--ping") && hasValue) {
            // It becomes an argument of fping.
            parsed.walk.pingAddress = QString::fromLocal8Bit(argv[++i]);
            if (!rideze::IsDottedIpv4(parsed.walk.pingAddress)) {
                parsed.error = QStringLiteral("--ping needs a dotted IPv4 address");
            }
        } else if (word == QLatin1String("--user") && hasValue) {
            parsed.walk.user = QString::fromLocal8Bit(argv[++i]);
        } else {
            parsed.error = QStringLiteral("unknown argument: ") + word;
        }
        if (!parsed.error.isEmpty()) {
            break;
        }
    }
    parsed.client.push_back(nullptr);
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments = Parse(argc, argv);
    if (!arguments.error.isEmpty()) {
        QTextStream(stderr)
            << "rideze-walkthrough: " << arguments.error
            << "\nusage: rideze-walkthrough [--app-dir DIR] [--screenshots DIR] [--ping ADDR] "
               "[--user NAME]\n(the password from "
            << kPasswordVariable << ", default demo123)" << Qt::endl;
        return 2;
    }
    if (!qEnvironmentVariableIsEmpty(kPasswordVariable)) {
        arguments.walk.password = qEnvironmentVariable(kPasswordVariable);
    }
    // No program the client starts (openvpn, the route tool, fping) needs to see it.
    qunsetenv(kPasswordVariable);

    std::unique_ptr<rideze::Walkthrough> walkthrough;
    rideze::ClientHooks hooks;
    hooks.firstWindowOpen = [&walkthrough, &arguments] {
        walkthrough = std::make_unique<rideze::Walkthrough>(arguments.walk);
        walkthrough->Start();
    };
    // Its timer and ping process go while the application they belong to still exists.
    hooks.exitStatus = [&walkthrough](int loopCode) {
        const int status = walkthrough ? walkthrough->ExitCode(loopCode) : 1;
        walkthrough.reset();
        return status;
    };
    return rideze::RunClient(static_cast<int>(arguments.client.size()) - 1, arguments.client.data(),
                             hooks);
}
