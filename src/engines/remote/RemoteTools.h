#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusPendingCallWatcher;
#include <QString>
#include <functional>
#include <optional>

namespace rideze {

// How a tool of the root service ended: `ok` as the service answered, or `failure`, the text
// for a call that was refused or could not be made (then `ok` is false).
using ToolAnswer = std::function<void(bool ok, const QString& failure)>;
using ToolStatus = std::function<void(const QString& key)>;

// How the removal of the tunnel device ended.
struct DeviceRemoval {
    enum class Outcome { Removed, NothingToRemove, Failed };
    Outcome outcome = Outcome::Failed;
    QString device;   // Removed: the device the service removed (a device name, checked)
    QString failure;  // Failed: why, for the user; empty when the service tried and failed
};
using DeviceRemovalAnswer = std::function<void(const DeviceRemoval& removal)>;

// The settings window's tools that change the system, done by the root service: the DNS
// flush, the route repair, the removal of the tunnel device and of the IPsec files. Lives on the
// thread that runs its connection's events (the window thread); answers come there, once per call.
// A call still open when the object goes is dropped with it.
class RemoteTools final : public QObject {
    Q_OBJECT

public:
    // `bus` is asked for at the first call (the system bus; tests give a private one).
    explicit RemoteTools(std::function<QDBusConnection()> bus);
    ~RemoteTools() override;

    void FlushDns(ToolAnswer done);
    void RepairRoutes(ToolAnswer done);
    // `status` gets the service's status keys as the removal goes on; `done` then gets what it
    // did: the device it removed, nothing to remove, or why it failed.
    void RemoveTunnelDevice(ToolStatus status, DeviceRemovalAnswer done);
    // The same for the IPsec pieces the client placed (UninstallIpsecDrivers).
    void RemoveIpsecFiles(ToolStatus status, ToolAnswer done);
    // Makes the hosts file map the service's host name to `address` (WriteHostsEntry); `done`
    // gets whether the file was written. An address the service would refuse (not dotted IPv4)
    // is not sent: `done` gets the refusal at once.
    void WriteHostsEntry(const QString& address, ToolAnswer done);
    // Lifts the user's kill switch when it holds without a tunnel (LiftIdleKillSwitch).
    void LiftKillSwitch();

private Q_SLOTS:
    void OnToolStatus(const QString& key);

private:
    QDBusConnection& Bus();
    void CallBool(const QDBusMessage& call, ToolAnswer done);
    void CallRemoval(const char* method, ToolStatus status, ToolAnswer done);
    QDBusPendingCallWatcher* StartRemoval(const char* method, ToolStatus status);

    std::function<QDBusConnection()> busFactory_;
    std::optional<QDBusConnection> bus_;
    ToolStatus status_;
};

}  // namespace rideze
