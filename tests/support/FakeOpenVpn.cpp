// Stands in for openvpn in engine tests. It follows the script "fake-openvpn.script" in its
// working directory, one command a line:
//   print TEXT      TEXT and a line feed on standard output
//   raw TEXT        TEXT without a line feed ("\n" in TEXT becomes a line feed)
//   listen          opens the management socket named after --management, says so, and
//                   accepts one client (5 s at most); with --management-client it connects
//                   to that socket instead, as openvpn does then
//   ask             sends the credential query and records the answers that come within
//                   2 s to "fake-openvpn.answers"
//   state TEXT      sends ">STATE:<time>,TEXT" on the socket once the client has asked for
//                   the notifications ("state on", 5 s at most); says so when it never did
//   wait-stop       waits for "signal SIGTERM" on the socket, then says it exits and exits 0
//   run CMD         runs CMD through /bin/sh (to put an address on the device, say)
//   sleep MS        sleeps
//   wait-file NAME  waits until the file NAME appears in its working directory (20 s at most),
//                   so that a test goes on only once it has seen what came before
//   hang            sleeps until killed
//   exit N          exits with N
// Its arguments go to "fake-openvpn.argv", one a line, and its process id to
// "fake-openvpn.pid".

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int listener = -1;
int client = -1;
std::string socketName;
bool managementClient = false;
// Everything the management client has sent so far.
std::string received;

void Say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reads from the management client until `deadline`; returns what came. With `stopAtStateOn`
// it returns as soon as the client has asked for state notifications.
std::string ReadClient(int timeoutMs, bool stopAtStateOn = false) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (client >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd entry{client, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) {
            close(client);
            client = -1;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
        received.append(buffer, static_cast<size_t>(n));
        if (got.find("signal SIGTERM") != std::string::npos ||
            (stopAtStateOn && received.find("state on") != std::string::npos)) {
            break;
        }
    }
    return got;
}

void Greet() {
    const std::string hello =
        ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
    [[maybe_unused]] const ssize_t n = write(client, hello.data(), hello.size());
}

void Listen() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketName.c_str());
    if (managementClient) {
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Say("MANAGEMENT: connect to unix socket " + socketName + " failed: error\n");
            std::exit(1);
        }
        Say("MANAGEMENT: Connected to management server at " + socketName + "\n");
        Greet();
        return;
    }
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    unlink(socketName.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        Say("MANAGEMENT: Socket bind failed on " + socketName + ": error\n");
        std::exit(1);
    }
    Say("MANAGEMENT: unix domain socket listening on " + socketName + "\n");
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 5000) == 1) {
        client = accept(listener, nullptr, nullptr);
        Greet();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::ofstream("fake-openvpn.pid") << getpid() << "\n";
    {
        std::ofstream args("fake-openvpn.argv");
        for (int i = 1; i < argc; ++i) {
            args << argv[i] << "\n";
            if (std::string(argv[i]) == "--management" && i + 1 < argc) {
                socketName = argv[i + 1];
            }
            if (std::string(argv[i]) == "--management-client") {
                managementClient = true;
            }
        }
    }
    std::ifstream script("fake-openvpn.script");
    std::string line;
    while (std::getline(script, line)) {
        const std::string command = line.substr(0, line.find(' '));
        const std::string rest =
            line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (command == "print") {
            Say(rest + "\n");
        } else if (command == "raw") {
            std::string text = rest;
            for (size_t at; (at = text.find("\\n")) != std::string::npos;) {
                text.replace(at, 2, "\n");
            }
            Say(text);
        } else if (command == "listen") {
            Listen();
        } else if (command == "ask") {
            const std::string query = ">PASSWORD:Need 'Auth' username/password\r\n";
            if (client >= 0) {
                [[maybe_unused]] const ssize_t n = write(client, query.data(), query.size());
            }
            // The notification request is not an answer to the query.
            std::string got = ReadClient(2000);
            for (size_t at; (at = got.find("state on\r\n")) != std::string::npos;) {
                got.erase(at, 10);
            }
            std::ofstream answers("fake-openvpn.answers", std::ios::app);
            answers << got;
        } else if (command == "state") {
            if (received.find("state on") == std::string::npos) {
                ReadClient(5000, true);
            }
            if (client >= 0 && received.find("state on") != std::string::npos) {
                const std::string note = ">STATE:1700000000," + rest + "\r\n";
                [[maybe_unused]] const ssize_t n = write(client, note.data(), note.size());
            } else {
                Say("state notifications were not asked for\n");
            }
        } else if (command == "wait-stop") {
            const std::string got = ReadClient(60000);
            if (got.find("signal SIGTERM") != std::string::npos) {
                Say("SIGTERM[hard,] received, process exiting\n");
                if (!socketName.empty()) {
                    unlink(socketName.c_str());
                }
                return 0;
            }
        } else if (command == "run") {
            if (std::system(rest.c_str()) != 0) {
                Say("run failed: " + rest + "\n");
            }
        } else if (command == "wait-file") {
            for (int waited = 0; waited < 20000 && access(rest.c_str(), F_OK) != 0; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (command == "hang") {
            for (;;) {
                pause();
            }
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
