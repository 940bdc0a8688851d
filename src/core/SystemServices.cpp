/*
 * Brings a named system service to the running state, and with it the services IPsec needs.
 * EnsureServiceRunning works through the platform's service control. It opens the service and
 * returns at once when the service already runs; otherwise it sets automatic start, starts the
 * service, then polls its state until it runs, a query fails or the deadline passes.
 * EnsureIpsecServices applies it to PolicyAgent, then to IKEEXT when the system's major version is
 * known and at least 6.
 */
#include "core/SystemServices.h"

#include <QThread>
#include <chrono>

#include "platform/OsInfo.h"
#include "platform/Platform.h"
#include "platform/ServiceControl.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

bool EnsureServiceRunning(const QString& name, ServicePolling polling) {
    ServiceControl& scm = platform::services();
    // A failure to open returns false without a message box; only the later failures show one.
    if (!scm.Open(name)) {
        return false;
    }
    const std::optional<ServiceState> state = scm.QueryState(name);
    if (!state) {
        platform::messageBox().Show(QStringLiteral("查询状态失败"));
        return false;
    }
    if (*state == ServiceState::Running) {
        return true;
    }
    if (!scm.SetAutomaticStart(name)) {
        platform::messageBox().Show(QStringLiteral("设置服务自动失败"));
        return false;
    }
    if (!scm.Start(name)) {
        platform::messageBox().Show(QStringLiteral("服务启动失败"));
        return false;
    }
    // The deadline is fixed once, after Start succeeds. With the defaults (250 ms interval, 30000
    // ms wait) that is roughly 120 polls at most.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(polling.maxWaitMs);
    for (;;) {
        const std::optional<ServiceState> now = scm.QueryState(name);
        if (!now) {
            return false;
        }
        if (*now == ServiceState::Running) {
            return true;
        }
        // The deadline is checked after each query, so a service that reports Running just as time
        // runs out still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(polling.intervalMs));
    }
}

bool EnsureIpsecServices() {
    if (!EnsureServiceRunning(QStringLiteral("PolicyAgent"))) {
        return false;
    }
    const std::optional<int> major = platform::os().MajorVersion();
    // An unknown version counts as below 6, so IKEEXT is skipped and the result is true.
    if (major && *major >= 6) {
        return EnsureServiceRunning(QStringLiteral("IKEEXT"));
    }
    return true;
}

}  // namespace rideze
