/*
 * Turns the settings' proxy mode into a host and port. Manual mode takes the typed values, system
 * mode splits the browser's proxy list, and any other mode gives an empty endpoint.
 */
#include "core/ProxySetting.h"

#include "core/TextConversions.h"

namespace rideze {

QByteArray BrowserProxyHttpPart(const QByteArray& browserProxy) {
    const qsizetype at = browserProxy.indexOf("http=");
    if (at < 0) {
        return browserProxy;
    }
    const qsizetype start = at + 5;
    // The search for ';' starts at the entry, so an earlier entry's ';' is not taken:
    // "https=B:Q;http=A:P" gives "A:P".
    const qsizetype end = browserProxy.indexOf(';', at);
    return end < 0 ? browserProxy.mid(start) : browserProxy.mid(start, end - start);
}

ProxyEndpoint ProxyOfSettings(const ClientSettings& settings, const QByteArray& browserProxy) {
    // The mode text is trimmed and parsed; text that is not a number parses as 0, which means no
    // proxy.
    switch (settings.proxy_mode.trimmed().toInt()) {
        case kProxyManual:
            return {AnsiToWide(settings.proxy_addr), AnsiToWide(settings.proxy_port)};
        case kProxySystem: {
            const QByteArray hostPort = BrowserProxyHttpPart(browserProxy);
            if (hostPort.isEmpty()) {
                return {};
            }
            // Without ":" there is no port; the endpoint is refused where it is checked.
            const qsizetype colon = hostPort.lastIndexOf(':');
            return {AnsiToWide(colon < 0 ? hostPort : hostPort.left(colon)),
                    AnsiToWide(colon < 0 ? QByteArray() : hostPort.mid(colon + 1))};
        }
        default:
            return {};
    }
}

}  // namespace rideze
