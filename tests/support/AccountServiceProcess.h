#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>

namespace rideze {
class ChildProcess;
}

namespace rideze::test {

// Reads one line (without its "\n") from `fd` within `timeoutMs`; empty when none came.
std::string ReadLineFrom(int fd, int timeoutMs);

// The local account service as a child process, listening on 127.0.0.1 on a port of its own
// choosing, which it prints first. Ended with SIGTERM (then killed) when the object goes.
class AccountServiceProcess {
public:
    AccountServiceProcess() = default;
    ~AccountServiceProcess();
    AccountServiceProcess(const AccountServiceProcess&) = delete;
    AccountServiceProcess& operator=(const AccountServiceProcess&) = delete;

    // Runs `program --listen 127.0.0.1:0 --data DATA EXTRA…` and waits for its port. Its
    // standard error goes to `logPath` when one is given. False (see Error()) on failure.
    bool Start(const QString& program, const QString& data, const QStringList& extra = {},
               const QString& logPath = {});
    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    ChildProcess* Child() const { return child_.get(); }
    // Ends it with SIGTERM; its exit code, or nullopt when it did not end within 10 s.
    std::optional<int> Stop();

private:
    std::shared_ptr<ChildProcess> child_;
    int stdout_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace rideze::test
