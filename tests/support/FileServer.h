#pragma once

// Files served over HTTP on loopback, as the service's download host serves an update:
// GET /soft/NAME answers the body set for NAME, 404 for any other. Header-only: a test that
// includes it links cpp-httplib.

#include <httplib.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace rideze::test {

class FileServer {
public:
    FileServer() {
        server_.Get(R"(/soft/([^/]+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard lock(mutex_);
                        const auto it = files_.find(request.matches[1].str());
                        if (it == files_.end()) {
                            response.status = 404;
                            return;
                        }
                        response.set_content(it->second, "application/octet-stream");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
    }
    ~FileServer() {
        // Repeated: a stop that comes before the loop runs has no effect.
        while (!ended_) {
            server_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Whether it listens; a download before that would be refused.
    bool Running() const { return port_ > 0 && server_.is_running(); }
    // The address of the folder, as a version file's downloadURL names it.
    QString Base() const { return QStringLiteral("127.0.0.1:%1/soft/").arg(port_); }
    void Serve(const std::string& name, const std::string& body) {
        std::lock_guard lock(mutex_);
        files_[name] = body;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> ended_ = false;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
};

}  // namespace rideze::test
