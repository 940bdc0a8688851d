#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>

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

class IcmpEcho {
public:
    virtual ~IcmpEcho() = default;
    // Opens a new handle, or nullptr when no ICMP socket can be had.
    virtual std::unique_ptr<IcmpHandle> Open() = 0;
};

}  // namespace rideze
