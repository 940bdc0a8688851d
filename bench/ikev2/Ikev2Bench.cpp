// IKEv2 connect driver for ikev2/run.sh: the time from a start to the first echo reply from
// the inside host through the tunnel, printed in milliseconds.
//
//   rideze-ikev2-bench service RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE
//       one dial through the Linux dial-up service (its own charon started and ended per
//       dial); the password is the first line of standard input
//   rideze-ikev2-bench plain STRONGSWAN_CONF VICI_URI CONNECTION INSIDE
//       `swanctl --initiate` against a charon that runs already, then `--terminate`
//
// Runs in the calling process's network namespace.

#include <arpa/inet.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Process.h"
#include "platform/linux/Ikev2TunnelCharon.h"
#include "platform/linux/LinuxDialup.h"
#include "platform/linux/LinuxIcmpEcho.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echo requests until one is answered (10 s at most); false when none was.
bool FirstReply(const char* inside) {
    in_addr address{};
    if (inet_pton(AF_INET, inside, &address) != 1) {
        return false;
    }
    rideze::LinuxIcmpEcho echo;
    const auto handle = echo.Open();
    if (!handle) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (handle->SendEcho(address.s_addr, QByteArray("bench"), 100).status ==
            rideze::kIpSuccess) {
            return true;
        }
    }
    return false;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int Service(char** argv) {
    std::string password;
    for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) {
        password += c;
    }
    rideze::DialPaths paths;
    paths.runDir = QString::fromLocal8Bit(argv[0]);
    paths.caDir = QString::fromLocal8Bit(argv[1]);
    paths.hostsFile = QString::fromLocal8Bit(argv[2]);
    rideze::DialParameters parameters;
    parameters.entryName = QString::fromLocal8Bit(argv[4]);
    parameters.phoneNumber = QString::fromLocal8Bit(argv[5]);
    parameters.userName = QString::fromLocal8Bit(argv[6]);
    parameters.password = QString::fromStdString(password);

    // A running service probed the kernel once at its first dial; not part of a dial.
    rideze::ikev2::KernelTakesEsp();
    const auto start = Clock::now();
    rideze::LinuxDialupService service(paths);
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    unsigned result = 0;
    rideze::DialHandle handle = 0;
    const unsigned error = service.Dial(
        QString::fromLocal8Bit(argv[3]), parameters,
        [&](unsigned state, unsigned code) {
            std::lock_guard lock(mutex);
            if (state == rideze::kDialConnected || code != 0) {
                finished = true;
                result = code;
                changed.notify_all();
            }
        },
        handle);
    if (error != 0) {
        std::fprintf(stderr, "dial failed: %u\n", error);
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished; });
    }
    const bool answered = result == 0 && FirstReply(argv[7]);
    const long long ms = MsSince(start);
    service.HangUp(handle);
    if (!answered) {
        std::fprintf(stderr, "no tunnel (error %u)\n", result);
        return 1;
    }
    std::printf("%lld\n", ms);
    return 0;
}

int Plain(char** argv) {
    const QString conf = QStringLiteral("STRONGSWAN_CONF=") + QString::fromLocal8Bit(argv[0]);
    const QString uri = QString::fromLocal8Bit(argv[1]);
    const QString connection = QString::fromLocal8Bit(argv[2]);
    const auto start = Clock::now();
    const rideze::RunResult initiated =
        rideze::RunProgram(QStringLiteral("env"),
                           {conf, QStringLiteral("swanctl"), QStringLiteral("--initiate"),
                            QStringLiteral("--child"), connection, QStringLiteral("--uri"), uri},
                           30000);
    const bool answered = initiated.exitCode == 0 && FirstReply(argv[3]);
    const long long ms = MsSince(start);
    rideze::RunProgram(QStringLiteral("env"),
                       {conf, QStringLiteral("swanctl"), QStringLiteral("--terminate"),
                        QStringLiteral("--ike"), connection, QStringLiteral("--uri"), uri},
                       30000);
    if (!answered) {
        std::fprintf(stderr, "no tunnel: %s\n", initiated.output.right(2000).constData());
        return 1;
    }
    std::printf("%lld\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "service" && argc == 10) {
        return Service(argv + 2);
    }
    if (mode == "plain" && argc == 6) {
        return Plain(argv + 2);
    }
    std::fprintf(stderr,
                 "usage: %s service RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE\n"
                 "       %s plain STRONGSWAN_CONF VICI_URI CONNECTION INSIDE\n",
                 argv[0], argv[0]);
    return 2;
}
