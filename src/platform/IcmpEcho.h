#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace rideze {

// Status values of an echo reply, as the service's callers know them.
inline constexpr std::uint32_t kIpSuccess = 0;
inline constexpr std::uint32_t kIpReqTimedOut = 11010;

// The meaningful part of one echo reply record.
struct EchoReply {
    std::uint32_t address = 0;  // replying IPv4 address, network byte order
    std::uint32_t status = kIpReqTimedOut;
    std::uint32_t roundTripMs = 0;
    std::uint16_t dataSize = 0;
};

// One open ICMP handle: sends echo requests one at a time. Each handle is used by one thread;
// many handles may be open at once on different threads.
class IcmpHandle {
public:
    virtual ~IcmpHandle() = default;
    // Sends one echo request with `payload` to `address` (network byte order) and waits up to
    // `timeoutMs` for its reply. The reply's status is kIpSuccess when it arrived in time.
    virtual EchoReply SendEcho(std::uint32_t address, const QByteArray& payload, int timeoutMs) = 0;
};

// An echo reply taken from a multi-target socket.
struct MultiEchoReply {
    std::uint32_t address = 0;  // source of the reply, network byte order
    std::uint16_t sequence = 0;
    std::uint16_t dataSize = 0;
    std::chrono::steady_clock::time_point received;  // when it reached the host
};

// One ICMP socket that has echo requests out to many addresses at once, told apart by their
// sequence numbers. Used by one thread. The socket hands out only echo replies carrying its
// own identifier; which sequence numbers are outstanding, and whether a reply came from the
// address its request went to, is for the caller to check.
class IcmpMultiSocket {
public:
    enum class SendStatus {
        kSent,
        kBusy,    // the socket's or the device's buffers are full: try again a little later
        kFailed,  // cannot be sent at all (no route, refused): no reply will come
    };

    virtual ~IcmpMultiSocket() = default;
    // Sends one echo request with `payload` to `address` (network byte order) without
    // waiting. `sentAt` receives the time it was handed to the system, the start of its
    // round trip.
    virtual SendStatus Send(std::uint32_t address, std::uint16_t sequence,
                            const QByteArray& payload,
                            std::chrono::steady_clock::time_point& sentAt) = 0;
    // Waits up to `timeoutMs` (0: only looks) for the next echo reply; nullopt when none came.
    // Replies come in the order they reached the host.
    virtual std::optional<MultiEchoReply> Receive(int timeoutMs) = 0;
};

class IcmpEcho {
public:
    virtual ~IcmpEcho() = default;
    // Opens a new handle, or nullptr when no ICMP socket can be had.
    virtual std::unique_ptr<IcmpHandle> Open() = 0;
    // Opens a new multi-target socket, or nullptr when no ICMP socket can be had.
    virtual std::unique_ptr<IcmpMultiSocket> OpenMulti() = 0;
    // Whether this process may have an ICMP socket at all (an unprivileged user's group may
    // be outside net.ipv4.ping_group_range). Opens nothing that stays open.
    virtual bool Available() = 0;
};

}  // namespace rideze
