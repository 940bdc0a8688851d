#pragma once

#include <QString>
#include <QStringList>

namespace rideze {

// The name servers of a tunnel, in force for as long as the tunnel is up.
//
// Contract: Apply puts `servers` (1 to 3 dotted IPv4 addresses, checked here again: a refused
// list changes nothing) in force for the tunnel device `device`; with `routeAll` every
// look-up goes to them, otherwise they come first. Applying again replaces what is in force
// and keeps what was there before the first Apply. Restore puts back what was there before;
// it also undoes what a killed previous run applied, and does nothing when nothing was
// applied. Calls come from one thread at a time.
class TunnelDns {
public:
    virtual ~TunnelDns() = default;
    virtual bool Apply(const QString& device, const QStringList& servers, bool routeAll,
                       QString& error) = 0;
    virtual bool Restore(QString& error) = 0;
};

// At most this many name servers: what resolv.conf takes.
inline constexpr int kMaxTunnelDnsServers = 3;

}  // namespace rideze
