#include <QRegularExpression>
#include <QUrl>
#include <cstdlib>

#include "platform/linux/LinuxServices.h"

namespace rideze {

namespace {

// "scheme://user:pass@host:port/path" (or plain "host:port") → "host:port". Anything that is
// not a plain host and port gives an empty text, so nothing odd reaches a configuration file.
QString HostPort(const QString& value) {
    QString v = value.trimmed();
    if (v.isEmpty()) {
        return {};
    }
    if (!v.contains(QLatin1String("://"))) {
        v.prepend(QLatin1String("http://"));
    }
    const QUrl url(v, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    static const QRegularExpression kHost(QStringLiteral("^[A-Za-z0-9._-]+$"));
    if (!kHost.match(url.host()).hasMatch()) {
        return {};
    }
    return url.port() > 0 ? url.host() + u':' + QString::number(url.port()) : url.host();
}

QString Either(const LinuxBrowserProxy::Getenv& getenv, const char* lower, const char* upper) {
    const QString v = getenv(lower);
    return v.isEmpty() ? getenv(upper) : v;
}

}  // namespace

LinuxBrowserProxy::LinuxBrowserProxy()
    : getenv_([](const char* name) { return qEnvironmentVariable(name); }) {}

LinuxBrowserProxy::LinuxBrowserProxy(Getenv getenv) : getenv_(std::move(getenv)) {}

std::optional<BrowserProxyConfig> LinuxBrowserProxy::CurrentUser() {
    const QString http = HostPort(Either(getenv_, "http_proxy", "HTTP_PROXY"));
    const QString https = HostPort(Either(getenv_, "https_proxy", "HTTPS_PROXY"));
    BrowserProxyConfig config;
    if (!http.isEmpty() && (https.isEmpty() || https == http)) {
        config.proxy = https.isEmpty() ? QStringLiteral("http=") + http : http;
    } else if (http.isEmpty() && !https.isEmpty()) {
        config.proxy = QStringLiteral("https=") + https;
    } else if (!http.isEmpty()) {
        config.proxy = QStringLiteral("http=") + http + QStringLiteral(";https=") + https;
    }
    if (!config.proxy.isEmpty()) {
        QStringList bypass;
        for (const QString& host : Either(getenv_, "no_proxy", "NO_PROXY").split(u',')) {
            static const QRegularExpression kBypass(QStringLiteral("^[A-Za-z0-9.*:_/-]+$"));
            const QString h = host.trimmed();
            if (kBypass.match(h).hasMatch()) {
                bypass.append(h);
            }
        }
        config.bypass = bypass.join(u';');
    }
    return config;
}

}  // namespace rideze
