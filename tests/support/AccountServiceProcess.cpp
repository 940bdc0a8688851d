#include "support/AccountServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "platform/Process.h"

namespace rideze::test {

std::string ReadLineFrom(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The wait is at least 1 ms, so a deadline less than a millisecond away still waits
        // instead of polling with 0; a poll that times out or fails just loops back to the
        // deadline check.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) {
            continue;
        }
        // Reading one byte at a time leaves whatever follows the newline in the pipe; on end of
        // file or a read error, a partial line is dropped and the result is empty.
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return {};
}

AccountServiceProcess::~AccountServiceProcess() {
    if (child_ && child_->IsRunning()) {
        child_->Signal(SIGTERM);
        if (!child_->Wait(10000)) {
            child_->Terminate();
            child_->Wait(5000);
        }
    }
    CloseFd(stdout_);
}

bool AccountServiceProcess::Start(const QString& program, const QString& data,
                                  const QStringList& extra, const QString& logPath) {
    PipeFds out;
    if (!MakePipe(out)) {
        error_ = "no pipe";
        return false;
    }
    stdout_ = out.readFd;
    int logFd = -1;
    if (!logPath.isEmpty()) {
        const QByteArray path = logPath.toLocal8Bit();
        logFd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd < 0) {
            CloseFd(out.writeFd);
            error_ = "cannot open the log " + path.toStdString();
            return false;
        }
    }
    SpawnRequest request;
    request.program = program;
    request.arguments = QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--data"), data} +
                        extra;
    request.stdoutFd = out.writeFd;
    request.stderrFd = logFd;
    child_ = SpawnProcess(request);
    CloseFd(out.writeFd);
    CloseFd(logFd);
    if (!child_) {
        error_ = "cannot start " + program.toStdString();
        return false;
    }
    const std::string first = ReadLineFrom(stdout_, 15000);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!first.starts_with(prefix)) {
        error_ = "unexpected first line: " + first;
        return false;
    }
    port_ = std::stoi(first.substr(prefix.size()));
    if (port_ <= 0) {
        error_ = "no port in: " + first;
        return false;
    }
    return true;
}

std::optional<int> AccountServiceProcess::Stop() {
    if (!child_) {
        return std::nullopt;
    }
    child_->Signal(SIGTERM);
    return child_->Wait(10000);
}

}  // namespace rideze::test
