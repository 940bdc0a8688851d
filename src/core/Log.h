#pragma once

#include <QString>
#include <QStringView>

namespace rideze {

// Appends `message` to err.log (ErrLogPath(), in the user's state folder, made 0700 when
// missing; the file 0600) as one line of UTF-8: a final "\n" is taken as the line's end, and
// any other line break or control character (tabs aside) is written as "\xHH".
// With `startFresh`, the log is emptied first and restarted with the UTF-8 byte-order mark.
// An empty message writes nothing; failures are ignored. Safe from any thread: lines of
// concurrent callers never interleave.
void WriteLog(const QString& message, bool startFresh = false);

// `text` on one line: every control character (C0, DEL and C1; tabs too unless `keepTabs`) is
// written as "\xHH" and the Unicode line and paragraph separators as "\u2028" and "\u2029",
// so that a value from outside can neither start lines of its own nor steer a terminal.
QString EscapeControls(QStringView text, bool keepTabs = false);

// A value from outside as a message shows it: in double quotes, with controls, quotes and
// backslashes escaped, cut after `maxChars` characters (negative: never) with "…".
QString Quoted(QStringView value, qsizetype maxChars = 64);

// Empties err.log down to the UTF-8 byte-order mark.
void TruncateLog();

// From now on, WriteLog writes to standard error instead of err.log (for the root service,
// whose standard error is the journal: it has no user's state folder). TruncateLog and
// `startFresh` then truncate nothing.
void LogToStandardError();

// Milliseconds on the monotonic clock, which every process shares: the timing steps of the
// debug logs (bench/openvpn/trace.sh) line up across the caller and the service.
double MonotonicMs();

}  // namespace rideze
