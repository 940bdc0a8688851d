/*
 * Runs the update check the check thread starts and leaves a work list for the external updater.
 * Run calls Check, which reads the local [URL] values and the installed [UPDATE] versions, then
 * fetches and signature-checks the remote version file through DownloadFromList. Check then copies
 * the fetched [URL] section into the user's file and publishes the login addresses twice, once
 * local and once remote. Compare writes update.ini from the remote versions that carry a digest.
 * Run maps the outcome to a final state and removes the temporary files the updater will not need.
 */
#include "core/VersionCheck.h"

#include <QFile>
#include <QSaveFile>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Deployment.h"
#include "core/FileHelpers.h"
#include "core/Http.h"
#include "core/Log.h"
#include "core/UpdateSignature.h"
#include "core/VersionFile.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

const QString kUrlSection = QStringLiteral("URL");
const QString kUpdateSection = QStringLiteral("UPDATE");
// Defaults that mark a value as missing when they come back.
const QString kNotFoundText = QStringLiteral("未找到");
const QString kNotFoundLatin = QStringLiteral("not found");
// Characters the profile reader may return for one value and for the [UPDATE] section; [URL]
// sections are read with a larger buffer.
constexpr int kValueBufferChars = 4096;
constexpr int kSectionBufferChars = 4096;
constexpr int kUrlSectionBufferChars = 32767;
// A detached signature is 64 bytes; anything much longer is not one.
constexpr qint64 kMaxSignatureFileBytes = 4096;

// C0 controls and DEL, C1 controls, and the Unicode line and paragraph separators all count, since
// any of them could split a line in an INI file.
bool IsControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
}

void RemoveIfPresent(const QString& path) {
    if (QFile::exists(path) && !QFile::remove(path)) {
        WriteLog(QStringLiteral("cannot delete ") + path);
    }
}

// Atomic replacement: the destination is either the old file or the complete new one.
bool RenameOver(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The whole file when it is at most `limit` bytes; empty otherwise (or when unreadable).
QByteArray ReadSmallFile(const QString& path, qint64 limit) {
    // A file larger than the limit gives an empty array rather than a prefix, so a truncated
    // version file is never signature-checked.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit) {
        return {};
    }
    return file.read(limit);
}

}  // namespace

// Each returned Downloader shares one Session by shared_ptr, so copies of the function reuse the
// same SessionHolder, and the mutex serialises their requests on it.
Downloader HttpDownloader(const HttpLimits& limits) {
    struct Session {
        std::mutex mutex;
        SessionHolder holder;
    };
    auto session = std::make_shared<Session>();
    return [session, limits](const QString& url, const QString& path) {
        const std::lock_guard lock(session->mutex);
        return DownloadFile(session->holder, url, path, limits);
    };
}

QStringList SplitAddressList(const QString& list) {
    return list.split(u';', Qt::SkipEmptyParts);
}

// Names are checked character by character; a single forbidden character anywhere rejects the
// name.
bool IsSafeFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(u'[') || name.startsWith(u';')) {
        return false;
    }
    for (const QChar c : name) {
        if (IsControl(c) || c == u'/' || c == u'\\' || c == u'=' ||
            c == QChar::ReplacementCharacter) {
            return false;
        }
    }
    return true;
}

bool IsSafeVersion(const QString& version) {
    for (const QChar c : version) {
        if (IsControl(c)) {
            return false;
        }
    }
    return true;
}

// QChar::isSpace also rejects tabs and non-breaking spaces, not only the ASCII blank.
bool IsUsableAddress(const QString& address) {
    if (address.isEmpty()) {
        return false;
    }
    for (const QChar c : address) {
        if (IsControl(c) || c.isSpace() || c == QChar::ReplacementCharacter) {
            return false;
        }
    }
    return true;
}

// Only the first `count` characters are parsed. For example, "a.exe=1.2\0b.dll\0" gives {a.exe:
// 1.2, b.dll: b.dll}; an empty line between NULs is skipped.
std::map<QString, QString> ParseVersionSection(const QString& block, int count) {
    std::map<QString, QString> versions;
    const QString text = block.left(count);
    for (const QString& line : text.split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(u'=');
        // The line is split at its first "=", so the version keeps any later "=".
        const QString name = eq < 0 ? line : line.left(eq);
        const QString version = eq < 0 ? line : line.mid(eq + 1);
        versions.emplace(name, version);  // keeps the first of equal names
    }
    return versions;
}

VersionCheck::Paths VersionCheck::Paths::Current() {
    return Paths{InstalledVersionIni(), UserStateDir(), AppDir()};
}

VersionCheck::VersionCheck(Downloader download)
    : VersionCheck(std::move(download), Paths::Current()) {}

// The public key and both addresses are filled in at construction; Check replaces versionUrl_ and
// downloadUrl_ with decoded [URL] values.
VersionCheck::VersionCheck(Downloader download, Paths paths)
    : download_(std::move(download)),
      paths_(std::move(paths)),
      publicKey_(DeploymentUpdateKey()),
      versionUrl_(DefaultVersionAddress()),
      downloadUrl_(DefaultDownloadBase()) {}

QString VersionCheck::DefaultVersionAddress() {
    return QString::fromLatin1(deployment::kUpdateBase) + QStringLiteral("/windows/version.ini");
}

QString VersionCheck::DefaultDownloadBase() {
    return QString::fromLatin1(deployment::kUpdateBase) + QStringLiteral("/windows/soft/");
}

// The copy is stored before the callback runs, so LoginAddressesRead already agrees with what was
// published.
void VersionCheck::PublishLoginAddresses(const LoginAddresses& addresses) {
    loginAddresses_ = addresses;
    if (publishLoginAddresses_) {
        publishLoginAddresses_(addresses);
    }
}

bool VersionCheck::ReadUrlValue(const QString& key, const QString& defaultText, const QString& path,
                                QString& out) {
    QString value;
    const int n = platform::profile().ReadString(kUrlSection, key, defaultText, value,
                                                 kValueBufferChars, path);
    // The default text comes back when the key is absent, so finding it anywhere in the value is
    // read as missing.
    if (n == 0 || value.contains(defaultText)) {
        WriteLog(QStringLiteral("version file ") + path + QStringLiteral(" has no ") + key);
        return false;
    }
    out = value;
    return true;
}

bool VersionCheck::ReadLocalUrlValue(const QString& key, QString& out) {
    // Local values are looked up through VersionUrlFiles: the user's copy, then the installed
    // file, and the log names both.
    const VersionUrlFiles files = LocalUrlFiles();
    QString value;
    const int n = files.ReadUrl(key, kNotFoundText, value, kValueBufferChars);
    if (n == 0 || value.contains(kNotFoundText)) {
        WriteLog(QStringLiteral("version files ") + files.user + QStringLiteral(" and ") +
                 files.installed + QStringLiteral(" have no ") + key);
        return false;
    }
    out = value;
    return true;
}

VersionCheck::Fetch VersionCheck::DownloadFromList(const QString& list, const QString& path,
                                                   const QString& signaturePath) {
    // Records whether any address delivered a file whose signature failed; a failed download alone
    // never sets it.
    bool unverified = false;
    for (const QString& address : SplitAddressList(list)) {
        if (!IsUsableAddress(address)) {
            WriteLog(QStringLiteral("refused version address ") + Quoted(address));
            continue;
        }
        WriteLog(QStringLiteral("下载version ") + address);
        // Both arrive beside their targets first: nothing of a file is read, and nothing of it
        // replaces a file, before its signature has been checked.
        const QString part = path + QStringLiteral(".download");
        const QString signaturePart = path + QStringLiteral(".sig.download");
        RemoveIfPresent(part);
        RemoveIfPresent(signaturePart);
        // The download goes to a ".download" name beside the target, so the target is untouched
        // until verification passes.
        const int result = download_(address, part);
        if (result != 0) {
            RemoveIfPresent(part);
            WriteLog(QStringLiteral("version download failed: ") + QString::number(result));
            continue;
        }
        const QString signatureAddress = SignatureAddress(address);
        const int signatureResult = download_(signatureAddress, signaturePart);
        // A failed signature download gives an empty signature, and the file is still checked with
        // it, so the verdict names the cause for the log.
        const QByteArray signature = signatureResult == 0
                                         ? ReadSmallFile(signaturePart, kMaxSignatureFileBytes)
                                         : QByteArray();
        const SignatureCheck verdict =
            CheckSignature(ReadSmallFile(part, kMaxVersionFileBytes), signature, publicKey_);
        if (verdict != SignatureCheck::kValid) {
            WriteLog(QStringLiteral("update skipped: version file signature %1 (%2)")
                         .arg(SignatureCheckText(verdict), EscapeControls(address)));
            RemoveIfPresent(part);
            RemoveIfPresent(signaturePart);
            unverified = true;
            continue;
        }
        // Both verified files are made owner-only before they are moved into place.
        QFile::setPermissions(part, QFile::ReadOwner | QFile::WriteOwner);
        QFile::setPermissions(signaturePart, QFile::ReadOwner | QFile::WriteOwner);
        // The signature is moved first; with no signature path it is deleted, as the first-run
        // fetch into the user's copy does.
        const bool signatureKept = signaturePath.isEmpty()
                                       ? QFile::remove(signaturePart)
                                       : RenameOver(signaturePart, signaturePath);
        // A failed move ends the whole list with kFailed: the remaining addresses are not tried.
        if (!signatureKept || !RenameOver(part, path)) {
            WriteLog(QStringLiteral("cannot move the download into ") + path);
            RemoveIfPresent(part);
            RemoveIfPresent(signaturePart);
            return Fetch::kFailed;
        }
        return Fetch::kFetched;
    }
    // Any address that refused its file makes the result kUnverified, even if later addresses only
    // failed to download.
    return unverified ? Fetch::kUnverified : Fetch::kFailed;
}

bool VersionCheck::Check() {
    // All three flags are reset on each call, so the accessors describe only the latest check.
    noVersionFile_ = false;
    needsUpdaterRun_ = false;
    unverified_ = false;
    Profile& profile = platform::profile();

    // Without any local version file (no installed one, no copy of the user's) the built-in
    // address is fetched into the user's copy.
    if (!FileReadable(UserVersionIni()) && !FileReadable(paths_.installedVersionIni) &&
        DownloadFromList(DefaultVersionAddress(), UserVersionIni(), QString()) != Fetch::kFetched) {
        // Reached only when no local version file is readable and the built-in address gave no
        // verified file.
        noVersionFile_ = true;
        return false;
    }

    LoginAddresses login;
    QString raw;
    // versionURL and loginURL must both be present locally; either missing ends the check before
    // anything is fetched.
    if (!ReadLocalUrlValue(QStringLiteral("versionURL"), raw)) {
        return false;
    }
    versionUrl_ = DecodeUrlValue(raw);
    if (!ReadLocalUrlValue(QStringLiteral("loginURL"), raw)) {
        return false;
    }
    login.localRaw = raw;
    login.local = DecodeUrlValue(raw);
    if (!IsUsableAddress(login.local)) {
        WriteLog(QStringLiteral("local loginURL does not decode to an address"));
        return false;
    }
    // The local login address is published before any network fetch, so the client has one even if
    // the fetch fails.
    PublishLoginAddresses(login);
    int count = 0;
    // What is installed is the installed file's to say. Two statements: the count is only
    // known once ReadSection has returned.
    QString block =
        profile.ReadSection(kUpdateSection, kSectionBufferChars, count, paths_.installedVersionIni);
    // localVersions_ comes from the installed file only, never from the user's copy.
    localVersions_ = ParseVersionSection(block, count);

    const Fetch fetched = DownloadFromList(versionUrl_, TempVersionIni(), TempVersionSignature());
    if (fetched != Fetch::kFetched) {
        // Distinguishes a refused signature from a plain failure, which Run turns into kUpdateDone
        // rather than kUpdateFailed.
        unverified_ = fetched == Fetch::kUnverified;
        return false;
    }

    const QString urlBlock =
        profile.ReadSection(kUrlSection, kUrlSectionBufferChars, count, TempVersionIni());
    // Lines are NUL-separated, as in ParseVersionSection, and the copy is skipped when the fetched
    // file has no [URL] lines.
    const QStringList urlLines = urlBlock.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    // A failure to write the user's copy is only logged: the check goes on with the fetched file.
    if (!urlLines.isEmpty() && (!PreparePrivateFile(UserVersionIni()) ||
                                !profile.WriteSection(kUrlSection, urlLines, UserVersionIni()))) {
        WriteLog(QStringLiteral("cannot write the addresses into ") + UserVersionIni());
    }
    // downloadURL and loginURL are read from the fetched, verified file, not from the user's copy.
    if (!ReadUrlValue(QStringLiteral("downloadURL"), kNotFoundText, TempVersionIni(), raw)) {
        return false;
    }
    downloadUrl_ = DecodeUrlValue(raw);
    if (!IsUsableAddress(downloadUrl_)) {
        WriteLog(QStringLiteral("downloadURL does not decode to an address"));
        return false;
    }
    if (!ReadUrlValue(QStringLiteral("loginURL"), kNotFoundText, TempVersionIni(), raw)) {
        return false;
    }
    login.remoteRaw = raw;
    login.remote = DecodeUrlValue(raw);
    if (!IsUsableAddress(login.remote)) {
        WriteLog(QStringLiteral("fetched loginURL does not decode to an address"));
        return false;
    }
    // Published again with both local and remote addresses filled in.
    PublishLoginAddresses(login);
    block = profile.ReadSection(kUpdateSection, kSectionBufferChars, count, TempVersionIni());
    remoteVersions_ = ParseVersionSection(block, count);
    // The result of the check is the result of Compare, which writes update.ini.
    return Compare();
}

bool VersionCheck::Compare() {
    Profile& profile = platform::profile();
    // Cleared first, so a Compare that returns false never reports work.
    needsUpdaterRun_ = false;
    {
        // Emptied first, so a failure below never leaves an old work list behind.
        QSaveFile empty(UpdateIni());
        // PreparePrivateFile runs before the commit, and the empty file replaces any older
        // update.ini.
        if (!PreparePrivateFile(UpdateIni()) || !empty.open(QIODevice::WriteOnly) ||
            !empty.commit()) {
            WriteLog(QStringLiteral("cannot write ") + UpdateIni());
            return false;
        }
    }
    QString raw;
    if (!ReadUrlValue(QStringLiteral("downloadURL"), kNotFoundLatin, TempVersionIni(), raw)) {
        return false;
    }
    // The raw, undecoded downloadURL value goes into update.ini.
    if (!profile.WriteString(kUrlSection, QStringLiteral("downloadURL"), raw, UpdateIni())) {
        WriteLog(QStringLiteral("cannot write ") + UpdateIni());
        return false;
    }

    // The updater installs only files the signed file gives a digest for: an entry without
    // one would have it refuse the whole update at every start, so it is not listed.
    std::map<QString, QString> digests;
    {
        QFile file(TempVersionIni());
        // The reason logged when the file cannot be opened; the parser overwrites it with its own
        // otherwise.
        QString why = QStringLiteral("cannot read it");
        std::optional<std::map<QString, QString>> parsed;
        if (file.open(QIODevice::ReadOnly)) {
            // A file that cannot be read or parsed leaves `digests` empty, so every entry below is
            // then refused.
            parsed = ParseSha256Section(file.read(kMaxVersionFileBytes), &why);
        }
        if (parsed) {
            digests = std::move(*parsed);
        } else {
            WriteLog(QStringLiteral("the version file's digests are unusable: ") + why);
        }
    }

    QStringList work;
    QString changes;
    // For example, remote {x=2}, installed x=1, file present: the work line "x=2" and the log line
    // "1!=2". A file that is absent is listed whatever the installed version says.
    for (const auto& [name, version] : remoteVersions_) {
        if (!IsSafeFileName(name) || !IsSafeVersion(version)) {
            WriteLog(QStringLiteral("refused update entry ") + Quoted(name));
            continue;
        }
        if (digests.find(name) == digests.end()) {
            WriteLog(QStringLiteral("refused update entry without a digest ") + Quoted(name));
            continue;
        }
        // The client counts as present.
        if (name == QLatin1String(kListedClientName) ||
            FileReadable(paths_.workDir + InstalledFileName(name))) {
            // A present file with no installed version entry is not listed.
            const auto local = localVersions_.find(name);
            if (local != localVersions_.end() && local->second != version) {
                work.append(name + u'=' + version);
                changes += local->second + QStringLiteral("!=") + version + u'\n';
            }
        } else {
            work.append(name + u'=' + version);
        }
    }
    // The [UPDATE] section is written even when empty, so update.ini always ends with that
    // section.
    if (!profile.WriteSection(kUpdateSection, work, UpdateIni())) {
        WriteLog(QStringLiteral("cannot write ") + UpdateIni());
        return false;
    }
    // Only a non-empty work list sends the run to the external updater.
    needsUpdaterRun_ = !work.isEmpty();
    if (!changes.isEmpty()) {
        WriteLog(changes);
    }
    return true;
}

int VersionCheck::Run(std::atomic<int>& state) {
    state.store(kUpdateChecking);
    // A folder that cannot be made is only logged; the writes that follow then report their own
    // failures.
    if (!MakePrivateDir(paths_.stateDir)) {
        WriteLog(QStringLiteral("cannot make the folder ") + paths_.stateDir);
    }
    // Every failed check removes update.ini, the fetched file and its signature, so no partial
    // work list reaches the updater.
    if (!Check()) {
        RemoveIfPresent(UpdateIni());
        RemoveIfPresent(TempVersionIni());
        RemoveIfPresent(TempVersionSignature());
        if (unverified_) {
            // What a network in between says is no failure of the service's: the client goes
            // on as when no update is offered, with its own addresses.
            state.store(kUpdateDone);
            return kUpdateDone;
        }
        // A missing version file ends as a failed check too.
        state.store(kUpdateFailed);
        return kUpdateFailed;
    }
    // update.ini, the fetched file and its signature are all kept, since the updater reads them.
    if (needsUpdaterRun_) {
        // update.ini and temp_version.ini stay for the external updater.
        state.store(kUpdateNeedsUpdater);
        return kUpdateNeedsUpdater;
    }
    // Nothing differs: the installed versions stand.
    RemoveIfPresent(TempVersionIni());
    RemoveIfPresent(TempVersionSignature());
    RemoveIfPresent(UpdateIni());
    state.store(kUpdateDone);
    return kUpdateDone;
}

}  // namespace rideze
