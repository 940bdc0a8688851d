#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>
#include <mutex>
#include <optional>

namespace rideze {

// The skin: layouts and pictures read from the zip archive "skin.dll", or from a plain folder
// in development builds. An archive is read and unpacked whole when it is opened, so a later
// read never sees a file that was replaced half-way; a folder is read on demand, so edits
// show after a reopen. All members may be called from any thread.
class SkinArchive {
public:
    // Limits against zip bombs and stray huge files.
    static constexpr qint64 kMaxEntryBytes = 32LL << 20;
    static constexpr qint64 kMaxArchiveBytes = 256LL << 20;

    SkinArchive() = default;
    SkinArchive(const SkinArchive&) = delete;
    SkinArchive& operator=(const SkinArchive&) = delete;

    // Opens `path`: a directory is used as a folder, anything else must be a zip archive.
    // On failure (missing, empty, truncated, corrupt or oversized) the reason is logged, the
    // skin is empty and false is returned; Path() still names `path`, for Reload.
    bool Open(const QString& path);
    // Opens Path() again, taking up whatever is on disk now.
    bool Reload();
    QString Path() const;

    // The bytes of `name` ("images/a.png": relative, "/" separators, case-sensitive, UTF-8
    // names allowed), or nullopt when the skin has no such file.
    std::optional<QByteArray> Read(const QString& name) const;
    // `name` decoded by its content (so PNG data under a ".gif" or ".dll" name decodes). With
    // devicePixelRatio above 1, "name@2x.ext" is taken instead when the skin has it, and the
    // image says it is a 2× image. Null when the file is missing or no image.
    QImage Image(const QString& name, qreal devicePixelRatio = 1) const;

private:
    mutable std::mutex mutex_;
    QString path_;
    bool isFolder_ = false;
    bool open_ = false;
    QHash<QString, QByteArray> entries_;  // the unpacked archive; empty for a folder
};

// The process-wide skin.
SkinArchive& Skin();

}  // namespace rideze
