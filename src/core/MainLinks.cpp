/*
 * Works out the web addresses the main window shows and the key that may be added to its portal
 * page. ReadMainLinks fills a MainLinks from the version files' encoded values on top of the
 * defaults from DefaultMainLinks. PortalKeyHosts and PaneHosts collect the hosts those links may
 * use, and PortalKeyHosts reads only the installed file. PortalAddress adds the scrambled
 * credential key only for https pages on those hosts. MainControlTexts lists which language key
 * belongs to which main-window control.
 */
#include "core/MainLinks.h"

#include <algorithm>

#include "core/Deployment.h"
#include "core/Log.h"
#include "core/VersionFile.h"
#include "core/WebLink.h"

namespace rideze {

QString BuiltInPortalAddress() {
    return QString::fromLatin1(deployment::kAccountBase) + QStringLiteral("/windows/right.php");
}

MainLinks DefaultMainLinks(const QString& home) {
    MainLinks links;
    links.home = home;
    links.portal = BuiltInPortalAddress();
    return links;
}

// Returns false only when no version file exists. Otherwise it returns true even if no key was
// usable, and each skipped key leaves that member's earlier value in place.
bool ReadMainLinks(const VersionUrlFiles& files, MainLinks& links) {
    if (!files.AnyExists()) {
        return false;
    }
    const struct {
        const char* key;
        QString MainLinks::*member;
    } keys[] = {
        {"site", &MainLinks::home},        {"adURL", &MainLinks::portal},
        {"qexDaily", &MainLinks::news},    {"qexNav", &MainLinks::navigation},
        {"qexCredit", &MainLinks::credit}, {"qexGame", &MainLinks::game},
    };
    for (const auto& k : keys) {
        const QString key = QString::fromLatin1(k.key);
        // A value containing this fallback means the key was absent; for example, the fallback for
        // site is "site未知".
        const QString fallback = key + QStringLiteral("未知");
        QString value;
        const int read = files.ReadUrl(key, fallback, value, 2048);
        if (read < 1 || value.contains(fallback)) {
            continue;
        }
        // The stored form is 8-bit text; the decoder works on its characters.
        const QString decoded = DecodeUrlValue(QString::fromLocal8Bit(value.toLocal8Bit()));
        // A decoded value that CheckWebLink rejects is skipped, with the version.ini key as its
        // label.
        if (!CheckWebLink(decoded, QStringLiteral("version.ini ") + key)) {
            continue;
        }
        links.*k.member = decoded;
    }
    return true;
}

QByteArray ScrambleWithKey(const QByteArray& text, const QByteArray& key) {
    // For example, text "ABCD" with key "xy": the reversed key "yx" goes after each text character
    // in turn, giving "AyBCD" and then "AyBxCD". Key characters beyond the text's length are
    // dropped.
    QByteArray reversed = key;
    std::reverse(reversed.begin(), reversed.end());
    QByteArray out = text;
    const qsizetype originalLength = text.size();
    for (qsizetype i = 0; i < reversed.size(); ++i) {
        if (i < originalLength) {
            out.insert(2 * i + 1, reversed[i]);
        }
    }
    // The replacement runs after the insertion, so an "=" from base64 padding or from the key
    // becomes "LGLGL"; for example, "Ay=" turns into "AyLGLGL".
    out.replace("=", "LGLGL");
    return out;
}

QByteArray PortalKey(const QByteArray& username, const QByteArray& password,
                     const QString& languageCode) {
    // The password goes in as given rather than as its digest. It is joined with the user name and
    // language code by "&", then base64-encoded.
    const QByteArray plain = username + '&' + password + '&' + languageCode.toLocal8Bit();
    return ScrambleWithKey(plain.toBase64(), QByteArray(kPortalScrambleKey));
}

QStringList PortalKeyHosts(const QString& installedVersionIni) {
    QStringList hosts = DeploymentHosts();
    // Both sides of the reader name the installed file: nothing of the user's copy counts.
    const VersionUrlFiles installed{installedVersionIni, installedVersionIni};
    MainLinks links;
    if (ReadMainLinks(installed, links)) {
        for (const QString* link : {&links.home, &links.portal, &links.news, &links.navigation,
                                    &links.credit, &links.game}) {
            AddWebLinkHost(hosts, *link);
        }
    }
    return hosts;
}

QString PortalAddress(const QString& portal, const QStringList& keyHosts,
                      const QByteArray& username, const QByteArray& password,
                      const QString& languageCode) {
    const std::optional<QUrl> url = ParseWebLink(portal);
    // The key is added only for a link that parses, uses https and has a host in keyHosts.
    // Otherwise the portal is logged, quoted and cut at 300 characters, then returned without a
    // key.
    if (!url || url->scheme() != QLatin1String("https") || !keyHosts.contains(WebLinkHost(*url))) {
        WriteLog(QStringLiteral("portal key withheld: not an https page of the service: ") +
                 Quoted(portal, 300));
        return portal;
    }
    return portal + QStringLiteral("?key=") +
           QString::fromLocal8Bit(PortalKey(username, password, languageCode));
}

QStringList PaneHosts(const MainLinks& links) {
    // Unlike PortalKeyHosts, these hosts come from the links passed in, not from the installed
    // file alone.
    QStringList hosts = DeploymentHosts();
    for (const QString* link :
         {&links.home, &links.portal, &links.news, &links.navigation, &links.credit, &links.game}) {
        AddWebLinkHost(hosts, *link);
    }
    return hosts;
}

std::span<const ControlText> MainControlTexts() {
    // Each row pairs a control name with a language key. A control can appear twice; for example,
    // fastestopt has its own key and also fastestopt-tip, marked by the third value.
    static const ControlText table[] = {
        {"main_title", "main_title"},
        {"accelerateopt", "accelerateopt"},
        {"newsopt", "newsopt"},
        {"navigateopt", "navigateopt"},
        {"videoopt", "videoopt"},
        {"version", "version"},
        {"line", "line_lab"},
        {"allopt", "allopt"},
        {"americaopt", "americaopt"},
        {"japopt", "japopt"},
        {"hkopt", "hkopt"},
        {"Taiwanopt", "Taiwanopt"},
        {"Koreaopt", "Koreaopt"},
        {"Chinaopt", "Chinaopt"},
        {"Europeopt", "Europeopt"},
        {"fastestopt", "fastestopt"},
        {"fastestopt", "fastestopt-tip", true},
        {"server_header", "server_header"},
        {"desc_header", "desc_header"},
        {"delay_header", "delay_header"},
        {"usagerate_header", "usagerate_header"},
        {"conntype_lab", "conntype_lab"},
        {"radio_auto_procotol", "radio_auto_procotol"},
        {"btnManual", "btnManual"},
        {"connmode_lab", "connmode_lab"},
        {"abroad_lab", "abroad_lab"},
        {"global_lab", "global_lab"},
        {"specified_lab", "specified_lab"},
        {"radio_route_abroad", "abroad-tip", true},
        {"abroad_lab", "abroad-tip", true},
        {"radio_route_global", "global-tip", true},
        {"global_lab", "global-tip", true},
        {"radio_route_specified", "specified-tip", true},
        {"specified_lab", "specified-tip", true},
        {"curnode_lab", "curnode_lab"},
        {"status_lab", "status_lab"},
        {"btn_test", "btn_test"},
        {"btn_kick", "btn_kick"},
    };
    return table;
}

}  // namespace rideze
