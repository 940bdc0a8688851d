#include "engines/ProcessStart.h"

#include "core/Language.h"
#include "core/Log.h"

#include <poll.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace rideze {

std::shared_ptr<ChildProcess> StartHiddenProcess(const QString& programFile, const QString& subDir,
                                                 const QStringList& arguments, int stdinFd,
                                                 int stdoutFd, int stderrFd) {
    const QString dir = QDir::currentPath() + "/" + subDir + "/";
    const QString path = dir + programFile;
    if (!QFileInfo::exists(path)) {
        WriteLog(FillPlaceholder(Lang("msg_no_route_file"), programFile));
        return nullptr;
    }

    SpawnRequest request;
    request.program = path;
    request.argv0 = programFile;
    request.arguments = arguments;
    request.workingDir = dir;
    request.stdinFd = stdinFd;
    request.stdoutFd = stdoutFd;
    request.stderrFd = stderrFd;
    return SpawnProcess(request);
}

PipeReader::Fill PipeReader::FillMore() {
    if (fd_ < 0) {
        errno = EBADF;
        return Fill::Error;
    }
    for (;;) {
        // Blocking in poll wakes as soon as data or the hang-up arrives, which beats sleeping
        // 10 ms between looks: no delay on a line and no wake-ups while nothing comes.
        pollfd entry{fd_, POLLIN, 0};
        const int ready = poll(&entry, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fill::Error;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return Fill::Error;
        }
        const ssize_t got =
            read(fd_, pending_.data() + size_, static_cast<size_t>(kCapacity - size_));
        if (got > 0) {
            size_ += static_cast<int>(got);
            return Fill::Data;
        }
        if (got == 0) {
            return Fill::End;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return Fill::Error;
        }
    }
}

bool PipeReader::ReadLine(QByteArray& line, const std::function<void(const QString&)>& statusText) {
    line.clear();
    for (;;) {
        int consumed = 0;
        int length = -1;
        for (int i = 0; i < size_; ++i) {
            if (pending_[i] == '\r') {
                // The byte after the CR belongs to the line end too, whatever it is.
                length = i;
                consumed = i + 2;
                break;
            }
            if (pending_[i] == '\n') {
                // Programs here end lines with a bare LF.
                length = i;
                consumed = i + 1;
                break;
            }
        }
        if (length >= 0 && consumed > kCapacity) {
            return false;
        }
        if (length >= 0 && consumed <= size_) {
            line = QByteArray(pending_.data(), length);
            size_ -= consumed;
            std::memmove(pending_.data(), pending_.data() + consumed, static_cast<size_t>(size_));
            return true;
        }
        if (length < 0 && size_ == kCapacity) {
            return false;  // no line end within a full buffer: the line is too long
        }
        switch (FillMore()) {
            case Fill::Data:
                break;
            case Fill::End:
                return false;  // the writer has ended; a partial line is dropped
            case Fill::Error:
                if (statusText) {
                    statusText(QStringLiteral("str_pipe_closed"));
                }
                return false;
        }
    }
}

bool ReadPipeLine(PipeReader& reader, QByteArray& line,
                  const std::function<void(const QString& statusKey)>& statusText) {
    return reader.ReadLine(line, statusText);
}

}  // namespace rideze
