#include "core/UpdateInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "core/UpdateSignature.h"
#include "core/VersionFile.h"

namespace rideze {

namespace {

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

QString ErrnoText(int error = errno) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool IsRegularFile(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Up to `limit` bytes of what `fd` reads from its start; nullopt when reading fails or there
// is more.
std::optional<QByteArray> ReadWhole(int fd, qint64 limit) {
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(data.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return data;
        }
        if (data.size() + n > limit) {
            return std::nullopt;
        }
        data.append(buffer, static_cast<qsizetype>(n));
    }
}

// Copies the whole content of `in` (or, when `in` is -1, the bytes `data`) into a new
// temporary file in `dir` with permission bits `mode`, on the disk when it returns; `digest`
// gets the SHA-256 of exactly the bytes written. The copy's path, or an empty text when any
// step failed (nothing is left behind then; errno tells why).
QString CopyInto(int in, const QString& dir, unsigned mode, QString* digest = nullptr,
                 const QByteArray& data = {}) {
    QByteArray pattern = Native(dir + QStringLiteral(".rideze-update.XXXXXX"));
    const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (out < 0) {
        return {};
    }
    bool ok = true;
    Sha256 sha;
    if (in < 0) {
        ok = WriteAll(out, data.constData(), data.size());
        sha.Add(data.constData(), static_cast<std::size_t>(data.size()));
    } else {
        char buffer[65536];
        off_t offset = 0;  // pread: the descriptor's own offset may be anywhere
        for (;;) {
            const ssize_t n = ::pread(in, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            // The digest is of what goes to the disk, whatever the file holds by the end.
            if (!WriteAll(out, buffer, n)) {
                ok = false;
                break;
            }
            sha.Add(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }
    if (digest) {
        *digest = sha.Hex();
    }
    ok = ok && ::fchmod(out, static_cast<mode_t>(mode)) == 0 && ::fsync(out) == 0;
    const int error = errno;
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(pattern.constData());
        errno = error;
        return {};
    }
    return QFile::decodeName(pattern);
}

void RemoveFile(const QString& path) {
    if (!path.isEmpty()) {
        ::unlink(Native(path).constData());
    }
}

bool Exists(const QString& path) {
    struct stat st {};
    return ::lstat(Native(path).constData(), &st) == 0;
}

void SyncDirectory(const QString& path) {
    const int fd = ::open(Native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the renames are already made
        ::close(fd);
    }
}

// One install: what it has made so far, so that a failure can undo it.
class Install {
public:
    Install(const QString& appDir, const std::function<void(const QString&)>& log)
        : appDir_(appDir), configDir_(appDir + QStringLiteral("config/")), log_(log) {}

    QString Run(const std::vector<UpdateFile>& files, int versionFd, const QByteArray& signature) {
        // Checked whole before anything is written.
        if (files.size() > static_cast<std::size_t>(kMaxUpdateFiles)) {
            return QStringLiteral("%1 files in one update; at most %2")
                .arg(files.size())
                .arg(kMaxUpdateFiles);
        }
        QSet<QString> seen;
        for (const UpdateFile& file : files) {
            if (!IsPlainFileName(file.name)) {
                return QStringLiteral("not a plain file name: ") + file.name.left(64);
            }
            if (seen.contains(file.name)) {
                return QStringLiteral("named twice: ") + file.name;
            }
            seen.insert(file.name);
            if (!IsRegularFile(file.fd)) {
                return QStringLiteral("the new content of %1 is not a file").arg(file.name);
            }
            Item item;
            item.name = file.name;
            item.fd = file.fd;
            item.target = appDir_ + file.name;
            QString why;
            const std::optional<unsigned> mode = InstalledMode(appDir_, file.name, why);
            if (!mode) {
                return why;
            }
            item.mode = *mode;
            items_.push_back(std::move(item));
        }
        if (!IsRegularFile(versionFd)) {
            return QStringLiteral("the new version file is not a file");
        }
        // The version file is read once: the bytes whose signature is checked are the bytes
        // installed, whatever its file holds later.
        const std::optional<QByteArray> versionText = ReadWhole(versionFd, kMaxVersionFileBytes);
        if (!versionText) {
            return QStringLiteral("the new version file cannot be read or is larger than %1 bytes")
                .arg(kMaxVersionFileBytes);
        }
        const SignatureCheck verdict = CheckSignature(*versionText, signature);
        if (verdict != SignatureCheck::kValid) {
            return QStringLiteral("the version file's signature ") + SignatureCheckText(verdict);
        }
        QString unlisted;
        const std::optional<std::map<QString, QString>> listed =
            ParseSha256Section(*versionText, &unlisted);
        if (!listed) {
            return unlisted;
        }
        // The list names files as the service does; the items are the files they become. A
        // file two names lead to with different digests has none.
        std::map<QString, QString> digests;
        for (const auto& [name, digest] : *listed) {
            const auto [it, added] = digests.emplace(InstalledFileName(name), digest);
            if (!added && it->second != digest) {
                it->second.clear();
            }
        }
        for (Item& item : items_) {
            const auto it = digests.find(item.name);
            if (it == digests.end() || it->second.isEmpty()) {
                return QStringLiteral("the version file lists no SHA-256 for ") + item.name;
            }
            item.digest = it->second;
        }

        // 1. A copy of every new file beside its target and of the version file beside the
        // installed one, all on the disk before any rename, so that each rename stays within
        // one file system.
        for (Item& item : items_) {
            QString digest;
            item.temporary = CopyInto(item.fd, appDir_, item.mode, &digest);
            if (item.temporary.isEmpty()) {
                return Fail(
                    QStringLiteral("cannot prepare the new %1: %2").arg(item.name, ErrnoText()));
            }
            if (digest != item.digest) {
                return Fail(QStringLiteral("the new %1 is not the file the version file lists "
                                           "(SHA-256 %2, listed %3)")
                                .arg(item.name, digest, item.digest));
            }
        }
        const QString installedVersion = configDir_ + QStringLiteral("version.ini");
        unsigned versionMode = 0644;  // every user's to read
        struct stat st {};
        if (::lstat(Native(installedVersion).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            versionMode = st.st_mode & 0777;
        }
        if (QDir().mkpath(configDir_)) {
            versionTemporary_ = CopyInto(-1, configDir_, versionMode, nullptr, *versionText);
        }
        if (versionTemporary_.isEmpty()) {
            return Fail(QStringLiteral("cannot prepare the new version file in %1: %2")
                            .arg(configDir_, ErrnoText()));
        }

        // 2. A second link to every old file, so that any failure below can put it back.
        for (Item& item : items_) {
            if (!Exists(item.target)) {
                continue;
            }
            const QString backup = item.temporary + QStringLiteral(".old");
            if (::link(Native(item.target).constData(), Native(backup).constData()) != 0) {
                return Fail(
                    QStringLiteral("cannot keep the old %1: %2").arg(item.name, ErrnoText()));
            }
            item.backup = backup;
        }

        // 3. Each rename replaces one file atomically. A running program that is replaced
        // keeps running from the old file until it ends.
        const int count = static_cast<int>(items_.size());
        for (int i = 0; i < count; ++i) {
            const Item& item = items_[static_cast<std::size_t>(i)];
            if (::rename(Native(item.temporary).constData(), Native(item.target).constData()) !=
                0) {
                const QString why = QStringLiteral("cannot put the new %1 in place: %2")
                                        .arg(item.name, ErrnoText());
                RollBack(i);
                return Fail(why);
            }
        }

        // 4. The new versions are recorded last.
        if (::rename(Native(versionTemporary_).constData(), Native(installedVersion).constData()) !=
            0) {
            const QString why =
                QStringLiteral("cannot install the new %1: %2").arg(installedVersion, ErrnoText());
            RollBack(count);
            return Fail(why);
        }
        versionTemporary_.clear();
        SyncDirectory(appDir_);
        SyncDirectory(configDir_);
        for (Item& item : items_) {
            item.temporary.clear();
            RemoveFile(item.backup);
            item.backup.clear();
        }
        return {};
    }

private:
    struct Item {
        QString name;
        int fd = -1;
        QString target;
        QString temporary;  // the new content's copy beside the target
        QString backup;     // a second link to the old file while the new one goes in
        QString digest;     // the SHA-256 the signed version file lists for it
        unsigned mode = 0;
    };

    void Log(const QString& line) const {
        if (log_) {
            log_(line);
        }
    }

    QString Fail(const QString& why) {
        RemoveTemporaries();
        return why;
    }

    void RemoveTemporaries() {
        for (Item& item : items_) {
            RemoveFile(item.temporary);
            item.temporary.clear();
            RemoveFile(item.backup);
            item.backup.clear();
        }
        RemoveFile(versionTemporary_);
        versionTemporary_.clear();
    }

    // Puts back the old files of the first `renamed` items.
    void RollBack(int renamed) {
        for (int i = 0; i < renamed; ++i) {
            Item& item = items_[static_cast<std::size_t>(i)];
            if (item.backup.isEmpty()) {
                RemoveFile(item.target);  // the file was new
            } else if (::rename(Native(item.backup).constData(), Native(item.target).constData()) ==
                       0) {
                item.backup.clear();
            } else {
                Log(QStringLiteral("cannot put back %1 (%2); the old file is kept as %3")
                        .arg(item.target, ErrnoText(), item.backup));
                item.backup.clear();  // keep it: it is the only copy of the old file
            }
            item.temporary.clear();  // it became the target
        }
    }

    QString appDir_;
    QString configDir_;
    const std::function<void(const QString&)>& log_;
    std::vector<Item> items_;
    QString versionTemporary_;
};

}  // namespace

bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name == u'.' || name.contains(u'/') ||
        name.contains(QStringLiteral(".."))) {
        return false;
    }
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control) {
            return false;
        }
    }
    const QByteArray bytes = name.toUtf8();
    // A lone surrogate would reach the disk under another name than the one checked here.
    return bytes.size() <= NAME_MAX && QString::fromUtf8(bytes) == name;
}

std::optional<unsigned> InstalledMode(const QString& appDir, const QString& name, QString& why) {
    const QString target = appDir + name;
    mode_t mode = 0644;
    struct stat st {};
    if (::lstat(Native(target).constData(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
        } else if (S_ISLNK(st.st_mode)) {
            // The link itself is replaced; its target is never written.
            struct stat linked {};
            if (::stat(Native(target).constData(), &linked) == 0 && S_ISREG(linked.st_mode)) {
                mode = linked.st_mode & 07777;
            }
        } else {
            why = QStringLiteral("%1 exists and is not a file").arg(name);
            return std::nullopt;
        }
    } else if (errno != ENOENT) {
        why = QStringLiteral("cannot look at %1: %2").arg(target, ErrnoText());
        return std::nullopt;
    }
    // Never set-id: whatever the old file had, the new content is the service's download.
    mode &= 0777;
    if (name == QLatin1String(kClientProgram) || name == QLatin1String(kUpdaterProgram)) {
        mode |= 0111;
    }
    return static_cast<unsigned>(mode);
}

QString InstallIntoApplicationDirectory(const QString& appDir, const std::vector<UpdateFile>& files,
                                        int versionFd, const QByteArray& signature,
                                        const std::function<void(const QString&)>& log) {
    return Install(appDir, log).Run(files, versionFd, signature);
}

}  // namespace rideze
