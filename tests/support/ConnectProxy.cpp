// A small HTTP proxy for tests: it serves CONNECT to numeric IPv4 targets only, on
// 127.0.0.1:PORT of the network namespace it is started in, and prints one line
// "CONNECT address:port" for each tunnel it opens (so a test can tell it was used).
//
//   rideze-connect-proxy PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Writes all `size` bytes, looping over partial sends; MSG_NOSIGNAL makes a closed peer give an
// error return instead of SIGPIPE, which would end the process.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies bytes both ways between `a` and `b` until either side reaches end of file, a read or send
// fails, or poll fails; the caller closes both sockets.
void Relay(int a, int b) {
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // A hang-up or error also sets revents, and the read then returns 0 or -1, which ends
            // the relay.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0 || !SendAll(i == 0 ? b : a, buffer, static_cast<size_t>(n))) {
                return;
            }
        }
    }
}

void Serve(int client) {
    std::string request;
    char buffer[1024];
    // Reads until the blank line that ends the request head, stopping once more than 8192 bytes
    // have come; a client that closes first is dropped without a reply.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) {
            close(client);
            return;
        }
        request.append(buffer, static_cast<size_t>(n));
    }
    char host[64] = {};
    unsigned port = 0;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // The %63[0-9.] conversion accepts only a dotted numeric host, so "CONNECT example.com:443",
    // or a port of 0 or 65536, fails to parse and gets a 502.
    const bool parsed =
        std::sscanf(request.c_str(), "CONNECT %63[0-9.]:%u HTTP/1.", host, &port) == 2 &&
        port > 0 && port < 65536 && inet_pton(AF_INET, host, &target.sin_addr) == 1;
    int upstream = -1;
    if (parsed) {
        target.sin_port = htons(static_cast<uint16_t>(port));
        upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(upstream);
            upstream = -1;
        }
    }
    if (upstream < 0) {
        const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        SendAll(client, refusal, sizeof refusal - 1);
        close(client);
        return;
    }
    // Flushed at once, so a test reading the piped output sees each tunnel as it opens.
    std::printf("CONNECT %s:%u\n", host, port);
    std::fflush(stdout);
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes the client sent after the request head go on to the target.
    const size_t head = request.find("\r\n\r\n") + 4;
    if (SendAll(client, established, sizeof established - 1) &&
        SendAll(upstream, request.data() + head, request.size() - head)) {
        Relay(client, upstream);
    }
    close(upstream);
    close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rideze-connect-proxy PORT\n");
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        std::perror("rideze-connect-proxy");
        return 1;
    }
    // Printed only after bind and listen succeed, so a test can wait for this line before
    // connecting.
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Each client gets a detached thread, so a long tunnel does not hold up further
            // accepts; the loop ends only with the process.
            std::thread(Serve, client).detach();
        }
    }
}
