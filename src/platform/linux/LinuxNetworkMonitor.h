#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>

#include "platform/NetworkMonitor.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace rideze {

// NetworkManager on the bus it is given (the program's: the system bus): its PrimaryConnection
// and the change signal of it, the active connection's Id and Uuid, and the profiles of its
// Settings (ListConnections, then GetSettings' connection.id and connection.uuid). Every call
// is asynchronous, so a slow or stuck manager never holds the window. Without the manager
// nothing is known and nothing is asked; it is read again when it comes onto the bus.
class LinuxNetworkMonitor : public QObject, public NetworkMonitor {
    Q_OBJECT
public:
    // `log` gets one line when the manager is absent or goes, and about an answer it refuses
    // (each text once in a row).
    explicit LinuxNetworkMonitor(QDBusConnection bus, std::function<void(const QString&)> log = {});
    ~LinuxNetworkMonitor() override;

    Network Primary() const override { return primary_; }
    QList<Network> Known() const override { return known_; }
    // Whether the manager owns its name on the bus (as last heard).
    bool Present() const { return present_; }

private slots:
    void OnManagerProperties(const QString& interface, const QVariantMap& changed,
                             const QStringList& invalidated);
    void OnProfilesChanged();

private:
    void Appeared();
    void Vanished();
    void ReadPrimary();
    void ReadKnown();
    void Note(const QString& line);
    // Sends `call` and hands the answer (or the error) to `done` on this thread, unless the
    // monitor is gone by then.
    void Ask(const QDBusMessage& call, std::function<void(const QDBusMessage&)> done);

    QDBusConnection bus_;
    std::function<void(const QString&)> log_;
    QDBusServiceWatcher* watcher_ = nullptr;
    bool present_ = false;
    Network primary_;
    QList<Network> known_;
    // Each read counts up; an answer to an older one is dropped.
    std::uint64_t primaryRead_ = 0;
    std::uint64_t knownRead_ = 0;
    QString lastNote_;
};

}  // namespace rideze
