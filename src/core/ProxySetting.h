#pragma once

#include <QByteArray>
#include <QString>

#include "core/Settings.h"

namespace rideze {

// The proxy the OpenVPN protocols go through, as the settings choose it. The settings window
// keeps the choice in the settings; each attempt takes the proxy in force into its request.

// Proxy modes of the settings window ("proxy_mode").
enum ProxyMode : int { kProxyNone = 0, kProxySystem = 1, kProxyManual = 2 };

// A proxy's host and port as typed or configured; both empty for none. Unchecked: whoever
// writes them into a configuration checks them first.
struct ProxyEndpoint {
    QString host;
    QString port;
    bool IsSet() const { return !host.isEmpty() || !port.isEmpty(); }
};

// The "http=" entry of a browser proxy list ("http=A:P;https=…" → "A:P"); the whole value
// when it has none.
QByteArray BrowserProxyHttpPart(const QByteArray& browserProxy);

// The proxy in force: the manual host and port for mode 2, the "http=" part of
// `browserProxy` (split at its last ":") for mode 1, none otherwise.
ProxyEndpoint ProxyOfSettings(const ClientSettings& settings, const QByteArray& browserProxy);

}  // namespace rideze
