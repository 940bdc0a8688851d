#pragma once

#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

#include "platform/TunnelDns.h"

namespace rideze {

// The name servers in force in memory, every call recorded. Safe from any thread.
class FakeTunnelDns : public TunnelDns {
public:
    struct InForce {
        QString device;
        QStringList servers;
        bool routeAll = false;
    };

    // Makes every later Apply fail with this text; empty: succeed.
    void Fail(QString error);
    std::optional<InForce> Applied() const;
    // "apply DEVICE SERVER,SERVER route-all|first" or "restore" per call, in order.
    QStringList Calls() const;

    bool Apply(const QString& device, const QStringList& servers, bool routeAll,
               QString& error) override;
    bool Restore(QString& error) override;

private:
    mutable std::mutex mutex_;
    std::optional<InForce> inForce_;
    QStringList calls_;
    QString failure_;
};

}  // namespace rideze
