/*
 * Writes new bytes over an existing regular file through its own descriptor instead of replacing
 * it.
 */
#include "platform/FileRewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace rideze {

bool RewriteInPlace(const QString& path, const QByteArray& bytes) {
    // Without O_CREAT a missing file fails; without O_TRUNC the old bytes stay until they are
    // overwritten.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Each pwrite writes at offset done. EINTR retries; an error or a zero-byte write stops the
    // loop.
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // Truncating after the write drops the old tail: 10 new bytes over 30 old ones leave 10.
    written = written && ::ftruncate(fd, bytes.size()) == 0 && ::fsync(fd) == 0;
    // Close runs even after a failed write, so the descriptor is released on every path past open.
    return ::close(fd) == 0 && written;
}

}  // namespace rideze
