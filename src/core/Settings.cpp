#include "core/Settings.h"

#include <QString>
#include <cstdlib>

#include "core/Base64.h"
#include "core/Log.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

constexpr int kValueBufferBytes = 1024;
const QByteArray kSection = QByteArrayLiteral("Setting");
const QByteArray kNotFound = QByteArrayLiteral("not found");

}  // namespace

bool ClientSettings::AsBool(const QByteArray& value) {
    // As atoi: optional blanks, optional sign, digits; anything else stops the number.
    const QByteArray t = value.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        ++i;
    }
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (t[i] != '0') {
            return true;
        }
    }
    return false;
}

ClientSettings& Settings() {
    static ClientSettings* s = new ClientSettings;  // lives until the process ends
    return *s;
}

QString ConfigIniPath() {
    return QStringLiteral("config/config.ini");
}

QByteArray ReadSettingKey(const QByteArray& name) {
    QByteArray value;
    const int n = platform::profile().ReadStringA(kSection, name, kNotFound, value,
                                                  kValueBufferBytes, ConfigIniPath());
    if (n == 0 || value == kNotFound) {
        return {};
    }
    return value;
}

void LoadSettings() {
    const Base64 codec;
    ClientSettings& s = Settings();
    s.source = ReadSettingKey("source");
    s.refer = ReadSettingKey("refer");
    s.username = ReadSettingKey("username");
    s.password = codec.Decode(ReadSettingKey("password"));
    s.auto_login = ReadSettingKey("auto_login");
    s.remember_pw = ReadSettingKey("rember_pw");
    s.reconn = ReadSettingKey("reconn");
    s.hide = ReadSettingKey("hide");
    s.autorun = ReadSettingKey("autorun");
    s.proxy_mode = ReadSettingKey("proxy_mode");
    s.proxy_addr = ReadSettingKey("proxy_addr");
    s.proxy_port = ReadSettingKey("proxy_port");
    s.language = ReadSettingKey("language");
    s.defaultdns = ReadSettingKey("defaultdns");
    s.use_dns = ReadSettingKey("use_dns");
    s.DnsList = s.defaultdns.split(',');
}

bool SaveSettings() {
    const ClientSettings& s = Settings();
    // One line: a longer password would otherwise carry a line break into the file.
    const QByteArray password =
        s.remember_pw == "1" ? Base64().Encode(s.password, /*lineBreaks=*/false) : QByteArray();
    const std::pair<const char*, const QByteArray*> fields[] = {
        {"username", &s.username},     {"password", &password},       {"auto_login", &s.auto_login},
        {"rember_pw", &s.remember_pw}, {"reconn", &s.reconn},         {"hide", &s.hide},
        {"autorun", &s.autorun},       {"proxy_mode", &s.proxy_mode}, {"proxy_addr", &s.proxy_addr},
        {"proxy_port", &s.proxy_port}, {"language", &s.language},     {"defaultdns", &s.defaultdns},
        {"use_dns", &s.use_dns},
    };
    QList<std::pair<QString, QString>> values;
    for (const auto& [key, value] : fields) {
        if (value->contains('\n') || value->contains('\r') || value->contains('\0')) {
            WriteLog(QStringLiteral("配置项 %1 含有换行，未保存").arg(QLatin1String(key)));
            continue;
        }
        values.append({QString::fromLatin1(key), QString::fromLocal8Bit(*value)});
    }
    return platform::profile().WriteStrings(QString::fromLatin1(kSection), values, ConfigIniPath());
}

}  // namespace rideze
