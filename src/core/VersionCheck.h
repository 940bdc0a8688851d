#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <utility>

#include "core/HttpObjects.h"
#include "core/VersionFile.h"

namespace rideze {

// Fetches `url` into the file `path`; 0 on success, any other value on failure. Called on the
// check thread; it may block (the HTTP implementation bounds its own waits).
using Downloader = std::function<int(const QString& url, const QString& path)>;

// The downloader of the program: DownloadFile over one session reused for every request.
Downloader HttpDownloader(const HttpLimits& limits = {});

// Where the check thread stands. Written by the check thread only, final states last.
enum UpdateStateValue : int {
    kUpdateChecking = 0,
    kUpdateNeedsUpdater = 1,   // the external updater must run
    kUpdateDone = 2,           // nothing (more) to do
    kUpdateFailed = 3,         // the check failed
    kUpdateNoVersionFile = 4,  // never published: the check thread reports it as 3
};

// Whether a final state has been reached (the window acts only on these).
constexpr bool IsFinalUpdateState(int state) {
    return state >= 1 && state <= 4;
}

// Address list "a;b;;c" split at ";" with empty parts dropped.
QStringList SplitAddressList(const QString& list);

// Whether `name` from a version file may name a file in the working directory: a plain
// relative name, not "." or "..", without "/" or "\", control characters, "=" or a leading
// "[" or ";" (which would break the update list).
bool IsSafeFileName(const QString& name);
// Whether a version text may be written into the update list: no control characters.
bool IsSafeVersion(const QString& version);
// Whether a decoded address can be handed to the HTTP layer: not empty, no blanks, no control
// characters and no undecodable bytes.
bool IsUsableAddress(const QString& address);

// Parses a section as the profile reader returns it (NUL-terminated "name=version" lines,
// `count` characters) into a map; a line without "=" gives the whole line as both, and the
// first of two equal names wins.
std::map<QString, QString> ParseVersionSection(const QString& block, int count);

// The version check, as the check thread runs it. It reads the installed version file (its
// [UPDATE] section: what is installed) and the [URL] values as VersionUrlFiles gives them,
// and writes only in the user's state folder: the fetched [URL] section into the user's
// "version.ini", the fetched file as "temp_version.ini" with its signature beside it
// ("temp_version.ini.sig", for the updater) and the updater's work list "update.ini". The
// client puts no file into the application directory: every file that differs is left to
// the external updater. Not thread-safe: one thread runs one check.
//
// Every version file fetched comes with its detached signature from SignatureAddress() of
// its address, checked against the deployment's key before anything of the file is read. A
// file without a valid signature is dropped whole ("update skipped: version file signature
// ..." in the log): the next address of the list is tried, and when none gives a signed
// file the check ends as one with nothing to do, with the local addresses untouched.
class VersionCheck {
public:
    struct Paths {
        QString installedVersionIni;  // read only
        QString stateDir;             // the user's files, with a final "/"
        QString workDir;              // where the listed files are looked for, final "/"

        // InstalledVersionIni(), UserStateDir() and AppDir().
        static Paths Current();
    };
    // Paths default to Paths::Current().
    explicit VersionCheck(Downloader download);
    VersionCheck(Downloader download, Paths paths);

    // The key signatures are checked against; DeploymentUpdateKey() unless set.
    void SetPublicKey(QByteArray key) { publicKey_ = std::move(key); }

    // The built-in addresses (update host, no scheme).
    static QString DefaultVersionAddress();
    static QString DefaultDownloadBase();

    // The whole run of the check thread. Publishes `state` and ends with 1 (the updater has
    // work), 2 (nothing to do) or 3 (the check failed).
    int Run(std::atomic<int>& state);

    // Where the login addresses go as soon as the check has read them (before any final
    // state is published); the client hands them to its LoginResults.
    void OnLoginAddresses(std::function<void(const LoginAddresses&)> publish) {
        publishLoginAddresses_ = std::move(publish);
    }
    // The check: true when it succeeded. Publishes the login addresses it read.
    bool Check();
    // The login addresses the last check read.
    const LoginAddresses& LoginAddressesRead() const { return loginAddresses_; }
    // Compares the versions and writes update.ini.
    bool Compare();

    QString VersionUrl() const { return versionUrl_; }
    QString DownloadUrl() const { return downloadUrl_; }
    const std::map<QString, QString>& LocalVersions() const { return localVersions_; }
    const std::map<QString, QString>& RemoteVersions() const { return remoteVersions_; }
    bool NeedsUpdaterRun() const { return needsUpdaterRun_; }
    // Whether the last Check failed for want of any version file (no local one, none fetched).
    bool NoVersionFile() const { return noVersionFile_; }
    // Whether the last Check ended because no fetched version file had a valid signature.
    bool Unverified() const { return unverified_; }

    // The [URL] values of the local side: the user's copy, then the installed file.
    VersionUrlFiles LocalUrlFiles() const {
        return VersionUrlFiles{UserVersionIni(), paths_.installedVersionIni};
    }
    QString UserVersionIni() const { return paths_.stateDir + QStringLiteral("version.ini"); }
    QString TempVersionIni() const { return paths_.stateDir + QStringLiteral("temp_version.ini"); }
    QString TempVersionSignature() const { return TempVersionIni() + QStringLiteral(".sig"); }
    QString UpdateIni() const { return paths_.stateDir + QStringLiteral("update.ini"); }

private:
    enum class Fetch { kFetched, kUnverified, kFailed };
    // Fetches the first address of `list` that gives a file with a valid signature into `path`
    // and its signature into `signaturePath` (dropped when empty). kUnverified when some file
    // arrived but none was signed.
    Fetch DownloadFromList(const QString& list, const QString& path, const QString& signaturePath);
    void PublishLoginAddresses(const LoginAddresses& addresses);
    // Reads a [URL] value: false when missing (0 returned or the default text in it).
    bool ReadUrlValue(const QString& key, const QString& defaultText, const QString& path,
                      QString& out);
    bool ReadLocalUrlValue(const QString& key, QString& out);

    Downloader download_;
    Paths paths_;
    QByteArray publicKey_;
    QString versionUrl_;
    QString downloadUrl_;
    std::map<QString, QString> localVersions_;
    std::map<QString, QString> remoteVersions_;
    bool needsUpdaterRun_ = false;
    bool noVersionFile_ = false;
    bool unverified_ = false;
    LoginAddresses loginAddresses_;
    std::function<void(const LoginAddresses&)> publishLoginAddresses_;
};

}  // namespace rideze
