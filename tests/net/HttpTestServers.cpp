#include "HttpTestServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

namespace rideze::test {

namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choice; -1 on failure.
int BindLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Waits until `fd` is readable (true) or the stop descriptor fires or `timeoutMs` passes.
bool WaitReadable(int fd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    return ready > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

}  // namespace

QString LoopbackUrl(int port, const QString& path, bool https) {
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port)
        .arg(path);
}

// ----- HttplibServer ---------------------------------------------------------------------

HttplibServer::HttplibServer() : server_(std::make_unique<httplib::Server>()) {}

HttplibServer::HttplibServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())),
      https_(true) {}

bool HttplibServer::Start() {
    if (!server_->is_valid()) {
        ADD_FAILURE() << "the test server cannot be set up";
        return false;
    }
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "the test server cannot bind";
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op before the loop runs, so wait for it.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

HttplibServer::~HttplibServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// ----- RawConnection ---------------------------------------------------------------------

RawConnection::RawConnection(int fd, const std::atomic<bool>& stopping, int stopFd)
    : fd_(fd), stopping_(stopping), stopFd_(stopFd) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RawConnection::ReadRequest(int timeoutMs) {
    std::string text;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t wanted = std::string::npos;  // total length once the head is known
    char chunk[4096];
    while (wanted == std::string::npos || text.size() < wanted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !WaitReadable(fd_, stopFd_, static_cast<int>(left))) {
            return {};
        }
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return {};
        }
        text.append(chunk, static_cast<size_t>(got));
        const size_t headEnd = text.find("\r\n\r\n");
        if (wanted == std::string::npos && headEnd != std::string::npos) {
            size_t bodyLength = 0;
            std::string lower = text.substr(0, headEnd);
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const size_t field = lower.find("\r\ncontent-length:");
            if (field != std::string::npos) {
                bodyLength = std::stoul(lower.substr(field + 17));
            }
            wanted = headEnd + 4 + bodyLength;
        }
    }
    return text;
}

bool RawConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool RawConnection::Pause(int ms) {
    pollfd stop{stopFd_, POLLIN, 0};
    ::poll(&stop, 1, ms);
    return !stopping_.load();
}

void RawConnection::WaitForClose() {
    char chunk[4096];
    while (!stopping_.load()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents != 0 && ::recv(fd_, chunk, sizeof chunk, 0) <= 0) {
            return;
        }
    }
}

void RawConnection::Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
}

bool RawConnection::Relay(int port) {
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (target < 0 ||
        ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (target >= 0) {
            ::close(target);
        }
        return false;
    }
    char chunk[16384];
    while (!stopping_.load()) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {target, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            break;
        }
        const int from = fds[0].revents != 0 ? fd_ : target;
        const int to = from == fd_ ? target : fd_;
        const ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
        if (got <= 0 || ::send(to, chunk, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
            break;
        }
    }
    ::close(target);
    return true;
}

// ----- RawServer -------------------------------------------------------------------------

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = BindLoopback(port_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listenFd_ < 0 || stopFd_ < 0 || ::listen(listenFd_, 16) != 0) {
        ADD_FAILURE() << "the raw test server cannot listen: " << std::strerror(errno);
        return;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    std::vector<std::thread> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers.swap(handlers_);
    }
    for (std::thread& t : handlers) {
        t.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
}

void RawServer::AcceptLoop() {
    while (!stopping_.load()) {
        if (!WaitReadable(listenFd_, stopFd_, 100)) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++accepted_;
        std::lock_guard lock(mutex_);
        handlers_.emplace_back([this, fd] {
            RawConnection connection(fd, stopping_, stopFd_);
            handler_(connection);
        });
    }
}

std::vector<std::string> RawServer::Recorded() const {
    std::lock_guard lock(recordMutex_);
    return recorded_;
}

void RawServer::Record(const std::string& request) {
    std::lock_guard lock(recordMutex_);
    recorded_.push_back(request);
}

// ----- RefusedPort -----------------------------------------------------------------------

RefusedPort::RefusedPort() {
    fd_ = BindLoopback(port_);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot bind a loopback port";
    }
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// ----- certificates and answers ----------------------------------------------------------

TestCertificate MakeSelfSignedCertificate(const QString& dir, const QString& name,
                                          const QString& subjectAltName, std::string& error) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        error = "the openssl program is not installed";
        return {};
    }
    const QString cert = dir + name + QStringLiteral(".crt");
    const QString key = dir + name + QStringLiteral(".key");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(openssl,
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=") + name, QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=") + subjectAltName, QStringLiteral("-keyout"),
                   key, QStringLiteral("-out"), cert});
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error = "openssl failed: " + process.readAll().toStdString();
        return {};
    }
    return {cert.toStdString(), key.toStdString()};
}

std::string HttpAnswer(int status, const std::string& body, bool withLength,
                       const std::string& headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Test\r\n" + headers;
    if (withLength) {
        answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    answer += "Connection: close\r\n\r\n";
    return answer + body;
}

}  // namespace rideze::test
