#include "client/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

namespace rideze {

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");
// Longer than any request of ours: the peer is not a copy of this program.
constexpr int kMaxRequestBytes = 64;

QString SystemError(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

// The socket address of `path`; false when the path does not fit.
bool SocketAddress(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    if (bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
    return true;
}

long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives blocking calls on `fd` the time left until `deadlineMs`; false when none is left.
bool LimitTo(int fd, long long deadlineMs) {
    const long long left = deadlineMs - MonotonicMs();
    if (left <= 0) {
        return false;
    }
    const timeval limit{static_cast<time_t>(left / 1000),
                        static_cast<suseconds_t>((left % 1000) * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Closes the descriptor when the scope ends.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

SingleInstance::SingleInstance(const QString& dir, QString name)
    : dir_(QDir::cleanPath(dir)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    while (!peers_.empty()) {
        Drop(peers_.begin()->first);
    }
    listening_.reset();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

bool SingleInstance::CheckFolder() {
    const QByteArray path = QFile::encodeName(dir_);
    if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        error_ = dir_ + QStringLiteral(": cannot be created: ") +
                 QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // Whoever could write here could answer in the first copy's place or hold the lock, so
    // only the user's own private folder will do; a folder of that name set up by anyone
    // else is refused, never taken over.
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        error_ = dir_ + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const QString refused = QStringLiteral("refusing the single-instance folder ") + dir_;
    if (!S_ISDIR(st.st_mode)) {
        error_ = refused + QStringLiteral(": it is not a folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error_ = refused + QStringLiteral(": it belongs to user id %1, not to this user (%2)")
                               .arg(st.st_uid)
                               .arg(::geteuid());
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error_ =
            refused + QStringLiteral(": its mode is %1; other users must have no access (0700)")
                          .arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
        return false;
    }
    return true;
}

SingleInstance::Role SingleInstance::Claim() {
    if (!CheckFolder()) {
        return Role::Failed;
    }
    const QByteArray lockPath = QFile::encodeName(dir_ + u'/' + name_ + QStringLiteral(".lock"));
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        error_ = QString::fromLocal8Bit(lockPath) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(strerror(errno));
        return Role::Failed;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (error == EWOULDBLOCK) {
            return Role::Second;
        }
        error_ = QString::fromLocal8Bit(lockPath) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(strerror(error));
        return Role::Failed;
    }

    return Role::First;
}

bool SingleInstance::Listen() {
    if (lockFd_ < 0 || listenFd_ >= 0) {
        return listenFd_ >= 0;
    }
    const QString socketPath = dir_ + u'/' + name_;
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) {
        error_ = socketPath + QStringLiteral(": the path is too long for a socket");
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = QStringLiteral("socket: ") + SystemError(errno);
        return false;
    }
    // Holding the lock, any socket of that name is left over from a copy that died. The
    // folder is the user's private one, so the socket is reachable by the user alone.
    ::unlink(address.sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 8) != 0) {
        error_ = socketPath + QStringLiteral(": ") + SystemError(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    listening_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listening_.get(), &QSocketNotifier::activated, this, [this] { Accept(); });
    return true;
}

void SingleInstance::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN: none left; anything else: the next notification tries again
        }
        Peer& peer = peers_[fd];
        peer.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(peer.notifier.get(), &QSocketNotifier::activated, this,
                [this, fd] { ReadFrom(fd); });
    }
}

void SingleInstance::ReadFrom(int fd) {
    const auto it = peers_.find(fd);
    if (it == peers_.end()) {
        return;
    }
    char buffer[kMaxRequestBytes + 1];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        Drop(fd);
        return;
    }
    QByteArray& received = it->second.received;
    received.append(buffer, got);
    const qsizetype end = received.indexOf('\n');
    if (end < 0) {
        if (received.size() > kMaxRequestBytes) {
            Drop(fd);
        }
        return;
    }
    if (received.left(end + 1) == kShowRequest) {
        if (show_) {
            show_();
        }
        // Five bytes into a fresh socket's buffer: sent at once or not at all.
        (void)::send(fd, kShown.constData(), static_cast<size_t>(kShown.size()), MSG_NOSIGNAL);
    }
    Drop(fd);
}

void SingleInstance::Drop(int fd) {
    const auto it = peers_.find(fd);
    if (it == peers_.end()) {
        return;
    }
    // The notifier goes first: it must never watch a closed (and perhaps reused) descriptor.
    it->second.notifier->setEnabled(false);
    it->second.notifier.release()->deleteLater();
    peers_.erase(it);
    ::close(fd);
}

bool SingleInstance::AskFirstToShow(int timeoutMs) {
    const long long deadline = MonotonicMs() + timeoutMs;
    const QString socketPath = dir_ + u'/' + name_;
    sockaddr_un address{};
    if (!SocketAddress(socketPath, address)) {
        error_ = socketPath + QStringLiteral(": the path is too long for a socket");
        return false;
    }
    const FdCloser socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        error_ = QStringLiteral("socket: ") + SystemError(errno);
        return false;
    }
    const auto fail = [&](int error) {
        error_ = socketPath + QStringLiteral(": ") +
                 (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS
                      ? QStringLiteral("the running copy did not answer in time")
                      : SystemError(error));
        return false;
    };
    // Blocking calls, each limited to the time left (the connect too, on a Unix socket).
    if (!LimitTo(socket.fd, deadline)) {
        return fail(EAGAIN);
    }
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(errno);
    }
    if (!LimitTo(socket.fd, deadline)) {
        return fail(EAGAIN);
    }
    if (::send(socket.fd, kShowRequest.constData(), static_cast<size_t>(kShowRequest.size()),
               MSG_NOSIGNAL) != kShowRequest.size()) {
        return fail(errno);
    }
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() <= kMaxRequestBytes) {
        if (!LimitTo(socket.fd, deadline)) {
            return fail(EAGAIN);
        }
        char buffer[kMaxRequestBytes];
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(errno);
        }
        if (got == 0) {
            error_ = socketPath + QStringLiteral(": the running copy closed the connection");
            return false;
        }
        answer.append(buffer, got);
    }
    return answer == kShown;
}

}  // namespace rideze
