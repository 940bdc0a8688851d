/*
 * Serves and queries DNS A records over UDP for tests. Start stores the answer table, makes an
 * eventfd for stopping, and launches a thread that enters the given namespace and binds port 53.
 * The thread reports through a promise whether it listens, then loops in Serve, and Start blocks
 * on that report. Stop writes the eventfd to end Serve, joins the thread and closes the eventfd.
 * LookUpAddress builds a single-question query itself, reads the first reply whose id matches, and
 * shares ParseQuestion with the server.
 */
#include "support/DnsResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

#include "support/NetnsFixture.h"

namespace rideze::test {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kHeader = 12;

// The question's name ("www.example") and the offset just past the question, or nothing.
bool ParseQuestion(const Bytes& message, std::string& name, std::size_t& end) {
    std::size_t at = kHeader;
    name.clear();
    while (at < message.size() && message[at] != 0) {
        const std::size_t length = message[at];
        // A length over 63 also rejects compression pointers, whose top bits make the byte 192 or
        // more.
        if (length > 63 || at + 1 + length > message.size()) {
            return false;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(&message[at + 1]), length);
        at += 1 + length;
    }
    end = at + 1 + 4;  // the final zero, type and class
    return at < message.size() && end <= message.size();
}

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

}  // namespace

DnsResponder::~DnsResponder() {
    Stop();
}

std::string DnsResponder::Start(const std::string& netns, const std::string& address,
                                std::map<std::string, std::string> answers) {
    answers_ = std::move(answers);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        return std::string("eventfd: ") + std::strerror(errno);
    }
    std::promise<std::string> listening;
    std::future<std::string> result = listening.get_future();
    // Capturing `listening` by reference holds because Start waits on its future before returning,
    // and the thread touches it only before serving.
    thread_ = std::thread([this, netns, address, &listening] {
        const ScopedNetns inside(netns);
        if (!inside.Error().empty()) {
            listening.set_value(inside.Error());
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        if (fd < 0 || inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            listening.set_value("cannot listen on " + address + ":53: " + std::strerror(errno));
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        listening.set_value({});
        Serve(fd);
        ::close(fd);
    });
    // On failure the thread has already returned, and Stop joins it and closes the eventfd.
    std::string error = result.get();
    if (!error.empty()) {
        Stop();
    }
    return error;
}

void DnsResponder::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // A nonzero eventfd counter makes the descriptor readable, and Serve's poll takes that as
        // the stop request.
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

void DnsResponder::Serve(int fd) {
    for (;;) {
        // A stop request is checked before any waiting query, so queries still queued at stop are
        // never answered.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        Bytes query(512);
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t got = ::recvfrom(fd, query.data(), query.size(), 0,
                                       reinterpret_cast<sockaddr*>(&peer), &peerLength);
        std::string name;
        std::size_t end = 0;
        if (got < static_cast<ssize_t>(kHeader)) {
            continue;
        }
        query.resize(static_cast<std::size_t>(got));
        if (!ParseQuestion(query, name, end)) {
            continue;
        }
        const auto found = answers_.find(name);
        in_addr answer{};
        const bool known =
            found != answers_.end() && inet_pton(AF_INET, found->second.c_str(), &answer) == 1;
        // The reply repeats the id, claims one question and one or no answer with no authority or
        // additional records, then copies the question exactly as it came.
        Bytes reply(query.begin(), query.begin() + 2);  // the query's id
        Put16(reply, known ? 0x8180 : 0x8183);          // a response; NXDOMAIN when unknown
        Put16(reply, 1);
        Put16(reply, known ? 1 : 0);
        Put16(reply, 0);
        Put16(reply, 0);
        reply.insert(reply.end(), query.begin() + kHeader, query.begin() + static_cast<long>(end));
        if (known) {
            Put16(reply, 0xc00c);  // the question's name
            Put16(reply, 1);       // A
            Put16(reply, 1);       // IN
            // The 32-bit TTL is written as two halves, 0 and 60, giving 60 seconds.
            Put16(reply, 0);
            Put16(reply, 60);  // time to live
            Put16(reply, 4);
            // s_addr is already in network byte order, so its bytes are copied unchanged.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&answer.s_addr);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                 peerLength);
        // Counts every reply sent, NXDOMAIN included.
        ++answered_;
    }
}

std::string LookUpAddress(const std::string& server, const std::string& name, int timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
        return {};
    }
    Bytes query;
    // The id is the low 16 bits of the process id; replies with another id are skipped below.
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid() & 0xffff);
    Put16(query, id);
    Put16(query, 0x0100);  // recursion desired
    Put16(query, 1);
    Put16(query, 0);
    Put16(query, 0);
    Put16(query, 0);
    std::size_t from = 0;
    while (from <= name.size()) {
        std::size_t dot = name.find('.', from);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        // Each dot-separated part becomes a length byte followed by its characters; "a.b" yields 1
        // a 1 b, and the zero pushed after the loop ends the name.
        query.push_back(static_cast<std::uint8_t>(dot - from));
        query.insert(query.end(), name.begin() + static_cast<long>(from),
                     name.begin() + static_cast<long>(dot));
        from = dot + 1;
    }
    query.push_back(0);
    Put16(query, 1);
    Put16(query, 1);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, query.data(), query.size(), 0) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string address;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        Bytes reply(512);
        const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
        if (got < static_cast<ssize_t>(kHeader) || reply[0] != (id >> 8) ||
            reply[1] != (id & 0xff)) {
            continue;  // not ours (or an ICMP error): wait on
        }
        reply.resize(static_cast<std::size_t>(got));
        std::string asked;
        std::size_t end = 0;
        // The answer starts at `end`: 2 bytes of name pointer, 2 of type, 2 of class and 4 of TTL,
        // then the length at end+10 and end+11 and the address at end+12, so 16 bytes past `end`
        // must exist.
        const unsigned answers = (reply[6] << 8) | reply[7];
        // The one answer this responder gives: a name pointer, A, IN, TTL, length 4.
        if (answers >= 1 && ParseQuestion(reply, asked, end) && reply.size() >= end + 16 &&
            reply[end + 10] == 0 && reply[end + 11] == 4) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reply[end + 12], text, sizeof text);
            address = text;
        }
        // The first reply with our id ends the wait, whether or not it held an address.
        break;
    }
    ::close(fd);
    return address;
}

}  // namespace rideze::test
