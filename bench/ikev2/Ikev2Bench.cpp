// IKEv2 connect driver for ikev2/run.sh: the time from a start to the first echo reply from
// the inside host through the tunnel, in milliseconds.
//
//   rideze-ikev2-bench RUNS RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE
//                      STRONGSWAN_CONF VICI_URI CONNECTION
//       one Linux dial-up service for the whole run: its first dial (which starts the
//       service's charon) printed as "first MS", then RUNS times, alternating, a dial through
//       the service ("service MS") and `swanctl --initiate` against a charon that runs already
//       ("plain MS"), each taken down before the next. The password is the first line of
//       standard input.
//   rideze-ikev2-bench hold RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE
//       one service for throughput/run.sh: after the password, each line "up" on standard input
//       dials (answered "up DEVICE" once the inside host answers through the tunnel), each line
//       "down" hangs up (answered "down"); the end of the input ends the service.
//
// Runs in the calling process's network namespace.
#include <arpa/inet.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/Process.h"
#include "platform/linux/LinuxIcmpEcho.h"
#include "platform/tunnels/Ikev2TunnelCharon.h"
#include "platform/tunnels/LinuxDialup.h"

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

struct ServiceRun {
    rideze::LinuxDialupService& service;
    QString phonebook;
    rideze::DialParameters parameters;
    const char* inside;
};

// Dials `parameters` and waits for the dial's end: 0 once connected, else the service's error
// (refused at once, or the dial's final one). `handle` is set whenever the service gave one.
unsigned DialAndWait(rideze::LinuxDialupService& service, const QString& phonebook,
                     const rideze::DialParameters& parameters, rideze::DialHandle& handle) {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    unsigned result = 0;
    const unsigned error = service.Dial(
        phonebook, parameters,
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
        return error;
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished; });
    return result;
}

// One dial through the service until the first echo reply; -1 when there was no tunnel.
long long ServiceDial(ServiceRun& run) {
    rideze::DialHandle handle = 0;
    const auto start = Clock::now();
    const unsigned result = DialAndWait(run.service, run.phonebook, run.parameters, handle);
    const bool answered = result == 0 && FirstReply(run.inside);
    const long long ms = MsSince(start);
    run.service.HangUp(handle);
    if (!answered) {
        std::fprintf(stderr, "no tunnel (error %u)\n", result);
        return -1;
    }
    return ms;
}

long long Plain(char** argv) {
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
        return -1;
    }
    return ms;
}

// Reads one line of standard input into `line`; false at its end.
bool ReadLine(std::string& line) {
    line.clear();
    char c;
    ssize_t got;
    while ((got = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
        line += c;
    }
    return got == 1 || !line.empty();
}

// Tunnels held on request, one at a time, by a service that lives as long as the input.
int Hold(char** argv) {
    std::string password;
    ReadLine(password);
    rideze::DialPaths paths;
    paths.runDir = QString::fromLocal8Bit(argv[2]);
    paths.caDir = QString::fromLocal8Bit(argv[3]);
    paths.hostsFile = QString::fromLocal8Bit(argv[4]);
    rideze::ikev2::KernelTakesEsp();
    rideze::LinuxDialupService service(paths);
    rideze::DialParameters parameters;
    parameters.entryName = QString::fromLocal8Bit(argv[6]);
    parameters.phoneNumber = QString::fromLocal8Bit(argv[7]);
    parameters.userName = QString::fromLocal8Bit(argv[8]);
    parameters.password = QString::fromStdString(password);
    const QString phonebook = QString::fromLocal8Bit(argv[5]);
    rideze::DialHandle handle = 0;
    bool up = false;
    std::string command;
    while (ReadLine(command)) {
        if (command == "up" && !up) {
            const unsigned result = DialAndWait(service, phonebook, parameters, handle);
            if (result != 0 || !FirstReply(argv[9])) {
                std::fprintf(stderr, "no tunnel (error %u)\n", result);
                return 1;
            }
            up = true;
            std::printf("up %s\n", qPrintable(service.TunnelDevice(handle)));
        } else if (command == "down" && up) {
            service.HangUp(handle);
            up = false;
            std::printf("down\n");
        } else {
            std::fprintf(stderr, "unexpected command %s\n", command.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    if (up) {
        service.HangUp(handle);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 10 && std::string(argv[1]) == "hold") {
        return Hold(argv);
    }
    if (argc != 13 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr,
                     "usage: %s RUNS RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE "
                     "STRONGSWAN_CONF VICI_URI CONNECTION\n"
                     "       %s hold RUN_DIR CA_DIR HOSTS PHONEBOOK ENTRY SERVER USER INSIDE\n",
                     argv[0], argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::string password;
    for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) {
        password += c;
    }
    rideze::DialPaths paths;
    paths.runDir = QString::fromLocal8Bit(argv[2]);
    paths.caDir = QString::fromLocal8Bit(argv[3]);
    paths.hostsFile = QString::fromLocal8Bit(argv[4]);
    // A running service probed the kernel once, at its first dial.
    rideze::ikev2::KernelTakesEsp();
    rideze::LinuxDialupService service(paths);
    ServiceRun run{service, QString::fromLocal8Bit(argv[5]), {}, argv[9]};
    run.parameters.entryName = QString::fromLocal8Bit(argv[6]);
    run.parameters.phoneNumber = QString::fromLocal8Bit(argv[7]);
    run.parameters.userName = QString::fromLocal8Bit(argv[8]);
    run.parameters.password = QString::fromStdString(password);
    char* plain[] = {argv[10], argv[11], argv[12], argv[9]};

    const long long first = ServiceDial(run);
    if (first < 0) {
        return 1;
    }
    std::printf("first %lld\n", first);
    for (int i = 0; i < runs; ++i) {
        // Alternating which goes first.
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (i % 2 == 0);
            const long long ms = ours ? ServiceDial(run) : Plain(plain);
            if (ms < 0) {
                return 1;
            }
            std::printf("%s %lld\n", ours ? "service" : "plain", ms);
            std::fflush(stdout);
        }
    }
    return 0;
}
