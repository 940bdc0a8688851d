#include "support/LoginTestServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rideze::test {

namespace {

// A TCP socket bound to 127.0.0.1 on a port of the system's choice; fills `port`.
int BindLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket failed";
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname then reads back which one it gave.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "bind to 127.0.0.1 failed";
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

QString LoginUrlAt(int port) {
    return QStringLiteral("127.0.0.1:%1/windows/login.php").arg(port);
}

}  // namespace

LoginServer::LoginServer(Reply reply) : server_(std::make_unique<httplib::Server>()) {
    reply_ = std::move(reply);
    server_->Post("/windows/login.php",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      // The request is recorded and the reply copied under one lock, so SetReply
                      // can change the reply from the test thread while a request is in flight.
                      Reply current;
                      {
                          std::lock_guard lock(mutex_);
                          requests_.push_back({req.body, req.get_header_value("Content-Type")});
                          current = reply_;
                      }
                      // Sleeping on the copy outside the lock lets Hits and Requests answer while
                      // a delayed reply is pending.
                      std::this_thread::sleep_for(current.delay);
                      res.status = current.status;
                      res.set_content(current.body.toStdString(), "text/plain");
                  });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // After a failed bind no thread starts, so the destructor finds it unjoinable and does not
    // call stop.
    if (port_ <= 0) {
        ADD_FAILURE() << "the login server cannot bind";
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op before the loop runs, so wait for it.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoginServer::~LoginServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

QString LoginServer::Url() const {
    return LoginUrlAt(port_);
}

void LoginServer::SetReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<LoginServer::Request> LoginServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int LoginServer::Hits() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

RefusingPort::RefusingPort() {
    fd_ = BindLoopback(port_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

QString RefusingPort::Url() const {
    return LoginUrlAt(port_);
}

SilentPort::SilentPort() {
    fd_ = BindLoopback(port_);
    // With a backlog of 16 the kernel completes handshakes that nobody ever accepts.
    if (fd_ >= 0 && ::listen(fd_, 16) != 0) {
        ADD_FAILURE() << "listen failed";
    }
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

QString SilentPort::Url() const {
    return LoginUrlAt(port_);
}

CannedServer::CannedServer(QByteArray response) : response_(std::move(response)) {
    fd_ = BindLoopback(port_);
    // On failure no thread starts, and the destructor only closes the socket.
    if (fd_ < 0 || ::listen(fd_, 16) != 0) {
        ADD_FAILURE() << "the canned server cannot listen";
        return;
    }
    thread_ = std::thread([this] { Serve(); });
}

CannedServer::~CannedServer() {
    // Serve checks stop_ each time a poll returns, and its polls time out after 20 ms or 100 ms,
    // so the join waits only for the current poll and send.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

QString CannedServer::Url() const {
    return LoginUrlAt(port_);
}

void CannedServer::Serve() {
    while (!stop_) {
        pollfd listening{fd_, POLLIN, 0};
        // The short poll timeout keeps the loop checking stop_ instead of blocking in accept.
        if (::poll(&listening, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Read the head and as much of the body as arrives within a moment; the reply does
        // not depend on it.
        std::string request;
        char chunk[4096];
        while (!stop_) {
            pollfd in{client, POLLIN, 0};
            // The request ends when nothing arrives for 100 ms or the peer closes; the bytes are
            // collected but never inspected.
            if (::poll(&in, 1, 100) <= 0) {
                break;
            }
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            request.append(chunk, static_cast<size_t>(n));
        }
        (void)!::send(client, response_.constData(), static_cast<size_t>(response_.size()),
                      MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace rideze::test
