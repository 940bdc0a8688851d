/*
 * Sets up the command-line program's surroundings and reads two of its inputs. LoadEnvironment
 * fixes the application directory, creates the private config, state and runtime folders, selects
 * the language and fills a CliEnvironment with the settings, the IPsec switch, the browser proxy,
 * whether ICMP probing works, the state file and a clock. ShownRegionNames collects the region
 * names from the language files, so a region can be typed in any of the window's languages.
 * ReadPasswordLine takes one password line from a pipe or a file.
 */
#include "CliMain.h"

#include <unistd.h>

#include <QDateTime>
#include <cerrno>

#include "core/BrowserProxySnapshot.h"
#include "core/Catalogue.h"
#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "engines/bus/HelperBus.h"
#include "platform/IcmpEcho.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze::cli {

// Only the three known codes are returned. Any other value, an empty or missing key included,
// falls back to the system's language.
QString SettingsLanguage() {
    const QString code = QString::fromLocal8Bit(ReadSettingKey("language"));
    for (const char* known : {"chs", "cht", "eng"}) {
        if (code == QLatin1String(known)) {
            return code;
        }
    }
    return SystemLanguageCode();
}

void LoadEnvironment(CliEnvironment& environment) {
    // An application directory that is already set is kept; only an empty one is replaced by the
    // executable's folder.
    if (AppDir().isEmpty()) {
        SetAppDir(ExecutableDir());
    }
    MakePrivateDir(UserConfigDir());
    MakePrivateDir(UserStateDir());
    SelectLanguage(SettingsLanguage());
    LoadLanguageTable();
    LoadSettings(environment.settings);
    environment.ipsecAllowed = IpsecPolicy::Read();
    environment.browserProxy = SnapshotBrowserProxy();
    environment.localProbes = platform::icmp().Available();
    MakePrivateDir(UserRuntimeDir());
    environment.stateFile = DefaultStateFile();
    // The clock is a function, not a value, so each command reads the current time when it needs
    // it.
    environment.now = [] { return QDateTime::currentSecsSinceEpoch(); };
}

RegionNames ShownRegionNames(const QString& languageDir) {
    RegionNames names;
    for (const char* code : {"chs", "cht", "eng"}) {
        const QString path = languageDir + QString::fromLatin1(code) + QStringLiteral(".lng");
        // Every bucket is tried in every language file. A file without text for a bucket adds
        // nothing, so a region can appear up to three times, once per language.
        for (int bucket = 0; bucket < kRegionBucketCount; ++bucket) {
            const QString option = RegionOptionName(bucket);
            QString text;
            // Reads at most 64 characters of the region's text from the file's String section,
            // with an empty default.
            platform::profile().ReadString(QStringLiteral("String"), option, {}, text, 64, path);
            if (!text.isEmpty()) {
                names.append({text, option});
            }
        }
    }
    return names;
}

PasswordLine ReadPasswordLine(int fd) {
    // A terminal would echo the password and wait for typing, so only a pipe or a file is read.
    if (isatty(fd) != 0) {
        return {std::nullopt,
                QStringLiteral("--password-stdin reads a pipe or a file, not a terminal")};
    }
    QByteArray line;
    char c = 0;
    for (;;) {
        // Reads one byte at a time, so nothing past the first line break is taken from the
        // descriptor.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input, or an error other than EINTR, ends the line with what has been read so
        // far.
        if (n != 1) {
            break;
        }
        if (c == '\n') {
            // A file written with "\r\n" line ends: a password has no control character.
            if (line.endsWith('\r')) {
                line.chop(1);
            }
            break;
        }
        // One byte past the longest credential is enough to refuse it.
        if (line.size() > helperbus::kMaxCredentialBytes) {
            break;
        }
        line.append(c);
    }
    if (line.isEmpty()) {
        return {std::nullopt, QStringLiteral("no password on standard input")};
    }
    if (line.size() > helperbus::kMaxCredentialBytes) {
        // The overlong input is zeroed before it is dropped.
        line.fill('\0');
        return {std::nullopt,
                QStringLiteral("the password on standard input is longer than %1 bytes")
                    .arg(helperbus::kMaxCredentialBytes)};
    }
    return {line, {}};
}

}  // namespace rideze::cli
