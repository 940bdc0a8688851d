#include "CliMain.h"

#include <QDateTime>

#include "core/BrowserProxySnapshot.h"
#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "platform/IcmpEcho.h"
#include "platform/Platform.h"

namespace rideze::cli {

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
    environment.now = [] { return QDateTime::currentSecsSinceEpoch(); };
}

}  // namespace rideze::cli
