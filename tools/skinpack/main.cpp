// rideze-skinpack: packs the skin's folders into the zip archive the client reads ("skin.dll").
//
//   rideze-skinpack [--exclude NAME]... OUT.zip DIR [DIR...]
//
// Every file under each DIR goes in under its name relative to that DIR ("/" separators,
// UTF-8). A later DIR adds files and replaces earlier ones of the same name, so a committed
// picture can stand in for a generated one. Hidden files (editor leftovers) and the
// excluded names stay out. The archive is the same byte for byte for the same inputs:
// sorted entries, one fixed time stamp and fixed attributes. OUT is replaced atomically.
#include <zip.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

namespace rideze::skinpack {
namespace {

void Error(const QString& text) {
    QTextStream(stderr) << "rideze-skinpack: " << text << "\n";
}

// The entries' time stamp: SOURCE_DATE_EPOCH when the build sets one, else 1980-01-01, the
// earliest time a zip can hold.
time_t EntryTime() {
    constexpr time_t kZipEpoch = 315532800;
    bool ok = false;
    const qint64 epoch = qEnvironmentVariable("SOURCE_DATE_EPOCH").toLongLong(&ok);
    return ok ? std::max<time_t>(static_cast<time_t>(epoch), kZipEpoch) : kZipEpoch;
}

// Relative name → file on disk, sorted by name.
using FileMap = std::map<QString, QString>;

bool CollectFiles(const QStringList& dirs, const QSet<QString>& excluded, const QString& outPath,
                  FileMap& files) {
    const QString outCanonical = QFileInfo(outPath).absoluteFilePath();
    for (const QString& dirPath : dirs) {
        const QDir dir(dirPath);
        if (!QFileInfo(dirPath).isDir()) {
            Error(QStringLiteral("not a directory: %1").arg(dirPath));
            return false;
        }
        QDirIterator it(dirPath, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = dir.relativeFilePath(path);
            if (excluded.contains(name) || QFileInfo(path).absoluteFilePath() == outCanonical) {
                continue;
            }
            files[name] = path;
        }
    }
    return true;
}

// Builds the archive in memory, so nothing reaches the output path before it is complete.
bool BuildArchive(const FileMap& files, QByteArray& archive) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) {
        Error(QString::fromUtf8(zip_error_strerror(&error)));
        zip_error_fini(&error);
        return false;
    }
    zip_source_keep(buffer);  // still needed after zip_close, to read the result
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (zip == nullptr) {
        Error(QString::fromUtf8(zip_error_strerror(&error)));
        zip_error_fini(&error);
        zip_source_free(buffer);
        return false;
    }
    zip_error_fini(&error);

    // libzip reads the entry data at zip_close; keep it alive until then.
    std::vector<QByteArray> contents;
    contents.reserve(files.size());
    const time_t stamp = EntryTime();
    bool ok = true;
    for (const auto& [name, path] : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            Error(QStringLiteral("cannot read %1").arg(path));
            ok = false;
            break;
        }
        contents.push_back(file.readAll());
        const QByteArray& data = contents.back();
        zip_source_t* source =
            zip_source_buffer(zip, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        const QByteArray utf8 = name.toUtf8();
        const zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(zip, utf8.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            Error(QStringLiteral("cannot add %1: %2")
                      .arg(name, QString::fromUtf8(zip_strerror(zip))));
            ok = false;
            break;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 9) < 0 ||
            zip_file_set_mtime(zip, i, stamp, 0) < 0 ||
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) < 0) {
            Error(QStringLiteral("cannot set %1: %2")
                      .arg(name, QString::fromUtf8(zip_strerror(zip))));
            ok = false;
            break;
        }
    }
    if (!ok) {
        zip_discard(zip);
        zip_source_free(buffer);
        return false;
    }
    if (zip_close(zip) < 0) {
        Error(QStringLiteral("cannot write the archive: %1")
                  .arg(QString::fromUtf8(zip_strerror(zip))));
        zip_discard(zip);
        zip_source_free(buffer);
        return false;
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    ok = zip_source_stat(buffer, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
         zip_source_open(buffer) == 0;
    if (ok) {
        archive.resize(static_cast<qsizetype>(stat.size));
        const zip_int64_t n = zip_source_read(buffer, archive.data(), stat.size);
        ok = n >= 0 && static_cast<zip_uint64_t>(n) == stat.size;
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    if (!ok) {
        Error(QStringLiteral("cannot read the archive back"));
    }
    return ok;
}

int Run(int argc, char** argv) {
    // libzip turns time stamps into local DOS times; one fixed zone keeps the bytes the same
    // on every machine.
    setenv("TZ", "UTC0", 1);
    tzset();

    QSet<QString> excluded;
    QStringList positional;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--exclude") && i + 1 < argc) {
            excluded.insert(QString::fromLocal8Bit(argv[++i]));
        } else {
            positional.append(arg);
        }
    }
    if (positional.size() < 2) {
        Error(QStringLiteral("usage: rideze-skinpack [--exclude NAME]... OUT.zip DIR [DIR...]"));
        return 2;
    }
    const QString outPath = positional.takeFirst();
    FileMap files;
    if (!CollectFiles(positional, excluded, outPath, files)) {
        return 1;
    }
    if (files.empty()) {
        Error(QStringLiteral("nothing to pack"));
        return 1;
    }
    QByteArray archive;
    if (!BuildArchive(files, archive)) {
        return 1;
    }
    // Temporary file beside OUT, renamed over it: a reader never sees half an archive.
    QSaveFile out(outPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(archive) != archive.size() || !out.commit()) {
        Error(QStringLiteral("cannot write %1").arg(outPath));
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace rideze::skinpack

int main(int argc, char** argv) {
    return rideze::skinpack::Run(argc, argv);
}
