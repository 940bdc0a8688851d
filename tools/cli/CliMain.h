#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "CliApp.h"

namespace rideze::cli {

// Fills what the commands need from the running user's files: the application directory (the
// program's own), the language of the settings, the settings, the IPsec switch, the browser
// proxy and whether this process may probe itself.
void LoadEnvironment(CliEnvironment& environment);

// The language code the settings name ("chs", "cht", "eng"), the system's when they name none.
QString SettingsLanguage();

// The names of the regions in every language file of `languageDir`, for RegionOptionOfArgument.
RegionNames ShownRegionNames(const QString& languageDir);

// The password of --password-stdin: the first line of `fd` without its line break. A terminal,
// an empty line and a line longer than a credential may be are refused with the reason.
struct PasswordLine {
    std::optional<QByteArray> password;
    QString error;
};
PasswordLine ReadPasswordLine(int fd);

}  // namespace rideze::cli
