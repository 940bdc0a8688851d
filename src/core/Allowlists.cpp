#include "core/Allowlists.h"

#include <QStringList>
#include <algorithm>

#include "core/Log.h"

namespace rideze {

namespace {

bool IsDecimalDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

}  // namespace

bool IsDeviceName(const QString& text) {
    if (text.isEmpty() || text.size() > 15 || text == QLatin1String(".") ||
        text == QLatin1String("..")) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool IsDottedIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& p : parts) {
        if (p.size() > 3 || !IsDecimalDigits(p) || p.toInt() > 255) {
            return false;
        }
    }
    return true;
}

bool IsPortNumber(const QString& text) {
    if (text.size() > 5 || !IsDecimalDigits(text) || text.front() == u'0') {
        return false;
    }
    return text.toInt() <= 65535;
}

namespace {

// OpenVPN reads "010.1.1.1" as octal, so only the plain spelling is accepted.
bool IsCanonicalIpv4(const QString& text) {
    if (!IsDottedIpv4(text)) {
        return false;
    }
    const QStringList parts = text.split(u'.');
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString& p) { return p.size() > 1 && p.front() == u'0'; });
}

// A proxy may be named: a host name of letters, digits and hyphens in dot-separated labels
// (what the settings window lets the user type is one such label). Nothing else can reach
// the line, so no blank, line break or second word.
bool IsHostName(const QString& text) {
    if (text.isEmpty() || text.size() > 253) {
        return false;
    }
    bool allDigits = true;
    for (const QString& label : text.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') {
            return false;
        }
        for (const QChar c : label) {
            const bool digit = c >= u'0' && c <= u'9';
            const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
            if (!digit && !letter && c != u'-') {
                return false;
            }
            allDigits = allDigits && digit;
        }
    }
    // Digits and dots alone are an address, which must be spelled as one.
    return !allDigits;
}

}  // namespace

QString ProxyValueError(const QString& server, const QString& port) {
    if (!IsCanonicalIpv4(server) && !IsHostName(server)) {
        return QStringLiteral("代理服务器地址不合法(应为 IPv4 地址或主机名): ") + Quoted(server);
    }
    if (!IsPortNumber(port)) {
        return QStringLiteral("代理服务器端口不合法(应为 1-65535): ") + Quoted(port);
    }
    return {};
}

QString ServerAddressError(const QString& address) {
    if (IsCanonicalIpv4(address)) {
        return {};
    }
    return QStringLiteral("服务器地址不合法(应为 IPv4 地址): ") + Quoted(address);
}

QString ServerPortError(const QString& port) {
    if (IsPortNumber(port)) {
        return {};
    }
    return QStringLiteral("服务器端口不合法(应为 1-65535): ") + Quoted(port);
}

}  // namespace rideze
