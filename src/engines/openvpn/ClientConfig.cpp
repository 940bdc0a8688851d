#include "engines/openvpn/ClientConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdio>

#include "core/Allowlists.h"
#include "core/Log.h"
#include "core/TextConversions.h"

namespace rideze {

namespace {

const QString kTemplateName = QStringLiteral("template.ovpn");
const QString kClientName = QStringLiteral("client.ovpn");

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

void ReplaceFirst(QByteArray& text, const QByteArray& placeholder, const QByteArray& value) {
    const qsizetype at = text.indexOf(placeholder);
    if (at >= 0) {
        text.replace(at, placeholder.size(), value);
    }
}

// Puts the comment character before the first occurrence of each name, searching the whole
// text again after every insertion, also inside longer words.
void CommentOut(QByteArray& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const qsizetype at = text.indexOf(name);
        if (at >= 0) {
            text.insert(at, ';');
        }
    }
}

// Reads a whole configuration file. No size limit: a template is never cut, so a long one
// loses no option and its rewrite loses no text.
bool ReadConfigFile(const QString& path, QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return false;
    }
    text = ConfigFileText(bytes);
    return true;
}

// Replaces `path` by `bytes` through a temporary file readable by its owner only and a
// rename, so a crash leaves the old file or the new one, never a part. Not synced to disk:
// the file is written anew at every attempt, so one lost to a power cut is rewritten at the
// next, and a sync would only hold up each connect.
bool ReplaceFile(const QString& path, const QByteArray& bytes) {
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        return false;
    }
    if (::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(path).constData()) != 0) {
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

}  // namespace

QByteArray ConfigFileText(const QByteArray& fileBytes) {
    QByteArray text = fileBytes;
    const qsizetype nul = text.indexOf('\0');
    if (nul >= 0) {
        text.truncate(nul);
    }
    text.replace("\r\n", "\n");
    return text;
}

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

ConfigText ClientConfigText(const QByteArray& templateText, const QString& address,
                            const QString& port, int protocol) {
    ConfigText out;
    if (protocol < 2 || protocol > 5) {
        out.error = QStringLiteral("不是 OpenVPN 协议: ") + ProtocolName(protocol);
        return out;
    }
    out.error = ServerAddressError(address);
    if (out.error.isEmpty()) {
        out.error = ServerPortError(port);
    }
    if (!out.error.isEmpty()) {
        return out;
    }
    const bool udp = protocol == 2 || protocol == 4;
    const bool plain = protocol == 2 || protocol == 3;

    QByteArray text = templateText;
    ReplaceFirst(text, "{ip}", WideToMultiByte(address, kCodePageAnsi));
    ReplaceFirst(text, "{port}", WideToMultiByte(port, kCodePageAnsi));
    ReplaceFirst(text, "{proto_name}", udp ? QByteArray("udp") : QByteArray("tcp-client"));

    if (!udp) {
        // OpenVPN refuses explicit-exit-notify over TCP; the line goes with its line end.
        const qsizetype option = text.indexOf("explicit-exit-notify");
        const qsizetype two = option >= 0 ? text.indexOf('2', option) : -1;
        if (two >= 0) {
            const qsizetype end = std::min(two + 2, text.size());
            text.remove(option, end - option);
        }
    }
    if (plain) {
        const qsizetype option = text.indexOf("use-obfs");
        const qsizetype one = option >= 0 ? text.indexOf('1', option) : -1;
        if (one >= 0) {
            text[one] = '0';
        }
    }
    if (udp) {
        CommentOut(text, {"connect-retry", "connect-retry-max"});
    } else {
        CommentOut(text, {"ping", "ping-exit", "hand-window"});
    }
    text += '\n';
    out.text = text;
    return out;
}

ProxyTemplateText TemplateTextWithProxy(const QByteArray& templateText, int mode,
                                        const QString& manualServer, const QString& manualPort,
                                        const QByteArray& browserProxy) {
    using Status = ProxyTemplateText::Status;
    ProxyTemplateText out;
    const qsizetype marker = templateText.indexOf(kProxyMarkerLine);
    if (marker < 0) {
        out.status = Status::kMarkerMissing;
        return out;
    }

    // The proxy to write, checked before anything changes.
    bool insert = false;
    if (mode == kProxyManual) {
        out.error = ProxyValueError(manualServer, manualPort);
        out.server = WideToMultiByte(manualServer, kCodePageAnsi);
        out.port = WideToMultiByte(manualPort, kCodePageAnsi);
        insert = true;
    } else if (mode == kProxySystem && !browserProxy.isEmpty()) {
        const QByteArray hostPort = BrowserProxyHttpPart(browserProxy);
        const qsizetype colon = hostPort.indexOf(':');
        // Without ":" there is no port; the value is refused below.
        out.server = colon < 0 ? hostPort : hostPort.left(colon);
        out.port = colon < 0 ? QByteArray() : hostPort.mid(colon + 1);
        out.error = ProxyValueError(AnsiToWide(out.server), AnsiToWide(out.port));
        insert = true;
    }
    if (!out.error.isEmpty()) {
        out.status = Status::kRefused;
        out.server.clear();
        out.port.clear();
        return out;
    }

    QByteArray text = templateText;
    qsizetype lineEnd = text.indexOf('\n', marker);
    if (lineEnd < 0) {
        lineEnd = text.size();
    }
    const qsizetype old = text.indexOf("http-proxy", lineEnd);
    if (old >= 0) {
        qsizetype oldEnd = text.indexOf('\n', old);
        if (oldEnd < 0) {
            oldEnd = text.size();
        }
        text.remove(lineEnd, oldEnd - lineEnd);
    }
    if (insert) {
        text.insert(lineEnd, "\nhttp-proxy " + out.server + ' ' + out.port);
    }
    out.text = text;
    return out;
}

ConfigOutcome WriteClientConfig(const QString& templateDir, const QString& outputDir,
                                const ConnectionRequest& request) {
    const QString templatePath = templateDir + kTemplateName;
    const QString clientPath = outputDir + kClientName;
    if (!QFileInfo::exists(templatePath)) {
        return {ConfigStatus::kTemplateMissing, QStringLiteral("找不到 ") + templatePath};
    }
    QByteArray templateText;
    if (!ReadConfigFile(templatePath, templateText)) {
        return {ConfigStatus::kOpenFailed, QStringLiteral("无法读取 ") + templatePath};
    }
    const bool proxied = !request.proxyHost.isEmpty() || !request.proxyPort.isEmpty();
    const ProxyTemplateText withProxy =
        TemplateTextWithProxy(templateText, proxied ? kProxyManual : kProxyNone, request.proxyHost,
                              request.proxyPort, QByteArray());
    switch (withProxy.status) {
        case ProxyTemplateText::Status::kOk:
            break;
        case ProxyTemplateText::Status::kMarkerMissing:
            // A template without the marker takes no proxy; without one it is used as it is.
            if (proxied) {
                return {ConfigStatus::kRefused,
                        QStringLiteral("template.ovpn 中没有代理标记行, 无法使用代理")};
            }
            break;
        case ProxyTemplateText::Status::kRefused:
            return {ConfigStatus::kRefused, withProxy.error};
    }
    const QByteArray& base =
        withProxy.status == ProxyTemplateText::Status::kOk ? withProxy.text : templateText;
    const ConfigText config =
        ClientConfigText(base, request.address, request.port, request.protocol);
    if (!config.Ok()) {
        return {ConfigStatus::kRefused, config.error};
    }
    if (!ReplaceFile(clientPath, config.text)) {
        return {ConfigStatus::kOpenFailed, QStringLiteral("无法写入 ") + clientPath};
    }
    return {};
}

}  // namespace rideze
