/*
 * Asks logind over D-Bus to reboot the machine, on the system bus or on the bus at busAddress_,
 * and reports only whether the message went out.
 */
#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/linux/LinuxServices.h"

namespace rideze {

LogindRestart::LogindRestart(QString busAddress) : busAddress_(std::move(busAddress)) {}

bool LogindRestart::Restart() {
    const QString name = QStringLiteral("rideze-restart");
    // connectToBus under a fixed name hands back the connection already open under that name, so
    // repeated calls share one connection.
    QDBusConnection bus = busAddress_.isEmpty() ? QDBusConnection::systemBus()
                                                : QDBusConnection::connectToBus(busAddress_, name);
    if (!bus.isConnected()) {
        if (!busAddress_.isEmpty()) {
            QDBusConnection::disconnectFromBus(name);  // the next call tries afresh
        }
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Reboot"));
    // interactive: polkit may ask the user rather than refuse at once.
    call << true;
    call.setInteractiveAuthorizationAllowed(true);
    return bus.send(call);
}

}  // namespace rideze
