/*
 * Runs the settings window's system tools through the root service as asynchronous bus calls, each
 * with a watcher owned by this object that hands the reply back once, on this object's thread.
 * Bus() makes the connection from the factory on first use and subscribes to the service's
 * tool-status signal there. For a removal, StartRemoval stores the status callback before the call
 * goes out, OnToolStatus passes keys to it while the call runs, and the reply handler clears it
 * before calling `done`. Yes/no tools share CallBool, and the two removals read a string reply. A
 * call that fails on the bus becomes a text for the user through RemoteCallFailure.
 */
#include "engines/remote/RemoteTools.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "core/Allowlists.h"
#include "core/Language.h"
#include "core/Log.h"
#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"
#include "engines/remote/RemoteEngines.h"

namespace rideze {

namespace {

// polkit may ask for an administrator's password meanwhile.
constexpr int kToolTimeoutMs = 5 * 60 * 1000;

// The IPsec removal's last status key when it ended well.
bool RemovalSucceeded(const QString& lastKey) {
    // The IPsec removal answers with its last status key, and only these two keys count as
    // success. Any other key, an empty one included, gives `ok` false with an empty failure text,
    // because the service answered but the removal did not end well.
    return lastKey == QLatin1String("str_tap_uninstallok") ||
           lastKey == QLatin1String("str_tap_uninstall");
}

}  // namespace

// Only the factory is kept, so no bus is opened until the first tool call.
RemoteTools::RemoteTools(std::function<QDBusConnection()> bus) : busFactory_(std::move(bus)) {}

RemoteTools::~RemoteTools() = default;

void RemoteTools::LiftKillSwitch() {
    LiftIdleKillSwitch(Bus(), kToolTimeoutMs, this);
}

// Each tool call goes through here, so the status subscription exists before any removal sends
// status keys.
QDBusConnection& RemoteTools::Bus() {
    if (!bus_) {
        bus_.emplace(busFactory_());
        // The signal is subscribed only together with creating the connection, so one object holds
        // a single subscription however many calls it makes.
        bus_->connect(
            QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
            QString::fromLatin1(helperbus::kInterface),
            QString::fromLatin1(helperbus::kSignalToolStatus), this, SLOT(OnToolStatus(QString)));
    }
    return *bus_;
}

void RemoteTools::CallBool(const QDBusMessage& call, ToolAnswer done) {
    // The watcher has this object as its parent, so destroying the object drops any answer still
    // pending. The five-minute timeout leaves time for a polkit password prompt.
    auto* watcher = new QDBusPendingCallWatcher(AsyncCall(Bus(), call, kToolTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<bool> reply = *finished;
                // The watcher is deleted later because this code runs inside its own signal.
                finished->deleteLater();
                if (reply.isError()) {
                    done(false, RemoteCallFailure(reply.error().name(), reply.error().message()));
                } else {
                    done(reply.value(), {});
                }
            });
}

void RemoteTools::FlushDns(ToolAnswer done) {
    CallBool(HelperCall(helperbus::kMethodFlushDns), std::move(done));
}

void RemoteTools::RepairRoutes(ToolAnswer done) {
    CallBool(HelperCall(helperbus::kMethodRepairRoutes), std::move(done));
}

void RemoteTools::WriteHostsEntry(const QString& address, ToolAnswer done) {
    // The address is checked here first, so `done` runs before this method returns and nothing is
    // sent on the bus.
    if (!IsDottedIpv4(address)) {
        done(false, QStringLiteral("not a dotted IPv4 address: ") + Quoted(address));
        return;
    }
    QDBusMessage call = HelperCall(helperbus::kMethodWriteHostsEntry);
    call << address;
    CallBool(call, std::move(done));
}

void RemoteTools::RemoveTunnelDevice(ToolStatus status, DeviceRemovalAnswer done) {
    QDBusPendingCallWatcher* watcher =
        StartRemoval(helperbus::kMethodRemoveTunnelDevice, std::move(status));
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                const QDBusPendingReply<QString> reply = *finished;
                finished->deleteLater();
                // The status callback is cleared before `done` runs, so status keys that arrive
                // after the reply reach no one.
                status_ = nullptr;
                DeviceRemoval removal;
                if (reply.isError()) {
                    // Failed: the service tried; anything else kept it from trying.
                    if (reply.error().name() != QLatin1String(helperbus::kErrorFailed)) {
                        removal.failure =
                            RemoteCallFailure(reply.error().name(), reply.error().message());
                    }
                } else if (const QString device = reply.value(); device.isEmpty()) {
                    // An empty device name means there was nothing to remove. Any non-empty answer
                    // must pass IsDeviceName before it is shown.
                    removal.outcome = DeviceRemoval::Outcome::NothingToRemove;
                } else if (IsDeviceName(device)) {
                    removal.outcome = DeviceRemoval::Outcome::Removed;
                    removal.device = device;
                } else {
                    // Only a device name reaches the user's screen.
                    removal.failure = TextOr(Lang(QStringLiteral("cli_bad_service_answer")),
                                             QStringLiteral("the service's answer is no device"));
                }
                // `removal` starts as Failed, so every branch that sets no outcome reports a
                // failure.
                done(removal);
            });
}

void RemoteTools::RemoveIpsecFiles(ToolStatus status, ToolAnswer done) {
    CallRemoval(helperbus::kMethodRemoveIpsecFiles, std::move(status), std::move(done));
}

QDBusPendingCallWatcher* RemoteTools::StartRemoval(const char* method, ToolStatus status) {
    // The callback is stored before the call is sent, so status keys from this removal are not
    // lost.
    status_ = std::move(status);
    return new QDBusPendingCallWatcher(AsyncCall(Bus(), HelperCall(method), kToolTimeoutMs), this);
}

void RemoteTools::CallRemoval(const char* method, ToolStatus status, ToolAnswer done) {
    QDBusPendingCallWatcher* watcher = StartRemoval(method, std::move(status));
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

// Status keys that arrive while no removal is running are ignored.
void RemoteTools::OnToolStatus(const QString& key) {
    if (status_) {
        status_(key);
    }
}

}  // namespace rideze
