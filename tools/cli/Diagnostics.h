#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

#include "core/Settings.h"

namespace rideze::cli {

struct CliEnvironment;

// What stands in place of a secret in everything the diagnostics archive holds.
inline constexpr char kRemovedMarker[] = "[removed]";

// Removes the account's secrets from text: each secret in every form a log or file of the
// client may hold it in (as is, percent-encoded, form-encoded, Base64, the stored password's
// form, escaped as the log escapes it), and the portal keys made of them. Longer forms go
// first, so a secret inside another is never left half.
class SecretScrubber {
public:
    // The user name, the password and the portal key they make (in every language).
    void AddAccount(const QByteArray& userName, const QByteArray& password);
    // One more secret (a password the settings file remembers, …).
    void AddSecret(const QByteArray& secret);

    QByteArray Scrub(QByteArray text) const;
    // Every form looked for (for tests).
    const QList<QByteArray>& Forms() const { return forms_; }

private:
    void AddForm(const QByteArray& form);

    QList<QByteArray> forms_;  // longest first
};

// The settings file with the values of its credential keys replaced by the marker, then
// scrubbed.
QByteArray ScrubSettingsFile(const QByteArray& ini, const SecretScrubber& scrubber);

// Where the archive's members come from. The program fills it from the machine
// (DiagnosticsSourcesFor); tests give their own files and answers.
struct DiagnosticsSources {
    QString errLog;
    QString openVpnLog;
    QString updateLog;
    QString settingsFile;
    QString attemptRecord;
    QString osRelease = QStringLiteral("/etc/os-release");
    // The service's State as lines of text, or a line saying why there is none.
    std::function<QString()> serviceState;
    // The first line "PROGRAM --version" prints (empty when it is not installed); called for
    // "openvpn", "swanctl" and "pppd".
    std::function<QString(const QString& program)> programVersion;
    // The account whose secrets are removed (the settings as loaded, with the keyring's
    // password).
    ClientSettings settings;
    qint64 now = 0;  // seconds since the epoch, the members' time
};

DiagnosticsSources DiagnosticsSourcesFor(CliEnvironment& environment);

struct DiagnosticsResult {
    int exitCode = 0;
    QString message;  // what the command prints (on success) or its error
    QJsonObject json;
};

// Writes the archive to `target` (a .tar.gz): 0600, through a temporary file in the same folder
// renamed to `target` only when none is there (an existing file is never replaced).
DiagnosticsResult WriteDiagnostics(const QString& target, const DiagnosticsSources& sources);

// Whether a path given on the command line may name the archive: 1-4096 bytes, no control
// characters, not ending in "/".
bool IsAcceptableArchivePath(const QString& path);

}  // namespace rideze::cli
