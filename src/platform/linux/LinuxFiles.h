#pragma once

#include <QByteArray>
#include <QString>

namespace rideze {

// The one owner of a raw file descriptor: closed when the owner goes, handed on by moving.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Lets go of the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (unless it is `fd`) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes `bytes` as the file `path`, readable and writable by its owner alone: written to a
// temporary file beside it (0600 from the start) and renamed over `path`, so `path` holds either
// the old content or all of the new, and a link planted at `path` is replaced, never followed.
// On failure nothing new is left behind, `path` is as it was, errno tells why and `error` (when
// given) says which step failed.
bool WritePrivateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// A regular file (links followed) that this process may execute.
bool IsExecutableFile(const QString& path);

// A character device (links followed), such as /dev/ppp or /dev/net/tun.
bool IsCharacterDevice(const QString& path);

}  // namespace rideze
