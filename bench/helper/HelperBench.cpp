// The window program's side of rideze-helper, timed, for openvpn/run.sh and helper/run.sh:
//
//   rideze-helper-bench connect BUS ADDRESS PORT PROTOCOL USER PASSWORD
//       Time from StartConnect to the service's report of a working tunnel, in milliseconds (to
//       0.01 ms); then the tunnel is taken down again.
//   rideze-helper-bench roundtrip BUS COUNT
//       COUNT calls of State(), one after the other; prints the median and the 90th
//       percentile of one call's round trip in microseconds.
//   rideze-helper-bench authorized BUS COUNT
//       The same for Disconnect() without a tunnel: a call the service asks polkit about
//       (unless the caller is root) and that then does nothing.
//
// BUS is the address of the bus the service is on. Prints the numbers, or a reason and exit
// status 1.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/Connection.h"
#include "engines/bus/HelperBus.h"
#include "engines/remote/RemoteEngines.h"

namespace {

using Clock = std::chrono::steady_clock;

class Waiter final : public rideze::EngineCallbacks {
public:
    void SetStatusText(const QString&) override {}
    void OnConnected(const QByteArray&, const QString&) override { Set(1); }
    void OnConnectFailed(const QString& message) override {
        std::fprintf(stderr, "failed: %s\n", qPrintable(message));
        Set(2);
    }
    void OnDisconnected(bool) override { Set(2); }

    // 1 when the tunnel came up, 2 when the attempt ended, 0 on time-out; runs the events.
    int Wait(int timeoutMs) {
        if (state_ == 0) {
            QTimer::singleShot(timeoutMs, &loop_, &QEventLoop::quit);
            loop_.exec();
        }
        const int state = state_;
        state_ = 0;
        return state;
    }

private:
    void Set(int state) {
        state_ = state;
        loop_.quit();
    }
    QEventLoop loop_;
    int state_ = 0;
};

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int Connect(const QDBusConnection& bus, char** argv) {
    rideze::ConnectionRequest request;
    request.address = QString::fromLatin1(argv[3]);
    request.port = QString::fromLatin1(argv[4]);
    request.protocol =
        rideze::ProtocolFromName(QString::fromLatin1(argv[5])).value_or(rideze::Protocol::None);
    request.routeMode = rideze::kRouteGlobal;
    request.user = argv[6];
    request.password = argv[7];

    Waiter waiter;
    rideze::RemoteEnvironment environment;
    environment.bus = [bus] { return bus; };
    environment.showBox = [](const rideze::EngineBox& box) {
        std::fprintf(stderr, "box: %s\n", qPrintable(box.key));
    };
    environment.log = [](const QByteArray&, bool) {};
    environment.language = [] { return QStringLiteral("eng"); };
    rideze::RemoteTunnelEngine engine(waiter, std::move(environment));
    // As the main window does once it is up, before any click.
    engine.Prepare();
    const auto start = Clock::now();
    engine.Start(request);
    const int state = waiter.Wait(60000);
    const double took = Since(start);
    if (state != 1) {
        std::fprintf(stderr, "helper: no tunnel\n");
        return 1;
    }
    std::printf("%.2f\n", took);
    engine.Stop();
    waiter.Wait(30000);
    return 0;
}

int RoundTrip(const QDBusConnection& bus, const QString& method, int count) {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(rideze::helperbus::kService),
                                       QString::fromLatin1(rideze::helperbus::kPath),
                                       QString::fromLatin1(rideze::helperbus::kInterface), method);
    std::vector<long long> micros;
    micros.reserve(static_cast<size_t>(count));
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        timer.start();
        const QDBusMessage reply = bus.call(call);
        micros.push_back(timer.nsecsElapsed() / 1000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(method), qPrintable(reply.errorMessage()));
            return 1;
        }
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%lld %lld\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? argv[1] : "";
    if (!((mode == "connect" && argc == 8) ||
          ((mode == "roundtrip" || mode == "authorized") && argc == 4))) {
        std::fprintf(stderr,
                     "usage: rideze-helper-bench connect BUS ADDRESS PORT PROTOCOL USER PASSWORD\n"
                     "       rideze-helper-bench roundtrip|authorized BUS COUNT\n");
        return 2;
    }
    const QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[2]), QStringLiteral("bench"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no bus at %s\n", argv[2]);
        return 1;
    }
    if (mode == "connect") {
        return Connect(bus, argv);
    }
    const QString method =
        mode == "roundtrip" ? QStringLiteral("State") : QStringLiteral("Disconnect");
    return RoundTrip(bus, method, std::max(1, atoi(argv[3])));
}
