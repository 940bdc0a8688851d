// Time from start to a working tunnel, one run per call, for openvpn/run.sh:
//
//   rideze-connect-bench engine|plain APPDIR ADDRESS PORT PROTOCOL USER PASSWORD
//
// Both modes write APPDIR/openvpn/client.ovpn from the template the same way. "engine"
// connects through the client's OpenVPN engine (adapter check, configuration, openvpn,
// credentials on the management socket) and measures until the engine reports the tunnel up;
// "plain" starts openvpn itself with the credentials in a file and measures until it prints
// "Initialization Sequence Completed". Then each tunnel is taken down again. Prints the
// milliseconds (to 0.01 ms), or a reason and exit status 1.
//
//   rideze-connect-bench hold-engine|hold-plain APPDIR ADDRESS PORT PROTOCOL USER PASSWORD
//
// The same tunnels for throughput/run.sh, held: "up" is printed once the tunnel works, and it
// is taken down at the end of standard input.

#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/Connection.h"
#include "core/Workspace.h"
#include "engines/openvpn/ClientConfig.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "platform/Process.h"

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

    // 1 when the tunnel came up, 2 when the attempt ended, 0 on time-out.
    int Wait(int timeoutMs) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return state_ != 0; });
        const int state = state_;
        state_ = 0;
        return state;
    }

private:
    void Set(int state) {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    int state_ = 0;
};

// Until the end of standard input.
void AwaitEndOfInput() {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

void SayUp() {
    std::printf("up\n");
    std::fflush(stdout);
}

int RunEngine(const rideze::ConnectionRequest& request, bool hold) {
    Waiter waiter;
    rideze::OpenVpnProcess engine(waiter);
    const auto start = Clock::now();
    engine.Start(request);
    const int state = waiter.Wait(60000);
    const auto took = Clock::now() - start;
    if (state != 1) {
        std::fprintf(stderr, "engine: no tunnel\n");
        return 1;
    }
    if (hold) {
        SayUp();
        AwaitEndOfInput();
    } else {
        std::printf("%.2f\n", std::chrono::duration<double, std::milli>(took).count());
    }
    engine.StopOpenVpn();
    waiter.Wait(30000);
    return 0;
}

int RunPlain(const QByteArray& user, const QByteArray& password, bool hold) {
    const QString dir = rideze::OpenVpnDir();
    QFile creds(dir + "bench-creds");
    if (!creds.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 1;
    }
    creds.write(user + "\n" + password + "\n");
    creds.close();

    rideze::PipeFds output;
    if (!rideze::MakePipe(output)) {
        return 1;
    }
    rideze::SpawnRequest request;
    request.program = dir + "openvpn";
    request.argv0 = QStringLiteral("openvpn");
    request.arguments = {QStringLiteral("--config"), QStringLiteral("client.ovpn"),
                         QStringLiteral("--auth-user-pass"), QStringLiteral("bench-creds")};
    request.workingDir = dir;
    request.stdoutFd = output.writeFd;
    request.stderrFd = output.writeFd;
    const auto start = Clock::now();
    auto child = rideze::SpawnProcess(request);
    rideze::CloseFd(output.writeFd);
    if (!child) {
        return 1;
    }
    QByteArray seen;
    bool up = false;
    char buffer[1024];
    ssize_t got;
    while (!up && (got = read(output.readFd, buffer, sizeof buffer)) > 0) {
        seen.append(buffer, got);
        up = seen.contains("Initialization Sequence Completed");
    }
    const auto took = Clock::now() - start;
    if (up && hold) {
        // openvpn's log keeps flowing while the tunnel is held; a full pipe would stop it.
        std::thread drain([fd = output.readFd] {
            char rest[1024];
            while (read(fd, rest, sizeof rest) > 0) {
            }
        });
        SayUp();
        AwaitEndOfInput();
        child->Signal(SIGTERM);
        drain.join();
    }
    child->Signal(SIGTERM);
    while (read(output.readFd, buffer, sizeof buffer) > 0) {
    }
    child->Wait(-1);
    rideze::CloseFd(output.readFd);
    QFile::remove(dir + "bench-creds");
    if (!up) {
        std::fprintf(stderr, "plain: no tunnel\n");
        return 1;
    }
    if (!hold) {
        std::printf("%.2f\n", std::chrono::duration<double, std::milli>(took).count());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: rideze-connect-bench engine|plain|hold-engine|hold-plain APPDIR "
                     "ADDRESS PORT PROTOCOL "
                     "USER PASSWORD\n");
        return 2;
    }
    const QByteArray mode = argv[1];
    const QString appDir = QDir(QString::fromLocal8Bit(argv[2])).absolutePath() + "/";
    rideze::SetAppDir(appDir);
    QDir::setCurrent(appDir);

    rideze::ConnectionRequest request;
    request.address = QString::fromLatin1(argv[3]);
    request.port = QString::fromLatin1(argv[4]);
    request.protocol =
        rideze::ProtocolFromName(QString::fromLatin1(argv[5])).value_or(rideze::Protocol::None);
    request.routeMode = rideze::kRouteGlobal;
    request.user = argv[6];
    request.password = argv[7];

    const bool hold = mode.startsWith("hold-");
    if (mode == "engine" || mode == "hold-engine") {
        return RunEngine(request, hold);
    }
    if (mode == "plain" || mode == "hold-plain") {
        const rideze::ConfigOutcome config =
            rideze::WriteClientConfig(rideze::OpenVpnDir(), rideze::OpenVpnDir(), request);
        if (!config.Ok()) {
            std::fprintf(stderr, "configuration: %s\n", qPrintable(config.message));
            return 1;
        }
        return RunPlain(argv[6], argv[7], hold);
    }
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
