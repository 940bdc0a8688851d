/*
 * Computes MD5 incrementally. Update copies input into a 64-byte buffer and runs Transform on each
 * full block, while `length_` counts every byte so far. Finish appends the 0x80 byte, zeros and
 * the bit length through Update, so the last one or two blocks are transformed the same way. It
 * then reads the four state words out low byte first and calls Reset, so the same object can take
 * a new message. Md5Hex wraps one such pass and formats the digest as hex.
 */
#include "core/Md5.h"

#include <algorithm>
#include <cstring>

namespace rideze {

namespace {

// Per-round shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::array<std::uint32_t, 64> kShift = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// `n` comes from kShift and lies between 4 and 23, so neither shift is by 32, which would be
// undefined for a 32-bit value.
constexpr std::uint32_t RotateLeft(std::uint32_t x, std::uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5::Md5() {
    Reset();
}

void Md5::Reset() {
    // The four initial chaining words of RFC 1321; Finish relies on Reset restoring them so that
    // the next message starts fresh.
    state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    buffer_.fill(0);
    length_ = 0;
}

void Md5::Transform(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // The message words are little-endian whatever the host's byte order.
        x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = state_[0];
    std::uint32_t b = state_[1];
    std::uint32_t c = state_[2];
    std::uint32_t d = state_[3];
    // There are four rounds of 16 steps, each with its own boolean function and message-word
    // pattern. For example, step 17 in round two reads word (5·17 + 1) % 16 = 6.
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        std::uint32_t g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        // Shifting a←d, d←c, c←b and setting b to b plus the rotated sum is the RFC's cyclic
        // renaming of the registers.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding the block's result to the previous state chains the blocks; without it each block
    // would be digested alone.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::Update(const void* data, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    // `used` is the count of bytes already waiting in the buffer, taken before `length_` grows.
    std::size_t used = static_cast<std::size_t>(length_ % 64);
    length_ += length;
    // A partly filled buffer is topped up first. If it is still short of 64 bytes, the input is
    // kept and nothing is transformed. Example: with 60 bytes waiting, Update(10 bytes) takes 4,
    // transforms the buffer and stores the last 6.
    if (used > 0) {
        const std::size_t take = std::min(length, 64 - used);
        std::memcpy(buffer_.data() + used, in, take);
        used += take;
        in += take;
        length -= take;
        if (used < 64) {
            return;
        }
        Transform(buffer_.data());
    }
    // Whole blocks are transformed straight from the caller's memory, with no copy.
    for (; length >= 64; in += 64, length -= 64) {
        Transform(in);
    }
    // The buffer is empty here (either nothing was waiting or it was just transformed), so the
    // tail goes to its start.
    if (length > 0) {
        std::memcpy(buffer_.data(), in, length);
    }
}

Md5::Digest Md5::Finish() {
    // The length is counted in bits, modulo 2^64, appended little-endian after the padding.
    const std::uint64_t bits = length_ * 8;
    const std::size_t used = static_cast<std::size_t>(length_ % 64);
    // The leading 0x80 is the single 1 bit after the message; aggregate initialisation zeroes the
    // other bytes.
    std::uint8_t padding[72] = {0x80};
    // Padding runs up to 8 bytes short of a block boundary. With 10 bytes used, 46 bytes of
    // padding follow (10+46+8 = 64). With 60 used, 60 follow (60+60+8 = 128). The largest total,
    // 64+8 at used = 56, fits the 72-byte array.
    const std::size_t padLength = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; ++i) {
        padding[padLength + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    // `bits` was captured before this Update changes `length_`, and Reset follows, so the extra
    // count does not matter.
    Update(padding, padLength + 8);

    Digest digest{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
        }
    }
    Reset();
    return digest;
}

QByteArray Md5::Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(32);
    for (const std::uint8_t byte : digest) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0f];
    }
    return out;
}

QByteArray Md5Hex(const QByteArray& bytes) {
    Md5 md5;
    md5.Update(bytes);
    return Md5::Hex(md5.Finish());
}

}  // namespace rideze
