#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rideze {

// What the connection controller and the tunnel engines share: the protocol and route-mode
// tables, the request an engine is started with, the engines' interfaces and what they
// report. The connection state itself is the controller's alone (ConnectionController).

// The protocol index: 0 "PPTP", 1 "L2TP", 2 "OVPN-UDP", 3 "OVPN-TCP", 4 "OVPN-UDP+",
// 5 "OVPN-TCP+", 6 "IPSEC", 7 "SSH", 8 "SSH+", 9 "NULL" (no server selected).
inline constexpr int kProtocolCount = 10;
inline constexpr int kNoProtocol = 9;
QString ProtocolName(int index);         // "NULL" outside 0..9
int ProtocolIndex(const QString& name);  // -1 for a name that is no protocol

// ---- Route modes --------------------------------------------------------------------------

enum RouteMode : int { kRouteAbroad = 0, kRouteGlobal = 1, kRouteSpecified = 2 };
inline constexpr int kRouteModeCount = 3;

struct RouteModeControls {
    const char* radio;  // "radio_route_abroad", …
    const char* label;  // label control, also the language key of the mode's name
    const char* tip;    // tool-tip language key
};
// Controls of mode 0..2; mode 0's for anything else.
RouteModeControls RouteModeControlsOf(int mode);
// Mode of a radio or label control name, -1 for any other name.
int RouteModeOfControl(const QString& controlName);

// ---- The request an engine is started with ------------------------------------------------

// Filled by the controller for each attempt and handed to the engine by value, so an engine
// never reads state another thread may change.
struct ConnectionRequest {
    QString address;  // dotted IPv4 address of the chosen server
    QString port;     // only for the OpenVPN protocols
    int protocol = kNoProtocol;
    int routeMode = kRouteGlobal;
    // The account's credentials as the settings hold them when the attempt starts.
    QByteArray user;
    QByteArray password;
    // The proxy the OpenVPN protocols go through: a host and a port, both empty for none.
    QString proxyHost;
    QString proxyPort;
    // The dial-up protocols: the user's DNS switch (setting "use_dns" exactly "true") and
    // whether L2TP may use IPsec, as both stand when the attempt starts.
    bool useDns = false;
    bool ipsecAllowed = true;
    // Every tunnel: nothing but the tunnel (and the server, DHCP and, when allowed, the local
    // networks) may pass from the start of the attempt until the user disconnects.
    bool blockOutsideTunnel = false;
    bool allowLocalNetworks = false;
    // The user's own name servers for the tunnel (settings "use_dns" exactly "true" and
    // "defaultdns"), in place of those the server pushes; empty: the pushed ones.
    QStringList dnsServers;
};
// A copy that shares no text with `request`. An engine keeps one for its worker thread: Qt's
// shared texts are released by whichever thread drops the last reference, partly inside the
// uninstrumented Qt library, which hides the ordering from the thread sanitizer.
ConnectionRequest UnsharedCopy(const ConnectionRequest& request);

// ---- Engines ------------------------------------------------------------------------------

enum class EngineKind { None, DialUp, OpenVpn, Ipsec };
// Dial-up for 0 and 1, OpenVPN for 2 to 5, IPsec for 6, none for the rest.
EngineKind EngineOf(int protocol);
inline bool UsesOfferPort(int protocol) {
    return EngineOf(protocol) == EngineKind::OpenVpn;
}

// Each start returns at once; the work runs on the engine's own worker, which reports
// through EngineCallbacks. Starts and stops are called on the controller's thread.
class DialUpEngine {
public:
    virtual ~DialUpEngine() = default;
    virtual void StartConnect(const ConnectionRequest& request) = 0;
    virtual void StartHangUp() = 0;
};

class OpenVpnEngine {
public:
    virtual ~OpenVpnEngine() = default;
    virtual void StartConnect(const ConnectionRequest& request) = 0;
    virtual void StartStop() = 0;
};

// Made on the first IPsec attempt and kept.
class IpsecEngine {
public:
    virtual ~IpsecEngine() = default;
    virtual void Start(const ConnectionRequest& request) = 0;
    virtual void Stop() = 0;
};

// A modal box an engine raises: its layout ("ok"), the language key of its text and the value
// that fills the text's "#". The receiver shows it owned by the main window and returns once it
// is closed; the engine waits for that.
struct EngineBox {
    QString kind = QStringLiteral("ok");
    QString key;
    QString value;
};
using ModalMessage = std::function<void(const EngineBox& box)>;

// What an engine reports. Engines call these from any thread; the receiver must run them on
// its own thread in call order (see PostedEngineCallbacks). An attempt ends with exactly one
// of OnConnected (followed later by OnDisconnected(true)), OnConnectFailed or
// OnDisconnected(false).
class EngineCallbacks {
public:
    virtual ~EngineCallbacks() = default;
    // A language key for the status line; shown as is when it has no text.
    virtual void SetStatusText(const QString& key) = 0;
    // The tunnel is up. `tunnelAddress` is the local IPv4 address inside the tunnel as 8-bit
    // text ("10.8.0.6"), empty when the engine could not find it.
    virtual void OnConnected(const QByteArray& tunnelAddress) = 0;
    // The attempt failed; `message` is ready to show.
    virtual void OnConnectFailed(const QString& message) = 0;
    // The tunnel (dropped = true: it was up) or the attempt (false) ended.
    virtual void OnDisconnected(bool dropped) = 0;
    // Why the running attempt is failing, a key of core/FailureReason.h; sent before the
    // attempt's end, which it explains.
    virtual void OnFailureReason(const QString& /*key*/) {}
    // The name servers the server gave the tunnel (unchecked text), before OnConnected.
    virtual void OnTunnelDns(const QStringList& /*servers*/) {}
};

// Queues calls from any thread and replays them on the owner thread, in the order they were
// made, against `target`. `wake` is called after each queued call (from the caller's thread);
// the window makes it post one Drain() to itself. Tests call Drain() directly.
class PostedEngineCallbacks final : public EngineCallbacks {
public:
    PostedEngineCallbacks(EngineCallbacks& target, std::function<void()> wake = {});

    void SetStatusText(const QString& key) override;
    void OnConnected(const QByteArray& tunnelAddress) override;
    void OnConnectFailed(const QString& message) override;
    void OnDisconnected(bool dropped) override;
    void OnFailureReason(const QString& key) override;
    void OnTunnelDns(const QStringList& servers) override;

    // Owner thread only. Runs every call queued so far, including calls queued by the calls
    // it runs; returns how many ran.
    std::size_t Drain();
    std::size_t Pending() const;

private:
    void Push(std::function<void(EngineCallbacks&)> call);

    EngineCallbacks& target_;
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<std::function<void(EngineCallbacks&)>> queue_;
};

}  // namespace rideze
