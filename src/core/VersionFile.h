#pragma once

#include <QByteArray>
#include <QString>

namespace rideze {

// The version file's addresses are stored encoded. Decoding follows the client's published
// rule with the deployment's key and constants (app/Deployment.h).
QString DecodeUrlValue(const QString& value);
// The inverse: a printable ASCII text (no blanks, quotes, ";" or "=") that DecodeUrlValue
// turns back into `url`. Used by the local account service and by tests.
QString EncodeUrlValue(const QString& url);

// The service's names of the client and of the external updater in the [UPDATE] section, and
// the programs of the application directory they stand for.
inline constexpr char kListedClientName[] = "rideze.exe";
inline constexpr char kListedUpdaterName[] = "QexUpdate.exe";
inline constexpr char kClientProgram[] = "rideze";
inline constexpr char kUpdaterProgram[] = "rideze-update";

// The file of the application directory that a name of the [UPDATE] section stands for: the
// two listed names above become their programs, every other name is the file's own. The
// version check and the external updater both go by it.
QString InstalledFileName(const QString& listedName);

// The version file's [URL] section as the client reads it from two files: the user's copy in
// the state folder (the section last fetched, and the login address that worked), and the
// installed file in the application directory (the built-in addresses). A value comes from
// the user's copy when it has it there, else from the installed file. The client writes only
// the user's copy.
struct VersionUrlFiles {
    QString user;       // UserVersionIni()
    QString installed;  // InstalledVersionIni()

    // The files of the running client.
    static VersionUrlFiles Current();
    // Whether either file exists.
    bool AnyExists() const;
    // Reads [URL] `key` as the profile reader does (`defaultText` when absent, at most
    // `bufferChars` - 1 characters; returns the count). A value the user's copy lacks (0
    // characters read, or the result holds `defaultText`) is read from the installed file.
    int ReadUrl(const QString& key, const QString& defaultText, QString& out,
                int bufferChars) const;
};

// The login addresses taken from the local and the fetched version file: decoded, and as
// stored. Found by the version check, used by the login exchange (LoginResults holds them).
struct LoginAddresses {
    QString local;
    QString localRaw;
    QString remote;
    QString remoteRaw;
};

}  // namespace rideze
