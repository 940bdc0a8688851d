#include "core/BrowserProxySnapshot.h"

#include <QString>
#include <mutex>
#include <optional>

#include "core/Log.h"
#include "platform/BrowserProxySettings.h"
#include "platform/Platform.h"

namespace rideze {

namespace {

struct ProxySnapshot {
    std::mutex mutex;
    QByteArray value;
};

ProxySnapshot& proxySnapshot() {
    static ProxySnapshot* p = new ProxySnapshot;  // never destroyed: workers may read it at exit
    return *p;
}

}  // namespace

QByteArray BrowserProxy() {
    std::lock_guard lock(proxySnapshot().mutex);
    return proxySnapshot().value;
}

void SnapshotBrowserProxy() {
    const std::optional<BrowserProxyConfig> config = platform::browserProxy().CurrentUser();
    if (!config) {
        return;
    }
    if (!config->proxy.isEmpty()) {
        {
            std::lock_guard lock(proxySnapshot().mutex);
            proxySnapshot().value = config->proxy.toLocal8Bit();
        }
        WriteLog(QStringLiteral("代理情况:") + config->proxy);
    } else {
        WriteLog(QStringLiteral("代理情况:未使用代理"));
    }
}

}  // namespace rideze
