// A window program reduced to its tunnel: connects through rideze-helper on the given bus with
// the window program's engine and prints what the engine reports, one line each
// ("status:KEY", "connected:ADDRESS", "failed:TEXT", "ended:0|1"). It runs until the attempt
// ends or it is killed; tests kill it to see what the service does when a caller vanishes.
//
//   rideze-tunnel-client BUS SERVER PORT PROTOCOL ROUTE-MODE USER
//
// The password comes from RIDEZE_TUNNEL_PASSWORD.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTextStream>
#include <cstdio>

#include "core/Connection.h"
#include "engines/remote/RemoteEngines.h"

namespace {

class Printer final : public rideze::EngineCallbacks {
public:
    void SetStatusText(const QString& key) override { Say("status:" + key); }
    void OnConnected(const QByteArray& tunnelAddress, const QString& /*device*/) override {
        Say("connected:" + QString::fromLatin1(tunnelAddress));
    }
    void OnConnectFailed(const QString& message) override {
        Say("failed:" + message);
        QCoreApplication::exit(1);
    }
    void OnDisconnected(bool dropped) override {
        Say(dropped ? QStringLiteral("ended:1") : QStringLiteral("ended:0"));
        QCoreApplication::exit(0);
    }

private:
    static void Say(const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() != 7) {
        QTextStream(stderr) << "usage: rideze-tunnel-client BUS SERVER PORT PROTOCOL ROUTE-MODE "
                               "USER"
                            << Qt::endl;
        return 2;
    }
    const QString bus = a[1];
    Printer printer;
    rideze::RemoteEnvironment environment;
    environment.bus = [bus] {
        return QDBusConnection::connectToBus(bus, QStringLiteral("tunnel-client"));
    };
    environment.language = [] { return QStringLiteral("eng"); };
    rideze::RemoteTunnelEngine engine(printer, environment);
    rideze::ConnectionRequest request;
    request.address = a[2];
    request.port = a[3];
    request.protocol = rideze::ProtocolFromWire(a[4].toInt()).value_or(rideze::Protocol::None);
    request.routeMode = a[5].toInt();
    request.user = a[6].toUtf8();
    request.password = qgetenv("RIDEZE_TUNNEL_PASSWORD");
    engine.Start(request);
    return app.exec();
}
