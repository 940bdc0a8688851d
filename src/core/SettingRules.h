#pragma once

#include <QString>
#include <QStringList>

namespace rideze {

// The window-free rules of the settings window.

// Scroll positions of the page's four sections: general, proxy, DNS, tools.
inline constexpr int kSettingSectionTops[4] = {0, 170, 345, 585};

// The section tab the page's scroll position `y` selects, given the tab selected now (0…3,
// or -1), or -1 when the selection stays. Between the DNS and tools tops the DNS tab is
// chosen only when neither of them is selected already, so a tools tab chosen on a page that
// cannot scroll all the way down stays chosen.
int SectionTabAt(int y, int selectedTab);

// The language option shown for a language code: "chsopt", "chtopt", or "engopt" for "eng"
// and any code the client has no option for.
QString LanguageOptionFor(const QString& code);

// A manual proxy address is one host label: letters, digits and "-" only, not empty (a
// dotted address is refused too: the proxy line takes the name as it is). Its port passes
// IsPortNumber.
bool IsProxyHostLabel(const QString& text);

// The two linked login options, shown in the login window and in the settings window.
struct LoginOptions {
    bool rememberPassword = false;
    bool autoLogin = false;
    bool operator==(const LoginOptions&) const = default;
};
enum class LoginOption { kRememberPassword, kAutoLogin };
// The options after the user flips one of them (by its box or its label): automatic login
// always implies a remembered password, and forgetting the password ends automatic login.
LoginOptions FlipLoginOption(LoginOptions options, LoginOption flipped);

// Makes the autorun entry follow `on`: the value "rideze.exe" of the Run key, holding the
// path of the client in the application directory; on Linux that is the user's own XDG
// autostart entry (platform::paths().autostartDir), which starts it. Failures show the system
// message box (opening or writing when on, deleting when off); a Run key that cannot be
// opened when off is ignored.
void UpdateAutorunEntry(bool on);

// Writes `code` as Setting/language of ConfigIniPath() at once.
bool WriteLanguageSetting(const QString& code);

}  // namespace rideze
