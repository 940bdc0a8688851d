#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "engines/bus/HelperBus.h"
#include "platform/Firewall.h"

namespace rideze {

// What the service puts in force around a tunnel, decided without touching anything: the
// kill switch of an attempt and the name servers of a tunnel that is up.

// A dotted IPv4 address in network byte order; nullopt for any other text.
std::optional<std::uint32_t> Ipv4Of(const QString& dotted);

// The kill switch of an attempt with `arguments` (checked by CheckConnect): the server on the
// ports and IP protocols its protocol uses, the proxy when it is given by address. A proxy by
// name is left out (the service never looks names up) and said in `note`.
FirewallPolicy KillSwitchFor(const helperbus::ConnectArguments& arguments, QString& note);

// The filter in force: the kill switch (none: nothing blocked), IPv6 blocked or not, and the
// device of the tunnel that is up (empty: none is up), which alone passes.
FirewallPolicy FilterFor(const FirewallPolicy* killSwitch, bool blockIpv6,
                         const QString& tunnelDevice);

// The name servers a tunnel uses: the user's own when there are any (CheckConnect passed
// them), else those the server pushed that are canonical dotted IPv4 and pass the system's
// check, each once, at most kMaxDnsServers. Pushed entries left out go to `dropped`.
QStringList TunnelDnsFor(const QStringList& userDns, const QStringList& pushedDns,
                         QStringList& dropped);

}  // namespace rideze
