#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <mutex>
#include <string>

namespace rideze::test {

// The suite's Weston: started before the QApplication, stopped after it. When it cannot
// start, the suite runs offscreen and each test skips with the reason.
class WaylandSession {
public:
    bool Start();
    void Stop();
    bool Running() const { return running_; }
    const std::string& WhyNot() const { return why_; }
    const std::string& RuntimeDir() const { return runtimeDir_; }

    // Warnings printed through Qt since the last call.
    void AddWarning(const QString& text);
    QStringList TakeWarnings();

private:
    pid_t weston_ = -1;
    bool running_ = false;
    std::string why_;
    std::string runtimeDir_;
    std::mutex mutex_;
    QStringList warnings_;
};

WaylandSession& Session();

}  // namespace rideze::test
