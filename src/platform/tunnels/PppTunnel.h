#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "platform/tunnels/DialTunnel.h"
#include "platform/tunnels/TiedSpawner.h"

namespace rideze {

// PPTP (pppd driving pptp through its pty option) and L2TP (xl2tpd starting pppd, optionally
// inside an IPsec transport). StartPppTunnel (DialTunnel.h) is the entry point; what follows is
// what it is built from, open to tests and to the service.

// Brings up the IPsec transport that an L2TP tunnel with a pre-shared key runs inside. Returns
// an owner whose release ends the transport, or nullptr with `error` set.
using IpsecTransportStart =
    std::function<std::shared_ptr<void>(const QString& serverAddress, const QString& preSharedKey,
                                        const DialPaths& paths, unsigned& error)>;

// StartPppTunnel with the IPsec transport supplied by the caller. pppd and xl2tpd are started
// through `tied` while it exists, so that they get SIGTERM when it goes (the service holds
// one for its life); without it they are started plainly.
std::unique_ptr<DialTunnel> StartPppTunnelWith(const DialEntry& entry, const DialPaths& paths,
                                               DialNotifier notifier, unsigned& error,
                                               IpsecTransportStart ipsec,
                                               std::weak_ptr<TiedSpawner> tied = {});

// A PPP tunnel as StartPppTunnel makes it; the service may ask it for the DNS server.
class PppTunnel : public DialTunnel {
public:
    // The DNS server the tunnel is to use (the entry's, dotted IPv4), empty when the entry
    // names none. pppd is never asked to install the peer's: the root service applies DNS.
    virtual QString DnsAddress() const = 0;
};

// Why `entry` (with `paths`) cannot go into a PPP configuration, or an empty text when every
// value passed its allowlist.
QString PppEntryProblem(const DialEntry& entry, const DialPaths& paths);

// The IPv4 address `server` stands for: itself when it is a dotted IPv4 address, else the first
// address the hosts file gives the name. Empty when there is none (names are never resolved
// any other way).
QString ResolveThroughHostsFile(const QString& server, const QString& hostsFile);

// pppd's exit status (see pppd(8)) as the error of a dial that had not connected.
// `linkUp`: pppd had the link to the peer (the tunnel's control connection) when it ended.
unsigned PppExitError(int exitStatus, bool linkUp);

}  // namespace rideze
