#pragma once

#include <QString>

#include "CliApp.h"

namespace rideze::cli {

// Fills what the commands need from the running user's files: the application directory (the
// program's own), the language of the settings, the settings, the IPsec switch, the browser
// proxy and whether this process may probe itself.
void LoadEnvironment(CliEnvironment& environment);

// The language code the settings name ("chs", "cht", "eng"), the system's when they name none.
QString SettingsLanguage();

}  // namespace rideze::cli
