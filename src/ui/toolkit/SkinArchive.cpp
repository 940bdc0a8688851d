#include "ui/toolkit/SkinArchive.h"

#include <zip.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <algorithm>
#include <memory>

#include "core/Log.h"

namespace rideze {

namespace {

struct Unpacked {
    QHash<QString, QByteArray> entries;
    QString error;  // empty on success
};

Unpacked Failed(const QString& error) {
    return {{}, error};
}

QString ZipText(const char* text) {
    return QString::fromUtf8(text != nullptr ? text : "unknown error");
}

struct ZipDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads one entry whole, refusing to grow past the limits whatever its header claims.
bool ReadEntry(zip_t* zip, zip_uint64_t index, qint64& total, QByteArray& data, QString& error) {
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip, index, 0));
    if (!file) {
        error = ZipText(zip_strerror(zip));
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        // A failed CRC check shows here, at the end of the data.
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            error = ZipText(zip_file_strerror(file.get()));
            return false;
        }
        if (n == 0) {
            return true;
        }
        total += n;
        if (data.size() + n > SkinArchive::kMaxEntryBytes) {
            error = QStringLiteral("entry larger than %1 bytes").arg(SkinArchive::kMaxEntryBytes);
            return false;
        }
        if (total > SkinArchive::kMaxArchiveBytes) {
            error =
                QStringLiteral("contents larger than %1 bytes").arg(SkinArchive::kMaxArchiveBytes);
            return false;
        }
        data.append(buffer, static_cast<qsizetype>(n));
    }
}

// Unpacks every file of the archive at `path` into memory; the first problem ends it.
Unpacked Unpack(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Failed(file.errorString());
    }
    if (file.size() > SkinArchive::kMaxArchiveBytes) {
        return Failed(QStringLiteral("larger than %1 bytes").arg(SkinArchive::kMaxArchiveBytes));
    }
    // Read at most one byte past the limit: the file may grow after the size check.
    const QByteArray bytes = file.read(SkinArchive::kMaxArchiveBytes + 1);
    if (bytes.size() > SkinArchive::kMaxArchiveBytes) {
        return Failed(QStringLiteral("larger than %1 bytes").arg(SkinArchive::kMaxArchiveBytes));
    }
    if (bytes.isEmpty()) {
        // libzip would take an empty file for an empty archive.
        return Failed(QStringLiteral("empty file"));
    }

    zip_error_t zipError;
    zip_error_init(&zipError);
    zip_source_t* source = zip_source_buffer_create(
        bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &zipError);
    zip_t* raw = nullptr;
    if (source != nullptr) {
        raw = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zipError);
        if (raw == nullptr) {
            zip_source_free(source);  // still ours when the open failed
        }
    }
    if (raw == nullptr) {
        const QString error = ZipText(zip_error_strerror(&zipError));
        zip_error_fini(&zipError);
        return Failed(error);
    }
    zip_error_fini(&zipError);
    const std::unique_ptr<zip_t, ZipDiscard> zip(raw);  // frees the source too

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    Unpacked result;
    qint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Names marked UTF-8 (or valid UTF-8) stay as they are; others are taken as CP437.
        const char* rawName = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
        if (rawName == nullptr) {
            return Failed(ZipText(zip_strerror(zip.get())));
        }
        const QString name = QString::fromUtf8(rawName);
        if (name.endsWith(u'/')) {
            continue;  // a folder entry
        }
        QByteArray data;
        QString error;
        if (!ReadEntry(zip.get(), index, total, data, error)) {
            return Failed(name + QStringLiteral(": ") + error);
        }
        result.entries.insert(name, data);
    }
    if (result.entries.isEmpty()) {
        return Failed(QStringLiteral("no files in the archive"));
    }
    return result;
}

// A folder skin is read on demand: names stay inside the folder and are taken as exactly as
// an archive takes them (no "." or ".." steps, no empty ones, so no leading "/").
bool IsPlainRelativeName(const QString& name) {
    const QStringList parts = name.split(u'/');
    return std::none_of(parts.begin(), parts.end(), [](const QString& part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

std::optional<QByteArray> ReadFolderFile(const QString& folder, const QString& name) {
    if (!IsPlainRelativeName(name)) {
        return std::nullopt;
    }
    QFile file(QDir(folder).filePath(name));
    if (!QFileInfo(file).isFile() || file.size() > SkinArchive::kMaxEntryBytes ||
        !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray data = file.read(SkinArchive::kMaxEntryBytes + 1);
    if (data.size() > SkinArchive::kMaxEntryBytes) {
        return std::nullopt;
    }
    return data;
}

// "a/b.png" → "a/b@2x.png"; a name without an extension just gains "@2x".
QString DoubleSizeName(const QString& name) {
    const qsizetype slash = name.lastIndexOf(u'/');
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= slash) {
        return name + QStringLiteral("@2x");
    }
    return name.left(dot) + QStringLiteral("@2x") + name.mid(dot);
}

}  // namespace

bool SkinArchive::Open(const QString& path) {
    // Unpack without the lock: readers keep the old skin until the new one is complete.
    const bool isFolder = QFileInfo(path).isDir();
    Unpacked unpacked = isFolder ? Unpacked{} : Unpack(path);
    const bool ok = unpacked.error.isEmpty();
    if (!ok) {
        WriteLog(QStringLiteral("皮肤文件无法打开: %1 (%2)").arg(path, unpacked.error));
    }
    std::lock_guard lock(mutex_);
    path_ = path;
    isFolder_ = isFolder;
    open_ = ok;
    entries_ = std::move(unpacked.entries);
    return ok;
}

bool SkinArchive::Reload() {
    return Open(Path());
}

QString SkinArchive::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::optional<QByteArray> SkinArchive::Read(const QString& name) const {
    QString folder;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return std::nullopt;
        }
        if (!isFolder_) {
            const auto it = entries_.constFind(name);
            if (it == entries_.constEnd()) {
                return std::nullopt;
            }
            return *it;  // shares the bytes; no copy
        }
        folder = path_;
    }
    return ReadFolderFile(folder, name);
}

namespace {

// The format the data says it is, for the formats a skin holds; else the name's suffix. Skins
// carry PNG data under .gif names.
QByteArray FormatOf(const QString& name, const QByteArray& bytes) {
    if (bytes.startsWith("\x89PNG\r\n\x1a\n")) {
        return QByteArrayLiteral("png");
    }
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) {
        return QByteArrayLiteral("gif");
    }
    if (bytes.startsWith("\xff\xd8\xff")) {
        return QByteArrayLiteral("jpeg");
    }
    return QFileInfo(name).suffix().toLower().toLatin1();
}

// Decodes with one format, and only that: a reader left to detect the format asks every image
// plugin about the data, which loads them all, even for a format Qt reads itself. Data that
// is not of that format is still decoded by its content.
QImage DecodeImage(const QString& name, const QByteArray& bytes) {
    if (const QByteArray format = FormatOf(name, bytes); !format.isEmpty()) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, format);
        reader.setAutoDetectImageFormat(false);
        QImage image = reader.read();
        if (!image.isNull()) {
            return image;
        }
    }
    return QImage::fromData(bytes);
}

}  // namespace

QImage SkinArchive::Image(const QString& name, qreal devicePixelRatio) const {
    if (devicePixelRatio > 1) {
        const QString doubleName = DoubleSizeName(name);
        if (const auto bytes = Read(doubleName)) {
            QImage image = DecodeImage(doubleName, *bytes);
            if (!image.isNull()) {
                image.setDevicePixelRatio(2);
                return image;
            }
        }
    }
    const auto bytes = Read(name);
    return bytes ? DecodeImage(name, *bytes) : QImage();
}

SkinArchive& Skin() {
    static SkinArchive* skin = new SkinArchive;  // never destroyed: workers may read at exit
    return *skin;
}

}  // namespace rideze
