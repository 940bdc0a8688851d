/*
 * Carries out a pending client update in a fixed order. Run loads the work list and its download
 * address, then checks the signed version file and takes a digest for each listed file. It then
 * downloads each file into the state folder and compares its SHA-256, and only after that hands
 * descriptors of the downloads to the install step. Each stage runs only when the one before
 * returned kUpdateDone, so the first failing status is the one returned. The stages share the Item
 * list, the decoded base address and the signature bytes as members, and whatever the outcome,
 * staged downloads are removed and the client is started again.
 */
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
#include <optional>
#include <system_error>
#include <utility>

#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/UpdateSignature.h"
#include "core/VersionFile.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

// Buffer size for reading the downloadURL value; a value that fills it is taken as cut and
// refused.
constexpr int kValueChars = 4096;
// Far beyond any real work list; a section that fills it is refused rather than cut.
constexpr int kSectionChars = 1 << 16;
// Upper bound on the base address length used by IsUsableBaseUrl.
constexpr int kMaxUrlChars = 2048;

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Size of the file at path in bytes, or 0 when stat fails, so a progress report made before the
// download has created or written the file shows 0.
qint64 FileSize(const QString& path) {
    struct stat st {};
    return ::stat(Native(path).constData(), &st) == 0 ? static_cast<qint64>(st.st_size) : 0;
}

// An empty path is skipped, which lets RemoveStaged pass items that never got a staged file; the
// result of unlink is not looked at.
void RemoveFile(const QString& path) {
    if (!path.isEmpty()) {
        ::unlink(Native(path).constData());
    }
}

}  // namespace

bool IsUsableBaseUrl(const QString& url) {
    if (url.isEmpty() || url.size() > kMaxUrlChars) {
        return false;
    }
    // Every character must be printable ASCII other than a space; "?" and "#" are refused because
    // DownloadOne appends the file name to this address, and a query or fragment would swallow it.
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
    : appDir_(std::move(appDir)), stateDir_(std::move(stateDir)), hooks_(std::move(hooks)) {}

int Updater::Run() {
    Log(QStringLiteral("updating the client in ") + appDir_);
    int status = LoadWorkList();
    if (status == kUpdateDone) {
        status = LoadDigests();
    }
    if (status == kUpdateDone) {
        status = DownloadAll();
    }
    if (status == kUpdateDone) {
        status = ReplaceInApplicationDirectory();
    }
    // Runs on every path, so a failed or refused update leaves no downloads behind in the state
    // folder.
    RemoveStaged();
    if (status == kUpdateDone) {
        // The work list is done; the next check writes a new one.
        RemoveFile(WorkList());
        RemoveFile(NewVersionFile());
        RemoveFile(NewVersionSignature());
    } else {
        Log(QStringLiteral("update abandoned; the client's files are as they were"));
    }
    // The client comes back in every case, so that the user is never left without one.
    const bool started = StartClient();
    // A client that fails to start changes only a successful status; an earlier failure keeps its
    // own code.
    if (status == kUpdateDone && !started) {
        status = kUpdateClientNotStarted;
    }
    return status;
}

int Updater::LoadWorkList() {
    const QString workList = WorkList();
    const QString newVersion = NewVersionFile();
    // Both the work list and the new version file must be readable before anything else is looked
    // at; either missing yields kUpdateNoWorkList.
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
    // Zero characters means the key is absent or empty; both are refused.
    if (storedChars == 0) {
        Log(QStringLiteral("the work list has no [URL] downloadURL"));
        return kUpdateNoWorkList;
    }
    // With kValueChars at 4096, a value of 4095 characters or more counts as cut.
    if (storedChars >= kValueChars - 1) {
        // Cut by the buffer: it would decode to the beginning of another address.
        Log(QStringLiteral("the work list's downloadURL is too long"));
        return kUpdateNoWorkList;
    }
    // The stored value is decoded first, so IsUsableBaseUrl judges the address the downloads will
    // actually use.
    baseUrl_ = DecodeUrlValue(stored);
    if (!IsUsableBaseUrl(baseUrl_)) {
        Log(QStringLiteral("the work list's downloadURL does not decode to a usable address: ") +
            Quoted(baseUrl_, -1));
        return kUpdateNoWorkList;
    }

    int count = 0;
    const QString section =
        profile.ReadSection(QStringLiteral("UPDATE"), kSectionChars, count, workList);
    // count is the number of characters the section returned; within two of the buffer size the
    // list is taken as cut, and the whole update is refused.
    if (count >= kSectionChars - 2) {
        Log(QStringLiteral("the work list is too long; refusing it rather than cutting it"));
        return kUpdateRefused;
    }
    items_.clear();
    // Entries are separated by NUL characters and empty ones are skipped; an entry without "="
    // uses the whole text as both name and version, so "a.dll" yields name "a.dll" and version
    // "a.dll".
    for (const QString& line : section.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(u'=');
        Item item;
        item.listedName = eq < 0 ? line : line.left(eq);
        item.version = eq < 0 ? line : line.mid(eq + 1);
        // The directory is the service's to fill, but nothing beside or above it.
        if (!IsPlainFileName(item.listedName)) {
            Log(QStringLiteral("refusing the work list: %1 is not a plain file name")
                    .arg(Quoted(item.listedName, -1)));
            return kUpdateRefused;
        }
        // Duplicates are compared by installed name, so two listed names that map to the same file
        // count once, with the first entry's listed name and version.
        item.name = InstalledFileName(item.listedName);
        bool seen = false;
        for (const Item& earlier : items_) {
            seen = seen || earlier.name == item.name;
        }
        if (seen) {
            Log(QStringLiteral("%1 is listed twice; the first entry counts").arg(item.name));
            continue;
        }
        // Checked before anything is fetched; the install checks it again.
        QString why;
        // InstalledMode fills why when it refuses; the first refusal ends the whole list.
        if (!InstalledMode(appDir_, item.name, why)) {
            Log(QStringLiteral("refusing the work list: ") + why);
            return kUpdateRefused;
        }
        items_.push_back(std::move(item));
    }
    // The limit applies after duplicates are dropped, so repeated entries do not count against it.
    if (items_.size() > static_cast<std::size_t>(kMaxUpdateFiles)) {
        Log(QStringLiteral("the work list names %1 files; one update takes at most %2")
                .arg(items_.size())
                .arg(kMaxUpdateFiles));
        return kUpdateRefused;
    }
    // One pass of arg for all values: a "%" in a name or an address stays as it is.
    Log(QStringLiteral("%1 file(s) to fetch from %2")
            .arg(QString::number(items_.size()), baseUrl_));
    return kUpdateDone;
}

int Updater::LoadDigests() {
    QFile file(NewVersionFile());
    QFile signatureFile(NewVersionSignature());
    QByteArray text;
    // A version file larger than kMaxVersionFileBytes is not read at all; text stays empty and the
    // signature check then judges empty text.
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxVersionFileBytes) {
        text = file.read(kMaxVersionFileBytes);
    }
    signature_.clear();
    if (signatureFile.open(QIODevice::ReadOnly)) {
        // One byte more than a signature is read, so a longer file reaches CheckSignature with
        // more than kUpdateSignatureBytes bytes instead of looking like a complete signature.
        signature_ = signatureFile.read(kUpdateSignatureBytes + 1);
    }
    // The signature is checked before the text is parsed, so the SHA-256 section is only ever read
    // from a verified file.
    const SignatureCheck verdict = CheckSignature(text, signature_);
    if (verdict != SignatureCheck::kValid) {
        Log(QStringLiteral("refusing the update: the signature of %1 %2")
                .arg(NewVersionFile(), SignatureCheckText(verdict)));
        return kUpdateUnverified;
    }
    QString why;
    std::optional<std::map<QString, QString>> digests = ParseSha256Section(text, &why);
    if (!digests) {
        Log(QStringLiteral("refusing the update: ") + why);
        return kUpdateUnverified;
    }
    digests_ = std::move(*digests);
    // Lookups use the listed name, the same name the server is asked for, not the installed name.
    for (Item& item : items_) {
        const auto it = digests_.find(item.listedName);
        if (it == digests_.end()) {
            Log(QStringLiteral("refusing the update: the version file lists no SHA-256 for %1")
                    .arg(Quoted(item.listedName, -1)));
            return kUpdateUnverified;
        }
        item.digest = it->second;
    }
    return kUpdateDone;
}

int Updater::DownloadAll() {
    // Each download is verified right after it arrives and the first failure stops the loop; the
    // downloads so far are removed later by RemoveStaged in Run.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Item& item = items_[i];
        if (!DownloadOne(item, static_cast<int>(i))) {
            return kUpdateDownloadFailed;
        }
        const std::optional<QString> digest = Sha256HexOfFile(item.staged);
        if (!digest || *digest != item.digest) {
            Log(QStringLiteral("refusing the update: the download of %1 is not the file the "
                               "version file lists (SHA-256 %2, listed %3)")
                    .arg(item.name, digest.value_or(QStringLiteral("unreadable")), item.digest));
            return kUpdateUnverified;
        }
    }
    return kUpdateDone;
}

bool Updater::DownloadOne(Item& item, int index) {
    // Into the user's state folder: the client's directory is written only once every file
    // has arrived.
    QByteArray pattern = Native(stateDir_ + QStringLiteral(".rideze-update.XXXXXX"));
    // stateDir_ ends in "/", so the template names a hidden file inside the state folder; mkostemp
    // replaces the six X's and creates the file, and its descriptor is closed because the download
    // hook writes by path.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        Log(QStringLiteral("cannot create a temporary file in %1: %2").arg(stateDir_, ErrnoText()));
        return false;
    }
    ::close(fd);
    // Set before the download starts, so RemoveStaged deletes the file even when the download
    // fails.
    item.staged = QFile::decodeName(pattern);

    // Example: base "host/files" and listed name "a b.dll" give "host/files/a%20b.dll"; a base
    // already ending in "/" gets no second slash.
    const QString url = baseUrl_ + (baseUrl_.endsWith(u'/') ? QString() : QStringLiteral("/")) +
                        QString::fromLatin1(QUrl::toPercentEncoding(item.listedName));
    Log(QStringLiteral("downloading %1 (version %2) from %3")
            .arg(item.name, Quoted(item.version, -1), url));

    DownloadProgress progress;
    progress.name = item.name;
    progress.index = index + 1;
    progress.count = static_cast<int>(items_.size());

    int result = -2;
    try {
        // The download blocks; it runs on a worker so that this thread can report progress.
        std::future<int> pending = std::async(std::launch::async, [this, url, path = item.staged] {
            // Any exception from the hook becomes -2, so pending.get() yields a code rather than
            // throwing.
            try {
                return hooks_.download(url, path);
            } catch (...) {
                return -2;
            }
        });
        // A zero or negative interval is raised to 1 ms so wait_for still waits between reports.
        const auto interval = std::chrono::milliseconds(std::max(1, hooks_.progressIntervalMs));
        // Each wait that times out reports the bytes on disk so far; total stays -1 until the
        // download ends.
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

    // Success needs both a zero code and a regular file at the staged path.
    if (result != 0 || !QFileInfo(item.staged).isFile()) {
        Log(QStringLiteral("the download of %1 from %2 failed (%3)")
                .arg(item.name, url, QString::number(result)));
        return false;
    }
    // Once the download has ended, the file size serves as both received and total.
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

int Updater::ReplaceInApplicationDirectory() {
    // The downloads go by descriptor: whoever installs them reads what this program fetched,
    // not whatever a path names by then.
    std::vector<UpdateFile> files;
    // Closes every download descriptor opened so far and, when given one, the version file's; used
    // on each early return and after the install.
    const auto closeAll = [&files](int versionFd) {
        for (const UpdateFile& file : files) {
            ::close(file.fd);
        }
        if (versionFd >= 0) {
            ::close(versionFd);
        }
    };
    for (const Item& item : items_) {
        // The first download that cannot be opened ends the step, with all descriptors opened
        // before it closed.
        const int fd = ::open(Native(item.staged).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Log(QStringLiteral("cannot read the download of %1: %2").arg(item.name, ErrnoText()));
            closeAll(-1);
            return kUpdateInstallFailed;
        }
        files.push_back({item.name, fd});
    }
    const int versionFd = ::open(Native(NewVersionFile()).constData(), O_RDONLY | O_CLOEXEC);
    if (versionFd < 0) {
        Log(QStringLiteral("cannot read %1: %2").arg(NewVersionFile(), ErrnoText()));
        closeAll(-1);
        return kUpdateInstallFailed;
    }
    // Without an install hook the updater installs into appDir_ itself, passing its own Log as the
    // installer's log.
    const QString failure = hooks_.install ? hooks_.install(files, versionFd, signature_)
                                           : InstallIntoApplicationDirectory(
                                                 appDir_, files, versionFd, signature_,
                                                 [this](const QString& line) { Log(line); });
    // The descriptors are closed whatever the install reported.
    closeAll(versionFd);
    if (!failure.isEmpty()) {
        Log(QStringLiteral("the new files could not be put in place: ") + failure);
        return kUpdateInstallFailed;
    }
    Log(QStringLiteral("installed %1 file(s) and the new version.ini").arg(items_.size()));
    return kUpdateDone;
}

bool Updater::StartClient() {
    // appDir_ ends in "/", so the program name is appended directly.
    const QString program = appDir_ + QString::fromLatin1(kClientProgram);
    Log(QStringLiteral("starting the client ") + program);
    // An unset startClient hook counts as a failed start.
    if (!hooks_.startClient || !hooks_.startClient(program, appDir_)) {
        Log(QStringLiteral("cannot start the client ") + program);
        return false;
    }
    return true;
}

// Without a log hook the line is dropped.
void Updater::Log(const QString& line) const {
    if (hooks_.log) {
        hooks_.log(line);
    }
}

}  // namespace rideze
