/*
 * Starts and ends the processes a helper test needs on a D-Bus daemon of its own: the bus daemon,
 * rideze-helper and polkitd. The helper and polkitd are launched through setpriv with a
 * parent-death signal, write to a log file, and count as started only once their well-known name
 * has an owner on the bus, polled every 20 ms for up to kStartWaitMs; a child that ends first cuts
 * the wait short. Ending follows one pattern: SIGTERM, a bounded wait, then Terminate and a second
 * bounded wait. CallHelperAs runs dbus-send as another user, to call the helper as an unprivileged
 * caller would.
 */
#include "support/PrivateBus.h"

#include "support/PrivateSessionBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QUuid>
#include <chrono>
#include <thread>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/PrivateSessionBus.h"

namespace rideze::test {

namespace {

// Shared by the helper's and polkitd's name waits.
constexpr int kStartWaitMs = 15000;

// The child gets `signal` when the test process dies (a crash, a sanitizer's halt, a kill),
// so a bus, a polkitd or a root service never outlives the test that started it. The thread
// that starts it must live as long as the child: the fixtures start them on the test's thread.
void EndsWithTheTest(SpawnRequest& request, const char* signal) {
    // The arguments are rebuilt before the program is replaced because they take the old program:
    // "/x" with [a] becomes /usr/bin/setpriv with [--pdeathsig, TERM, /x, a].
    request.arguments =
        QStringList{QStringLiteral("--pdeathsig"), QString::fromLatin1(signal), request.program} +
        request.arguments;
    request.program = QStringLiteral("/usr/bin/setpriv");
}

// The machine's system bus allows this much by default (Debian's system.conf), minus the
// folders of other services' policies.
QByteArray BusConfig(const QString& socket, const QStringList& policies) {
    // The default policy lets anyone connect, receive and send signals and requested replies, but
    // denies owning names and method calls; only the included policy files can grant those.
    QByteArray config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        QFile::encodeName(socket) +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <deny own=\"*\"/>\n"
        "    <deny send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
        "  </policy>\n";
    // Each policy file is added as an include after the default policy, its path encoded for the
    // filesystem.
    for (const QString& policy : policies) {
        config += "  <include>" + QFile::encodeName(policy) + "</include>\n";
    }
    config += "</busconfig>\n";
    return config;
}

}  // namespace

// Only a running daemon is signalled; both waits are bounded, so the destructor returns after at
// most about ten seconds.
PrivateBus::~PrivateBus() {
    if (daemon_ && daemon_->IsRunning()) {
        daemon_->Signal(SIGTERM);
        if (!daemon_->Wait(5000)) {
            daemon_->Terminate();
            daemon_->Wait(5000);
        }
    }
}

bool PrivateBus::Start(const QString& dir, const QStringList& extraPolicies) {
    QDir().mkpath(dir);
    const QString socket = dir + QStringLiteral("/bus");
    const QString configPath = dir + QStringLiteral("/bus.conf");
    // The helper's bus policy always comes first; extraPolicies follow it.
    QStringList policies{QStringLiteral(RIDEZE_HELPER_BUS_POLICY)};
    policies += extraPolicies;
    QFile config(configPath);
    // Truncate replaces a configuration left in `dir` by an earlier run.
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        config.write(BusConfig(socket, policies)) < 0) {
        error_ = "cannot write the bus configuration";
        return false;
    }
    config.close();
    // A null result means the daemon did not come up; error_ is handed over for the reason.
    daemon_ = StartBusDaemon(configPath, address_, error_);
    if (!daemon_) {
        return false;
    }
    // Users other than root connect too (the tests' unprivileged callers).
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    ::chmod(QFile::encodeName(socket).constData(), 0777);
    return true;
}

bool BusNameOwned(const QString& busAddress, const QString& name) {
    // A fresh connection name on every call keeps each check on its own named Qt connection
    // instead of reusing one.
    const QString connectionName = QUuid::createUuid().toString();
    bool owned = false;
    {
        // The inner scope drops this handle before disconnectFromBus closes the named connection.
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, connectionName);
        // An unconnected bus or an error reply counts as not owned; value() waits for the reply.
        owned = bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
    }
    QDBusConnection::disconnectFromBus(connectionName);
    return owned;
}

HelperProcess::~HelperProcess() {
    if (child_ && child_->IsRunning()) {
        child_->Signal(SIGTERM);
        // The helper gets up to 15 s to end its tunnel on SIGTERM before Terminate.
        if (!child_->Wait(15000)) {
            child_->Terminate();
            child_->Wait(5000);
        }
    }
}

bool HelperProcess::Start(const Options& options) {
    // The helper's path comes first: it becomes the program itself, or an argument of "ip netns
    // exec".
    QStringList arguments{QStringLiteral(RIDEZE_HELPER_UNDER_TEST),
                          QStringLiteral("--app-dir"),
                          options.appDir,
                          QStringLiteral("--run-dir"),
                          options.runDir,
                          QStringLiteral("--bus"),
                          options.busAddress,
                          QStringLiteral("--authorization"),
                          options.authorization};
    // Each optional flag is passed only when its option is non-empty; otherwise the flag is left
    // out.
    if (!options.tapOpenVpn.isEmpty()) {
        arguments << QStringLiteral("--tap-openvpn") << options.tapOpenVpn;
    }
    if (!options.flushDns.isEmpty()) {
        arguments << QStringLiteral("--flush-dns") << options.flushDns;
    }
    if (!options.tunnelUser.isEmpty()) {
        arguments << QStringLiteral("--tunnel-user") << options.tunnelUser;
    }
    if (!options.tunnelGroup.isEmpty()) {
        arguments << QStringLiteral("--tunnel-group") << options.tunnelGroup;
    }

    SpawnRequest request;
    if (options.netns.empty()) {
        request.program = arguments.takeFirst();
    } else {
        // /usr/sbin/ip is tried first; /bin/ip is used without a check when it is missing.
        request.program = QStringLiteral("/usr/sbin/ip");
        if (!QFile::exists(request.program)) {
            request.program = QStringLiteral("/bin/ip");
        }
        // "ip netns exec" gives the program a mount namespace of its own, with a fresh /sys;
        // the unified hierarchy goes there before the service starts.
        if (options.cgroup2) {
            // sh gets the helper as $0 and its arguments as $@, so after the mount, exec runs the
            // helper with its arguments unchanged; && keeps a failed mount from starting it.
            // cgroup2 without `netns` has no effect.
            arguments = QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral("mount -t cgroup2 cgroup2 /sys/fs/cgroup && "
                                                   "exec \"$0\" \"$@\"")} +
                        arguments;
        }
        arguments = QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                QString::fromStdString(options.netns)} +
                    arguments;
    }
    request.arguments = arguments;
    // TERM: the service ends its tunnel and cleans up as on a stop.
    EndsWithTheTest(request, "TERM");
    int logFd = -1;
    // Append mode keeps the earlier output when a test starts the helper again with the same log.
    if (!options.logPath.isEmpty()) {
        logFd = ::open(QFile::encodeName(options.logPath).constData(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    request.stdoutFd = logFd;
    request.stderrFd = logFd;
    int spawnError = 0;
    child_ = SpawnProcess(request, &spawnError);
    // O_CLOEXEC keeps this descriptor itself out of the child; it is closed here once SpawnProcess
    // returns.
    if (logFd >= 0) {
        ::close(logFd);
    }
    if (!child_) {
        error_ = "the helper did not start: " + std::string(strerror(spawnError));
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    // Each round asks the bus first, then checks the child, then sleeps 20 ms, so a helper that
    // owns its name is reported started even if it is already ending.
    while (std::chrono::steady_clock::now() < deadline) {
        if (BusNameOwned(options.busAddress, QStringLiteral("net.rideze.Helper1"))) {
            return true;
        }
        if (!child_->IsRunning()) {
            error_ = "the helper ended before it owned its name";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "the helper did not own its name in time";
    return false;
}

// Unlike Stop, no SIGTERM comes first, so the service gets no chance to clean up; the wait is
// bounded at 10 s.
void HelperProcess::Kill() {
    if (child_) {
        child_->Terminate();
        child_->Wait(10000);
    }
}

// False when nothing runs, when the child outlives timeoutMs (it is then terminated), or when its
// status is not 0.
bool HelperProcess::Stop(int timeoutMs) {
    if (!child_ || !child_->IsRunning()) {
        return false;
    }
    child_->Signal(SIGTERM);
    const std::optional<int> status = child_->Wait(timeoutMs);
    if (!status) {
        child_->Terminate();
        child_->Wait(5000);
        return false;
    }
    return *status == 0;
}

// 0 when Start never spawned a child.
int HelperProcess::Pid() const {
    return child_ ? child_->Pid() : 0;
}

bool HelperProcess::Running() const {
    return child_ && child_->IsRunning();
}

namespace {

constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";

// A short write counts as a failure; the mode is set after writing.
bool WriteFileWithMode(const QString& path, const QByteArray& data, QFile::Permissions mode) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.setPermissions(mode);
}

}  // namespace

// Checks run from the daemon's binary to the bus policy to the folders the bind mounts cover; the
// first missing piece is the reason given.
std::string PolkitDaemon::UnavailableReason() {
    if (!QFile::exists(QString::fromLatin1(kPolkitd))) {
        return "polkitd is not installed";
    }
    if (BusPolicy().isEmpty()) {
        return "polkit's bus policy is not installed";
    }
    if (!QFile::exists(QStringLiteral("/usr/share/polkit-1/actions")) ||
        !QFile::exists(QStringLiteral("/etc/polkit-1/rules.d"))) {
        return "polkit's folders are missing";
    }
    return {};
}

// /usr/share is checked before /etc; the first existing file wins, and the result is empty when
// neither exists.
QString PolkitDaemon::BusPolicy() {
    for (const char* path : {"/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf",
                             "/etc/dbus-1/system.d/org.freedesktop.PolicyKit1.conf"}) {
        if (QFile::exists(QString::fromLatin1(path))) {
            return QString::fromLatin1(path);
        }
    }
    return {};
}

PolkitDaemon::~PolkitDaemon() {
    Stop();
}

// The handle is dropped even when the daemon had already ended, so Start can spawn a new one.
void PolkitDaemon::Stop() {
    if (daemon_ && daemon_->IsRunning()) {
        daemon_->Signal(SIGTERM);
        if (!daemon_->Wait(5000)) {
            daemon_->Terminate();
            daemon_->Wait(5000);
        }
    }
    daemon_.reset();
}

bool PolkitDaemon::Start(const QString& busAddress, const QString& dir, const QByteArray& rules) {
    // A second Start ends the earlier daemon before its folders are rewritten.
    Stop();
    // polkitd reads its folders after it has become the polkitd user.
    const QFile::Permissions folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther;
    const QFile::Permissions file =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const QString actions = dir + QStringLiteral("/actions");
    const QString rulesDir = dir + QStringLiteral("/rules");
    // An empty folder bound over /usr/share/polkit-1/rules.d hides the machine's own rules inside
    // the namespace, so only the test's rules apply.
    const QString none = dir + QStringLiteral("/none");
    QFile policy(QStringLiteral(RIDEZE_HELPER_POLKIT_POLICY));
    for (const QString& folderPath : {dir, actions, rulesDir, none}) {
        QDir().mkpath(folderPath);
        QFile::setPermissions(folderPath, folder);
    }
    // The rules file is written only when `rules` is non-empty; otherwise the rules folder stays
    // empty.
    if (!policy.open(QIODevice::ReadOnly) ||
        !WriteFileWithMode(actions + QStringLiteral("/net.rideze.helper.policy"), policy.readAll(),
                           file) ||
        (!rules.isEmpty() &&
         !WriteFileWithMode(rulesDir + QStringLiteral("/10-test.rules"), rules, file))) {
        error_ = "cannot write polkit's folders";
        return false;
    }
    SpawnRequest request;
    request.program = QStringLiteral("/usr/bin/unshare");
    // unshare --mount with private propagation keeps the bind mounts from reaching the machine's
    // mount table. sh gets "polkit" as $0, the three folders as $1 to $3, the bus address as $4
    // and polkitd as $5; exec replaces the shell with env and then polkitd, which reads the system
    // bus address from that variable.
    request.arguments = {
        QStringLiteral("--mount"),
        QStringLiteral("--propagation"),
        QStringLiteral("private"),
        QStringLiteral("/bin/sh"),
        QStringLiteral("-c"),
        QStringLiteral("mount --bind \"$1\" /usr/share/polkit-1/actions && "
                       "mount --bind \"$2\" /etc/polkit-1/rules.d && "
                       "mount --bind \"$3\" /usr/share/polkit-1/rules.d && "
                       "exec env DBUS_SYSTEM_BUS_ADDRESS=\"$4\" \"$5\" --no-debug"),
        QStringLiteral("polkit"),
        actions,
        rulesDir,
        none,
        busAddress,
        QString::fromLatin1(kPolkitd)};
    // polkitd gets SIGKILL when the test process dies, while the helper gets TERM.
    EndsWithTheTest(request, "KILL");
    const QString logPath = dir + QStringLiteral("/polkitd.log");
    // Truncate leaves only this run's output, which is read back into the error on failure.
    const int logFd = ::open(QFile::encodeName(logPath).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    request.stdoutFd = logFd;
    request.stderrFd = logFd;
    int spawnError = 0;
    daemon_ = SpawnProcess(request, &spawnError);
    if (logFd >= 0) {
        ::close(logFd);
    }
    if (!daemon_) {
        error_ = "polkitd did not start: " + std::string(strerror(spawnError));
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (BusNameOwned(busAddress, QString::fromLatin1(kPolkitName))) {
            return true;
        }
        if (!daemon_->IsRunning()) {
            // An ended daemon stops the wait early; either way the log goes into the error.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QFile log(logPath);
    // If the log cannot be opened, readAll gives an empty text and the message ends after the
    // colon.
    log.open(QIODevice::ReadOnly);
    error_ = "polkitd did not own its name: " + log.readAll().toStdString();
    return false;
}

CommandResult CallHelperAs(const QString& busAddress, uid_t uid,
                           const std::vector<std::string>& call) {
    // The real and effective user and group are all set to `uid` with no supplementary groups, so
    // uid 1000 calls as user 1000, group 1000.
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid),
                                  "--clear-groups",
                                  "dbus-send",
                                  "--bus=" + busAddress.toStdString(),
                                  "--print-reply",
                                  "--dest=net.rideze.Helper1",
                                  "/net/rideze/Helper1"};
    // `call` follows the object path: the interface-qualified method name first, then its
    // arguments in dbus-send's notation.
    argv.insert(argv.end(), call.begin(), call.end());
    return RunCommand(argv, 15000);
}

}  // namespace rideze::test
