#pragma once

// Loopback servers for the HTTP client's tests: cpp-httplib for well-behaved answers (plain
// and TLS), a raw-socket server for misbehaviour (closing mid-body, no content length,
// garbage, never answering), and a port that refuses connections.

#include <httplib.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rideze::test {

// "http://127.0.0.1:<port>" + path (or https).
QString LoopbackUrl(int port, const QString& path, bool https = false);

// A cpp-httplib server on 127.0.0.1 and a port of the kernel's choice, listening on its own
// thread until destroyed. Routes are added by the test before Start().
class HttplibServer {
public:
    HttplibServer();                                                         // plain HTTP
    HttplibServer(const std::string& certFile, const std::string& keyFile);  // TLS
    ~HttplibServer();
    HttplibServer(const HttplibServer&) = delete;
    HttplibServer& operator=(const HttplibServer&) = delete;

    httplib::Server& Routes() { return *server_; }
    // Binds and starts listening; false (with a test failure) when it cannot.
    bool Start();
    int Port() const { return port_; }
    QString Url(const QString& path) const { return LoopbackUrl(port_, path, https_); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool https_ = false;
};

// One accepted connection of a RawServer.
class RawConnection {
public:
    RawConnection(int fd, const std::atomic<bool>& stopping, int stopFd);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Reads one request: the head through its blank line and a body of its Content-Length.
    // Empty when the peer closed or nothing came within `timeoutMs`.
    std::string ReadRequest(int timeoutMs = 5000);
    // Writes all of `bytes`; false when the peer is gone.
    bool Send(std::string_view bytes);
    // Waits `ms` milliseconds, less when the server stops. False when it stopped.
    bool Pause(int ms);
    // Waits until the peer closes the connection or the server stops.
    void WaitForClose();
    // Ends the connection with a reset instead of an orderly close.
    void Reset();
    // Connects to 127.0.0.1:`port` and copies bytes both ways until either side closes or
    // the server stops (an HTTP proxy's tunnel). False when the connection fails.
    bool Relay(int port);

private:
    int fd_;
    const std::atomic<bool>& stopping_;
    int stopFd_;
};

// A TCP server on 127.0.0.1 that runs `handler` for every accepted connection on a thread of
// its own and closes the connection when the handler returns. The destructor stops it and
// joins every thread (handlers should wait only through RawConnection, which wakes on stop).
class RawServer {
public:
    using Handler = std::function<void(RawConnection&)>;
    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const { return port_; }
    QString Url(const QString& path) const { return LoopbackUrl(port_, path); }
    // Connections accepted so far.
    int Accepted() const { return accepted_.load(); }
    // Request texts the handlers recorded with Record().
    std::vector<std::string> Recorded() const;
    void Record(const std::string& request);

private:
    void AcceptLoop();

    Handler handler_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
    mutable std::mutex recordMutex_;
    std::vector<std::string> recorded_;
};

// A loopback port where connections are refused: bound, never listening, held until destroyed.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A self-signed certificate and its key, made with the openssl program in `dir`.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};
// `subjectAltName` e.g. "IP:127.0.0.1". Empty files and `error` set when it cannot be made.
TestCertificate MakeSelfSignedCertificate(const QString& dir, const QString& name,
                                          const QString& subjectAltName, std::string& error);

// A whole HTTP/1.1 answer: status line, the given header lines, Content-Length when
// `withLength`, "Connection: close", and the body.
std::string HttpAnswer(int status, const std::string& body, bool withLength = true,
                       const std::string& headers = {});

}  // namespace rideze::test
