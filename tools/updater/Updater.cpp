#include "Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include "core/FileHelpers.h"
#include "core/VersionFile.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

constexpr int kValueChars = 4096;
// Far beyond any real work list; a section that fills it is refused rather than cut.
constexpr int kSectionChars = 1 << 16;
constexpr int kMaxUrlChars = 2048;

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A name from the work list as it may be shown: quoted, anything unprintable escaped, so
// that a hostile name cannot steer the terminal.
QString Printable(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == u'"' || c == u'\\') {
            out += QStringLiteral("\\x%1").arg(static_cast<uint>(c.unicode()), 2, 16, QChar(u'0'));
        } else {
            out += c;
        }
    }
    return out + u'"';
}

bool SyncPath(const QString& path, int flags) {
    const int fd = ::open(Native(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void SyncDirectory(const QString& path) {
    SyncPath(path, O_RDONLY | O_DIRECTORY);  // best effort: the renames are already made
}

bool Exists(const QString& path) {
    struct stat st {};
    return ::lstat(Native(path).constData(), &st) == 0;
}

qint64 FileSize(const QString& path) {
    struct stat st {};
    return ::stat(Native(path).constData(), &st) == 0 ? static_cast<qint64>(st.st_size) : 0;
}

void RemoveFile(const QString& path) {
    if (!path.isEmpty()) {
        ::unlink(Native(path).constData());
    }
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

// Copies `source` into a new temporary file in `dir` with permission bits `mode`, on the
// disk when it returns. The copy's path, or an empty text when any step failed (nothing is
// left behind then; errno tells why).
QString CopyInto(const QString& source, const QString& dir, unsigned mode) {
    const int in = ::open(Native(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return {};
    }
    QByteArray pattern = Native(dir + QStringLiteral(".rideze-update.XXXXXX"));
    const int out = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        errno = error;
        return {};
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buffer, n)) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fchmod(out, static_cast<mode_t>(mode)) == 0 && ::fsync(out) == 0;
    const int error = errno;
    ::close(in);
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(pattern.constData());
        errno = error;
        return {};
    }
    return QFile::decodeName(pattern);
}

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

bool IsUsableBaseUrl(const QString& url) {
    if (url.isEmpty() || url.size() > kMaxUrlChars) {
        return false;
    }
    for (const QChar c : url) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7f || u == u'?' || u == u'#') {
            return false;
        }
    }
    const qsizetype schemeEnd = url.indexOf(QStringLiteral("://"));
    if (schemeEnd < 0) {
        return true;  // the download adds "http://"
    }
    const QString scheme = url.left(schemeEnd).toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           url.size() > schemeEnd + 3 && url[schemeEnd + 3] != u'/';
}

Updater::Updater(QString appDir, QString stateDir, Hooks hooks)
    : appDir_(std::move(appDir)),
      appConfigDir_(appDir_ + QStringLiteral("config/")),
      stateDir_(std::move(stateDir)),
      hooks_(std::move(hooks)) {}

int Updater::Run() {
    Log(QStringLiteral("updating the client in ") + appDir_);
    int status = LoadWorkList();
    if (status == kUpdateDone) {
        status = DownloadAll();
    }
    if (status == kUpdateDone) {
        status = ReplaceInApplicationDirectory();
    }
    RemoveStaged();
    if (status == kUpdateDone) {
        // The work list is done; the next check writes a new one.
        RemoveFile(WorkList());
        RemoveFile(NewVersionFile());
    } else {
        Log(QStringLiteral("update abandoned; the client's files are as they were"));
    }
    // The client comes back in every case, so that the user is never left without one.
    const bool started = StartClient();
    if (status == kUpdateDone && !started) {
        status = kUpdateClientNotStarted;
    }
    return status;
}

int Updater::LoadWorkList() {
    const QString workList = WorkList();
    const QString newVersion = NewVersionFile();
    if (!FileReadable(workList)) {
        Log(QStringLiteral("cannot read the work list ") + workList);
        return kUpdateNoWorkList;
    }
    if (!FileReadable(newVersion)) {
        Log(QStringLiteral("cannot read the new version file ") + newVersion);
        return kUpdateNoWorkList;
    }

    Profile& profile = platform::profile();
    QString stored;
    const int storedChars = profile.ReadString(QStringLiteral("URL"), QStringLiteral("downloadURL"),
                                               QString(), stored, kValueChars, workList);
    if (storedChars == 0) {
        Log(QStringLiteral("the work list has no [URL] downloadURL"));
        return kUpdateNoWorkList;
    }
    if (storedChars >= kValueChars - 1) {
        // Cut by the buffer: it would decode to the beginning of another address.
        Log(QStringLiteral("the work list's downloadURL is too long"));
        return kUpdateNoWorkList;
    }
    baseUrl_ = DecodeUrlValue(stored);
    if (!IsUsableBaseUrl(baseUrl_)) {
        Log(QStringLiteral("the work list's downloadURL does not decode to a usable address: ") +
            Printable(baseUrl_));
        return kUpdateNoWorkList;
    }

    int count = 0;
    const QString section =
        profile.ReadSection(QStringLiteral("UPDATE"), kSectionChars, count, workList);
    if (count >= kSectionChars - 2) {
        Log(QStringLiteral("the work list is too long; refusing it rather than cutting it"));
        return kUpdateRefused;
    }
    items_.clear();
    for (const QString& line : section.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(u'=');
        Item item;
        item.listedName = eq < 0 ? line : line.left(eq);
        item.version = eq < 0 ? line : line.mid(eq + 1);
        // The directory is the service's to fill, but nothing beside or above it.
        if (!IsPlainFileName(item.listedName)) {
            Log(QStringLiteral("refusing the work list: %1 is not a plain file name")
                    .arg(Printable(item.listedName)));
            return kUpdateRefused;
        }
        item.name = InstalledFileName(item.listedName);
        bool seen = false;
        for (const Item& earlier : items_) {
            seen = seen || earlier.name == item.name;
        }
        if (seen) {
            Log(QStringLiteral("%1 is listed twice; the first entry counts").arg(item.name));
            continue;
        }
        item.target = appDir_ + item.name;

        mode_t mode = 0644;
        struct stat st {};
        if (::lstat(Native(item.target).constData(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                mode = st.st_mode & 07777;
            } else if (S_ISLNK(st.st_mode)) {
                // The link itself is replaced; its target is never written.
                struct stat linked {};
                if (::stat(Native(item.target).constData(), &linked) == 0 &&
                    S_ISREG(linked.st_mode)) {
                    mode = linked.st_mode & 07777;
                }
            } else {
                Log(QStringLiteral("refusing the work list: %1 exists and is not a file")
                        .arg(item.name));
                return kUpdateRefused;
            }
        } else if (errno != ENOENT) {
            Log(QStringLiteral("refusing the work list: cannot look at %1: %2")
                    .arg(item.target, ErrnoText()));
            return kUpdateRefused;
        }
        if (item.name == QLatin1String(kClientProgram) ||
            item.name == QLatin1String(kUpdaterProgram)) {
            mode |= 0111;
        }
        item.mode = mode;
        items_.push_back(std::move(item));
    }
    // One pass of arg for all values: a "%" in a name or an address stays as it is.
    Log(QStringLiteral("%1 file(s) to fetch from %2")
            .arg(QString::number(items_.size()), baseUrl_));
    return kUpdateDone;
}

int Updater::DownloadAll() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!DownloadOne(items_[i], static_cast<int>(i))) {
            return kUpdateDownloadFailed;
        }
    }
    return kUpdateDone;
}

bool Updater::DownloadOne(Item& item, int index) {
    // Into the user's state folder: the client's directory is written only once every file
    // has arrived.
    QByteArray pattern = Native(stateDir_ + QStringLiteral(".rideze-update.XXXXXX"));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        Log(QStringLiteral("cannot create a temporary file in %1: %2").arg(stateDir_, ErrnoText()));
        return false;
    }
    ::close(fd);
    item.staged = QFile::decodeName(pattern);

    const QString url = baseUrl_ + (baseUrl_.endsWith(u'/') ? QString() : QStringLiteral("/")) +
                        QString::fromLatin1(QUrl::toPercentEncoding(item.listedName));
    Log(QStringLiteral("downloading %1 (version %2) from %3")
            .arg(item.name, Printable(item.version), url));

    DownloadProgress progress;
    progress.name = item.name;
    progress.index = index + 1;
    progress.count = static_cast<int>(items_.size());

    int result = -2;
    try {
        // The download blocks; it runs on a worker so that this thread can report progress.
        std::future<int> pending = std::async(std::launch::async, [this, url, path = item.staged] {
            try {
                return hooks_.download(url, path);
            } catch (...) {
                return -2;
            }
        });
        const auto interval = std::chrono::milliseconds(std::max(1, hooks_.progressIntervalMs));
        while (pending.wait_for(interval) != std::future_status::ready) {
            progress.received = FileSize(item.staged);
            if (hooks_.progress) {
                hooks_.progress(progress);
            }
        }
        result = pending.get();
    } catch (const std::system_error&) {
        Log(QStringLiteral("no thread for the download of ") + item.name);
        return false;
    }

    if (result != 0 || !QFileInfo(item.staged).isFile()) {
        Log(QStringLiteral("the download of %1 from %2 failed (%3)")
                .arg(item.name, url, QString::number(result)));
        return false;
    }
    progress.received = progress.total = FileSize(item.staged);
    progress.done = true;
    if (hooks_.progress) {
        hooks_.progress(progress);
    }
    Log(QStringLiteral("received %1: %2 bytes").arg(item.name, QString::number(progress.total)));
    return true;
}

void Updater::RemoveStaged() {
    for (Item& item : items_) {
        RemoveFile(item.staged);
        item.staged.clear();
    }
}

void Updater::RemoveTemporaries() {
    for (Item& item : items_) {
        RemoveFile(item.temporary);
        item.temporary.clear();
        RemoveFile(item.backup);
        item.backup.clear();
    }
    RemoveFile(versionTemporary_);
    versionTemporary_.clear();
}

void Updater::RollBack(int renamed) {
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
    RemoveTemporaries();
}

int Updater::ReplaceInApplicationDirectory() {
    // 1. A copy of every download beside its target with its final permission bits, and one
    // of the new version file beside the installed one, all on the disk before any rename,
    // so that each rename stays within one file system.
    for (Item& item : items_) {
        item.temporary = CopyInto(item.staged, appDir_, item.mode);
        if (item.temporary.isEmpty()) {
            Log(QStringLiteral("cannot prepare the new %1: %2").arg(item.name, ErrnoText()));
            RemoveTemporaries();
            return kUpdateInstallFailed;
        }
    }
    // The installed version file is every user's to read.
    unsigned versionMode = 0644;
    struct stat st {};
    if (::lstat(Native(InstalledVersionFile()).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        versionMode = st.st_mode & 0777;
    }
    if (QDir().mkpath(appConfigDir_)) {
        versionTemporary_ = CopyInto(NewVersionFile(), appConfigDir_, versionMode);
    }
    if (versionTemporary_.isEmpty()) {
        Log(QStringLiteral("cannot prepare the new version file in %1: %2")
                .arg(appConfigDir_, ErrnoText()));
        RemoveTemporaries();
        return kUpdateInstallFailed;
    }

    // 2. A second link to every old file, so that any failure below can put it back.
    for (Item& item : items_) {
        if (!Exists(item.target)) {
            continue;
        }
        const QString backup = item.temporary + QStringLiteral(".old");
        if (::link(Native(item.target).constData(), Native(backup).constData()) != 0) {
            Log(QStringLiteral("cannot keep the old %1: %2").arg(item.name, ErrnoText()));
            RemoveTemporaries();
            return kUpdateInstallFailed;
        }
        item.backup = backup;
    }

    // 3. Each rename replaces one file atomically. The running rideze-update may replace
    // itself: the rename only swaps the directory entry, and this process keeps running
    // from the old file until it ends.
    const int count = static_cast<int>(items_.size());
    for (int i = 0; i < count; ++i) {
        const Item& item = items_[static_cast<std::size_t>(i)];
        if (::rename(Native(item.temporary).constData(), Native(item.target).constData()) != 0) {
            Log(QStringLiteral("cannot put the new %1 in place: %2").arg(item.name, ErrnoText()));
            RollBack(i);
            return kUpdateInstallFailed;
        }
    }

    // 4. The new versions are recorded last: a crash before this point leaves the old
    // version.ini, and the next check fetches the files again.
    if (::rename(Native(versionTemporary_).constData(),
                 Native(InstalledVersionFile()).constData()) != 0) {
        Log(QStringLiteral("cannot install %1 as %2: %3")
                .arg(NewVersionFile(), InstalledVersionFile(), ErrnoText()));
        RollBack(count);
        return kUpdateInstallFailed;
    }
    versionTemporary_.clear();
    SyncDirectory(appDir_);
    SyncDirectory(appConfigDir_);

    for (Item& item : items_) {
        item.temporary.clear();
        RemoveFile(item.backup);
        item.backup.clear();
    }
    Log(QStringLiteral("installed %1 file(s) and the new version.ini").arg(count));
    return kUpdateDone;
}

bool Updater::StartClient() {
    const QString program = appDir_ + QString::fromLatin1(kClientProgram);
    Log(QStringLiteral("starting the client ") + program);
    if (!hooks_.startClient || !hooks_.startClient(program, appDir_)) {
        Log(QStringLiteral("cannot start the client ") + program);
        return false;
    }
    return true;
}

void Updater::Log(const QString& line) const {
    if (hooks_.log) {
        hooks_.log(line);
    }
}

}  // namespace rideze
