/*
 * Writes single-line log entries to standard error or to err.log, with one process-wide mutex
 * keeping lines apart. WriteLog turns a message into one escaped UTF-8 line through OneLine and
 * EscapeControls. Write then picks the target from the flag that LogToStandardError sets, and
 * opens, writes and closes the file for each line. TruncateLog takes the same path with an empty
 * line and the fresh-start flag. Quoted builds on EscapeControls to show outside values inside
 * messages.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/Workspace.h"

namespace rideze {

namespace {

std::mutex& LogMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: workers may log at exit
    return *m;
}

// Loops until every byte is written, because write may take only part of the buffer. An
// interrupted call is retried; any other error, or a write of zero bytes, drops the rest without
// notice.
void WriteAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= n;
    }
}

std::atomic<bool>& ToStandardError() {
    static std::atomic<bool> on{false};
    return on;
}

void Write(const QByteArray& bytes, bool startFresh) {
    if (ToStandardError().load()) {
        std::lock_guard lock(LogMutex());
        WriteAll(STDERR_FILENO, bytes);
        return;
    }
    const QString logPath = ErrLogPath();
    const QByteArray path = logPath.toLocal8Bit();
    // One lock for the whole open-write-close, so concurrent lines never interleave.
    std::lock_guard lock(LogMutex());
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (startFresh ? O_TRUNC : O_APPEND);
    int fd = ::open(path.constData(), flags, S_IRUSR | S_IWUSR);
    // Only a missing folder is repaired: the file's parent path is made with MakePrivateDir, and
    // the open is tried once more.
    if (fd < 0 && errno == ENOENT && MakePrivateDir(QFileInfo(logPath).absolutePath())) {
        fd = ::open(path.constData(), flags, S_IRUSR | S_IWUSR);
    }
    if (fd < 0) {
        return;
    }
    if (startFresh) {
        ::fchmod(fd, S_IRUSR | S_IWUSR);  // a log left with wider modes is the user's alone again
    }
    // With startFresh the file has just been truncated, so the byte-order mark goes first; the
    // empty bytes from TruncateLog leave only the mark.
    WriteAll(fd, startFresh ? QByteArray("\xEF\xBB\xBF") + bytes : bytes);
    ::close(fd);
}

QByteArray OneLine(const QString& message) {
    QStringView text = message;
    if (text.endsWith(u'\n')) {
        text.chop(1);
    }
    // One entry, one line: a line break inside a message (a value from a server, say) is
    // spelled out, so that it cannot start lines of its own.
    return EscapeControls(text, true).toUtf8() + '\n';
}

}  // namespace

QString EscapeControls(QStringView text, bool keepTabs) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QChar(u'0'));
        } else if (c.category() == QChar::Other_Control && !(keepTabs && u == u'\t')) {
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QChar(u'0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString Quoted(QStringView value, qsizetype maxChars) {
    // For example, "abcdef" with maxChars 3 gives "abc…" in quotes. A quote or a backslash is
    // written as \x22 or \x5c, so the closing quote cannot be mistaken.
    const bool cut = maxChars >= 0 && value.size() > maxChars;
    QString out = QStringLiteral("\"");
    for (const QChar c : cut ? value.left(maxChars) : value) {
        if (c == u'"' || c == u'\\') {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        } else {
            out += EscapeControls(QStringView(&c, 1));
        }
    }
    if (cut) {
        out += QStringLiteral("…");
    }
    return out + u'"';
}

void WriteLog(const QString& message, bool startFresh) {
    if (message.isEmpty()) {
        return;
    }
    Write(OneLine(message), startFresh);
}

double MonotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogToStandardError() {
    ToStandardError().store(true);
}

void TruncateLog() {
    Write(QByteArray(), true);
}

}  // namespace rideze
