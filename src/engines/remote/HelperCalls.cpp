/*
 * Builds calls to the root service on D-Bus and reads their answers into checked structs.
 * HelperCall makes the message; AsyncCall sends it without waiting, or fails at once when the bus
 * is down. The blocking functions and the watcher-based ones both hand the answer to
 * HelperStateOf, TunnelDetailsOf or ErrorOf. Those readers leave the result empty for any argument
 * type or value outside the ranges they check. LiftIdleKillSwitch chains the asynchronous State
 * query into an asynchronous Disconnect.
 */
#include "engines/remote/HelperCalls.h"

#include <QDBusPendingCallWatcher>
#include <QObject>

#include "core/Allowlists.h"

namespace rideze {

namespace {

// The error of a call that failed; not valid for any other answer.
QDBusError ErrorOf(const QDBusMessage& answer) {
    // For any other message type (a reply, or an invalid message) the default QDBusError is
    // returned, which is not valid, so callers test isValid() for "no error".
    return answer.type() == QDBusMessage::ErrorMessage ? QDBusError(answer) : QDBusError();
}

// The request State tells: all of it or nothing (nullopt: neither, or out of range).
std::optional<TunnelAsked> AskedOf(int protocolValue, int routeMode, const QString& server) {
    // A nullopt protocol compares unequal to Protocol::None, so an unknown wire value passes this
    // test and is refused by the range check below.
    const std::optional<Protocol> protocol = ProtocolFromWire(protocolValue);
    if (protocol == Protocol::None) {
        // With no protocol the rest must be empty too: route mode -1 and no server give the empty
        // request, while for example None with route mode 0 is a request told in part and gives
        // nullopt.
        return routeMode == -1 && server.isEmpty() ? std::optional<TunnelAsked>(TunnelAsked{})
                                                   : std::nullopt;
    }
    // The route mode must lie in [0, kRouteModeCount) and the server must be dotted IPv4; a route
    // mode equal to kRouteModeCount is refused.
    if (!protocol || !IsDialable(*protocol) || routeMode < 0 || routeMode >= kRouteModeCount ||
        !IsDottedIpv4(server)) {
        return std::nullopt;
    }
    TunnelAsked asked;
    asked.protocol = *protocol;
    asked.routeMode = routeMode;
    asked.server = server;
    return asked;
}

}  // namespace

QDBusMessage HelperCall(const char* method) {
    return QDBusMessage::createMethodCall(
        QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
        QString::fromLatin1(helperbus::kInterface), QString::fromLatin1(method));
}

QDBusPendingCall AsyncCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
    if (!bus.isConnected()) {
        const QString why = bus.lastError().isValid() ? bus.lastError().message()
                                                      : QStringLiteral("no bus connection");
        // The pending call is already finished with a Disconnected error, so a watcher on it
        // reports at once instead of waiting out the timeout.
        return QDBusPendingCall::fromError(QDBusError(QDBusError::Disconnected, why));
    }
    return bus.asyncCall(call, timeoutMs);
}

HelperStateReply HelperStateOf(const QDBusMessage& answer) {
    HelperStateReply reply;
    // Set before the shape checks, so a failed call keeps its error and leaves tunnel empty.
    reply.error = ErrorOf(answer);
    const QList<QVariant> values = answer.arguments();
    // Seven values; four from a service that does not tell the request yet (one that runs on
    // until its restart after an update).
    if (answer.type() != QDBusMessage::ReplyMessage || (values.size() != 4 && values.size() != 7) ||
        values[0].metaType() != QMetaType::fromType<int>() ||
        values[1].metaType() != QMetaType::fromType<QString>() ||
        values[2].metaType() != QMetaType::fromType<uint>() ||
        values[3].metaType() != QMetaType::fromType<bool>()) {
        // A count other than 4 or 7, or another type in the first four, leaves both tunnel and
        // error empty when the call itself succeeded.
        return reply;
    }
    // A four-value answer keeps this empty request, the one a service that does not tell it stands
    // for.
    std::optional<TunnelAsked> asked = TunnelAsked{};
    if (values.size() == 7) {
        if (values[4].metaType() != QMetaType::fromType<int>() ||
            values[5].metaType() != QMetaType::fromType<int>() ||
            values[6].metaType() != QMetaType::fromType<QString>()) {
            return reply;
        }
        // The three extra values count only all together, through AskedOf.
        asked = AskedOf(values[4].toInt(), values[5].toInt(), values[6].toString());
        if (!asked) {
            return reply;
        }
    }
    const int state = values[0].toInt();
    HelperState tunnel;
    tunnel.tunnelAddress = values[1].toString();
    tunnel.ownerUid = values[2].toUInt();
    tunnel.killSwitch = values[3].toBool();
    // The state must lie between Idle and kLastTunnelState, the address must be empty or dotted
    // IPv4, and an idle tunnel must not report a known request.
    if (state < static_cast<int>(helperbus::TunnelState::Idle) ||
        state > helperbus::kLastTunnelState ||
        (!tunnel.tunnelAddress.isEmpty() && !IsDottedIpv4(tunnel.tunnelAddress)) ||
        (state == static_cast<int>(helperbus::TunnelState::Idle) && asked->Known())) {
        return reply;
    }
    // The cast comes after the range check, so the enum holds only a value from Idle to
    // kLastTunnelState.
    tunnel.state = static_cast<helperbus::TunnelState>(state);
    // asked is set here: it starts as the empty request and any nullopt returned early above.
    tunnel.asked = *asked;
    reply.tunnel = tunnel;
    return reply;
}

HelperStateReply QueryHelperState(const QDBusConnection& bus, int timeoutMs) {
    // Blocks the calling thread up to timeoutMs; a timeout comes back as an error message and so
    // lands in reply.error.
    return HelperStateOf(bus.call(HelperCall(helperbus::kMethodState), QDBus::Block, timeoutMs));
}

void QueryHelperState(const QDBusConnection& bus, int timeoutMs, QObject* context,
                      std::function<void(const HelperStateReply& reply)> done) {
    // The watcher is parented to context and the slot's receiver is context, so done never runs
    // once context is destroyed.
    auto* watcher = new QDBusPendingCallWatcher(
        AsyncCall(bus, HelperCall(helperbus::kMethodState), timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // deleteLater, because the watcher is still emitting the signal being
                         // handled.
                         finished->deleteLater();
                         // done is called without a check here, so this overload needs one.
                         done(HelperStateOf(finished->reply()));
                     });
}

std::optional<TunnelDetails> TunnelDetailsOf(const QList<QVariant>& values) {
    // Exact meta-type equality: an int where qlonglong is expected is refused, not converted.
    const auto is = [&values](qsizetype i, QMetaType type) { return values[i].metaType() == type; };
    const QMetaType signed64 = QMetaType::fromType<qlonglong>();
    const QMetaType unsigned64 = QMetaType::fromType<qulonglong>();
    if (values.size() != 5 || !is(0, signed64) || !is(1, unsigned64) || !is(2, unsigned64) ||
        !is(3, signed64) || !is(4, signed64)) {
        return std::nullopt;
    }
    const qlonglong since = values[0].toLongLong();
    const qlonglong receivedRate = values[3].toLongLong();
    const qlonglong sentRate = values[4].toLongLong();
    // kRateUnknown is the lowest rate allowed: -1 becomes nullopt, 0 and above are kept, and -2
    // refuses the whole set.
    if (since < 0 || receivedRate < helperbus::kRateUnknown || sentRate < helperbus::kRateUnknown) {
        return std::nullopt;
    }
    // Only values already checked to be at least the marker reach this, so the unsigned cast never
    // wraps a negative other than the marker.
    const auto rate = [](qlonglong value) {
        return value == helperbus::kRateUnknown ? std::nullopt
                                                : std::optional<quint64>(quint64(value));
    };
    TunnelDetails details;
    details.connectedSinceMs = since;
    details.received = values[1].toULongLong();
    details.sent = values[2].toULongLong();
    details.receivedPerSecond = rate(receivedRate);
    details.sentPerSecond = rate(sentRate);
    return details;
}

std::optional<TunnelDetails> QueryTunnelDetails(const QDBusConnection& bus, int timeoutMs,
                                                QString& error) {
    const QDBusMessage answer =
        bus.call(HelperCall(helperbus::kMethodDetails), QDBus::Block, timeoutMs);
    // An error answer gives the service's own message text.
    if (answer.type() == QDBusMessage::ErrorMessage) {
        error = answer.errorMessage();
        return std::nullopt;
    }
    std::optional<TunnelDetails> details;
    // Any other message type, such as an invalid message, leaves details empty and takes the shape
    // message below.
    if (answer.type() == QDBusMessage::ReplyMessage) {
        details = TunnelDetailsOf(answer.arguments());
    }
    if (!details) {
        error = QStringLiteral("the service's details are not of the expected shape");
    }
    return details;
}

QDBusError RequestDisconnect(const QDBusConnection& bus, int timeoutMs) {
    return ErrorOf(bus.call(HelperCall(helperbus::kMethodDisconnect), QDBus::Block, timeoutMs));
}

QDBusError RequestRouteGroup(const QDBusConnection& bus, const QString& group, int way,
                             int timeoutMs) {
    QDBusMessage call = HelperCall(helperbus::kMethodRouteGroup);
    // Appended in this order: the group, then the way.
    call << group << way;
    return ErrorOf(bus.call(call, QDBus::Block, timeoutMs));
}

void RequestDisconnect(const QDBusConnection& bus, int timeoutMs, QObject* context,
                       std::function<void(const QDBusError& error)> done) {
    auto* watcher = new QDBusPendingCallWatcher(
        AsyncCall(bus, HelperCall(helperbus::kMethodDisconnect), timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         // done is optional in this overload (defaults to empty).
                         if (done) {
                             done(finished->error());
                         }
                     });
}

void LiftIdleKillSwitch(const QDBusConnection& bus, int timeoutMs, QObject* context,
                        std::function<void(bool lifted)> done) {
    QueryHelperState(
        bus, timeoutMs, context,
        [bus, timeoutMs, context, done = std::move(done)](const HelperStateReply& reply) {
            // A failed or malformed State answer, a tunnel that is up or being made, or no kill
            // switch, all report that nothing was lifted.
            if (!reply.tunnel || !reply.tunnel->killSwitch ||
                reply.tunnel->state != helperbus::TunnelState::Idle) {
                if (done) {
                    done(false);
                }
                return;
            }
            // Lifted means the Disconnect call returned no valid error, that is the service took
            // it.
            RequestDisconnect(bus, timeoutMs, context, [done](const QDBusError& error) {
                if (done) {
                    done(!error.isValid());
                }
            });
        });
}

}  // namespace rideze
