// Dials one IKEv2 entry through the Linux dial-up service and holds the tunnel until its
// standard input closes; for tests that kill the service's process and for the benchmark.
//
//   rideze-ikev2-dial RUN_DIR CA_DIR HOSTS_FILE PHONEBOOK ENTRY SERVER USER
//
// The password is the first line of standard input. Prints "state S E"
// for each progress report, "connected ADDRESS" once up, "gone" when the tunnel ends, and
// exits 0 after a hang-up that followed a connection, 1 otherwise.

#include <unistd.h>

#include <QString>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/tunnels/LinuxDialup.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s RUN_DIR CA_DIR HOSTS_FILE PHONEBOOK ENTRY SERVER USER\n",
                     argv[0]);
        return 2;
    }
    std::string password;
    for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) {
        password += c;
    }
    rideze::DialPaths paths;
    paths.runDir = QString::fromLocal8Bit(argv[1]);
    paths.caDir = QString::fromLocal8Bit(argv[2]);
    paths.hostsFile = QString::fromLocal8Bit(argv[3]);
    rideze::LinuxDialupService service(paths);
    rideze::DialParameters parameters;
    parameters.entryName = QString::fromLocal8Bit(argv[5]);
    parameters.phoneNumber = QString::fromLocal8Bit(argv[6]);
    parameters.userName = QString::fromLocal8Bit(argv[7]);
    parameters.password = QString::fromStdString(password);

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool connected = false;
    rideze::DialHandle handle = 0;
    const unsigned error = service.Dial(
        QString::fromLocal8Bit(argv[4]), parameters,
        [&](unsigned state, unsigned code) {
            std::printf("state %u %u\n", state, code);
            std::fflush(stdout);
            std::lock_guard lock(mutex);
            if (state == rideze::kDialConnected || code != 0) {
                finished = true;
                connected = state == rideze::kDialConnected && code == 0;
                changed.notify_all();
            }
        },
        handle);
    if (error != rideze::kDialOk) {
        std::printf("dial failed %u\n", error);
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished; });
    }
    if (connected) {
        const auto address = service.TunnelAddress(handle);
        std::printf("connected %s\n", address ? address->constData() : "");
        std::fflush(stdout);
        service.WatchDisconnection(handle, [] {
            std::printf("gone\n");
            std::fflush(stdout);
        });
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    service.HangUp(handle);
    return connected ? 0 : 1;
}
