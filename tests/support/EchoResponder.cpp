// rideze-echo-responder: a host that answers ICMP echo requests late.
//
//   rideze-echo-responder [--delay-ms N]
//
// Runs in a network namespace whose kernel replies are off (net.ipv4.icmp_echo_ignore_all=1)
// and answers every echo request that reaches the namespace with an echo reply carrying the
// same identifier, sequence number and payload, N milliseconds after the request came in.
// Each request waits on its own timer, so a burst is answered after N ms, not N ms apart.
// A reply comes from the address its request went to, so one responder serves every address
// of its namespace.
// Writes "ready\n" to standard output once it listens; ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;

struct PendingReply {
    Clock::time_point due;
    std::uint64_t order;  // keeps replies due at the same time in arrival order
    sockaddr_in to;
    in_addr from;  // the address the request went to
    std::vector<std::uint8_t> message;

    bool operator>(const PendingReply& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    }
    if (i < size) {
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return htons(static_cast<std::uint16_t>(~sum));
}

// The echo reply to `packet` (an IPv4 datagram from the raw socket), or empty when the packet
// is not a well-formed echo request.
std::vector<std::uint8_t> ReplyTo(const std::uint8_t* packet, std::size_t size) {
    if (size < 20 || (packet[0] >> 4) != 4) {
        return {};
    }
    const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (headerSize < 20 || size < headerSize + 8) {
        return {};
    }
    const std::uint8_t* icmp = packet + headerSize;
    const std::size_t icmpSize = size - headerSize;
    if (icmp[0] != kEchoRequest || icmp[1] != 0 || Checksum(icmp, icmpSize) != 0) {
        return {};
    }
    std::vector<std::uint8_t> reply(icmp, icmp + icmpSize);
    reply[0] = kEchoReply;
    reply[2] = 0;
    reply[3] = 0;
    const std::uint16_t sum = Checksum(reply.data(), reply.size());
    std::memcpy(&reply[2], &sum, sizeof sum);
    return reply;
}

// Sends `reply` with the address its request went to as source (the kernel would otherwise
// pick the interface's first address).
ssize_t SendFrom(int sock, const PendingReply& reply) {
    iovec iov{const_cast<std::uint8_t*>(reply.message.data()), reply.message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&reply.to);
    message.msg_namelen = sizeof reply.to;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reply.from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(sock, &message, 0);
}

bool ParseArguments(int argc, char** argv, int& delayMs) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--delay-ms" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 600000) {
                return false;
            }
            delayMs = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int delayMs = 0;
    if (!ParseArguments(argc, argv, delayMs)) {
        std::fprintf(stderr, "usage: %s [--delay-ms N]\n", argv[0]);
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::perror("sigprocmask");
        return 1;
    }
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::perror("signalfd");
        return 1;
    }

    const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock < 0) {
        std::perror("socket");
        return 1;
    }
    // A batch of requests to many addresses comes in one burst; the default buffer would
    // drop most of it. Failing that, the default has to do.
    const int bufferSize = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize);
    // Only requests: our own replies and everything else stay out.
    icmp_filter filter{};
    filter.data = ~(1u << kEchoRequest);
    if (setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
        std::perror("setsockopt ICMP_FILTER");
        return 1;
    }

    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    std::priority_queue<PendingReply, std::vector<PendingReply>, std::greater<>> pending;
    std::uint64_t arrivals = 0;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.top().due <= now) {
            const PendingReply& next = pending.top();
            if (SendFrom(sock, next) < 0) {
                std::perror("sendmsg");
            }
            pending.pop();
        }

        int timeoutMs = -1;
        if (!pending.empty()) {
            timeoutMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(pending.top().due - now).count());
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            return 0;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t got = recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromSize);
            const Clock::time_point arrived = Clock::now();
            if (got <= 0) {
                continue;
            }
            std::vector<std::uint8_t> reply = ReplyTo(buffer.data(), static_cast<std::size_t>(got));
            if (reply.empty()) {
                continue;
            }
            in_addr requested{};
            std::memcpy(&requested, &buffer[16], sizeof requested);
            pending.push(PendingReply{arrived + std::chrono::milliseconds(delayMs), arrivals++,
                                      from, requested, std::move(reply)});
        }
    }
}
