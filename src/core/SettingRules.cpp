/*
 * Window-free rules of the settings window: which section tab a scroll position selects, which
 * option names a language code, whether a manual proxy host is one plain label, how the two linked
 * login options change together, plus the writes of the autorun entry and the language key through
 * the platform registry, message box and profile services.
 */
#include "core/SettingRules.h"

#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

namespace {

const QString kRunKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunValue = QStringLiteral("rideze.exe");

bool IsAsciiLetterOrDigit(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

}  // namespace

// With tops {0,170,345,585}: y=200 gives tab 1, or -1 when tab 1 is already selected. y=400 gives
// tab 2 unless tab 2 or 3 is selected. From y=585 onward tab stays -1, so the result is always -1
// and the tools tab is never chosen by scrolling.
int SectionTabAt(int y, int selectedTab) {
    int tab = -1;
    if (y < kSettingSectionTops[1]) {
        tab = 0;
    } else if (y < kSettingSectionTops[2]) {
        tab = 1;
    } else if (y < kSettingSectionTops[3]) {
        tab = selectedTab == 2 || selectedTab == 3 ? -1 : 2;
    }
    return tab == selectedTab ? -1 : tab;
}

QString LanguageOptionFor(const QString& code) {
    if (code == QLatin1String("chs")) {
        return QStringLiteral("chsopt");
    }
    if (code == QLatin1String("cht")) {
        return QStringLiteral("chtopt");
    }
    return QStringLiteral("engopt");
}

bool IsProxyHostLabel(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    // Checked per character against ASCII only, so a non-ASCII letter or a "." fails.
    for (const QChar c : text) {
        if (!IsAsciiLetterOrDigit(c) && c != u'-') {
            return false;
        }
    }
    return true;
}

LoginOptions FlipLoginOption(LoginOptions options, LoginOption flipped) {
    // {true,true} with remember flipped becomes {false,false}. {false,false} with auto flipped
    // becomes {true,true}. Flipping auto off keeps the password remembered.
    if (flipped == LoginOption::kRememberPassword) {
        options.rememberPassword = !options.rememberPassword;
        options.autoLogin = options.autoLogin && options.rememberPassword;
    } else {
        options.autoLogin = !options.autoLogin;
        options.rememberPassword = options.rememberPassword || options.autoLogin;
    }
    return options;
}

void UpdateAutorunEntry(bool on) {
    Registry& registry = platform::registry();
    if (on) {
        // On failure to open, the value is not written and the message box reports it.
        if (registry.OpenKey(kRunKey, true) != RegStatus::Ok) {
            platform::messageBox().Show(QStringLiteral("打开注册表项失败"));
            return;
        }
        // The installed client, also when another program built on its entry asks.
        const RegValue value = RegValue::FromString(AppDir() + QStringLiteral("rideze"));
        if (registry.SetValue(kRunKey, kRunValue, value) != RegStatus::Ok) {
            platform::messageBox().Show(QStringLiteral("写注册表失败"));
        }
        return;
    }
    // When turning off, a key that cannot be opened means there is nothing to delete, so it
    // returns quietly.
    if (registry.OpenKey(kRunKey, false) != RegStatus::Ok) {
        return;
    }
    if (registry.DeleteValue(kRunKey, kRunValue) != RegStatus::Ok) {
        platform::messageBox().Show(QStringLiteral("删除注册表失败"));
    }
}

bool WriteLanguageSetting(const QString& code) {
    const QString path = ConfigIniPath();
    // The && short-circuits: the file is only written once PreparePrivateFile has succeeded.
    return PreparePrivateFile(path) &&
           platform::profile().WriteString(QStringLiteral("Setting"), QStringLiteral("language"),
                                           code, path);
}

}  // namespace rideze
