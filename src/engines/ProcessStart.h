#pragma once

#include "platform/Process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

namespace rideze {

// Starts `programFile` from the sub-directory `subDir` of the current directory (which the
// client makes its application directory at start), with argv[0] = `programFile`, the given
// arguments, that sub-directory as the child's working directory, and the given standard fds
// (-1: /dev/null). When the file is not there, the msg_no_route_file text naming it is logged
// and nullptr returned; nullptr is also returned, with nothing logged, when the start fails.
// Our own working directory never changes, so starts may run on many threads at once.
std::shared_ptr<ChildProcess> StartHiddenProcess(const QString& programFile, const QString& subDir,
                                                 const QStringList& arguments, int stdinFd,
                                                 int stdoutFd, int stderrFd);

// Line reading from a pipe. A pipe cannot be peeked, so the bytes read past the current line
// wait here for the next call. One reader per pipe, used by one thread at a time.
class PipeReader {
public:
    // The most bytes a line may take, its line end included.
    static constexpr int kCapacity = 1024;

    // Does not take ownership of `fd`; the caller closes it after the reader is done.
    explicit PipeReader(int fd) : fd_(fd) {}
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    int Fd() const { return fd_; }
    // See ReadPipeLine.
    bool ReadLine(QByteArray& line, const std::function<void(const QString&)>& statusText);

private:
    enum class Fill { Data, End, Error };
    // Blocks until more bytes are pending, the writer has closed, or the read fails.
    Fill FillMore();

    int fd_;
    std::array<char, kCapacity> pending_{};
    int size_ = 0;
};

// Reads one line into `line`, without its line end, and returns true. A line ends at a CR,
// which takes the byte after it along (CR LF), or at an LF with no CR before it. A line whose
// line end does not fit in PipeReader::kCapacity bytes ends the reading: false. Also false,
// quietly, when the writer has closed the pipe before a whole line came; any other read error
// calls `statusText` (when given) with "str_pipe_closed" and returns false. Blocks until one
// of these happens. On false `line` is empty.
bool ReadPipeLine(PipeReader& reader, QByteArray& line,
                  const std::function<void(const QString& statusKey)>& statusText = {});

}  // namespace rideze
