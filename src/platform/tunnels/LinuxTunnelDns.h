#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/TunnelDns.h"

namespace rideze {

// The tunnel's name servers on Linux. Where systemd-resolved runs (org.freedesktop.resolve1
// on `bus`), they are set on the tunnel's link through its bus interface, with the routing
// domain "~." when every look-up goes to them, and the link is reverted at the end.
// Otherwise `resolvConf` is replaced atomically (a temporary file beside it, then a rename);
// what was there is kept first in `keptCopy` (a root-only folder of the service's own that
// outlives the service: its bytes, or the link itself when it is a symbolic link) and put
// back the same way. Marker files beside `keptCopy` remember a resolved link or a missing
// resolv.conf, so that a killed run is undone at the next start. Without a bus, only
// `resolvConf` is used.
class LinuxTunnelDns final : public TunnelDns {
public:
    LinuxTunnelDns(std::optional<QDBusConnection> bus,
                   QString resolvConf = QStringLiteral("/etc/resolv.conf"),
                   QString keptCopy = QStringLiteral("/var/lib/rideze/resolv.conf.kept"));
    bool Apply(const QString& device, const QStringList& servers, bool routeAll,
               QString& error) override;
    bool Restore(QString& error) override;

private:
    bool ResolvedRuns() const;
    bool ApplyResolved(int ifindex, const QStringList& servers, bool routeAll, QString& error);
    bool RevertResolved(QString& error);
    bool ApplyFile(const QStringList& servers, bool routeAll, QString& error);
    bool RestoreFile(QString& error);
    bool KeepOriginal(QString& error);

    std::optional<QDBusConnection> bus_;
    QString resolvConf_;
    QString keptCopy_;
    QString linkMarker_;    // the ifindex resolved was given servers for
    QString absentMarker_;  // there was no resolv.conf before
};

// The text written into resolv.conf for `servers`, which must have passed their check.
// Unless `routeAll`, the IPv4 name servers of `original` follow them (up to three in all).
QByteArray ResolvConfText(const QStringList& servers, bool routeAll, const QByteArray& original);

// Whether `servers` may be applied: 1 to 3 dotted IPv4 addresses in canonical spelling, each
// once. Empty when they may, otherwise why not.
QString TunnelDnsServersError(const QStringList& servers);

}  // namespace rideze
