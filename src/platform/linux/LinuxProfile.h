#pragma once

#include "platform/DocumentProfile.h"

namespace rideze {

// INI files on disk. Relative paths resolve against the current directory. A store writes a
// temporary file beside the target and renames it over, keeping the old file's permissions.
// Files over 16 MiB are not INI files of ours and count as unreadable.
class LinuxProfile : public DocumentProfile {
protected:
    LoadStatus Load(const QString& path, QByteArray& bytes) override;
    bool Store(const QString& path, const QByteArray& bytes) override;
};

}  // namespace rideze
