#include "client/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>

namespace rideze {

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");

}  // namespace

SingleInstance::SingleInstance(const QString& dir, QString name)
    : dir_(QDir::cleanPath(dir)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();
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
    if (lockFd_ < 0) {
        return false;
    }
    // Holding the lock, any socket of that name is left over from a copy that died.
    const QString socketPath = dir_ + u'/' + name_;
    QLocalServer::removeServer(socketPath);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) {
        error_ = server_->errorString();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::Serve);
    return true;
}

void SingleInstance::Serve() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64) {
                    socket->abort();  // not one of ours
                }
                return;
            }
            if (socket->readLine(64) == kShowRequest) {
                if (show_) {
                    show_();
                }
                socket->write(kShown);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::AskFirstToShow(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(dir_ + u'/' + name_);
    if (!socket.waitForConnected(timeoutMs)) {
        error_ = socket.errorString();
        return false;
    }
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        error_ = socket.errorString();
        return false;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            error_ = socket.errorString();
            return false;
        }
    }
    return socket.readLine(64) == kShown;
}

}  // namespace rideze
