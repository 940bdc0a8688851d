/*
 * Reads the current user's browser proxy through the platform layer, logs whether one is set, and
 * returns it in the locale's 8-bit encoding; an unreadable setting returns empty without logging.
 */
#include "core/BrowserProxySnapshot.h"

#include <QString>
#include <optional>

#include "core/Log.h"
#include "platform/BrowserProxySettings.h"
#include "platform/Platform.h"

namespace rideze {

QByteArray SnapshotBrowserProxy() {
    const std::optional<BrowserProxyConfig> config = platform::browserProxy().CurrentUser();
    if (!config) {
        return {};
    }
    if (config->proxy.isEmpty()) {
        WriteLog(QStringLiteral("代理情况:未使用代理"));
        return {};
    }
    WriteLog(QStringLiteral("代理情况:") + config->proxy);
    return config->proxy.toLocal8Bit();
}

}  // namespace rideze
