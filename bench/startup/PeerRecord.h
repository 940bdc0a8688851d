#pragma once

// What the start-up benchmark's peers write: "<label> <wall clock ns> <resident kB> <processor
// time us>", one line per moment, appended to the file the script names. Header only: a peer links
// nothing of the client's, so its start costs only what it shows.

#include <sys/resource.h>
#include <time.h>

#include <QFile>
#include <QString>

namespace peer {

inline long long WallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// VmRSS of /proc/self/status, in kB; -1 when it cannot be read.
inline long long ResidentKb() {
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

// User and system time of every thread so far, in microseconds.
inline long long CpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

inline void Append(const QString& path, const QString& label) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(QStringLiteral("%1 %2 %3 %4\n")
                       .arg(label)
                       .arg(WallClockNs())
                       .arg(ResidentKb())
                       .arg(CpuUs())
                       .toUtf8());
    }
}

}  // namespace peer
