#pragma once

#include "support/Eventually.h"

#include "platform/Process.h"
#include "support/TempDir.h"

#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <chrono>
#include <thread>

namespace rideze::test {

// Writes an executable /bin/sh script `name` with `body` into `dir` and returns its path.
inline QString WriteScript(const TempDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.Write(name, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Everything readable from `fd` until its writers have all closed it.
inline QByteArray ReadToEnd(int fd) {
    QByteArray all;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            all.append(buffer, static_cast<qsizetype>(got));
        } else if (got == 0 || errno != EINTR) {
            return all;
        }
    }
}

// The target of the symbolic link `path` as stored (a "pipe:[inode]" stays as it is), or an
// empty array.
inline QByteArray ReadLink(const QString& path) {
    char target[4096];
    const ssize_t length = readlink(path.toLocal8Bit().constData(), target, sizeof target);
    return length > 0 ? QByteArray(target, static_cast<qsizetype>(length)) : QByteArray();
}

// True while `pid` is a process (running or a zombie) whose parent is this process.
inline bool IsOurChild(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so parse from the
    // last ")".
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 && fields[1].toInt() == getpid();
}

// The state letter of `pid` from /proc ('R', 'S', 'Z', ...), or 0 when there is none.
inline char ProcessState(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    const qsizetype at = text.lastIndexOf(')') + 2;
    return at > 1 && at < text.size() ? text[at] : 0;
}

inline qint64 MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace rideze::test
