#include "core/Settings.h"

#include <QString>
#include <cstdlib>

#include "core/Log.h"
#include "core/Workspace.h"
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

QByteArray ReadSettingKey(const QByteArray& name) {
    QByteArray value;
    const int n = platform::profile().ReadStringA(kSection, name, kNotFound, value,
                                                  kValueBufferBytes, ConfigIniPath());
    if (n == 0 || value == kNotFound) {
        return {};
    }
    return value;
}

QByteArray EncodeStoredPassword(const QByteArray& password, bool lineBreaks) {
    const QByteArray text = password.toBase64();
    if (!lineBreaks) {
        return text;
    }
    // A line holds 19 full groups: 57 bytes, 76 characters. A padded last group never ends
    // a line.
    constexpr qsizetype kLineChars = 76;
    const qsizetype fullLines = password.size() / 57;
    QByteArray out;
    out.reserve(text.size() + fullLines * 2);
    for (qsizetype line = 0; line < fullLines; ++line) {
        out += text.mid(line * kLineChars, kLineChars) + "\r\n";
    }
    out += text.mid(fullLines * kLineChars);
    return out;
}

QByteArray DecodeStoredPassword(const QByteArray& stored) {
    const auto inAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    QByteArray chars;
    chars.reserve(stored.size());
    for (const char c : stored) {
        if (c != '\r' && c != '\n') {
            chars += c;
        }
    }
    // Decoding each group on its own keeps an "=" inside the text from shifting the groups
    // after it, as one decoding of the whole text would.
    QByteArray out;
    for (qsizetype at = 0; at < chars.size(); at += 4) {
        QByteArray group = chars.mid(at, 4);
        if (const qsizetype pad = group.indexOf('='); pad >= 0) {
            group.truncate(pad);
        }
        for (char& c : group) {
            const char plain = static_cast<char>(c & 0x7F);
            c = inAlphabet(plain) ? plain : 'A';
        }
        if (group.size() >= 2) {
            out += QByteArray::fromBase64(group);
        }
    }
    return out;
}

void LoadSettings(ClientSettings& s) {
    s.source = ReadSettingKey("source");
    s.refer = ReadSettingKey("refer");
    s.username = ReadSettingKey("username");
    s.password = DecodeStoredPassword(ReadSettingKey("password"));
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
    s.block_outside = ReadSettingKey("block_outside");
    s.allow_lan = ReadSettingKey("allow_lan");
    s.DnsList = s.defaultdns.split(',');
}

QStringList ClientSettings::TunnelDns() const {
    QStringList servers;
    if (use_dns != "true") {
        return servers;
    }
    for (const QByteArray& entry : DnsList) {
        if (const QByteArray server = entry.trimmed(); !server.isEmpty()) {
            servers.append(QString::fromLatin1(server));
        }
    }
    return servers;
}

bool SaveSettings(const ClientSettings& s) {
    const QByteArray password =
        s.remember_pw == "1" ? EncodeStoredPassword(s.password) : QByteArray();
    const std::pair<const char*, const QByteArray*> fields[] = {
        {"username", &s.username},     {"password", &password},
        {"auto_login", &s.auto_login}, {"rember_pw", &s.remember_pw},
        {"reconn", &s.reconn},         {"hide", &s.hide},
        {"autorun", &s.autorun},       {"proxy_mode", &s.proxy_mode},
        {"proxy_addr", &s.proxy_addr}, {"proxy_port", &s.proxy_port},
        {"language", &s.language},     {"defaultdns", &s.defaultdns},
        {"use_dns", &s.use_dns},       {"block_outside", &s.block_outside},
        {"allow_lan", &s.allow_lan},
    };
    QList<std::pair<QString, QString>> values;
    for (const auto& [key, value] : fields) {
        if (value->contains('\n') || value->contains('\r') || value->contains('\0')) {
            WriteLog(QStringLiteral("配置项 %1 含有换行，未保存").arg(QLatin1String(key)));
            continue;
        }
        values.append({QString::fromLatin1(key), QString::fromLocal8Bit(*value)});
    }
    const QString path = ConfigIniPath();
    if (!PreparePrivateFile(path)) {
        WriteLog(QStringLiteral("cannot make ") + path + QStringLiteral(" private"));
        return false;
    }
    if (!platform::profile().WriteStrings(QString::fromLatin1(kSection), values, path)) {
        // The old file stays as it was (a full disk, a read-only folder).
        WriteLog(QStringLiteral("cannot save the settings into ") + path);
        return false;
    }
    return true;
}

}  // namespace rideze
