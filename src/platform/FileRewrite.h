#pragma once

#include <QByteArray>
#include <QString>

namespace rideze {

// Rewrites the regular file `path` in place with `bytes`: the same inode, mode and owner,
// written from the start, cut to the new length and flushed to the disk. For files whose folder
// is read-only to the writer while the file itself is not (a system file the root service may
// change under its sandbox, a file mounted over another), where no file can be made beside it
// to rename over it. A symbolic link is never followed. A crash part-way leaves a mix of the old
// and the new bytes, so callers keep what they need to put the file right at their next start.
bool RewriteInPlace(const QString& path, const QByteArray& bytes);

}  // namespace rideze
