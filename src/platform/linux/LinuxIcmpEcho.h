#pragma once

#include "platform/IcmpEcho.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rideze {

// Echo requests over ICMP sockets. A handle prefers an ICMP datagram socket (the kernel picks
// its identifier and hands it only its own replies); where net.ipv4.ping_group_range leaves
// us out it falls back to a raw socket, which needs root and sees every ICMP packet of the
// host: a raw handle takes an identifier no other handle of the process holds, has the kernel
// pass it only echo replies carrying it, and checks them (sequence number, checksum) itself.
//
// A request that cannot even be sent (no route to the network, a firewall refusing it) ends
// at once with kIpReqTimedOut instead of waiting out the time-out: the caller learns nothing
// more by waiting, and a probe of an unreachable server should not hold a thread for seconds.
// Error messages that come back from the network (destination unreachable) are ignored like
// any other stranger's packet, so such a host times out.
class LinuxIcmpEcho : public IcmpEcho {
public:
    enum class SocketKind {
        kAny,       // datagram, else raw
        kDatagram,  // datagram only
        kRaw,       // raw only
    };

    explicit LinuxIcmpEcho(SocketKind kind = SocketKind::kAny) : kind_(kind) {}

    // The socket lives in the network namespace of the calling thread.
    std::unique_ptr<IcmpHandle> Open() override;
    // Same sockets as Open, with a larger receive buffer (a batch's replies come in bursts)
    // and the kernel's receive time on every reply.
    std::unique_ptr<IcmpMultiSocket> OpenMulti() override;
    bool Available() override;

private:
    SocketKind kind_;
};

namespace detail {

// The Internet checksum (RFC 1071) of `bytes`, in network byte order as it sits in a header.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

// Whether `packet`, as an ICMP socket delivered it, is the echo reply with identifier
// `expectedId` and sequence number `expectedSeq` (both host order). Raw sockets deliver the
// IPv4 header first, and their packets' checksums are checked here; datagram sockets deliver
// the ICMP message alone, already checked by the kernel. Returns the reply's payload size
// when it is that reply.
std::optional<std::size_t> ParseEchoReply(std::span<const std::uint8_t> packet, bool isRaw,
                                          std::uint16_t expectedId, std::uint16_t expectedSeq);

struct ParsedEchoReply {
    std::uint16_t sequence = 0;  // host order
    std::size_t dataSize = 0;
};

// Like ParseEchoReply for any sequence number: whether `packet` is an echo reply with
// identifier `expectedId`, and which sequence number it carries.
std::optional<ParsedEchoReply> ParseAnyEchoReply(std::span<const std::uint8_t> packet, bool isRaw,
                                                 std::uint16_t expectedId);

}  // namespace detail

}  // namespace rideze
