#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/Protocol.h"

namespace rideze {

// What the connection controller and the tunnel engines share: the protocol and route-mode
// tables, the request an engine is started with, the engines' interfaces and what they
// report. The connection state itself is the controller's alone (ConnectionController).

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
    Protocol protocol = Protocol::None;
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

// What a running tunnel was asked with, as another program of its owner may learn it from the
// root service: nothing known is Protocol::None, route mode -1 and no server.
struct TunnelAsked {
    Protocol protocol = Protocol::None;
    int routeMode = -1;
    QString server;      // the server's dotted IPv4 address
    QString serverName;  // what the asker's own catalogue calls that server; empty: unknown

    bool Known() const { return protocol != Protocol::None; }
    friend bool operator==(const TunnelAsked&, const TunnelAsked&) = default;
};

// ---- Engines ------------------------------------------------------------------------------

// Every tunnel engine: the service's OpenVPN, dial-up and IPsec engines, and the window
// program's proxy of the service. Each call returns at once; the work runs on the engine's
// own worker, which reports through EngineCallbacks. Calls come on the owner's thread.
class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;
    // Starts an attempt for `request`; it ends with one report of its end (EngineCallbacks).
    virtual void Start(const ConnectionRequest& request) = 0;
    // The user's disconnect: a tunnel that is up is ended in order, an attempt cut short.
    virtual void Stop() = 0;
    // Ends at once, without the tunnel's own goodbye: its owner is gone or the service stops.
    virtual void Abort() = 0;
    // The way out of the machine changed while the tunnel is up (another network): an engine
    // whose program does not notice that by itself makes its connection afresh. True when it
    // does (it reports the tunnel again once it is up).
    virtual bool NetworkChanged() { return false; }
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

// A tool's progress as language keys: they go to the main window's status line (the tunnel
// device's check) or the settings window's (the removals); the caller decides which.
using StatusReport = std::function<void(const QString& key)>;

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
    // text ("10.8.0.6"), empty when the engine could not find it; `device` the network device
    // that carries it ("rideze0", "ppp1"), empty where the engine runs elsewhere (the window
    // program's proxy of the service).
    virtual void OnConnected(const QByteArray& tunnelAddress, const QString& device) = 0;
    // The attempt failed; `message` is ready to show.
    virtual void OnConnectFailed(const QString& message) = 0;
    // The tunnel (dropped = true: it was up) or the attempt (false) ended.
    virtual void OnDisconnected(bool dropped) = 0;
    // Why the running attempt is failing, a key of core/FailureReason.h; sent before the
    // attempt's end, which it explains.
    virtual void OnFailureReason(const QString& /*key*/) {}
    // The name servers the server gave the tunnel (unchecked text), before OnConnected.
    virtual void OnTunnelDns(const QStringList& /*servers*/) {}
    // The tunnel that was up no longer carries the traffic and is being made again (the
    // tunnel program restarts it, or its routes went around it); `reasonKey` is a language
    // key that says why. OnConnected follows when it carries the traffic again, otherwise
    // OnDisconnected(true).
    virtual void OnReconnecting(const QString& /*reasonKey*/) {}
};

// Queues calls from any thread and replays them on the owner thread, in the order they were
// made, against `target`. `wake` is called after each queued call (from the caller's thread);
// the window makes it post one Drain() to itself. Tests call Drain() directly.
class PostedEngineCallbacks final : public EngineCallbacks {
public:
    PostedEngineCallbacks(EngineCallbacks& target, std::function<void()> wake = {});

    void SetStatusText(const QString& key) override;
    void OnConnected(const QByteArray& tunnelAddress, const QString& device) override;
    void OnConnectFailed(const QString& message) override;
    void OnDisconnected(bool dropped) override;
    void OnFailureReason(const QString& key) override;
    void OnTunnelDns(const QStringList& servers) override;
    void OnReconnecting(const QString& reasonKey) override;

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
