#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/Connection.h"

namespace rideze::test {

// Engine reports as text, in order: "status:KEY", "connected", "failed:TEXT", "ended:0|1",
// "reason:KEY", "reconnecting:KEY".
class EngineRecorder final : public EngineCallbacks {
public:
    void SetStatusText(const QString& key) override { Add("status:" + key); }
    void OnConnected(const QByteArray& tunnelAddress, const QString& device) override {
        {
            std::lock_guard lock(mutex_);
            tunnelAddress_ = QByteArray(tunnelAddress.constData(), tunnelAddress.size());
            device_ = QString(device.constData(), device.size());
        }
        Add(QStringLiteral("connected"));
    }
    void OnConnectFailed(const QString& message) override { Add("failed:" + message); }
    void OnDisconnected(bool dropped) override {
        Add(dropped ? QStringLiteral("ended:1") : QStringLiteral("ended:0"));
    }
    void OnFailureReason(const QString& key) override { Add("reason:" + key); }
    void OnReconnecting(const QString& key) override { Add("reconnecting:" + key); }
    // Kept apart from the events: engines report them beside the steps, not as one.
    void OnTunnelDns(const QStringList& servers) override {
        std::lock_guard lock(mutex_);
        tunnelDns_.clear();
        for (const QString& server : servers) {
            tunnelDns_.append(QString(server.constData(), server.size()));
        }
        dnsBeforeConnected_ =
            std::find(events_.begin(), events_.end(), QStringLiteral("connected")) == events_.end();
    }

    // A copy of its own: the list is never shared with the engine's threads, which would
    // look like a race to ThreadSanitizer through Qt's uninstrumented reference counting.
    QStringList Events() const {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const QString& event : events_) {
            out.append(event);
        }
        return out;
    }
    bool Has(const QString& event) const { return Events().contains(event); }
    // The tunnel address of the last "connected".
    QByteArray TunnelAddress() const {
        std::lock_guard lock(mutex_);
        return QByteArray(tunnelAddress_.constData(), tunnelAddress_.size());
    }
    // The device the last OnConnected named.
    QString Device() const {
        std::lock_guard lock(mutex_);
        return QString(device_.constData(), device_.size());
    }
    // The name servers of the last report, and whether it came before "connected".
    QStringList TunnelDns() const {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const QString& server : tunnelDns_) {
            out.append(QString(server.constData(), server.size()));
        }
        return out;
    }
    bool DnsBeforeConnected() const {
        std::lock_guard lock(mutex_);
        return dnsBeforeConnected_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        tunnelDns_.clear();
        dnsBeforeConnected_ = false;
    }
    bool Ended() const {
        const QStringList events = Events();
        return events.contains("ended:0") || events.contains("ended:1") ||
               std::any_of(events.begin(), events.end(),
                           [](const QString& e) { return e.startsWith("failed:"); });
    }

private:
    void Add(const QString& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    mutable std::mutex mutex_;
    std::vector<QString> events_;
    QByteArray tunnelAddress_;
    QString device_;
    QStringList tunnelDns_;
    bool dnsBeforeConnected_ = false;
};

}  // namespace rideze::test
