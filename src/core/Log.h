#pragma once

#include <QString>

namespace rideze {

// Appends `message` to err.log (ErrLogPath(), in the user's state folder, made 0700 when
// missing; the file 0600) as one line of UTF-8: a final "\n" is taken as the line's end, and
// any other line break or control character (tabs aside) is written as "\xHH".
// With `startFresh`, the log is emptied first and restarted with the UTF-8 byte-order mark.
// An empty message writes nothing; failures are ignored. Safe from any thread: lines of
// concurrent callers never interleave.
void WriteLog(const QString& message, bool startFresh = false);

// Empties err.log down to the UTF-8 byte-order mark.
void TruncateLog();

// From now on, WriteLog writes to standard error instead of err.log (for the root service,
// whose standard error is the journal: it has no user's state folder). TruncateLog and
// `startFresh` then truncate nothing.
void LogToStandardError();

}  // namespace rideze
