#pragma once

#include <QString>

namespace rideze {

// Whether `path` is a file that can be opened for reading.
bool FileReadable(const QString& path);
// Moves a file; true when the move FAILED. An existing destination makes it fail, also
// across file systems (the file is then copied and the original removed).
bool MoveFileFailed(const QString& from, const QString& to);

}  // namespace rideze
