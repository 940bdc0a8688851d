/*
 * Checks that a path is a readable regular file, and moves a file without replacing an existing
 * destination, copying and removing the original when the move crosses file systems.
 */
#include "core/FileHelpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <QFile>
#include <QFileInfo>

namespace rideze {

bool FileReadable(const QString& path) {
    QFile f(path);
    return QFileInfo(path).isFile() && f.open(QIODevice::ReadOnly);
}

bool MoveFileFailed(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st {};
    // lstat looks at links themselves, so a dangling link at the destination still blocks the move
    // and a link as the source is moved as a link.
    if (::lstat(dst.constData(), &st) == 0 || ::lstat(src.constData(), &st) != 0) {
        return true;  // an existing destination is never replaced
    }
    if (::rename(src.constData(), dst.constData()) == 0) {
        return false;
    }
    // Only EXDEV (another file system) falls through to the copy; any other rename error is final.
    if (errno != EXDEV) {
        return true;
    }
    // Another file system: copy, then remove the original.
    if (!QFile::copy(from, to)) {
        return true;
    }
    if (!QFile::remove(from)) {
        // The copy is dropped so the file is not left in both places.
        QFile::remove(to);
        return true;
    }
    return false;
}

}  // namespace rideze
