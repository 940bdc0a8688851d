#include "platform/linux/LinuxIcmpEcho.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
    static RawIdentifiers& Instance() {
        static RawIdentifiers instance;
        return instance;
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

class LinuxIcmpHandle : public IcmpHandle {
public:
    // Takes ownership of `fd`. A raw socket's `id` came from RawIdentifiers and goes back on
    // close; a datagram socket's is the port the kernel bound it to.
    LinuxIcmpHandle(int fd, bool isRaw, std::uint16_t id) : fd_(fd), isRaw_(isRaw), id_(id) {}

    ~LinuxIcmpHandle() override {
        ::close(fd_);
        if (isRaw_) {
            RawIdentifiers::Instance().Release(id_);
        }
    }

    LinuxIcmpHandle(const LinuxIcmpHandle&) = delete;
    LinuxIcmpHandle& operator=(const LinuxIcmpHandle&) = delete;

    EchoReply SendEcho(std::uint32_t address, const QByteArray& payload, int timeoutMs) override {
        using Clock = std::chrono::steady_clock;
        EchoReply reply;
        reply.status = kIpReqTimedOut;

        const std::uint16_t seq = ++seq_;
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

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;

        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline =
            start + std::chrono::milliseconds(std::max(timeoutMs, 0));
        ssize_t sent;
        do {
            sent = ::sendto(fd_, request.data(), request.size(), 0,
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
            pollfd pfd{fd_, POLLIN, 0};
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
                ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromSize);
            // Errors here are reported ICMP errors or a spurious wake-up: keep waiting.
            if (got < 0 || static_cast<std::size_t>(got) > buffer.size()) {
                continue;
            }
            const std::optional<std::size_t> dataSize = detail::ParseEchoReply(
                std::span(buffer.data(), static_cast<std::size_t>(got)), isRaw_, id_, seq);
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
    int fd_;
    bool isRaw_;
    std::uint16_t id_;
    std::uint16_t seq_ = 0;
};

std::unique_ptr<IcmpHandle> OpenDatagram() {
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
    return std::make_unique<LinuxIcmpHandle>(fd, false, ntohs(local.sin_port));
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

std::unique_ptr<IcmpHandle> OpenRaw() {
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
    return std::make_unique<LinuxIcmpHandle>(fd, true, *id);
}

}  // namespace

std::unique_ptr<IcmpHandle> LinuxIcmpEcho::Open() {
    if (kind_ != SocketKind::kRaw) {
        if (auto handle = OpenDatagram()) {
            return handle;
        }
    }
    if (kind_ != SocketKind::kDatagram) {
        return OpenRaw();
    }
    return nullptr;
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

std::optional<std::size_t> ParseEchoReply(std::span<const std::uint8_t> packet, bool isRaw,
                                          std::uint16_t expectedId, std::uint16_t expectedSeq) {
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
        ReadBe16(&packet[4]) != expectedId || ReadBe16(&packet[6]) != expectedSeq) {
        return std::nullopt;
    }
    // A correct checksum makes the sum over the whole message, checksum included, zero.
    if (isRaw && InternetChecksum(packet) != 0) {
        return std::nullopt;
    }
    return packet.size() - kIcmpHeaderSize;
}

}  // namespace detail

}  // namespace rideze
