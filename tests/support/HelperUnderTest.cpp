// rideze-helper as the tests run it: the real service, on the bus the test names, with its
// files in the test's folders and an authorizer the test configures instead of polkit. Never
// installed.
//
//   rideze-helper-test --app-dir DIR --run-dir DIR --bus ADDRESS --authorization RULES
//                      [--tap-openvpn PATH] [--flush-dns PROGRAM] [--hosts-file PATH]
//                      [--resolv-conf PATH] [--tunnel-user USER] [--tunnel-group GROUP]
//
// RULES: "allow" or "deny" for every non-root caller, "ACTION:allow,ACTION:deny,…" (an
// action not named is denied), or "polkit": the real authorizer, asking polkit on the bus.
// The hosts file it writes is "hosts" in the run folder unless --hosts-file names another:
// never the machine's. Likewise the resolv.conf it replaces while a tunnel is up is
// "resolv.conf" in the run folder unless --resolv-conf names another, and the original is
// kept beside it; systemd-resolved is asked only when it is on the test's bus. openvpn stays
// root unless --tunnel-user and --tunnel-group name whom it becomes (the package's user need
// not exist where the tests run).

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QMap>
#include <QTextStream>

#include "core/Log.h"
#include "core/Workspace.h"
#include "helper/Authorizer.h"
#include "helper/HelperService.h"
#include "helper/StopSignals.h"
#include "platform/Platform.h"

namespace {

class TestAuthorizer final : public rideze::Authorizer {
public:
    explicit TestAuthorizer(const QString& rules) {
        if (rules == QLatin1String("allow") || rules == QLatin1String("deny")) {
            all_ = rules == QLatin1String("allow");
            return;
        }
        for (const QString& rule : rules.split(u',', Qt::SkipEmptyParts)) {
            const QString action = rule.section(u':', 0, 0);
            actions_.insert(action, rule.section(u':', 1) == QLatin1String("allow"));
        }
    }
    void Check(const QString& action, const QString&,
               std::function<void(bool allowed)> done) override {
        done(actions_.value(action, all_));
    }

private:
    bool all_ = false;
    QMap<QString, bool> actions_;
};

}  // namespace

namespace {
// How long a stop may take to end the tunnel; systemd's own limit is longer.
constexpr int kStopTimeoutMs = 20000;
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    rideze::LogToStandardError();
    QString appDir;
    QString busAddress;
    QString hostsFile;
    QString resolvConf;
    QString rules = QStringLiteral("deny");
    rideze::HelperOptions options;
    // The machine's resolver is never flushed: a test names the program that stands for it.
    options.flushDnsCommand = {QStringLiteral("true")};
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& word = arguments[i];
        const QString& value = arguments[i + 1];
        if (word == QLatin1String("--app-dir")) {
            appDir = value;
        } else if (word == QLatin1String("--run-dir")) {
            options.runDir = value;
        } else if (word == QLatin1String("--bus")) {
            busAddress = value;
        } else if (word == QLatin1String("--authorization")) {
            rules = value;
        } else if (word == QLatin1String("--hosts-file")) {
            hostsFile = value;
        } else if (word == QLatin1String("--resolv-conf")) {
            resolvConf = value;
        } else if (word == QLatin1String("--flush-dns")) {
            options.flushDnsCommand = {value};
        } else if (word == QLatin1String("--tap-openvpn")) {
            options.tapTools.openvpn = value;
        } else if (word == QLatin1String("--tunnel-user")) {
            options.tunnelUser = value;
        } else if (word == QLatin1String("--tunnel-group")) {
            options.tunnelGroup = value;
        } else {
            err << "rideze-helper-test: unknown argument " << word << Qt::endl;
            return 2;
        }
    }
    rideze::PlatformServices seams;
    seams.paths.hostsFile =
        hostsFile.isEmpty() ? QDir(options.runDir).filePath(QStringLiteral("hosts")) : hostsFile;
    const rideze::PlatformOverride hosts(seams);
    options.resolvConf = resolvConf.isEmpty()
                             ? QDir(options.runDir).filePath(QStringLiteral("resolv.conf"))
                             : resolvConf;
    options.keptResolvConf = QDir(options.runDir).filePath(QStringLiteral("resolv.conf.kept"));
    options.releaseFloor = QDir(options.runDir).filePath(QStringLiteral("update-release"));
    rideze::SetAppDir(appDir);
    QDir::setCurrent(rideze::AppDir());
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("helper"));
    if (!bus.isConnected()) {
        err << "rideze-helper-test: no bus at " << busAddress << Qt::endl;
        return 1;
    }
    TestAuthorizer testAuthorizer(rules);
    rideze::PolkitAuthorizer polkit(bus);
    rideze::Authorizer& authorizer = rules == QLatin1String("polkit")
                                         ? static_cast<rideze::Authorizer&>(polkit)
                                         : testAuthorizer;
    rideze::HelperService service(bus, authorizer, options);
    QString error;
    if (!service.Start(error)) {
        err << "rideze-helper-test: " << error << Qt::endl;
        return 1;
    }
    rideze::EndOnStopSignals(service, kStopTimeoutMs);
    return app.exec();
}
