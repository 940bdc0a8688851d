#include "platform/linux/LinuxFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rideze {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // Not retried on EINTR: on Linux the descriptor is released even then.
        ::close(fd_);
    }
    fd_ = fd;
}

bool WritePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    QByteArray temporary = name + ".XXXXXX";
    // Whatever fails, errno and the step are kept for the caller, and the temporary goes.
    const auto fail = [&](const char* step, bool created) {
        const int saved = errno;
        if (created) {
            ::unlink(temporary.constData());
        }
        if (error != nullptr) {
            *error = QStringLiteral("cannot %1 %2: %3")
                         .arg(QLatin1String(step), path, QString::fromLocal8Bit(strerror(saved)));
        }
        errno = saved;
        return false;
    };
    if (name.isEmpty()) {
        errno = ENOENT;
        return fail("write", false);
    }
    // mkostemp makes the file 0600 or less (the umask), so it is never readable by others.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return fail("create a temporary file for", false);
    }
    if (::fchmod(fd.get(), 0600) != 0) {
        return fail("set the mode of", true);
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return fail("write", true);
        }
        done += n;
    }
    // The content is on disk before the name points at it, so a crash leaves old or new.
    if (::fsync(fd.get()) != 0) {
        return fail("write", true);
    }
    if (::close(fd.release()) != 0) {
        return fail("write", true);
    }
    if (::rename(temporary.constData(), name.constData()) != 0) {
        return fail("replace", true);
    }
    return true;
}

bool IsExecutableFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    return !name.isEmpty() && ::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(name.constData(), X_OK) == 0;
}

bool IsCharacterDevice(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    return !name.isEmpty() && ::stat(name.constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace rideze
