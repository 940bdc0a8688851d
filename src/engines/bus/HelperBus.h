#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "core/Connection.h"

namespace rideze::helperbus {

// The root service's place on the system bus. The interface name carries its version: a
// change that old callers could not follow gets a new name.
inline constexpr char kService[] = "net.rideze.Helper1";
inline constexpr char kPath[] = "/net/rideze/Helper1";
inline constexpr char kInterface[] = "net.rideze.Helper1";

// Errors of the interface besides the bus's own org.freedesktop.DBus.Error.AccessDenied.
inline constexpr char kErrorInvalidArgument[] = "net.rideze.Helper1.Error.InvalidArgument";
inline constexpr char kErrorBusy[] = "net.rideze.Helper1.Error.Busy";
inline constexpr char kErrorNotOwner[] = "net.rideze.Helper1.Error.NotOwner";
inline constexpr char kErrorFailed[] = "net.rideze.Helper1.Error.Failed";

// The polkit actions that guard the methods (data/helper/net.rideze.helper.policy).
inline constexpr char kActionConnect[] = "net.rideze.helper.connect";
inline constexpr char kActionTools[] = "net.rideze.helper.tools";
inline constexpr char kActionUpdate[] = "net.rideze.helper.update";

// The interface's members (data/helper/net.rideze.Helper1.xml holds their arguments). The
// service, the window program and the command line name them only through these; helper_bus_test
// checks them against the file, and the file against the running service.
inline constexpr char kMethodConnect[] = "Connect";
inline constexpr char kMethodDisconnect[] = "Disconnect";
inline constexpr char kMethodState[] = "State";
inline constexpr char kMethodAnswerBox[] = "AnswerBox";
inline constexpr char kMethodFlushDns[] = "FlushDns";
inline constexpr char kMethodRepairRoutes[] = "RepairRoutes";
inline constexpr char kMethodRemoveTunnelDevice[] = "RemoveTunnelDevice";
inline constexpr char kMethodRemoveIpsecFiles[] = "RemoveIpsecFiles";
inline constexpr char kMethodWriteHostsEntry[] = "WriteHostsEntry";
inline constexpr char kMethodProbeBatch[] = "ProbeBatch";
inline constexpr char kMethodApplicationDirectory[] = "ApplicationDirectory";
inline constexpr char kMethodInstallUpdate[] = "InstallUpdate";
// The tunnel's details for its owner (and root): when it came up, its device's bytes and
// rates. Details takes one reading; WatchDetails(true) has DetailsChanged sent to the caller
// at most once a second until WatchDetails(false), the tunnel's end or the caller leaving.
inline constexpr char kMethodDetails[] = "Details";
inline constexpr char kMethodWatchDetails[] = "WatchDetails";
// The programs of the caller's control group go around the tunnel (way 1) or alone through it
// (way 2) until the tunnel ends.
inline constexpr char kMethodRouteGroup[] = "RouteGroup";
inline constexpr int kWayBypass = 1;
inline constexpr int kWayThrough = 2;

// To the owner of the tunnel, as its engine reports.
inline constexpr char kSignalStatusText[] = "StatusText";
inline constexpr char kSignalConnected[] = "Connected";
inline constexpr char kSignalConnectFailed[] = "ConnectFailed";
inline constexpr char kSignalDisconnected[] = "Disconnected";
// Why the owner's attempt is failing: one language key of core/FailureReason.h, before the
// attempt's ConnectFailed or Disconnected.
inline constexpr char kSignalFailureReason[] = "FailureReason";
// The owner's tunnel that was up no longer carries the traffic and is being made again: one
// key of core/FailureReason.h (IsReconnectReasonKey) that says why. Connected follows when it
// does again, Disconnected when it ends.
inline constexpr char kSignalReconnecting[] = "Reconnecting";
inline constexpr char kSignalBox[] = "Box";
inline constexpr char kSignalOpenVpnLog[] = "OpenVpnLog";
// To the caller of a removal, and of a probe batch.
inline constexpr char kSignalToolStatus[] = "ToolStatus";
inline constexpr char kSignalProbeResult[] = "ProbeResult";
inline constexpr char kSignalProbeDone[] = "ProbeDone";
// To a caller that watches the tunnel's details.
inline constexpr char kSignalDetailsChanged[] = "DetailsChanged";
// To everyone.
inline constexpr char kSignalStateChanged[] = "StateChanged";

inline constexpr const char* kMethods[] = {kMethodConnect,
                                           kMethodDisconnect,
                                           kMethodState,
                                           kMethodAnswerBox,
                                           kMethodFlushDns,
                                           kMethodRepairRoutes,
                                           kMethodRemoveTunnelDevice,
                                           kMethodRemoveIpsecFiles,
                                           kMethodWriteHostsEntry,
                                           kMethodProbeBatch,
                                           kMethodApplicationDirectory,
                                           kMethodInstallUpdate,
                                           kMethodDetails,
                                           kMethodWatchDetails,
                                           kMethodRouteGroup};
inline constexpr const char* kSignals[] = {
    kSignalStatusText,    kSignalConnected, kSignalConnectFailed, kSignalDisconnected,
    kSignalFailureReason, kSignalBox,       kSignalOpenVpnLog,    kSignalToolStatus,
    kSignalProbeResult,   kSignalProbeDone, kSignalStateChanged,  kSignalReconnecting,
    kSignalDetailsChanged};

// The most often DetailsChanged goes to a watcher.
inline constexpr int kDetailsIntervalMs = 1000;
// A rate in Details and DetailsChanged that is not known yet (the first reading, or the
// device's counters started again).
inline constexpr qint64 kRateUnknown = -1;

// The tunnel as the service reports it (State, StateChanged).
// Reconnecting: the tunnel was up and is being made again (its program restarts it, or its
// routes no longer send the traffic through it); the kill switch holds meanwhile.
enum class TunnelState : int {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Disconnecting = 3,
    Reconnecting = 4
};
inline constexpr int kLastTunnelState = static_cast<int>(TunnelState::Reconnecting);

// What a caller asks a tunnel with. Every field is checked by CheckConnect before anything is
// started or written; nothing of it is a path, a command line or configuration text.
struct ConnectArguments {
    QString address;                              // dotted IPv4, canonical spelling
    quint16 port = 0;                             // 1-65535
    qint32 protocol = WireValue(Protocol::None);  // a protocol the service has an engine for
    qint32 routeMode = kRouteGlobal;              // 0, 1 or 2
    QByteArray user;                              // the account's name as the settings hold it
    QByteArray password;                          // in clear; travels only to the tunnel program
    QString proxyHost;      // empty: no proxy; else a host label, a host name or dotted IPv4
    quint16 proxyPort = 0;  // 1-65535 with a host, 0 without
    QString language;       // "chs", "cht" or "eng": the language of the texts the service sends
    quint32 options = 0;    // kConnect… bits; no other bit
    // The user's own name servers for the tunnel: at most kMaxDnsServers dotted IPv4
    // addresses, each once; empty: those the server pushes.
    QStringList dnsServers;
};

// The most name servers a tunnel takes (resolv.conf's own limit).
inline constexpr int kMaxDnsServers = 3;

// The switches of an attempt that the user's settings hold (ConnectArguments::options).
inline constexpr quint32 kConnectUseDns = 0x1;        // the user's DNS for the tunnel
inline constexpr quint32 kConnectIpsecAllowed = 0x2;  // L2TP carried in IPsec
// The kill switch: only the tunnel passes until the owner disconnects; with the second bit,
// the local networks as well.
inline constexpr quint32 kConnectBlockOutside = 0x4;
inline constexpr quint32 kConnectAllowLocalNetworks = 0x8;
inline constexpr quint32 kConnectOptionsMask =
    kConnectUseDns | kConnectIpsecAllowed | kConnectBlockOutside | kConnectAllowLocalNetworks;

// Why the service refuses `arguments`, naming the value; nullopt when they are acceptable.
// `servedProtocol` tells which protocols the service has an engine for.
std::optional<QString> CheckConnect(const ConnectArguments& arguments,
                                    bool (*servedProtocol)(Protocol));

// The longest user name and password the service takes (the tunnel programs' own limit is
// below it; a longer value is an error, never cut silently).
inline constexpr int kMaxCredentialBytes = 255;

// The request an engine is started with, from checked arguments.
ConnectionRequest RequestOf(const ConnectArguments& arguments);

}  // namespace rideze::helperbus
