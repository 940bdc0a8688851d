#include "core/MainLinks.h"

#include <algorithm>

#include "core/Deployment.h"
#include "core/Log.h"
#include "core/VersionFile.h"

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

bool IsAcceptableLink(const QString& link) {
    if (link.isEmpty() || link.startsWith(u'-')) {
        return false;
    }
    for (const QChar c : link) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            return false;
        }
    }
    const qsizetype scheme = link.indexOf(QLatin1String("://"));
    if (scheme < 0) {
        // "host:port/path" has a colon but no scheme; "javascript:…" or "file:…" do.
        const qsizetype colon = link.indexOf(u':');
        const qsizetype slash = link.indexOf(u'/');
        if (colon < 0 || (slash >= 0 && slash < colon)) {
            return true;
        }
        const QStringView afterColon = QStringView(link).mid(colon + 1);
        qsizetype digits = 0;
        while (digits < afterColon.size() && afterColon[digits].isDigit()) {
            ++digits;
        }
        return digits > 0 && (digits == afterColon.size() || afterColon[digits] == u'/');
    }
    const QString name = link.left(scheme).toLower();
    return name == QLatin1String("http") || name == QLatin1String("https");
}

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
        const QString fallback = key + QStringLiteral("未知");
        QString value;
        const int read = files.ReadUrl(key, fallback, value, 2048);
        if (read < 1 || value.contains(fallback)) {
            continue;
        }
        // The stored form is 8-bit text; the decoder works on its characters.
        const QString decoded = DecodeUrlValue(QString::fromLocal8Bit(value.toLocal8Bit()));
        if (!IsAcceptableLink(decoded)) {
            WriteLog(QStringLiteral("version.ini的%1地址无效，已忽略").arg(key));
            continue;
        }
        links.*k.member = decoded;
    }
    return true;
}

QByteArray ScrambleWithKey(const QByteArray& text, const QByteArray& key) {
    QByteArray reversed = key;
    std::reverse(reversed.begin(), reversed.end());
    QByteArray out = text;
    const qsizetype originalLength = text.size();
    for (qsizetype i = 0; i < reversed.size(); ++i) {
        if (i < originalLength) {
            out.insert(2 * i + 1, reversed[i]);
        }
    }
    out.replace("=", "LGLGL");
    return out;
}

QString PortalAddress(const QString& portal, const QByteArray& username, const QByteArray& password,
                      const QString& languageCode) {
    const QByteArray plain = username + '&' + password + '&' + languageCode.toLocal8Bit();
    const QByteArray encoded = plain.toBase64();
    const QByteArray scrambled = ScrambleWithKey(encoded, QByteArray(kPortalScrambleKey));
    return portal + QStringLiteral("?key=") + QString::fromLocal8Bit(scrambled);
}

std::span<const ControlText> MainControlTexts() {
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
