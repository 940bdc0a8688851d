#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace rideze::test {

// A login endpoint on 127.0.0.1 (port chosen by the system) that answers every POST to
// /windows/login.php with the reply set last and records what it received.
class LoginServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        std::chrono::milliseconds delay{0};
    };
    struct Request {
        std::string body;
        std::string contentType;
    };

    LoginServer() : LoginServer(Reply{}) {}
    explicit LoginServer(Reply reply);
    ~LoginServer();
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    // "127.0.0.1:<port>/windows/login.php": no scheme, as the version file gives addresses.
    QString Url() const;
    void SetReply(Reply reply);
    std::vector<Request> Requests() const;
    int Hits() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Reply reply_;
    std::vector<Request> requests_;
};

// A loopback port that refuses connections: the socket is bound (so no one else gets the port
// while the test runs) but never listens.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    QString Url() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that accepts the connection (the kernel completes it from the backlog) and
// never answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    QString Url() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Answers each connection with fixed raw bytes once it has read the request, then closes it:
// for answers that break off in the middle.
class CannedServer {
public:
    explicit CannedServer(QByteArray response);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;
    QString Url() const;

private:
    void Serve();

    QByteArray response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace rideze::test
