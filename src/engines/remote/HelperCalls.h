#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <functional>
#include <optional>

#include "core/Connection.h"
#include "engines/bus/HelperBus.h"

class QObject;

namespace rideze {

// A call of the root service's `method` (one of helperbus::kMethod…), arguments to follow.
QDBusMessage HelperCall(const char* method);

// Sends `call` and returns its pending answer. QtDBus never answers a call on a connection
// that is not connected (no bus at all); here such a call fails at once with the bus's error.
QDBusPendingCall AsyncCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs);

// The tunnel as the service's State tells it.
struct HelperState {
    helperbus::TunnelState state = helperbus::TunnelState::Idle;
    // Told only to the tunnel's owner (and root): to anyone else empty and 0.
    QString tunnelAddress;  // dotted IPv4 once the tunnel is up, else empty
    uint ownerUid = 0;      // whose tunnel it is; 0 while idle
    // The asker's own kill switch holds (for root: anyone's), with or without a tunnel.
    bool killSwitch = false;
    // What the tunnel was asked with (protocol, route mode, server address), told only to its
    // owner (and root); nothing known to anyone else, while idle, and from a service that
    // does not tell it yet.
    TunnelAsked asked;
};

// State's answer: the tunnel; or `error`, the bus error of a call that failed; or neither,
// when the answer is not one the service gives (other types, a state, address, protocol, route
// mode or server out of range, or a request told in part).
struct HelperStateReply {
    std::optional<HelperState> tunnel;
    QDBusError error;

    bool Failed() const { return error.isValid(); }
};

// The reading of a State call's answer (a reply or an error), as the functions below give it.
HelperStateReply HelperStateOf(const QDBusMessage& answer);

// Asks the service's State, waiting at most `timeoutMs` for the answer.
HelperStateReply QueryHelperState(const QDBusConnection& bus, int timeoutMs);
// The same without waiting: `done` gets the answer on `context`'s thread, and never once
// `context` is gone.
void QueryHelperState(const QDBusConnection& bus, int timeoutMs, QObject* context,
                      std::function<void(const HelperStateReply& reply)> done);

// The tunnel's details as Details and DetailsChanged tell them to its owner.
struct TunnelDetails {
    qint64 connectedSinceMs = 0;  // ms since the epoch; 0 while the tunnel is being made
    quint64 received = 0;
    quint64 sent = 0;
    // Bytes a second; nullopt while not known.
    std::optional<quint64> receivedPerSecond;
    std::optional<quint64> sentPerSecond;
};

// The details in `values` (Details' answer or DetailsChanged's arguments); nullopt unless
// they are five of the interface's types, a connection time of 0 or more and rates of -1
// (unknown) or more.
std::optional<TunnelDetails> TunnelDetailsOf(const QList<QVariant>& values);

// Asks the service's Details, waiting at most `timeoutMs`: the details, or nullopt with
// `error` set to why (the bus error's message, or an answer of another shape).
std::optional<TunnelDetails> QueryTunnelDetails(const QDBusConnection& bus, int timeoutMs,
                                                QString& error);

// Asks the service to end the tunnel or the attempt (Disconnect); the call's error, not valid
// when the service took it. The service answers once the end is under way; it is over when
// State says idle (StateChanged).
QDBusError RequestDisconnect(const QDBusConnection& bus, int timeoutMs);
// The same without waiting; `done`, when given, as for QueryHelperState.
void RequestDisconnect(const QDBusConnection& bus, int timeoutMs, QObject* context,
                       std::function<void(const QDBusError& error)> done = {});

// Asks the service to route the caller's control group `group` the way `way`
// (helperbus::kWayBypass or kWayThrough) while the tunnel lasts (RouteGroup); the call's error,
// not valid when the service took it.
QDBusError RequestRouteGroup(const QDBusConnection& bus, const QString& group, int way,
                             int timeoutMs);

// Lifts the asker's kill switch when it holds without a tunnel (State, then Disconnect); a
// tunnel that is up or being made is left alone. `done` (on `context`'s thread) gets whether
// a kill switch was lifted.
void LiftIdleKillSwitch(const QDBusConnection& bus, int timeoutMs, QObject* context,
                        std::function<void(bool lifted)> done = {});

}  // namespace rideze
