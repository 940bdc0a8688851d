#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <vector>

#include "core/UpdateInstall.h"

namespace rideze {

// Whether `url` may serve as the base address of the downloads: printable ASCII without
// blanks, "?" or "#", at most 2048 characters, and, when it names a scheme, http or https.
bool IsUsableBaseUrl(const QString& url);

// The exit codes of rideze-update (tools/updater/README.md).
enum UpdateStatus : int {
    kUpdateDone = 0,              // every file replaced, version.ini installed, client started
    kUpdateNoAppDir = 1,          // the client's directory could not be entered
    kUpdateNoWorkList = 2,        // update.ini, its downloadURL or temp_version.ini unusable
    kUpdateRefused = 3,           // the work list names a file outside the client's directory
    kUpdateDownloadFailed = 4,    // a download failed; nothing was changed
    kUpdateInstallFailed = 5,     // the files could not be put in place; nothing was changed
    kUpdateClientNotStarted = 6,  // the update went through but the client did not start
    kUpdateUnverified = 7,        // an unsigned version file or a download not as listed
};

// Where the download of one file stands.
struct DownloadProgress {
    QString name;         // the installed file name
    int index = 0;        // 1-based position in the work list
    int count = 0;        // files in the work list
    qint64 received = 0;  // bytes written so far
    qint64 total = -1;    // -1 while unknown; the download itself does not announce it
    bool done = false;    // the file is complete
};

// Carries out the work list that the client's version check leaves in the user's state
// folder (update.ini, with temp_version.ini beside it): downloads every listed file into that
// folder, and only when all of them arrived puts them in place in the client's directory,
// installs temp_version.ini as the directory's config/version.ini and starts the client
// again. Any failure before that point leaves the directory as it was, and the client is
// started all the same. Listed names become files through InstalledFileName
// (core/VersionCheck.h).
//
// Nothing fetched is trusted: temp_version.ini must carry its signature
// (temp_version.ini.sig) by the deployment's key, every listed file must have a SHA-256 in
// its [SHA256] section, and every download must have that digest, before anything is
// installed.
class Updater {
public:
    struct Hooks {
        // Fetches `url` into the file `path`; 0 on success (the contract of DownloadFile).
        // Runs on a worker thread, one download at a time.
        std::function<int(const QString& url, const QString& path)> download;
        // Called on the caller's thread of Run while a download runs and when it ends.
        std::function<void(const DownloadProgress&)> progress;
        // Starts `program` detached in `workingDir`; false when it could not be started.
        std::function<bool(const QString& program, const QString& workingDir)> startClient;
        // One line of the updater's own log.
        std::function<void(const QString& line)> log;
        // Puts the downloads and the new version file into the client's directory, all or
        // nothing (the contract of InstallIntoApplicationDirectory); an empty text on success,
        // else why not. Unset: the updater does it itself, with its own rights.
        std::function<QString(const std::vector<UpdateFile>& files, int versionFd,
                              const QByteArray& signature)>
            install;
        int progressIntervalMs = 500;
    };

    // `appDir` is the client's directory, `stateDir` the user's state folder; both end in "/".
    Updater(QString appDir, QString stateDir, Hooks hooks);

    // The whole update; returns an UpdateStatus.
    int Run();

private:
    struct Item {
        QString listedName;  // as the work list names it; also the name on the server
        QString name;        // the file in the client's directory
        QString version;
        QString digest;  // the SHA-256 the signed version file lists
        QString staged;  // the download, in the state folder
    };

    QString WorkList() const { return stateDir_ + QStringLiteral("update.ini"); }
    QString NewVersionFile() const { return stateDir_ + QStringLiteral("temp_version.ini"); }
    QString NewVersionSignature() const { return NewVersionFile() + QStringLiteral(".sig"); }

    int LoadWorkList();
    // Checks the new version file's signature and takes the digests it lists.
    int LoadDigests();
    int DownloadAll();
    bool DownloadOne(Item& item, int index);
    // The only step that writes into the client's directory, which only root may change once
    // it is installed: hands the downloads and the new version file to `install` (the root
    // service, for an installed client), which puts them in place all or nothing.
    int ReplaceInApplicationDirectory();
    void RemoveStaged();
    bool StartClient();
    void Log(const QString& line) const;

    QString appDir_;
    QString stateDir_;
    Hooks hooks_;
    QString baseUrl_;
    QByteArray signature_;
    std::map<QString, QString> digests_;  // by listed name
    std::vector<Item> items_;
};

}  // namespace rideze
