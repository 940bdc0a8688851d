#include "helper/Authorizer.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QVariantMap>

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
constexpr uint kAllowUserInteraction = 1;

}  // namespace

}  // namespace rideze

Q_DECLARE_METATYPE(rideze::PolkitSubject)
Q_DECLARE_METATYPE(rideze::PolkitResult)

namespace rideze {

PolkitAuthorizer::PolkitAuthorizer(QDBusConnection bus) : bus_(std::move(bus)) {
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

void PolkitAuthorizer::Check(const QString& action, const QString& busName,
                             std::function<void(bool allowed)> done) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("CheckAuthorization"));
    PolkitSubject subject;
    subject.kind = QStringLiteral("system-bus-name");
    subject.details.insert(QStringLiteral("name"), busName);
    call << QVariant::fromValue(subject) << action << QVariant::fromValue(QMap<QString, QString>())
         << kAllowUserInteraction << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCheckTimeoutMs), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         const QDBusPendingReply<PolkitResult> reply = *finished;
                         done(!reply.isError() && reply.value().authorized);
                         finished->deleteLater();
                     });
}

}  // namespace rideze
