/*
 * Starts a test's own dbus-daemon and GNOME Keyring Secret Service daemon as child processes, and
 * stops them again. StartBusDaemon spawns dbus-daemon under setpriv and reads the bus address from
 * a pipe on its stdout. PrivateSessionBus::Start writes the daemon's configuration first and then
 * calls it. SecretServiceDaemon::Start makes the home folders, starts the keyring daemon through
 * env, hands it the password on stdin and then polls the bus until its default collection answers.
 * Both destructors end their daemon through Stop.
 */
#include "support/PrivateSessionBus.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/Eventually.h"

namespace rideze::test {

namespace {

// Bounds both the wait for dbus-daemon's address line and the polling for the keyring's default
// collection.
constexpr int kStartWaitMs = 15000;
constexpr char kKeyringDaemon[] = "/usr/bin/gnome-keyring-daemon";

// The child gets SIGKILL when the test process dies, so that no daemon outlives it. The
// thread that starts it must live as long as the child: the fixtures start them on the test's.
void EndsWithTheTest(SpawnRequest& request) {
    // The arguments must be built from request.program before it is replaced below. For example,
    // /usr/bin/dbus-daemon with [--nofork] becomes /usr/bin/setpriv with [--pdeathsig, KILL,
    // /usr/bin/dbus-daemon, --nofork].
    request.arguments =
        QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), request.program} +
        request.arguments;
    request.program = QStringLiteral("/usr/bin/setpriv");
}

// SIGCONT goes first, so a daemon stopped by Pause runs again and can act on SIGTERM. One that has
// not exited within 5 s is terminated and waited for once more. A null or already ended child is
// left alone.
void Stop(const std::shared_ptr<ChildProcess>& child) {
    if (child && child->IsRunning()) {
        child->Signal(SIGCONT);
        child->Signal(SIGTERM);
        if (!child->Wait(5000)) {
            child->Terminate();
            child->Wait(5000);
        }
    }
}

}  // namespace

std::shared_ptr<ChildProcess> StartBusDaemon(const QString& configPath, QString& address,
                                             std::string& error) {
    PipeFds out;
    if (!MakePipe(out)) {
        error = "no pipe";
        return nullptr;
    }
    SpawnRequest request;
    request.program = QStringLiteral("/usr/bin/dbus-daemon");
    request.arguments = {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")};
    EndsWithTheTest(request);
    request.stdoutFd = out.writeFd;
    int spawnError = 0;
    std::shared_ptr<ChildProcess> daemon = SpawnProcess(request, &spawnError);
    // The parent drops its copy of the write end at once, so the daemon holds the only one. A
    // daemon that dies without printing then ends the read instead of leaving it to the timeout.
    CloseFd(out.writeFd);
    if (!daemon) {
        CloseFd(out.readFd);
        error = "dbus-daemon did not start: " + std::string(strerror(spawnError));
        return nullptr;
    }
    // Whatever left the line empty, the daemon is terminated and reaped before nullptr is
    // returned.
    const std::string printed = ReadLineFrom(out.readFd, kStartWaitMs);
    CloseFd(out.readFd);
    if (printed.empty()) {
        error = "dbus-daemon printed no address";
        daemon->Terminate();
        daemon->Wait(5000);
        return nullptr;
    }
    address = QString::fromStdString(printed);
    return daemon;
}

PrivateSessionBus::~PrivateSessionBus() {
    Stop(daemon_);
}

// The configuration listens on dir/bus with EXTERNAL authentication and lets any client send, own
// any name and eavesdrop. It names no service folders. A failed mkpath shows up as the failed
// write below.
bool PrivateSessionBus::Start(const QString& dir) {
    QDir().mkpath(dir);
    const QString socket = dir + QStringLiteral("/bus");
    const QString configPath = dir + QStringLiteral("/session.conf");
    const QByteArray config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" +
        QFile::encodeName(socket) +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) < 0) {
        error_ = "cannot write the bus configuration";
        return false;
    }
    file.close();
    daemon_ = StartBusDaemon(configPath, address_, error_);
    return daemon_ != nullptr;
}

SecretServiceDaemon::~SecretServiceDaemon() {
    Stop(daemon_);
}

// Words for env: each desktop variable is unset with "-u NAME", and then each setting follows as
// NAME=VALUE. With busAddress "unix:path=/t/bus" and home "/h" that gives 12 unset words, then
// HOME=/h, XDG_CONFIG_HOME=/h/config and so on up to DBUS_SESSION_BUS_ADDRESS=unix:path=/t/bus, 19
// words in all.
QStringList SecretServiceDaemon::Environment(const QString& busAddress, const QString& home) {
    QStringList words;
    for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "DISPLAY"}) {
        words << QStringLiteral("-u") << QString::fromLatin1(desktop);
    }
    words << QStringLiteral("HOME=") + home
          << QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config")
          << QStringLiteral("XDG_STATE_HOME=") + home + QStringLiteral("/state")
          << QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data")
          << QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache")
          << QStringLiteral("XDG_RUNTIME_DIR=") + home + QStringLiteral("/run")
          << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + busAddress;
    return words;
}

bool SecretServiceDaemon::Start(const QString& busAddress, const QString& home) {
    if (!QFile::exists(QLatin1String(kKeyringDaemon))) {
        error_ = "gnome-keyring is not installed (scripts/install-deps.sh)";
        return false;
    }
    // The empty entry makes home itself before its subfolders, which are the ones Environment
    // points the XDG variables at. Each is set to 0700.
    for (const char* folder : {"", "/config", "/state", "/data", "/cache", "/run"}) {
        const QString path = home + QLatin1String(folder);
        if (!QDir().mkpath(path) ||
            !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            error_ = "cannot make " + path.toStdString();
            return false;
        }
    }
    PipeFds input;
    if (!MakePipe(input)) {
        error_ = "no pipe";
        return false;
    }
    SpawnRequest request;
    request.program = QStringLiteral("/usr/bin/env");
    request.arguments =
        Environment(busAddress, home) +
        QStringList{QLatin1String(kKeyringDaemon), QStringLiteral("--foreground"),
                    QStringLiteral("--unlock"), QStringLiteral("--components=secrets")};
    EndsWithTheTest(request);
    request.stdinFd = input.readFd;
    const QByteArray logPath = QFile::encodeName(home + QStringLiteral("/keyring.log"));
    // Stdout and stderr share this append-mode log, which is read back into the error if the
    // daemon never gets ready.
    const int log = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    request.stdoutFd = log;
    request.stderrFd = log;
    int spawnError = 0;
    daemon_ = SpawnProcess(request, &spawnError);
    if (log >= 0) {
        ::close(log);
    }
    CloseFd(input.readFd);
    if (!daemon_) {
        CloseFd(input.writeFd);
        error_ = "gnome-keyring-daemon did not start: " + std::string(strerror(spawnError));
        return false;
    }
    // The login keyring's password; the end of input ends it.
    const QByteArray password = "test-keyring-password";
    // A short write counts as a failure too. The daemon is not stopped on that path; the
    // destructor's Stop ends it.
    const bool written = ::write(input.writeFd, password.constData(),
                                 static_cast<size_t>(password.size())) == password.size();
    CloseFd(input.writeFd);
    if (!written) {
        error_ = "cannot hand gnome-keyring-daemon its password";
        return false;
    }
    // Ready once its default collection (the login keyring) is there.
    const QStringList ask{QStringLiteral("--bus=") + busAddress,
                          QStringLiteral("--print-reply"),
                          QStringLiteral("--dest=org.freedesktop.secrets"),
                          QStringLiteral("/org/freedesktop/secrets"),
                          QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"),
                          QStringLiteral("string:default")};
    // Each round checks first that the daemon is still running, so a crashed one is not asked over
    // the bus. Each dbus-send gets at most 5 s.
    const bool ready = Eventually(
        [&] {
            return daemon_->IsRunning() &&
                   RunProgram(QStringLiteral("dbus-send"), ask, 5000)
                       .output.contains("/org/freedesktop/secrets/collection/");
        },
        kStartWaitMs);
    if (!ready) {
        QFile output(QFile::decodeName(logPath));
        output.open(QIODevice::ReadOnly);
        error_ =
            "gnome-keyring-daemon offered no unlocked keyring: " + output.readAll().toStdString();
        return false;
    }
    return true;
}

// SIGSTOP cannot be caught or ignored, so the daemon halts at once. Resume undoes it with SIGCONT.
// Both do nothing while daemon_ is null.
void SecretServiceDaemon::Pause() {
    if (daemon_) {
        daemon_->Signal(SIGSTOP);
    }
}

void SecretServiceDaemon::Resume() {
    if (daemon_) {
        daemon_->Signal(SIGCONT);
    }
}

}  // namespace rideze::test
