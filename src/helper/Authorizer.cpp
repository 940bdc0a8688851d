/*
 * Asks polkitd over the system bus whether a bus name may perform an action, and reports the yes
 * or no to a callback. Hand-written marshalling maps polkit's subject and result structures, and
 * the constructor registers it with QtDBus. Check wraps the callback in a shared pointer and
 * starts Ask with four tries. Ask sends CheckAuthorization asynchronously with user interaction
 * allowed; if polkitd did not answer, it sends again after a short delay with one try fewer. Every
 * other error, the last unanswered try and every refusal give false, and each of them is logged
 * with polkit's reason.
 */
#include "helper/Authorizer.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QTimer>
#include <QVariantMap>
#include <memory>

#include "core/Log.h"

namespace rideze {

namespace {

// polkit's subject: a kind and its details, (sa{sv}).
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

// polkit's answer: (bba{ss}).
struct PolkitResult {
    bool authorized = false;
    bool challenge = false;
    QMap<QString, QString> details;
};

// The field order in these four operators must match the signatures (sa{sv}) and (bba{ss}), or
// demarshalling fails.
QDBusArgument& operator<<(QDBusArgument& out, const PolkitSubject& subject) {
    out.beginStructure();
    out << subject.kind << subject.details;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PolkitSubject& subject) {
    in.beginStructure();
    in >> subject.kind >> subject.details;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const PolkitResult& result) {
    out.beginStructure();
    out << result.authorized << result.challenge << result.details;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PolkitResult& result) {
    in.beginStructure();
    in >> result.authorized >> result.challenge >> result.details;
    in.endStructure();
    return in;
}

// How long polkit may take, an agent's password dialog included.
constexpr int kCheckTimeoutMs = 5 * 60 * 1000;
// This is polkit's CheckAuthorization flag that allows an authentication agent to prompt the user.
constexpr uint kAllowUserInteraction = 1;
// polkitd may be between two runs (a restart, its start by the bus): asked again a few times
// a moment apart, under a second in all.
constexpr int kUnreachableTries = 4;
// Four tries have three gaps of 250 ms, which makes 750 ms of waiting in all.
constexpr int kRetryDelayMs = 250;

// Errors that say polkitd did not get or answer the question, rather than that it said no.
bool PolkitUnreachable(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::NoReply:
        case QDBusError::Timeout:
        case QDBusError::TimedOut:
        case QDBusError::Disconnected:
        case QDBusError::ServiceUnknown:
            return true;
        default:
            // NameHasNoOwner is not among the types handled above, so it is matched by its name.
            return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

// Builds "key=value" pairs in the map's key order, with each value passed through Quoted and the
// pairs joined by spaces.
QString DetailsText(const QMap<QString, QString>& details) {
    QStringList parts;
    for (auto it = details.cbegin(); it != details.cend(); ++it) {
        parts.append(it.key() + u'=' + Quoted(it.value()));
    }
    return parts.join(u' ');
}

}  // namespace

}  // namespace rideze

Q_DECLARE_METATYPE(rideze::PolkitSubject)
Q_DECLARE_METATYPE(rideze::PolkitResult)

namespace rideze {

PolkitAuthorizer::PolkitAuthorizer(QDBusConnection bus) : bus_(std::move(bus)) {
    // The types must be registered before QVariant::fromValue and the typed reply can marshal
    // them.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

void PolkitAuthorizer::Check(const QString& action, const QString& busName,
                             std::function<void(bool allowed)> done) {
    // The shared pointer lets each retry lambda carry the same callback by copy.
    Ask(action, busName, kUnreachableTries,
        std::make_shared<std::function<void(bool)>>(std::move(done)));
}

void PolkitAuthorizer::Ask(const QString& action, const QString& busName, int tries,
                           std::shared_ptr<std::function<void(bool allowed)>> done) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("CheckAuthorization"));
    PolkitSubject subject;
    // The subject names the caller by its bus name, so polkit judges the process that owns that
    // name.
    subject.kind = QStringLiteral("system-bus-name");
    subject.details.insert(QStringLiteral("name"), busName);
    // The arguments are the subject, the action, an empty details map, the flags and an empty
    // cancellation id.
    call << QVariant::fromValue(subject) << action << QVariant::fromValue(QMap<QString, QString>())
         << kAllowUserInteraction << QString();
    // The watcher has no parent and is freed only by deleteLater in its handler.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCheckTimeoutMs), nullptr);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished,
        [this, action, busName, tries, done](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<PolkitResult> reply = *finished;
            // Every refusal says in the service's log why polkit gave it.
            if (reply.isError()) {
                const QDBusError error = reply.error();
                const QString why =
                    Quoted(error.name(), 128) + QStringLiteral(": ") + Quoted(error.message(), 256);
                // With four tries, the calls run at tries 4, 3, 2 and 1, so a fourth error from an
                // unreachable polkitd gives false instead of another retry.
                if (PolkitUnreachable(error) && tries > 1) {
                    WriteLog(QStringLiteral("polkit did not answer for %1 (%2); asking again")
                                 .arg(action, why));
                    QTimer::singleShot(kRetryDelayMs, [this, action, busName, tries, done] {
                        Ask(action, busName, tries - 1, done);
                    });
                    return;
                }
                WriteLog(QStringLiteral("polkit could not decide %1 for %2: %3")
                             .arg(action, busName, why));
                (*done)(false);
                return;
            }
            const PolkitResult result = reply.value();
            // When `challenge` is true, polkit would have allowed the action after authentication
            // that no agent provided.
            if (!result.authorized) {
                WriteLog(QStringLiteral("polkit refused %1 for %2%3%4")
                             .arg(action, busName,
                                  result.challenge
                                      ? QStringLiteral(" (it asks for authentication, which no "
                                                       "agent gave)")
                                      : QString(),
                                  result.details.isEmpty()
                                      ? QString()
                                      : QStringLiteral(": ") + DetailsText(result.details)));
            }
            (*done)(result.authorized);
        });
}

}  // namespace rideze
