#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <span>

#include "core/VersionFile.h"

namespace rideze {

// The addresses the main window opens, and the portal address with its key. Window-free, so
// the window tests only check that they are wired.

// Link addresses of the main window. They start as the built-in values and are replaced by
// the decoded values of version.ini's section URL.
struct MainLinks {
    QString home;        // "site": the logo and the menu's home item open it
    QString portal;      // "adURL": the "ie" pane, with "?key=…" appended
    QString news;        // "qexDaily": the "newsweb" pane
    QString navigation;  // "qexNav": the "navigateweb" pane
    QString credit;      // "qexCredit": kept, not shown
    QString game;        // "qexGame": kept, not shown
};

// The built-in portal page: the account service's address and "/windows/right.php".
QString BuiltInPortalAddress();
// Built-in values: `home` as the login window read it, the built-in portal, nothing else.
MainLinks DefaultMainLinks(const QString& home);

// Reads the six keys of section URL from `files` (the user's copy first, then the installed
// file). A key is taken when its read returns at least one character that is not the default
// text (the key followed by "未知"), decoded with DecodeUrlValue, and the decoded text passes
// the link check (ParseWebLink); any other key keeps its value in `links`. Returns false, changing
// nothing, when neither file exists.
bool ReadMainLinks(const VersionUrlFiles& files, MainLinks& links);

// The 9-character key the portal's key text is scrambled with.
inline constexpr char kPortalScrambleKey[] = "kestrin_v";

// Inserts the characters of the reversed key after each of the first min(len(text),
// len(key)) characters of `text` (the i-th inserted character lands at 2i + 1), keeps the rest
// of the text, drops surplus key characters, and finally replaces every "=" by "LGLGL".
QByteArray ScrambleWithKey(const QByteArray& text, const QByteArray& key);

// ScrambleWithKey(Base64(user "&" password "&" language), kPortalScrambleKey): the text is
// 8-bit, the Base64 form one line. Anyone who reads it reads the password back.
QByteArray PortalKey(const QByteArray& username, const QByteArray& password,
                     const QString& languageCode);

// The hosts the portal key may be sent to: the deployment's own (DeploymentHosts) and those
// the installed version file's [URL] section names (`installedVersionIni`, the application
// directory's, root's). The user's copy is left out: what the service sent last time is not
// trusted with the password.
QStringList PortalKeyHosts(const QString& installedVersionIni);

// The portal page as the "ie" pane opens it: portal + "?key=" + PortalKey when the portal is
// an https address of one of `keyHosts`; the portal alone otherwise (logged: the key was kept
// back).
QString PortalAddress(const QString& portal, const QStringList& keyHosts,
                      const QByteArray& username, const QByteArray& password,
                      const QString& languageCode);

// The hosts a web pane of the main window may move to by itself: the deployment's and those
// of every link in `links`.
QStringList PaneHosts(const MainLinks& links);

// One control text the language sets: the control's text, or its tool tip.
struct ControlText {
    const char* control;
    const char* key;
    bool toolTip = false;
};
// The main window's language texts, the connect button's excepted (its text follows the
// connection).
std::span<const ControlText> MainControlTexts();

}  // namespace rideze
