#include "engines/remote/RemoteTools.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"
#include "engines/remote/RemoteEngines.h"

namespace rideze {

namespace {

// polkit may ask for an administrator's password meanwhile.
constexpr int kToolTimeoutMs = 5 * 60 * 1000;

// The removal's last status key when it ended well.
bool RemovalSucceeded(const QString& lastKey) {
    return lastKey == QLatin1String("str_tap_uninstallok") ||
           lastKey == QLatin1String("str_tap_uninstall");
}

}  // namespace

RemoteTools::RemoteTools(std::function<QDBusConnection()> bus) : busFactory_(std::move(bus)) {}

RemoteTools::~RemoteTools() = default;

void RemoteTools::LiftKillSwitch() {
    LiftIdleKillSwitch(Bus(), kToolTimeoutMs, this);
}

QDBusConnection& RemoteTools::Bus() {
    if (!bus_) {
        bus_.emplace(busFactory_());
        bus_->connect(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface),
            QString::fromLatin1(helperbus::kSignalToolStatus), this, SLOT(OnToolStatus(QString)));
    }
    return *bus_;
}

void RemoteTools::CallBool(const char* method, ToolAnswer done) {
    auto* watcher =
        new QDBusPendingCallWatcher(AsyncCall(Bus(), HelperCall(method), kToolTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<bool> reply = *finished;
                finished->deleteLater();
                if (reply.isError()) {
                    done(false, RemoteCallFailure(reply.error().name(), reply.error().message()));
                } else {
                    done(reply.value(), {});
                }
            });
}

void RemoteTools::FlushDns(ToolAnswer done) {
    CallBool(helperbus::kMethodFlushDns, std::move(done));
}

void RemoteTools::RepairRoutes(ToolAnswer done) {
    CallBool(helperbus::kMethodRepairRoutes, std::move(done));
}

void RemoteTools::RemoveTunnelDevice(ToolStatus status, ToolAnswer done) {
    CallRemoval(helperbus::kMethodRemoveTunnelDevice, std::move(status), std::move(done));
}

void RemoteTools::RemoveIpsecFiles(ToolStatus status, ToolAnswer done) {
    CallRemoval(helperbus::kMethodRemoveIpsecFiles, std::move(status), std::move(done));
}

void RemoteTools::CallRemoval(const char* method, ToolStatus status, ToolAnswer done) {
    status_ = std::move(status);
    auto* watcher =
        new QDBusPendingCallWatcher(AsyncCall(Bus(), HelperCall(method), kToolTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<QString> reply = *finished;
                finished->deleteLater();
                status_ = nullptr;
                if (reply.isError()) {
                    done(false, RemoteCallFailure(reply.error().name(), reply.error().message()));
                } else {
                    done(RemovalSucceeded(reply.value()), {});
                }
            });
}

void RemoteTools::OnToolStatus(const QString& key) {
    if (status_) {
        status_(key);
    }
}

}  // namespace rideze
