#include "client/StartupTiming.h"

#include <sys/resource.h>
#include <time.h>

#include <QFile>
#include <QTimer>

#include "ui/toolkit/UISystem.h"

namespace rideze {

namespace {

long long WallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// VmRSS of /proc/self/status, in kB.
long long ResidentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// The processor time of every thread of the process so far, in microseconds: unlike the wall
// clock, it hardly moves with what else the machine runs.
long long CpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Whether the web engine's library is mapped into this process.
bool WebEngineMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore.so");
}

void Append(const QString& path, const QString& label) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(QStringLiteral("%1 %2 %3 %4 %5\n")
                       .arg(label)
                       .arg(WallClockNs())
                       .arg(ResidentKb())
                       .arg(WebEngineMapped() ? QStringLiteral("web") : QStringLiteral("-"))
                       .arg(CpuUs())
                       .toUtf8());
    }
}

}  // namespace

void RecordStartupTimes(const QString& path) {
    WatchFirstWindowShows([path](const QString& className) {
        Append(path, className);
        QTimer::singleShot(1000, [path, className] { Append(path, className + "+1s"); });
    });
}

}  // namespace rideze
