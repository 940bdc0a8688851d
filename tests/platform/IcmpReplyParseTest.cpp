// Which received packets a waiting echo handle takes as its reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/LinuxIcmpEcho.h"

namespace rideze {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values the waiting handle expects; each refused case below differs from a good reply in one
// field only, such as kId ^ 0x0100 giving 0x1334, a change in the high byte alone.
constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kSeq = 7;

// Big-endian store: 0x1234 at offset 4 puts 0x12 in byte 4 and 0x34 in byte 5.
void PutBe16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// The checksum field lies inside the summed range, so it is zeroed first; the result is already in
// network order, so its two bytes are copied in memory order rather than shifted as PutBe16 does.
void SetChecksum(Bytes& bytes, std::size_t at, std::size_t from, std::size_t size) {
    bytes[at] = bytes[at + 1] = 0;
    const std::uint16_t sum =
        detail::InternetChecksum(std::span(bytes.data() + from, size));  // network order
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sum);
    bytes[at] = raw[0];
    bytes[at + 1] = raw[1];
}

// An ICMP message with a correct checksum.
Bytes Icmp(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::size_t payloadSize = 32,
           std::uint8_t code = 0) {
    // Eight header bytes: type, code, checksum at 2, identifier at 4, sequence at 6; the payload
    // then counts 0, 1, 2 and so on.
    Bytes bytes(8 + payloadSize);
    bytes[0] = type;
    bytes[1] = code;
    PutBe16(bytes, 4, id);
    PutBe16(bytes, 6, seq);
    for (std::size_t i = 0; i < payloadSize; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(i);
    }
    // Summed last, once every other byte is in place, over the whole message including its
    // payload.
    SetChecksum(bytes, 2, 0, bytes.size());
    return bytes;
}

Bytes Reply(std::size_t payloadSize = 32) {
    return Icmp(0, kId, kSeq, payloadSize);
}

// `icmp` behind an IPv4 header carrying `optionWords` words of options, as a raw socket
// delivers it.
Bytes InIp(const Bytes& icmp, int optionWords = 0) {
    // The header length field counts 4-byte words: two option words give 28 bytes and a field of
    // 7, ten give 60 bytes and 15, the most its four bits hold.
    const std::size_t headerSize = 20 + 4 * static_cast<std::size_t>(optionWords);
    Bytes bytes(headerSize, 0);
    bytes[0] = static_cast<std::uint8_t>(0x40 | (headerSize / 4));
    PutBe16(bytes, 2, static_cast<std::uint16_t>(headerSize + icmp.size()));
    bytes[8] = 64;  // TTL
    bytes[9] = 1;   // ICMP
    const std::uint8_t from[4] = {10, 201, 0, 2};
    const std::uint8_t to[4] = {10, 201, 0, 1};
    std::copy(from, from + 4, bytes.begin() + 12);
    std::copy(to, to + 4, bytes.begin() + 16);
    for (std::size_t i = 20; i < headerSize; ++i) {
        bytes[i] = 1;  // no-operation options
    }
    // The IPv4 checksum covers the header alone; the ICMP message appended after it keeps its own
    // checksum.
    SetChecksum(bytes, 10, 0, headerSize);
    bytes.insert(bytes.end(), icmp.begin(), icmp.end());
    return bytes;
}

// Takes its own copy, so the packet passed in is left intact; WithByte does the same.
Bytes Truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

Bytes WithByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

struct Case {
    std::string name;
    Bytes packet;
    bool isRaw;
    // The payload size the parser should report, or nullopt when the packet must be refused.
    std::optional<std::size_t> expected;
};

TEST(ParseEchoReplyTest, TakesOnlyTheReplyToTheWaitingRequest) {
    // Worked cuts: 19 bytes is one short of the 20-byte IPv4 header, 26 falls inside a 28-byte
    // header with options, 27 leaves the ICMP header one byte short; byte 20 of a reply is
    // payload, so changing it breaks only the checksum; 0x44 claims IPv4 with a 16-byte header,
    // and 0x65 marks IPv6.
    const Case cases[] = {
        // Datagram sockets: the ICMP message alone.
        {"datagram reply", Reply(), false, 32},
        {"datagram reply without payload", Reply(0), false, 0},
        {"datagram echo request", Icmp(8, kId, kSeq), false, std::nullopt},
        {"datagram reply with a non-zero code", Icmp(0, kId, kSeq, 32, 1), false, std::nullopt},
        {"datagram other sequence", Icmp(0, kId, kSeq + 1), false, std::nullopt},
        {"datagram other identifier", Icmp(0, kId + 1, kSeq), false, std::nullopt},
        {"datagram shorter than a header", Truncated(Reply(), 7), false, std::nullopt},
        {"datagram empty", Bytes{}, false, std::nullopt},

        // Raw sockets: the IPv4 header first.
        {"raw reply", InIp(Reply()), true, 32},
        {"raw reply behind IP options", InIp(Reply(), 2), true, 32},
        {"raw reply behind the longest IP header", InIp(Reply(5), 10), true, 5},
        {"raw reply without payload", InIp(Reply(0)), true, 0},
        {"raw echo request with our identifier and sequence", InIp(Icmp(8, kId, kSeq)), true,
         std::nullopt},
        {"raw destination unreachable", InIp(Icmp(3, kId, kSeq)), true, std::nullopt},
        {"raw other identifier", InIp(Icmp(0, kId ^ 0x0100, kSeq)), true, std::nullopt},
        {"raw other sequence", InIp(Icmp(0, kId, kSeq - 1)), true, std::nullopt},
        {"raw reply with a broken checksum", InIp(WithByte(Reply(), 20, 0xee)), true, std::nullopt},
        {"raw IP header cut short", Truncated(InIp(Reply()), 19), true, std::nullopt},
        {"raw options cut short", Truncated(InIp(Reply(), 2), 26), true, std::nullopt},
        {"raw ICMP header cut short", Truncated(InIp(Reply()), 27), true, std::nullopt},
        {"raw header length under five words", WithByte(InIp(Reply()), 0, 0x44), true,
         std::nullopt},
        {"raw not IPv4", WithByte(InIp(Reply()), 0, 0x65), true, std::nullopt},
        // A raw socket's packet read as a datagram one (or the reverse) is not a reply.
        {"IP datagram on a datagram socket", InIp(Reply()), false, std::nullopt},
        {"bare ICMP on a raw socket", Reply(), true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the case's name into any failure, and EXPECT lets the loop go on
        // through every case.
        EXPECT_EQ(detail::ParseEchoReply(c.packet, c.isRaw, kId, kSeq), c.expected);
    }
}

TEST(InternetChecksumTest, MatchesTheWorkedExampleAndOddLengths) {
    // RFC 1071's example sums to 0xddf2; the checksum is its complement.
    const Bytes example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The complement of 0xddf2 is 0x220d; reading it back as bytes 0x22 then 0x0d shows the
    // function returns network order whatever the host's byte order.
    const std::uint16_t sum = detail::InternetChecksum(example);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sum);
    EXPECT_EQ(raw[0], 0x22);
    EXPECT_EQ(raw[1], 0x0d);

    // An odd last byte counts as the high half of a word padded with zero.
    const Bytes odd = {0x00, 0x01, 0xf2};
    const std::uint16_t oddSum = detail::InternetChecksum(odd);
    const auto* oddRaw = reinterpret_cast<const std::uint8_t*>(&oddSum);
    EXPECT_EQ(oddRaw[0], 0x0d);  // ~(0x0001 + 0xf200) = 0x0dfe
    EXPECT_EQ(oddRaw[1], 0xfe);
}

}  // namespace
}  // namespace rideze
