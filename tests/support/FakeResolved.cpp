/*
 * Fakes systemd-resolved for tests. A worker thread connects to the bus under a fixed connection
 * name, registers a Manager virtual object at the resolve1 path, owns the service name and then
 * runs an event loop. Manager turns each incoming call into one text line, appends it to the
 * shared State under its mutex and replies. Start blocks until the thread reports whether setup
 * worked, and Stop quits the loop and joins the thread. State is held through a shared_ptr by the
 * object, the thread's lambda and Manager alike.
 */
#include "support/FakeResolved.h"

#include <arpa/inet.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <condition_variable>

namespace rideze::test {

namespace {

constexpr char kName[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";

// Joins an array of (family, bytes) structures as comma-separated address text. An entry whose
// family and length are not IPv4 with 4 bytes or IPv6 with 16 bytes leaves the text buffer zeroed,
// so it shows up as an empty item.
QString Addresses(const QDBusArgument& argument) {
    QStringList addresses;
    argument.beginArray();
    while (!argument.atEnd()) {
        qint32 family = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> family >> bytes;
        argument.endStructure();
        char text[INET6_ADDRSTRLEN] = {};
        if ((family == AF_INET && bytes.size() == 4) ||
            (family == AF_INET6 && bytes.size() == 16)) {
            inet_ntop(family, bytes.constData(), text, sizeof text);
        }
        addresses.append(QString::fromLatin1(text));
    }
    argument.endArray();
    return addresses.join(u',');
}

// Joins (domain, routeOnly) structures with commas, marking route-only ones with "~", so (".",
// true) gives "~.". An empty array gives an empty string, which handleMessage then leaves off the
// line.
QString Domains(const QDBusArgument& argument) {
    QStringList domains;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString domain;
        bool routeOnly = false;
        argument.beginStructure();
        argument >> domain >> routeOnly;
        argument.endStructure();
        domains.append((routeOnly ? QStringLiteral("~") : QString()) + domain);
    }
    argument.endArray();
    return domains.join(u',');
}

}  // namespace

// Every field is read and written under mutex, except thread, which only Start and Stop touch.
// ready means the worker has finished setting up, and started means that setup succeeded.
struct FakeResolved::State {
    std::mutex mutex;
    std::condition_variable changed;
    QStringList calls;
    bool lackDefaultRoute = false;
    bool started = false;
    bool ready = false;
    QThread* thread = nullptr;
};

namespace {

class Manager final : public QDBusVirtualObject {
public:
    explicit Manager(std::shared_ptr<FakeResolved::State> state) : state_(std::move(state)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> arguments = message.arguments();
        const QString member = message.member();
        QString line = member;
        if (!arguments.isEmpty()) {
            line += u' ' + QString::number(arguments[0].toInt());
        }
        if (arguments.size() > 1) {
            QString value;
            if (member == QLatin1String("SetLinkDNS")) {
                value = Addresses(arguments[1].value<QDBusArgument>());
            } else if (member == QLatin1String("SetLinkDomains")) {
                value = Domains(arguments[1].value<QDBusArgument>());
            } else {
                value = arguments[1].toBool() ? QStringLiteral("true") : QStringLiteral("false");
            }
            if (!value.isEmpty()) {
                line += u' ' + value;
            }
        }
        // With lackDefaultRoute set, SetLinkDefaultRoute is left unrecorded and gets an
        // UnknownMethod error reply. The lock is released before the reply is sent, and returning
        // true marks the message as handled.
        bool unknown = false;
        {
            std::lock_guard lock(state_->mutex);
            unknown = state_->lackDefaultRoute && member == QLatin1String("SetLinkDefaultRoute");
            if (!unknown) {
                state_->calls.append(line);
            }
        }
        connection.send(unknown ? message.createErrorReply(
                                      QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                      QStringLiteral("no such method"))
                                : message.createReply());
        return true;
    }

private:
    std::shared_ptr<FakeResolved::State> state_;
};

}  // namespace

FakeResolved::FakeResolved() : state_(std::make_shared<State>()) {}

FakeResolved::~FakeResolved() {
    Stop();
}

QString FakeResolved::BusPolicy(const QString& dir) {
    const QString path = QDir(dir).filePath(QStringLiteral("fake-resolved.conf"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <policy user=\"root\"><allow own=\"org.freedesktop.resolve1\"/></policy>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"org.freedesktop.resolve1\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    }
    return path;
}

bool FakeResolved::Start(const QString& address) {
    const std::shared_ptr<State> state = state_;
    const QString connectionName = QStringLiteral("fake-resolved");
    // Manager lives on the thread's stack, so it stays alive until after its object is
    // unregistered. The connection is reopened by name after the loop ends so that cleanup can
    // run.
    QThread* thread = QThread::create([state, address, connectionName] {
        bool ok = false;
        Manager manager(state);
        {
            QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
            ok = bus.isConnected() &&
                 bus.registerVirtualObject(QString::fromLatin1(kPath), &manager) &&
                 bus.registerService(QString::fromLatin1(kName));
        }
        {
            // ready is set whether or not setup succeeded, so Start also wakes when the connection
            // fails.
            std::lock_guard lock(state->mutex);
            state->started = ok;
            state->ready = true;
        }
        state->changed.notify_all();
        // On failure the loop is skipped, and the thread goes straight to cleanup and ends.
        if (ok) {
            QEventLoop loop;  // QThread::quit ends it
            loop.exec();
        }
        {
            QDBusConnection bus(connectionName);
            bus.unregisterService(QString::fromLatin1(kName));
            bus.unregisterObject(QString::fromLatin1(kPath));
        }
        QDBusConnection::disconnectFromBus(connectionName);
    });
    state_->thread = thread;
    thread->start();
    std::unique_lock lock(state_->mutex);
    // The predicate also covers a notify that arrives before the wait begins, as well as spurious
    // wakeups.
    state_->changed.wait(lock, [this] { return state_->ready; });
    return state_->started;
}

void FakeResolved::Stop() {
    // Returns at once when the object was never started or is already stopped, so the destructor
    // may follow an explicit Stop. wait joins the thread before it is deleted.
    if (state_->thread == nullptr) {
        return;
    }
    state_->thread->quit();
    state_->thread->wait();
    delete state_->thread;
    state_->thread = nullptr;
}

void FakeResolved::LackDefaultRoute(bool lack) {
    std::lock_guard lock(state_->mutex);
    state_->lackDefaultRoute = lack;
}

QStringList FakeResolved::Calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace rideze::test
