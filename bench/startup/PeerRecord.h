#pragma once

// What the start-up benchmark's peers write: "<label> <wall clock ns> <resident kB>", one line
// per moment, appended to the file the script names. Header only: a peer links nothing of the
// client's, so its start costs only what it shows.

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

inline void Append(const QString& path, const QString& label) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(
            QStringLiteral("%1 %2 %3\n").arg(label).arg(WallClockNs()).arg(ResidentKb()).toUtf8());
    }
}

}  // namespace peer
