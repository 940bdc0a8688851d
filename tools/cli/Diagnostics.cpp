/*
 * Builds a diagnostics archive: the tails of the program's logs, the settings file, the attempt
 * record, the service's reported state and the versions of the program, Qt, the system and the
 * tunnel programs. Every member passes through a SecretScrubber before it is stored. The scrubber
 * is filled first, from the account in the settings and from any user name or password written in
 * the settings file, and only then are the members scrubbed. A secret added later would stay in
 * the archive. WriteDiagnostics refuses an existing target, writes a gzip-compressed tar into a
 * hidden temporary file beside it, syncs it and moves it into place without replacing anything.
 */
#include "Diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "CliApp.h"
#include "core/AttemptRecord.h"
#include "core/Log.h"
#include "core/MainLinks.h"
#include "core/ProgramVersion.h"
#include "core/Protocol.h"
#include "core/Workspace.h"
#include "engines/remote/HelperCalls.h"

namespace rideze::cli {

namespace {

// Every member is stored under this folder inside the archive, so unpacking it makes a single
// directory.
constexpr char kFolder[] = "rideze-diagnostics/";
// A log's last bytes: what happened lately, and an archive that stays small.
constexpr qint64 kMaxMemberBytes = 4 * 1024 * 1024;
// How long the service has to answer its State call.
constexpr int kServiceTimeoutMs = 5000;
// How long a tunnel program has to print its version, and how long it has to end again after it is
// killed.
constexpr int kVersionTimeoutMs = 3000;
// The longest target path accepted, counted in bytes of the file system's encoding.
constexpr qsizetype kMaxPathBytes = 4096;

// toPercentEncoding writes upper-case hex digits, so the scrubber also needs the lower-case form.
// Example: "%C3%A9" becomes "%c3%a9". The loop stops where fewer than two bytes follow a '%',
// because an escape always has three bytes.
QByteArray LowerHexEscapes(QByteArray encoded) {
    for (qsizetype i = 0; i + 2 < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            for (qsizetype j = i + 1; j <= i + 2; ++j) {
                encoded[j] =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[j])));
            }
        }
    }
    return encoded;
}

// The last kMaxMemberBytes of a file; nullopt when it cannot be read.
std::optional<QByteArray> ReadTail(const QString& path) {
    // An empty path counts as unreadable; it is never opened.
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // A larger file is read from a later offset, so exactly its last kMaxMemberBytes are kept.
    // Example: a 5 MiB log is read from offset 1 MiB.
    if (file.size() > kMaxMemberBytes) {
        file.seek(file.size() - kMaxMemberBytes);
    }
    return file.read(kMaxMemberBytes);
}

// Returns the PRETTY_NAME value from the first 64 KiB of the file, with one pair of surrounding
// double quotes removed, cut to 200 characters and its control characters escaped. Returns
// "unknown" when the file cannot be opened or has no such line.
QString OsRelease(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=". Example: PRETTY_NAME="Example OS 1" gives
            // Example OS 1.
            QByteArray value = line.mid(12).trimmed();
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.mid(1, value.size() - 2);
            }
            return EscapeControls(QString::fromUtf8(value).left(200));
        }
    }
    return QStringLiteral("unknown");
}

// Joins the system name, the release and the machine from uname with spaces. Control characters
// are escaped, since the text comes from the running system.
QString Kernel() {
    utsname name{};
    if (uname(&name) != 0) {
        return QStringLiteral("unknown");
    }
    return EscapeControls(QString::fromUtf8(name.sysname) + QLatin1Char(' ') +
                          QString::fromUtf8(name.release) + QLatin1Char(' ') +
                          QString::fromUtf8(name.machine));
}

// Distinguishes three cases: a failed call, which reports the bus error's name and up to 400
// characters of its message; an answer that could not be read; and a state. Owner, address and the
// requested settings are written only when the tunnel is not Idle, and the requested protocol,
// route mode and server only when they are known.
QString ServiceStateText(const QDBusConnection& bus) {
    const HelperStateReply reply = QueryHelperState(bus, kServiceTimeoutMs);
    if (reply.Failed()) {
        return QStringLiteral("The service did not answer State: ") +
               EscapeControls(reply.error.name()) + QStringLiteral(": ") +
               EscapeControls(reply.error.message().left(400)) + QLatin1Char('\n');
    }
    if (!reply.tunnel) {
        return QStringLiteral("The service's answer to State could not be read.\n");
    }
    const HelperState& s = *reply.tunnel;
    QString text = QStringLiteral("state: ") + TunnelStateName(s.state) + QLatin1Char('\n');
    text += QStringLiteral("kill switch: ") +
            (s.killSwitch ? QStringLiteral("holds") : QStringLiteral("off")) + QLatin1Char('\n');
    if (s.state != helperbus::TunnelState::Idle) {
        text += QStringLiteral("owner uid: ") + QString::number(s.ownerUid) + QLatin1Char('\n');
        text += QStringLiteral("tunnel address: ") + s.tunnelAddress + QLatin1Char('\n');
        if (s.asked.Known()) {
            text +=
                QStringLiteral("protocol: ") + ProtocolName(s.asked.protocol) + QLatin1Char('\n');
            text += QStringLiteral("route mode: ") + QString::number(s.asked.routeMode) +
                    QLatin1Char('\n');
            text += QStringLiteral("server: ") + s.asked.server + QLatin1Char('\n');
        }
    }
    return text;
}

// Searches only the four system folders, not PATH. Returns an empty string when the program is not
// found, which WriteDiagnostics reports as not installed.
QString InstalledProgramVersion(const QString& program) {
    const QString path = QStandardPaths::findExecutable(
        program, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"),
                  QStringLiteral("/bin")});
    if (path.isEmpty()) {
        return {};
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, {QStringLiteral("--version")});
    // A program that hangs is killed and waited for once more, so the child is reaped before
    // QProcess goes out of scope.
    if (!process.waitForFinished(kVersionTimeoutMs)) {
        process.kill();
        process.waitForFinished(kVersionTimeoutMs);
        return QStringLiteral("(no answer)");
    }
    // The line that names the program (strongSwan's tools print plugin warnings first).
    const QList<QByteArray> lines = process.readAll().split('\n');
    // Falls back to the first line when no line names the program or strongSwan.
    QByteArray chosen = lines.value(0).trimmed();
    for (const QByteArray& line : lines) {
        const QByteArray lower = line.toLower();
        if (lower.contains(program.toLatin1()) || lower.contains("strongswan")) {
            chosen = line.trimmed();
            break;
        }
    }
    return EscapeControls(QString::fromUtf8(chosen).left(200));
}

// One archive member: its name below kFolder and its bytes, already scrubbed.
struct Member {
    QString name;
    QByteArray data;
};

// Writes the members as a gzip-compressed tar to `fd`; the error text, empty on success.
QString WriteArchive(int fd, const std::vector<Member>& members, qint64 now) {
    // The failed lambda copies libarchive's message before archive_write_free releases the handle.
    // Every entry is a regular file with mode 0600 and the time `now`. The first header or data
    // write that fails ends the archive. The descriptor is closed by the caller, not here.
    archive* a = archive_write_new();
    QString error;
    auto failed = [&a, &error] {
        const char* text = archive_error_string(a);
        error = text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("archive error");
    };
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_open_fd(a, fd) != ARCHIVE_OK) {
        failed();
        archive_write_free(a);
        return error;
    }
    for (const Member& member : members) {
        archive_entry* entry = archive_entry_new();
        const QByteArray path = (QString::fromLatin1(kFolder) + member.name).toUtf8();
        archive_entry_set_pathname(entry, path.constData());
        archive_entry_set_size(entry, member.data.size());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0600);
        archive_entry_set_mtime(entry, now, 0);
        // A data write counts only when libarchive took all of the member's bytes.
        const bool ok = archive_write_header(a, entry) == ARCHIVE_OK &&
                        archive_write_data(a, member.data.constData(),
                                           static_cast<size_t>(member.data.size())) ==
                            static_cast<la_ssize_t>(member.data.size());
        archive_entry_free(entry);
        if (!ok) {
            failed();
            archive_write_free(a);
            return error;
        }
    }
    // Closing writes out the compressed trailer, so a failure here also means the archive is
    // incomplete.
    if (archive_write_close(a) != ARCHIVE_OK) {
        failed();
    }
    archive_write_free(a);
    return error;
}

QString ErrnoText(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Moves `from` to `to` unless `to` exists; errno's value on failure, 0 on success.
int RenameNoReplace(const QByteArray& from, const QByteArray& to) {
    // With RENAME_NOREPLACE the move fails with EEXIST instead of replacing a file that appeared
    // at `to` after the caller's existence check.
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL or ENOSYS means the flag or the call is unsupported, so the link fallback is tried.
    // Any other error is final.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link fails as well when `to` exists.
    if (link(from.constData(), to.constData()) != 0) {
        return errno;
    }
    // The temporary name is dropped once the link has made the file visible under `to`.
    unlink(from.constData());
    return 0;
}

}  // namespace

// ---- Secrets ------------------------------------------------------------------------------

void SecretScrubber::AddForm(const QByteArray& form) {
    // An empty form would match at every position without advancing Scrub, so it is dropped; a
    // duplicate adds nothing. The sort keeps the list longest first, and stable so forms of equal
    // length keep their order. Scrub relies on this to replace the longest match at each position.
    if (form.isEmpty() || forms_.contains(form)) {
        return;
    }
    forms_.append(form);
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
}

// Each secret is added as written and in every encoding it may take in a log or a file: percent
// and form encoding in both hex cases, four Base64 variants, the stored-password form, and the
// log's escaped and quoted forms.
void SecretScrubber::AddSecret(const QByteArray& secret) {
    if (secret.isEmpty()) {
        return;
    }
    AddForm(secret);
    const QByteArray percent = secret.toPercentEncoding();
    AddForm(percent);
    AddForm(LowerHexEscapes(percent));
    // Form encoding: a space as "+".
    const QByteArray form = secret.toPercentEncoding(" ").replace(' ', '+');
    AddForm(form);
    AddForm(LowerHexEscapes(form));
    using B = QByteArray;
    const std::array<B::Base64Options, 4> alphabets = {
        B::Base64Encoding, B::Base64UrlEncoding, B::Base64Encoding | B::OmitTrailingEquals,
        B::Base64UrlEncoding | B::OmitTrailingEquals};
    for (const B::Base64Options options : alphabets) {
        AddForm(secret.toBase64(options));
    }
    // The stored password's form, also as older files break it into lines.
    for (const QByteArray& line : EncodeStoredPassword(secret, true).split('\n')) {
        AddForm(line.trimmed());
    }
    // As the log writes a value: controls escaped, and quoted with quotes and backslashes
    // escaped.
    const QString text = QString::fromUtf8(secret);
    AddForm(EscapeControls(text).toUtf8());
    const QString quoted = Quoted(text, -1);
    // mid(1, size - 2) drops the opening and closing quote, so the escaped inside matches wherever
    // the log writes the value.
    AddForm(quoted.mid(1, quoted.size() - 2).toUtf8());
}

void SecretScrubber::AddAccount(const QByteArray& userName, const QByteArray& password) {
    AddSecret(userName);
    // Services and programs may write an account name in another case.
    AddSecret(userName.toLower());
    AddSecret(userName.toUpper());
    AddSecret(password);
    // Empty halves are already skipped by AddSecret. The combined forms are added only when at
    // least one half is non-empty.
    if (userName.isEmpty() && password.isEmpty()) {
        return;
    }
    // HTTP basic credentials, whose Base64 holds both.
    AddSecret(userName + ':' + password);
    // A portal key is built for each of the three language codes, because the key depends on the
    // language.
    for (const char* language : {"chs", "cht", "eng"}) {
        const QByteArray key = PortalKey(userName, password, QString::fromLatin1(language));
        AddForm(key);
        AddForm(key.toPercentEncoding());
        AddForm(LowerHexEscapes(key.toPercentEncoding()));
        // What the key is made of, before it is scrambled.
        AddSecret(userName + '&' + password + '&' + language);
    }
}

QByteArray SecretScrubber::Scrub(QByteArray text) const {
    if (forms_.isEmpty()) {
        return text;
    }
    // One pass, longest form first at each position: a marker put in is never searched again.
    QByteArray out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const QByteArray& form : forms_) {
            if (form.size() <= text.size() - i &&
                std::memcmp(text.constData() + i, form.constData(),
                            static_cast<size_t>(form.size())) == 0) {
                out += kRemovedMarker;
                i += form.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// Any key named username or password, in any case and with any spacing around it, has its whole
// value replaced by the marker. A trailing '\r' is kept, so CRLF lines stay CRLF. The whole file
// then goes through Scrub, which catches the account wherever else it appears.
QByteArray ScrubSettingsFile(const QByteArray& ini, const SecretScrubber& scrubber) {
    QList<QByteArray> lines = ini.split('\n');
    for (QByteArray& line : lines) {
        const qsizetype equals = line.indexOf('=');
        if (equals < 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed().toLower();
        if (key == "username" || key == "password") {
            line = line.left(equals + 1) + kRemovedMarker + (line.endsWith('\r') ? "\r" : "");
        }
    }
    return scrubber.Scrub(lines.join('\n'));
}

// ---- The archive --------------------------------------------------------------------------

bool IsAcceptableArchivePath(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.isEmpty() || bytes.size() > kMaxPathBytes || path.endsWith(QLatin1Char('/'))) {
        return false;
    }
    return EscapeControls(path, false) == path;
}

// serviceState captures `environment` by reference, so the environment must outlive the returned
// sources. The bus is asked only when WriteDiagnostics calls the function.
DiagnosticsSources DiagnosticsSourcesFor(CliEnvironment& environment) {
    DiagnosticsSources s;
    s.errLog = ErrLogPath();
    s.openVpnLog = OpenVpnLogPath();
    s.updateLog = UpdateLogPath();
    s.settingsFile = ConfigIniPath();
    s.attemptRecord = AttemptRecord::DefaultPath();
    s.serviceState = [&environment] { return ServiceStateText(environment.bus()); };
    s.programVersion = InstalledProgramVersion;
    s.settings = environment.settings;
    // The environment's clock is read once here when it is set; otherwise the system clock is
    // used.
    s.now = environment.now ? environment.now() : QDateTime::currentSecsSinceEpoch();
    return s;
}

DiagnosticsResult WriteDiagnostics(const QString& target, const DiagnosticsSources& sources) {
    DiagnosticsResult result;
    auto fail = [&result](const QString& message) {
        result.exitCode = kExitFailure;
        result.message = message;
        return result;
    };
    if (!IsAcceptableArchivePath(target)) {
        // A bad name is a usage error, unlike the failures while writing below, which are
        // kExitFailure.
        result.exitCode = kExitUsage;
        result.message = QStringLiteral("not a file name: ") + Quoted(target);
        return result;
    }
    // isSymLink catches a dangling link, which exists() reports as absent because it follows the
    // link.
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink()) {
        return fail(Quoted(target, -1) + QStringLiteral(" exists; it is not replaced"));
    }

    SecretScrubber scrubber;
    // The scrubber must hold every secret before the first member is scrubbed below.
    scrubber.AddAccount(sources.settings.username, sources.settings.password);
    std::vector<Member> members;
    QStringList contents;
    QByteArray settingsFile;
    if (const std::optional<QByteArray> ini = ReadTail(sources.settingsFile)) {
        settingsFile = *ini;
        // A password the file remembers beside the keyring's (an older one, or the only one).
        for (const QByteArray& line : ini->split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0 && line.left(equals).trimmed().toLower() == "password") {
                const QByteArray stored = line.mid(equals + 1).trimmed();
                // A stored password other than the keyring marker is added both as stored and
                // decoded, paired with the settings' user name for the combined forms.
                if (!stored.isEmpty() && stored != kPasswordInKeyring) {
                    scrubber.AddSecret(stored);
                    scrubber.AddAccount(sources.settings.username, DecodeStoredPassword(stored));
                }
            } else if (equals > 0 && line.left(equals).trimmed().toLower() == "username") {
                // A user name in the file is scrubbed even when it differs from the one in the
                // settings.
                scrubber.AddSecret(line.mid(equals + 1).trimmed());
            }
        }
    }

    const struct {
        const char* name;
        QString path;
    } files[] = {
        {"err.log", sources.errLog},
        {"openvpn.log", sources.openVpnLog},
        {"update.log", sources.updateLog},
        {"config.ini", sources.settingsFile},
        {"attempt.log", sources.attemptRecord},
    };
    for (const auto& file : files) {
        const QString name = QString::fromLatin1(file.name);
        // config.ini reuses the bytes read above, so the file that is scrubbed is the one the
        // secrets were taken from. The other files are read now.
        const std::optional<QByteArray> data =
            name == QLatin1String("config.ini")
                ? (settingsFile.isNull() ? std::nullopt : std::optional(settingsFile))
                : ReadTail(file.path);
        if (!data) {
            // A missing file is listed in contents.txt with its path but adds no member.
            contents << name + QStringLiteral(": not found (") + file.path + QLatin1Char(')');
            continue;
        }
        contents << name + QStringLiteral(": ") + file.path;
        members.push_back({name, name == QLatin1String("config.ini")
                                     ? ScrubSettingsFile(*data, scrubber)
                                     : scrubber.Scrub(*data)});
    }

    // Without a serviceState callback the member still exists and says that the service was not
    // asked.
    const QString state = sources.serviceState ? sources.serviceState()
                                               : QStringLiteral("The service was not asked.\n");
    members.push_back({QStringLiteral("service-state.txt"), scrubber.Scrub(state.toUtf8())});
    contents << QStringLiteral("service-state.txt: the service's State");

    QString versions = QStringLiteral("rideze: ") + ProgramVersion() + QLatin1Char('\n');
    versions += QStringLiteral("Qt: ") + QString::fromLatin1(qVersion()) +
                QStringLiteral(" (built with ") + QStringLiteral(QT_VERSION_STR) +
                QStringLiteral(")\n");
    versions += QStringLiteral("OS: ") + OsRelease(sources.osRelease) + QLatin1Char('\n');
    versions += QStringLiteral("kernel: ") + Kernel() + QLatin1Char('\n');
    // An empty answer, or the lack of a programVersion callback, is written as not installed.
    for (const char* program : {"openvpn", "swanctl", "pppd"}) {
        const QString line = sources.programVersion
                                 ? sources.programVersion(QString::fromLatin1(program))
                                 : QString();
        versions += QString::fromLatin1(program) + QStringLiteral(": ") +
                    (line.isEmpty() ? QStringLiteral("not installed") : line) + QLatin1Char('\n');
    }
    members.push_back({QStringLiteral("versions.txt"), scrubber.Scrub(versions.toUtf8())});
    contents << QStringLiteral("versions.txt: program, Qt, system and tunnel program versions");
    // The paths may name the account (a home folder): scrubbed too, the line about the marker
    // not.
    const QByteArray head = QByteArrayLiteral(
                                "Account names, passwords and portal keys are "
                                "replaced by ") +
                            kRemovedMarker + '\n';
    // Inserted at the front, so contents.txt is the archive's first member.
    members.insert(members.begin(),
                   Member{QStringLiteral("contents.txt"),
                          head + scrubber.Scrub(contents.join(QLatin1Char('\n')).toUtf8() + '\n')});

    // A temporary file beside the target (mkstemp: 0600), renamed to it once complete.
    const QFileInfo info(target);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // Example: the target /tmp/out.tar.gz gives /tmp/.out.tar.gz.XXXXXX, whose X's mkostemp
    // replaces. O_CLOEXEC keeps the descriptor out of child processes.
    QByteArray temp = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return fail(QStringLiteral("cannot write in ") + Quoted(QFile::decodeName(folder), -1) +
                    QStringLiteral(": ") + ErrnoText(code));
    }
    const QString archiveError = WriteArchive(fd, members, sources.now);
    // fsync runs only after a complete archive, so the data is on disk before the rename makes it
    // visible. errno is saved before close can change it.
    const bool synced = archiveError.isEmpty() && fsync(fd) == 0;
    const int syncErrno = errno;
    close(fd);
    if (!archiveError.isEmpty() || !synced) {
        unlink(temp.constData());
        return fail(QStringLiteral("cannot write the archive: ") +
                    (archiveError.isEmpty() ? ErrnoText(syncErrno) : archiveError));
    }
    // A file that appeared at the target after the existence check gives EEXIST and the same
    // message as that check.
    if (const int code = RenameNoReplace(temp, QFile::encodeName(target)); code != 0) {
        unlink(temp.constData());
        return fail(code == EEXIST
                        ? Quoted(target, -1) + QStringLiteral(" exists; it is not replaced")
                        : QStringLiteral("cannot write ") + Quoted(target, -1) +
                              QStringLiteral(": ") + ErrnoText(code));
    }
    // On success the message and the JSON's file field both name the target as it was given.
    result.message = target;
    result.json[QStringLiteral("file")] = target;
    return result;
}

}  // namespace rideze::cli
