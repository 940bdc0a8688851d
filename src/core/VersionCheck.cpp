#include "core/VersionCheck.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/Deployment.h"
#include "core/FileHelpers.h"
#include "core/Http.h"
#include "core/Log.h"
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
constexpr int kValueBufferChars = 4096;
constexpr int kSectionBufferChars = 4096;
constexpr int kUrlSectionBufferChars = 32767;

bool IsControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
}

// A text from a file made safe for one log line.
QString ForLog(QString text) {
    for (QChar& c : text) {
        if (IsControl(c)) {
            c = u'?';
        }
    }
    return text;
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

}  // namespace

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

std::map<QString, QString> ParseVersionSection(const QString& block, int count) {
    std::map<QString, QString> versions;
    const QString text = block.left(count);
    for (const QString& line : text.split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(u'=');
        const QString name = eq < 0 ? line : line.left(eq);
        const QString version = eq < 0 ? line : line.mid(eq + 1);
        versions.emplace(name, version);  // keeps the first of equal names
    }
    return versions;
}

int DownloadReplacing(const Downloader& download, const QString& url, const QString& path,
                      bool executable) {
    const QString part = path + QStringLiteral(".download");
    RemoveIfPresent(part);
    const int result = download(url, part);
    if (result != 0) {
        RemoveIfPresent(part);
        return result;
    }
    if (executable) {
        QFile::setPermissions(part, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther);
    }
    if (!RenameOver(part, path)) {
        WriteLog(QStringLiteral("cannot move the download into ") + path);
        RemoveIfPresent(part);
        return -1;
    }
    return 0;
}

const QStringList& VersionCheck::DirectFiles() {
    static const QStringList files{QString::fromLatin1(kUpdaterName),
                                   QStringLiteral("update_skin.dll"), QStringLiteral("skin.dll"),
                                   QStringLiteral("bg.dll")};
    return files;
}

VersionCheck::VersionCheck(Downloader download)
    : VersionCheck(std::move(download), Paths{ConfigDir(), AppDir()}) {}

VersionCheck::VersionCheck(Downloader download, Paths paths)
    : download_(std::move(download)),
      paths_(std::move(paths)),
      versionUrl_(DefaultVersionAddress()),
      downloadUrl_(DefaultDownloadBase()) {}

QString VersionCheck::DefaultVersionAddress() {
    return QString::fromLatin1(deployment::kUpdateHost) + QStringLiteral("/windows/version.ini");
}

QString VersionCheck::DefaultDownloadBase() {
    return QString::fromLatin1(deployment::kUpdateHost) + QStringLiteral("/windows/soft/");
}

QString VersionCheck::LocalFileName(const QString& name) {
    return name == QLatin1String(kUpdaterName) ? QString::fromLatin1(kUpdaterProgram) : name;
}

void VersionCheck::PublishLoginAddresses(const LoginAddresses& addresses) {
    loginAddresses_ = addresses;
    if (publishLoginAddresses_) {
        publishLoginAddresses_(addresses);
    }
}

bool VersionCheck::DirectFileMarked(const QString& name) const {
    const qsizetype i = DirectFiles().indexOf(name);
    return i >= 0 && flags_[i];
}

bool VersionCheck::ReadUrlValue(const QString& key, const QString& defaultText, const QString& path,
                                QString& out) {
    QString value;
    const int n = platform::profile().ReadString(kUrlSection, key, defaultText, value,
                                                 kValueBufferChars, path);
    if (n == 0 || value.contains(defaultText)) {
        WriteLog(QStringLiteral("version file ") + path + QStringLiteral(" has no ") + key);
        return false;
    }
    out = value;
    return true;
}

bool VersionCheck::DownloadFromList(const QString& list, const QString& path) {
    for (const QString& address : SplitAddressList(list)) {
        if (!IsUsableAddress(address)) {
            WriteLog(QStringLiteral("refused version address ") + ForLog(address));
            continue;
        }
        WriteLog(QStringLiteral("下载version ") + address);
        const int result = DownloadReplacing(download_, address, path);
        if (result == 0) {
            return true;
        }
        WriteLog(QStringLiteral("version download failed: ") + QString::number(result));
    }
    return false;
}

bool VersionCheck::Check() {
    noVersionFile_ = false;
    needsUpdaterRun_ = false;
    std::fill(std::begin(flags_), std::end(flags_), false);
    Profile& profile = platform::profile();

    if (!FileReadable(VersionIni()) && !DownloadFromList(DefaultVersionAddress(), VersionIni())) {
        noVersionFile_ = true;
        return false;
    }

    LoginAddresses login;
    QString raw;
    if (!ReadUrlValue(QStringLiteral("versionURL"), kNotFoundText, VersionIni(), raw)) {
        return false;
    }
    versionUrl_ = DecodeUrlValue(raw);
    if (!ReadUrlValue(QStringLiteral("loginURL"), kNotFoundText, VersionIni(), raw)) {
        return false;
    }
    login.localRaw = raw;
    login.local = DecodeUrlValue(raw);
    if (!IsUsableAddress(login.local)) {
        WriteLog(QStringLiteral("local loginURL does not decode to an address"));
        return false;
    }
    PublishLoginAddresses(login);
    int count = 0;
    // Two statements: the count is only known once ReadSection has returned.
    QString block = profile.ReadSection(kUpdateSection, kSectionBufferChars, count, VersionIni());
    localVersions_ = ParseVersionSection(block, count);

    if (!DownloadFromList(versionUrl_, TempVersionIni())) {
        return false;
    }

    const QString urlBlock =
        profile.ReadSection(kUrlSection, kUrlSectionBufferChars, count, TempVersionIni());
    const QStringList urlLines = urlBlock.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    if (!urlLines.isEmpty() && !profile.WriteSection(kUrlSection, urlLines, VersionIni())) {
        WriteLog(QStringLiteral("cannot write the addresses into ") + VersionIni());
    }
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
    PublishLoginAddresses(login);
    block = profile.ReadSection(kUpdateSection, kSectionBufferChars, count, TempVersionIni());
    remoteVersions_ = ParseVersionSection(block, count);
    return Compare();
}

void VersionCheck::Mark(const QString& name, const QString& version, QStringList& work) {
    const qsizetype i = DirectFiles().indexOf(name);
    if (i >= 0) {
        flags_[i] = true;
    } else {
        work.append(name + u'=' + version);
    }
}

bool VersionCheck::Compare() {
    Profile& profile = platform::profile();
    needsUpdaterRun_ = false;
    std::fill(std::begin(flags_), std::end(flags_), false);
    {
        // Emptied first, so a failure below never leaves an old work list behind.
        QSaveFile empty(UpdateIni());
        if (!empty.open(QIODevice::WriteOnly) || !empty.commit()) {
            WriteLog(QStringLiteral("cannot write ") + UpdateIni());
            return false;
        }
    }
    QString raw;
    if (!ReadUrlValue(QStringLiteral("downloadURL"), kNotFoundLatin, TempVersionIni(), raw)) {
        return false;
    }
    if (!profile.WriteString(kUrlSection, QStringLiteral("downloadURL"), raw, UpdateIni())) {
        WriteLog(QStringLiteral("cannot write ") + UpdateIni());
        return false;
    }

    QStringList work;
    QString changes;
    for (const auto& [name, version] : remoteVersions_) {
        if (!IsSafeFileName(name) || !IsSafeVersion(version)) {
            WriteLog(QStringLiteral("refused update entry ") + ForLog(name));
            continue;
        }
        if (name == QLatin1String(kClientName) ||
            FileReadable(paths_.workDir + LocalFileName(name))) {
            const auto local = localVersions_.find(name);
            if (local != localVersions_.end() && local->second != version) {
                Mark(name, version, work);
                changes += local->second + QStringLiteral("!=") + version + u'\n';
            }
        } else {
            Mark(name, version, work);
        }
    }
    if (!profile.WriteSection(kUpdateSection, work, UpdateIni())) {
        WriteLog(QStringLiteral("cannot write ") + UpdateIni());
        return false;
    }
    needsUpdaterRun_ = !work.isEmpty();
    if (!changes.isEmpty()) {
        WriteLog(changes);
    }
    return true;
}

bool VersionCheck::DownloadDirect(const QString& name) {
    if (downloadUrl_.isEmpty()) {
        return false;
    }
    const QString url = downloadUrl_ + u'/' + name;
    const QString path = paths_.workDir + LocalFileName(name);
    const bool executable = name == QLatin1String(kUpdaterName);
    for (int attempt = 0; attempt < 2; ++attempt) {
        WriteLog(QStringLiteral("更新") + name);
        const int result = DownloadReplacing(download_, url, path, executable);
        if (result == 0) {
            return true;
        }
        WriteLog(name + QStringLiteral(" download failed: ") + QString::number(result));
    }
    return false;
}

int VersionCheck::DirectDownloads(std::atomic<int>& state) {
    int outcome = 0;
    for (qsizetype i = 0; i < DirectFiles().size(); ++i) {
        if (!flags_[i]) {
            continue;
        }
        state.store(kUpdateDownloadingUpdater + static_cast<int>(i));
        const bool ok = DownloadDirect(DirectFiles()[i]);
        if (!ok) {
            outcome = 2;
        } else if (outcome == 0) {
            outcome = 1;
        }
    }
    return outcome;
}

int VersionCheck::Run(std::atomic<int>& state) {
    state.store(kUpdateChecking);
    QDir().mkpath(paths_.configDir);
    if (!Check()) {
        // A missing version file ends as a failed check too.
        RemoveIfPresent(UpdateIni());
        RemoveIfPresent(TempVersionIni());
        state.store(kUpdateFailed);
        return kUpdateFailed;
    }
    const int outcome = DirectDownloads(state);
    if (needsUpdaterRun_) {
        // update.ini and temp_version.ini stay for the external updater.
        state.store(kUpdateNeedsUpdater);
        return kUpdateNeedsUpdater;
    }
    if (outcome == 1) {
        state.store(kUpdateMovingFiles);
        if (FileReadable(TempVersionIni()) && !RenameOver(TempVersionIni(), VersionIni())) {
            WriteLog(QStringLiteral("cannot install the new version.ini"));
        }
    } else if (FileReadable(VersionIni())) {
        // Nothing fetched, or a fetch failed: the old versions stay, so the next run retries.
        RemoveIfPresent(TempVersionIni());
    }
    RemoveIfPresent(UpdateIni());
    state.store(kUpdateDone);
    return kUpdateDone;
}

}  // namespace rideze
