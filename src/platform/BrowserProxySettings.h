#pragma once

#include <QString>
#include <optional>

namespace rideze {

// The current user's browser proxy, shaped like the Windows per-user proxy configuration:
// `proxy` is a proxy list ("host:port" for every scheme, or "http=host:port;https=host:port"),
// `bypass` the hosts that go direct. Both are empty when no proxy is configured.
struct BrowserProxyConfig {
    QString proxy;
    QString bypass;
};

class BrowserProxySettings {
public:
    virtual ~BrowserProxySettings() = default;
    // nullopt when the configuration cannot be read.
    virtual std::optional<BrowserProxyConfig> CurrentUser() = 0;
};

}  // namespace rideze
