#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "engines/bus/HelperBus.h"
#include "platform/AppRoutes.h"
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

// A kill switch as the state file records it, and read back. The record holds the policy
// without tunnel devices (a successor never lets a predecessor's device through).
QJsonObject KillSwitchRecord(const FirewallPolicy& killSwitch);
// nullopt when `record` is not one KillSwitchRecord writes: a value missing, of the wrong
// type or out of range.
std::optional<FirewallPolicy> KillSwitchFromRecord(const QJsonObject& record);
// What holds when a recorded kill switch cannot be read: nothing but loopback and the tunnels'
// devices passes, so the fault keeps the traffic in rather than letting it out.
FirewallPolicy StrictestKillSwitch();

// The control group `path` (below the cgroup v2 hierarchy mounted at `cgroupRoot`, as
// /proc/PID/cgroup shows it, with or without its leading '/') as one whose programs the caller
// `uid` may route the way `way` names (1: around the tunnel, 2: through it): a group of the
// allowed names that exists as a folder of its own (no link leads there) and that `uid`
// owns, as the user's own service manager owns the groups it makes for the user; root may
// name any group but the root. nullopt with `error` saying why not.
std::optional<AppGroup> CheckAppGroup(const QString& cgroupRoot, const QString& path, uint uid,
                                      int way, QString& error);

// The filter in force: the kill switch (none: nothing blocked), IPv6 blocked or not, and the
// device of the tunnel that is up (empty: none is up), which alone passes, with the packets
// of `passMarks` (the programs the user routes around the tunnel or through it) and without
// those of `blockMark` (0: none; what goes around it because a program goes through it).
FirewallPolicy FilterFor(const FirewallPolicy* killSwitch, bool blockIpv6,
                         const QString& tunnelDevice,
                         const std::vector<std::uint32_t>& passMarks = {},
                         std::uint32_t blockMark = 0);

// The name servers a tunnel uses: the user's own when there are any (CheckConnect passed
// them), else those the server pushed that are canonical dotted IPv4 and pass the system's
// check, each once, at most kMaxDnsServers. Pushed entries left out go to `dropped`.
QStringList TunnelDnsFor(const QStringList& userDns, const QStringList& pushedDns,
                         QStringList& dropped);

// An address whose route tells whether the traffic the route mode promises to the tunnel goes
// through it; `what` names it in a reason.
struct RouteProbe {
    std::uint32_t address = 0;  // network byte order
    const char* what = "";
};

// Addresses outside every home prefix, one in each half of the address space that the tunnels'
// 0.0.0.0/1 and 128.0.0.0/1 cover.
inline constexpr char kForeignProbeLow[] = "17.0.0.1";
inline constexpr char kForeignProbeHigh[] = "199.0.0.1";

// The addresses the kernel must route through the tunnel's device while a tunnel of
// `routeMode` is up: any address in route mode 1, a foreign one in mode 0 (the home prefixes
// go around the tunnel), a home one in mode 2. `homeProbe` is an address of the first home
// prefix of the installed route list (nullopt: the list is empty, and mode 2 promises
// nothing that can be checked).
std::vector<RouteProbe> RouteProbesFor(int routeMode, std::optional<std::uint32_t> homeProbe);

// An address inside the first prefix a route list file adds ("ADD a.b.c.d MASK m.m.m.m …"
// lines; ';' starts a comment): the prefix's first host. nullopt when the text has none.
std::optional<std::uint32_t> FirstRouteHost(const QByteArray& routeList);

}  // namespace rideze
