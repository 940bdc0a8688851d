#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "platform/NetworkMonitor.h"

namespace rideze {

// Connecting without a click: at start after the login, and on networks the user does not
// trust.

// What the client connects to by itself once the user has logged in (setting
// "connect_at_start": "0", "1" or "2"; anything else reads as off).
enum class StartConnect { Off, LastServer, Fastest };
StartConnect StartConnectOf(const QByteArray& stored);
QByteArray StoredStartConnect(StartConnect mode);

// A network the user trusts, known by its UUID; the name is only shown.
struct TrustedNetwork {
    QString uuid;
    QString name;
    bool operator==(const TrustedNetwork&) const = default;
};
// The setting "trusted_networks": entries "UUID:NAME" joined by ",", the name in Base64
// (URL alphabet) of its UTF-8 so that any name fits in one INI value. Entries whose UUID or
// name fails IsConnectionUuid or IsNetworkName (platform/NetworkMonitor.h) are dropped, and so is a
// second entry of one UUID. Formatting keeps the entries that fit in one value the settings file
// gives back whole (kMaxTrustedNetworksBytes); those after it are left out.
inline constexpr qsizetype kMaxTrustedNetworksBytes = 1000;
QList<TrustedNetwork> ParseTrustedNetworks(const QByteArray& stored);
QByteArray FormatTrustedNetworks(const QList<TrustedNetwork>& networks);
QStringList TrustedUuids(const QList<TrustedNetwork>& networks);

// When to connect because the network changed: the user asked for it, the primary
// connection is not one of the trusted ones, and nothing of a tunnel is under way. Each
// network the machine moves to is decided once; a decision that must wait (no login yet, a box
// or window asks the user something) is made when the wait ends, if the network is still the
// same. It never ends a tunnel: a trusted network leaves a running one alone.
class UntrustedNetworkRule {
public:
    struct State {
        bool enabled = false;     // setting "connect_untrusted"
        bool loggedIn = false;    // the main window is up after a login
        bool tunnelBusy = false;  // a tunnel is up, being made, or being ended
        bool userBusy = false;    // a box or a modal window is open
        QStringList trusted;      // UUIDs
    };

    // The primary connection is now `uuid` (empty: none). Whether to connect now.
    bool OnNetworkChanged(const QString& uuid, const State& state);
    // Something that made the last decision wait may have ended. Whether to connect now.
    bool OnReady(const State& state);
    QString Network() const { return network_; }
    // A decision waits for OnReady.
    bool Pending() const { return pending_; }

private:
    bool Decide(const State& state);

    QString network_;
    bool pending_ = false;
};

}  // namespace rideze
