// rideze-update: the external updater. The client starts it from its own directory with the
// language code as the only argument and ends; this program carries out the work list
// update.ini of the user's state folder and starts the client again. See README.md beside
// this file.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <cstdio>
#include <mutex>

#include "Updater.h"
#include "core/Http.h"
#include "core/Startup.h"
#include "core/Workspace.h"
#include "engines/remote/RemoteUpdate.h"
#include "platform/Process.h"

namespace rideze {
namespace {

// The updater's own record: stderr for whoever watches, update.log in the user's state
// folder for later. The client's err.log is left to the client.
class UpdateLog {
public:
    explicit UpdateLog(const QString& path) : file_(path) {
        // Emptied at every start; when the folder cannot be made only stderr remains.
        opened_ = PreparePrivateFile(path) &&
                  file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    }

    void Write(const QString& line) {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "rideze-update: %s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        if (opened_) {
            const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate);
            file_.write((stamp + u' ' + line + u'\n').toUtf8());
            file_.flush();
        }
    }

private:
    std::mutex mutex_;
    QFile file_;
    bool opened_ = false;
};

void PrintProgress(const DownloadProgress& p) {
    const int overall = p.count > 0 ? ((p.index - 1) * 100 + (p.done ? 100 : 0)) / p.count : 100;
    const QByteArray name = p.name.toLocal8Bit();
    if (p.done) {
        std::printf("[%d/%d] %s: %lld / %lld bytes, 100%% (all files: %d%%)\n", p.index, p.count,
                    name.constData(), static_cast<long long>(p.received),
                    static_cast<long long>(p.total), overall);
    } else {
        // The download does not announce the size, so only the bytes so far are known.
        std::printf("[%d/%d] %s: %lld bytes received (all files: %d%%)\n", p.index, p.count,
                    name.constData(), static_cast<long long>(p.received), overall);
    }
    std::fflush(stdout);
}

bool IsLanguageCode(const QString& code) {
    return code == QLatin1String("chs") || code == QLatin1String("cht") ||
           code == QLatin1String("eng");
}

}  // namespace
}  // namespace rideze

int main(int argc, char** argv) {
    using namespace rideze;
    QCoreApplication app(argc, argv);  // the bus connection needs one

    // AppDir is where this program lies, which is also the client's directory.
    if (!EnterAppDir()) {
        std::fprintf(stderr, "rideze-update: cannot enter the client's directory %s\n",
                     ExecutableDir().toLocal8Bit().constData());
        return kUpdateNoAppDir;
    }
    UpdateLog log(UpdateLogPath());

    // The language only says which language the client ran in; these lines are for a
    // terminal and the log, and stay in English. A missing or odd code does not stop the
    // update: the user asked for it.
    const QString language = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (IsLanguageCode(language) && argc == 2) {
        log.Write(QStringLiteral("started by the client, language ") + language);
    } else {
        log.Write(
            QStringLiteral("started without a known language code; expected chs, cht or eng"));
    }

    SessionHolder session;
    Updater::Hooks hooks;
    // One download at a time, each on its own worker; the session passes from one to the
    // next only after the previous one has ended.
    hooks.download = [&session](const QString& url, const QString& path) {
        return DownloadFile(session, url, path);
    };
    hooks.progress = PrintProgress;
    hooks.startClient = [](const QString& program, const QString& workingDir) {
        SpawnRequest request;
        request.program = program;
        request.workingDir = workingDir;
        // Dropping the handle detaches the client: it outlives this program, which ends now.
        return SpawnProcess(request) != nullptr;
    };
    hooks.log = [&log](const QString& line) { log.Write(line); };
    // An installed client's directory is root's: the root service puts the new files in
    // place. A directory this program may write itself (a build tree of the user's) it
    // updates itself.
    if (::access(QFile::encodeName(AppDir()).constData(), W_OK) != 0) {
        log.Write(
            QStringLiteral("the client's directory is not this user's to write: the rideze "
                           "service installs the update"));
        hooks.install = [](const std::vector<UpdateFile>& files, int versionFd,
                           const QByteArray& signature) {
            return InstallUpdateThroughService(QDBusConnection::systemBus(), AppDir(), files,
                                               versionFd, signature);
        };
    }

    const int status = Updater(AppDir(), UserStateDir(), hooks).Run();
    log.Write(QStringLiteral("exit code %1").arg(status));
    return status;
}
