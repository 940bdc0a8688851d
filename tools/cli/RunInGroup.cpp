/*
 * Carries out `run` in two passes of the same executable. The first pass execs systemd-run, which
 * starts this program again inside a new user scope as "run --in-group WAY -- PROGRAM…". The
 * second pass reads its own group from /proc/self/cgroup and asks the service on the system bus to
 * route that group. Only after the service agrees does it exec the program, so the program starts
 * inside a group that is already routed. Each failure is reported through `err` and turned into an
 * exit code.
 */
#include "RunInGroup.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"

namespace rideze::cli {

namespace {

// How long, in milliseconds, the route request may wait for the service's reply.
constexpr int kCallTimeoutMs = 25000;
// The shell's code for a program that cannot be run.
constexpr int kExitCannotRun = 127;

// Replaces this process with `words`' program; returns only when it could not.
void Exec(const QStringList& words) {
    // These byte arrays hold the bytes the argv pointers point into, so they must outlive the
    // execvp call.
    std::vector<QByteArray> encoded;
    for (const QString& word : words) {
        encoded.push_back(QFile::encodeName(word));
    }
    std::vector<char*> argv;
    for (QByteArray& word : encoded) {
        argv.push_back(word.data());
    }
    // execvp needs a null-terminated argv and looks the program up on PATH.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
}

}  // namespace

QString OwnCgroupFrom(const QByteArray& procCgroup) {
    for (const QByteArray& line : procCgroup.split('\n')) {
        // The cgroup v2 entry: "0::/user.slice/x.scope" gives "user.slice/x.scope", and "0::/"
        // gives an empty string.
        if (line.startsWith("0::/")) {
            return QString::fromUtf8(line.mid(4)).trimmed();
        }
    }
    return {};
}

int RunInGroup(const Arguments& arguments, const std::function<void(const QString&)>& err) {
    // A way of 1 means bypass and any other value means through; the second pass receives it as a
    // flag.
    const QString way =
        arguments.way == 1 ? QStringLiteral("--bypass") : QStringLiteral("--through");
    if (!arguments.inGroup) {
        // A scope of its own; the program's name in it says whose it is.
        QStringList scope = {
            QStringLiteral("systemd-run"),
            QStringLiteral("--user"),
            QStringLiteral("--scope"),
            QStringLiteral("--quiet"),
            QStringLiteral("--collect"),
            QStringLiteral("--unit=rideze-%1-%2")
                .arg(arguments.way == 1 ? QStringLiteral("bypass") : QStringLiteral("through"))
                .arg(::getpid()),
            QStringLiteral("--"),
            QCoreApplication::applicationFilePath(),
            QStringLiteral("run"),
            QStringLiteral("--in-group"),
            way,
            QStringLiteral("--")};
        // The program's words come after "--", so their options are not read as this program's
        // own.
        scope += arguments.program;
        Exec(scope);
        // Reached only when exec failed, because a successful exec never returns.
        err(
            QStringLiteral("rideze-cli: cannot start systemd-run, which makes the program's "
                           "control group: start it in a group of your own and use --in-group"));
        return kExitFailure;
    }
    QFile own(QStringLiteral("/proc/self/cgroup"));
    // At most 64 KiB is read; a file that cannot be opened counts as no group.
    const QString group =
        own.open(QIODevice::ReadOnly) ? OwnCgroupFrom(own.read(64 * 1024)) : QString();
    if (group.isEmpty()) {
        err(
            QStringLiteral("rideze-cli: this process is in no control group of its own (cgroup "
                           "v2)"));
        return kExitFailure;
    }
    const QDBusError refused =
        RequestRouteGroup(QDBusConnection::systemBus(), group, arguments.way, kCallTimeoutMs);
    if (refused.isValid()) {
        err(QStringLiteral("rideze-cli: the service did not route the program: ") +
            refused.message());
        const QString name = refused.name();
        // Failed and InvalidArgument errors mentioning "no tunnel" mean not connected, other such
        // errors are a plain failure, and any other error name counts as the service refusing.
        if (name == QLatin1String(helperbus::kErrorFailed) ||
            name == QLatin1String(helperbus::kErrorInvalidArgument)) {
            return refused.message().contains(QLatin1String("no tunnel")) ? kExitNotConnected
                                                                          : kExitFailure;
        }
        return kExitServiceDenied;
    }
    // The process stays in its routed group across exec.
    Exec(arguments.program);
    // errno is still the value execvp left.
    err(QStringLiteral("rideze-cli: cannot start %1: %2")
            .arg(arguments.program.first(), QString::fromLocal8Bit(std::strerror(errno))));
    return kExitCannotRun;
}

}  // namespace rideze::cli
