#include "core/UpdateInstall.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>

#include "core/UpdateSignature.h"
#include "core/VersionFile.h"

namespace rideze {

namespace {

// How long the copy of one file may take: a local file of the largest size reads in far less.
constexpr std::chrono::seconds kReadLimit{60};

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

// File systems whose files a caller can make endless, changing or stalling: the kernel's
// pseudo files, a file system served by a program (FUSE) and the network's.
constexpr long kRefusedFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,      DEBUGFS_MAGIC,      TRACEFS_MAGIC,       SECURITYFS_MAGIC,
    0x65735546,                                      // FUSE
    NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,  0xFE534D42,  // SMB2
    0xFF534D42,                                      // CIFS
    V9FS_MAGIC,       0x00C36400,                    // ceph
    AFS_SUPER_MAGIC,  CODA_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
};

// Why the file of `fd` cannot be an update's, or an empty text.
QString UnusableSource(int fd) {
    if (!IsRegularFile(fd)) {
        return QStringLiteral("is not a file");
    }
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) {
        return QStringLiteral("cannot be looked at: ") + ErrnoText();
    }
    const long type = static_cast<long>(fs.f_type);
    if (std::find(std::begin(kRefusedFileSystems), std::end(kRefusedFileSystems), type) !=
        std::end(kRefusedFileSystems)) {
        return QStringLiteral("lies on a file system updates are not taken from (type 0x%1)")
            .arg(static_cast<unsigned long>(type), 0, 16);
    }
    return {};
}

qint64 SizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
}

// The release serial of the version file at `path`: 0 when there is none or no file.
qint64 SerialOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return ParseReleaseSerial(file.read(kMaxVersionFileBytes)).value_or(0);
}

// The serial a floor file holds (decimal), 0 without one.
qint64 FloorOf(const QString& path) {
    if (path.isEmpty()) {
        return 0;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    bool ok = false;
    const qint64 serial = file.read(32).trimmed().toLongLong(&ok);
    return ok && serial > 0 ? serial : 0;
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

// Copies the content of `in` (or, when `in` is -1, the bytes `data`) into a new temporary
// file in `dir` with permission bits `mode`, on the disk when it returns; `digest` gets the
// SHA-256 of exactly the bytes written. `in` must hold exactly `size` bytes, read within
// kReadLimit: more, fewer or slower fails with ERANGE or ETIMEDOUT. The copy's path, or an
// empty text when any step failed (nothing is left behind then; errno tells why).
QString CopyInto(int in, const QString& dir, unsigned mode, QString* digest = nullptr,
                 const QByteArray& data = {}, qint64 size = 0) {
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
        const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                ok = false;
                errno = ETIMEDOUT;
                break;
            }
            // One byte past the size tells a file that grew.
            const qint64 left = size + 1 - static_cast<qint64>(offset);
            const ssize_t n = ::pread(
                in, buffer, static_cast<size_t>(std::min<qint64>(left, sizeof buffer)), offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = n == 0 && static_cast<qint64>(offset) == size;
                if (n == 0 && !ok) {
                    errno = ERANGE;
                }
                break;
            }
            if (static_cast<qint64>(offset) + n > size) {
                ok = false;
                errno = ERANGE;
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
    Install(const QString& appDir, const QString& floorFile,
            const std::function<void(const QString&)>& log)
        : appDir_(appDir),
          configDir_(appDir + QStringLiteral("config/")),
          floorFile_(floorFile),
          log_(log) {}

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
            if (const QString why = UnusableSource(file.fd); !why.isEmpty()) {
                return QStringLiteral("the new content of %1 %2").arg(file.name, why);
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
        if (const QString why = UnusableSource(versionFd); !why.isEmpty()) {
            return QStringLiteral("the new version file ") + why;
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
        if (const QString why = CheckRelease(*versionText, digests); !why.isEmpty()) {
            return why;
        }

        // 1. A copy of every new file beside its target and of the version file beside the
        // installed one, all on the disk before any rename, so that each rename stays within
        // one file system.
        for (Item& item : items_) {
            QString digest;
            item.temporary = CopyInto(item.fd, appDir_, item.mode, &digest, {}, item.size);
            if (item.temporary.isEmpty()) {
                return Fail(
                    errno == ERANGE
                        ? QStringLiteral("the new %1 is not the size the version file lists")
                              .arg(item.name)
                        : QStringLiteral("cannot prepare the new %1: %2")
                              .arg(item.name, ErrnoText()));
            }
            // Neither digest goes into the text: it reaches the caller.
            if (digest != item.digest) {
                return Fail(QStringLiteral("the new %1 is not the file the version file lists")
                                .arg(item.name));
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
        RaiseFloor();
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
        qint64 size = 0;  // as the signed version file lists it
        QString target;
        QString temporary;  // the new content's copy beside the target
        QString backup;     // a second link to the old file while the new one goes in
        QString digest;     // the SHA-256 the signed version file lists for it
        unsigned mode = 0;
    };

    // The signed release against what is installed: newer than the installed one and the
    // floor, the offered files its own at their listed sizes, and every file of it that is not
    // offered already the one it lists. `digests` by installed name.
    QString CheckRelease(const QByteArray& versionText, const std::map<QString, QString>& digests) {
        const std::optional<qint64> serial = ParseReleaseSerial(versionText);
        if (!serial) {
            return QStringLiteral("the version file carries no release serial");
        }
        const qint64 installed =
            std::max(SerialOfFile(configDir_ + QStringLiteral("version.ini")), FloorOf(floorFile_));
        if (*serial <= installed) {
            return QStringLiteral("release %1 is not newer than the installed release %2")
                .arg(*serial)
                .arg(installed);
        }
        serial_ = *serial;
        QString why;
        const std::optional<std::map<QString, qint64>> sizes = ParseSizeSection(versionText, &why);
        const std::optional<std::map<QString, QString>> release =
            ParseUpdateList(versionText, &why);
        if (!sizes || !release) {
            return why;
        }
        std::map<QString, qint64> sizeOf;
        for (const auto& [name, size] : *sizes) {
            sizeOf.emplace(InstalledFileName(name), size);
        }
        std::set<QString> files;  // the release's, by installed name
        for (const auto& [name, version] : *release) {
            files.insert(InstalledFileName(name));
        }
        std::set<QString> offered;
        for (Item& item : items_) {
            if (files.count(item.name) == 0) {
                return QStringLiteral("%1 is not a file of release %2").arg(item.name).arg(serial_);
            }
            const auto size = sizeOf.find(item.name);
            if (size == sizeOf.end()) {
                return QStringLiteral("the version file lists no size for ") + item.name;
            }
            item.size = size->second;
            // Before a byte is read: the size the descriptor has now must be the listed one.
            if (SizeOf(item.fd) != item.size) {
                return QStringLiteral("the new %1 is not the size the version file lists")
                    .arg(item.name);
            }
            offered.insert(item.name);
        }
        // No mixing: what the release lists and the caller does not offer must be installed as
        // the release has it (a file it lists no digest for cannot be installed at all).
        for (const QString& name : files) {
            const auto digest = digests.find(name);
            if (offered.count(name) != 0 || digest == digests.end() || digest->second.isEmpty()) {
                continue;
            }
            if (Sha256HexOfFile(appDir_ + name) != std::optional<QString>(digest->second)) {
                return QStringLiteral("%1 of release %2 is neither offered nor installed")
                    .arg(name)
                    .arg(serial_);
            }
        }
        return {};
    }

    // The service never takes a release older than the last it installed again, whatever
    // version file the application directory holds by then.
    void RaiseFloor() {
        if (floorFile_.isEmpty()) {
            return;
        }
        QDir().mkpath(QFileInfo(floorFile_).absolutePath());
        QSaveFile file(floorFile_);
        const QByteArray text = QByteArray::number(serial_) + '\n';
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
            Log(QStringLiteral("cannot record release %1 in %2").arg(serial_).arg(floorFile_));
        }
    }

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
    QString floorFile_;
    const std::function<void(const QString&)>& log_;
    qint64 serial_ = 0;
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
                                        const std::function<void(const QString&)>& log,
                                        const QString& releaseFloor) {
    return Install(appDir, releaseFloor, log).Run(files, versionFd, signature);
}

}  // namespace rideze
