#include "core/Startup.h"

#include <QDir>

#include "core/BrowserProxySnapshot.h"
#include "core/FileHelpers.h"
#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/Workspace.h"
#include "platform/OsInfo.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

constexpr int kLanguageBufferChars = 1024;

QString WordSizeLine() {
    OsInfo& os = platform::os();
    // The line names the system's word size: a 32-bit process on a 64-bit system (the
    // WOW64 case) and a native 64-bit process both run on a 64-bit system.
    const std::optional<bool> wow64 = os.IsWow64Process();
    const bool is64 = (wow64 && *wow64) || (sizeof(void*) == 8 && os.Is64BitSystem());
    return is64 ? QStringLiteral("系统类型 64 bit\n") : QStringLiteral("系统类型 32 bit\n");
}

}  // namespace

bool EnterAppDir() {
    SetAppDir(ExecutableDir());
    return QDir::setCurrent(AppDir());
}

void InitApplication(AppContext& context) {
    // 1. IPsec for L2TP is allowed at every start; a change takes effect at the next dial.
    context.ipsec.SetAllowed(IpsecPolicy::Read());
    if (!context.ipsec.Allowed()) {
        context.ipsec.SetAllowed(true);
        context.ipsec.Write();
    }

    // 3. Workspace paths (already fixed when the entry entered the application directory).
    if (AppDir().isEmpty()) {
        SetAppDir(ExecutableDir());
    }

    // 4. The user's own folders for the settings and the logs: 0700, also when they were
    // left wider. The application directory is never written.
    if (!MakePrivateDir(UserConfigDir()) || !MakePrivateDir(UserStateDir())) {
        return;
    }

    // 5. A first start writes the system's language into a new configuration file.
    const QString configIni = ConfigIniPath();
    if (!FileReadable(configIni) && !WriteSystemLanguage()) {
        return;
    }

    // 6. The language: the configured one; "not found" (no key) means the system's; an
    // empty value keeps English.
    QString code = QStringLiteral("eng");
    QString value;
    platform::profile().ReadString(QStringLiteral("Setting"), QStringLiteral("language"),
                                   QStringLiteral("not found"), value, kLanguageBufferChars,
                                   configIni);
    if (!value.isEmpty()) {
        code = value == QLatin1String("not found") ? SystemLanguageCode() : value;
    }
    SelectLanguage(code);
    LoadLanguageTable();
    // The record follows the language in use, so the save at exit keeps it.
    context.settings.language = code.toLocal8Bit();

    // 7, 8. A fresh log that starts with the word size.
    TruncateLog();
    WriteLog(WordSizeLine());

    // 9. The browser proxy as it is now.
    context.browserProxy = SnapshotBrowserProxy();
}

}  // namespace rideze
