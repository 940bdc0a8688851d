#include "platform/linux/LinuxIcmpEcho.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace rideze {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kMaxIpHeaderSize = 60;

std::uint16_t ReadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteBe16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xff);
}

// Identifiers of this process's raw handles. A raw socket sees the replies to every echo
// request of the host, so no two live handles may share an identifier. Identifiers are
// handed out round the whole 16-bit space before one comes back, so a late reply to a closed
// handle does not match a new one; the start depends on the pid so that two clients on one
// machine start far apart.
class RawIdentifiers {
public:
    // Never destroyed: a detached worker may still close its handle while the process
    // exits and runs static destructors.
    static RawIdentifiers& Instance() {
        static RawIdentifiers* const instance = new RawIdentifiers;
        return *instance;
    }

    std::optional<std::uint16_t> Take() {
        std::lock_guard lock(mutex_);
        for (std::uint32_t tries = 0; tries < kCount; ++tries) {
            const std::uint32_t id = next_++ % kCount;
            if (!used_[id]) {
                used_[id] = true;
                return static_cast<std::uint16_t>(id);
            }
        }
        return std::nullopt;
    }

    void Release(std::uint16_t id) {
        std::lock_guard lock(mutex_);
        used_[id] = false;
    }

private:
    static constexpr std::uint32_t kCount = 65536;

    RawIdentifiers()
        : used_(kCount, false), next_((static_cast<std::uint32_t>(getpid()) * 2654435761u) >> 16) {}

    std::mutex mutex_;
    std::vector<bool> used_;
    std::uint32_t next_;
};

// An open ICMP socket. A raw socket's `id` came from RawIdentifiers and goes back on close;
// a datagram socket's is the port the kernel bound it to.
class IcmpSocket {
public:
    IcmpSocket(int fd, bool isRaw, std::uint16_t id) : fd_(fd), isRaw_(isRaw), id_(id) {}

    ~IcmpSocket() {
        ::close(fd_);
        if (isRaw_) {
            RawIdentifiers::Instance().Release(id_);
        }
    }

    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    int fd() const { return fd_; }
    bool isRaw() const { return isRaw_; }
    std::uint16_t id() const { return id_; }

    // The echo request `seq` carrying `payload`, as this socket must be given it.
    std::vector<std::uint8_t> Request(std::uint16_t seq, const QByteArray& payload) const {
        std::vector<std::uint8_t> request(kIcmpHeaderSize +
                                          static_cast<std::size_t>(payload.size()));
        request[0] = kEchoRequest;
        // A datagram socket writes its own identifier and checksum; both must be left zero.
        if (isRaw_) {
            WriteBe16(&request[4], id_);
        }
        WriteBe16(&request[6], seq);
        if (!payload.isEmpty()) {
            std::memcpy(&request[kIcmpHeaderSize], payload.constData(),
                        static_cast<std::size_t>(payload.size()));
        }
        if (isRaw_) {
            const std::uint16_t sum = detail::InternetChecksum(request);
            std::memcpy(&request[2], &sum, sizeof sum);
        }
        return request;
    }

private:
    int fd_;
    bool isRaw_;
    std::uint16_t id_;
};

class LinuxIcmpHandle : public IcmpHandle {
public:
    explicit LinuxIcmpHandle(std::unique_ptr<IcmpSocket> socket) : socket_(std::move(socket)) {}

    EchoReply SendEcho(std::uint32_t address, const QByteArray& payload, int timeoutMs) override {
        using Clock = std::chrono::steady_clock;
        EchoReply reply;
        reply.status = kIpReqTimedOut;

        const int fd = socket_->fd();
        const std::uint16_t seq = ++seq_;
        const std::vector<std::uint8_t> request = socket_->Request(seq, payload);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;

        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline =
            start + std::chrono::milliseconds(std::max(timeoutMs, 0));
        ssize_t sent;
        do {
            sent = ::sendto(fd, request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size())) {
            // Nothing went out (no route, refused by a firewall, oversized): no reply can come.
            return reply;
        }

        // Our reply is exactly as long as the request; one byte more shows a longer packet.
        std::vector<std::uint8_t> buffer(kMaxIpHeaderSize + request.size() + 1);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return reply;
            }
            pollfd pfd{fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready == 0) {
                return reply;
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return reply;
            }
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t got =
                ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromSize);
            // Errors here are reported ICMP errors or a spurious wake-up: keep waiting.
            if (got < 0 || static_cast<std::size_t>(got) > buffer.size()) {
                continue;
            }
            const std::optional<std::size_t> dataSize =
                detail::ParseEchoReply(std::span(buffer.data(), static_cast<std::size_t>(got)),
                                       socket_->isRaw(), socket_->id(), seq);
            if (!dataSize) {
                continue;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            reply.status = kIpSuccess;
            reply.address = from.sin_addr.s_addr;
            reply.roundTripMs = static_cast<std::uint32_t>(elapsed.count());
            reply.dataSize = static_cast<std::uint16_t>(*dataSize);
            return reply;
        }
    }

private:
    std::unique_ptr<IcmpSocket> socket_;
    std::uint16_t seq_ = 0;
};

// Receives the replies to many outstanding requests. Each reply carries the time the kernel
// took it in, so a reply that waited in the queue while the caller was busy sending still
// shows its true round trip.
class LinuxIcmpMultiSocket : public IcmpMultiSocket {
public:
    explicit LinuxIcmpMultiSocket(std::unique_ptr<IcmpSocket> socket)
        : socket_(std::move(socket)), buffer_(65536) {}

    SendStatus Send(std::uint32_t address, std::uint16_t sequence, const QByteArray& payload,
                    std::chrono::steady_clock::time_point& sentAt) override {
        const std::vector<std::uint8_t> request = socket_->Request(sequence, payload);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        ssize_t sent;
        // Like SendEcho, the round trip starts right before the request is handed over.
        sentAt = std::chrono::steady_clock::now();
        do {
            sent = ::sendto(socket_->fd(), request.data(), request.size(), MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(request.size())) {
            return SendStatus::kSent;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            return SendStatus::kBusy;
        }
        return SendStatus::kFailed;
    }

    std::optional<MultiEchoReply> Receive(int timeoutMs) override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            if (std::optional<MultiEchoReply> reply = TakeQueued()) {
                return reply;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd pfd{socket_->fd(), POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return std::nullopt;
            }
        }
    }

private:
    // The first echo reply of ours in the receive queue, dropping strangers' packets before it.
    std::optional<MultiEchoReply> TakeQueued() {
        for (;;) {
            sockaddr_in from{};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buffer_.data(), buffer_.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(socket_->fd(), &message, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The queue is empty, or a reported ICMP error took this call (the next one
                // finds it gone).
                return std::nullopt;
            }
            const std::chrono::steady_clock::time_point received = ReceiveTime(message);
            if (static_cast<std::size_t>(got) > buffer_.size()) {
                continue;
            }
            const std::optional<detail::ParsedEchoReply> parsed =
                detail::ParseAnyEchoReply(std::span(buffer_.data(), static_cast<std::size_t>(got)),
                                          socket_->isRaw(), socket_->id());
            if (!parsed) {
                continue;
            }
            MultiEchoReply reply;
            reply.address = from.sin_addr.s_addr;
            reply.sequence = parsed->sequence;
            reply.dataSize = static_cast<std::uint16_t>(parsed->dataSize);
            reply.received = received;
            return reply;
        }
    }

    // The kernel's receive time of `message` on the steady clock; now when it has none.
    static std::chrono::steady_clock::time_point ReceiveTime(const msghdr& message) {
        const auto now = std::chrono::steady_clock::now();
        for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
                continue;
            }
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                             std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
            // A wall clock stepped meanwhile makes the stamp useless; so does a future one.
            if (age < std::chrono::nanoseconds(0) || age > std::chrono::seconds(10)) {
                return now;
            }
            return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
        }
        return now;
    }

    std::unique_ptr<IcmpSocket> socket_;
    std::vector<std::uint8_t> buffer_;
};

std::unique_ptr<IcmpSocket> OpenDatagram() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        return nullptr;
    }
    // Binding to port 0 makes the kernel choose the identifier now, so replies can be
    // checked against it like a raw socket's.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t size = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<IcmpSocket>(fd, false, ntohs(local.sin_port));
}

// Lets only echo replies carrying `id` into a raw socket. Without it every handle's queue
// would take a copy of every reply of the host: on loopback a few dozen of them fill the
// receive buffer, and the kernel then drops the very reply the handle waits for.
bool AttachReplyFilter(int fd, std::uint16_t id) {
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IPv4 header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // A = identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

std::unique_ptr<IcmpSocket> OpenRaw() {
    const std::optional<std::uint16_t> id = RawIdentifiers::Instance().Take();
    if (!id) {
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0 || !AttachReplyFilter(fd, *id)) {
        if (fd >= 0) {
            ::close(fd);
        }
        RawIdentifiers::Instance().Release(*id);
        return nullptr;
    }
    // Packets queued before the filter was attached are sorted out by ParseEchoReply.
    return std::make_unique<IcmpSocket>(fd, true, *id);
}

std::unique_ptr<IcmpSocket> OpenSocket(LinuxIcmpEcho::SocketKind kind) {
    if (kind != LinuxIcmpEcho::SocketKind::kRaw) {
        if (auto socket = OpenDatagram()) {
            return socket;
        }
    }
    if (kind != LinuxIcmpEcho::SocketKind::kDatagram) {
        return OpenRaw();
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<IcmpHandle> LinuxIcmpEcho::Open() {
    std::unique_ptr<IcmpSocket> socket = OpenSocket(kind_);
    if (!socket) {
        return nullptr;
    }
    return std::make_unique<LinuxIcmpHandle>(std::move(socket));
}

bool LinuxIcmpEcho::Available() {
    return OpenSocket(kind_) != nullptr;
}

std::unique_ptr<IcmpMultiSocket> LinuxIcmpEcho::OpenMulti() {
    std::unique_ptr<IcmpSocket> socket = OpenSocket(kind_);
    if (!socket) {
        return nullptr;
    }
    // Without receive times replies are timed when they are taken from the queue.
    const int on = 1;
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Thousands of replies may arrive while the batch is still sending; the default buffer
    // holds a few hundred. Beyond net.core.rmem_max only root may go (FORCE).
    const int size = 4 << 20;
    if (::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return std::make_unique<LinuxIcmpMultiSocket>(std::move(socket));
}

namespace detail {

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += ReadBe16(&bytes[i]);
    }
    if (i < bytes.size()) {
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return htons(static_cast<std::uint16_t>(~sum));
}

std::optional<ParsedEchoReply> ParseAnyEchoReply(std::span<const std::uint8_t> packet, bool isRaw,
                                                 std::uint16_t expectedId) {
    if (isRaw) {
        if (packet.size() < 20 || (packet[0] >> 4) != 4) {
            return std::nullopt;
        }
        const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        if (headerSize < 20 || packet.size() < headerSize) {
            return std::nullopt;
        }
        packet = packet.subspan(headerSize);
    }
    if (packet.size() < kIcmpHeaderSize || packet[0] != kEchoReply || packet[1] != 0 ||
        ReadBe16(&packet[4]) != expectedId) {
        return std::nullopt;
    }
    // A correct checksum makes the sum over the whole message, checksum included, zero.
    if (isRaw && InternetChecksum(packet) != 0) {
        return std::nullopt;
    }
    return ParsedEchoReply{ReadBe16(&packet[6]), packet.size() - kIcmpHeaderSize};
}

std::optional<std::size_t> ParseEchoReply(std::span<const std::uint8_t> packet, bool isRaw,
                                          std::uint16_t expectedId, std::uint16_t expectedSeq) {
    const std::optional<ParsedEchoReply> parsed = ParseAnyEchoReply(packet, isRaw, expectedId);
    if (!parsed || parsed->sequence != expectedSeq) {
        return std::nullopt;
    }
    return parsed->dataSize;
}

}  // namespace detail

}  // namespace rideze
