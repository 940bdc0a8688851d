#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <cstdint>

namespace rideze {

// MD5 message digest (RFC 1321), for the login request's password field. Not a security
// primitive: the service expects exactly this digest.
class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    Md5();

    // Appends bytes to the message; any split of the input gives the same digest.
    void Update(const void* data, std::size_t length);
    void Update(const QByteArray& bytes) {
        Update(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    // Pads the message and returns its digest. Afterwards the object starts a new message.
    Digest Finish();

    // 32 lowercase hexadecimal digits of a digest.
    static QByteArray Hex(const Digest& digest);

private:
    void Reset();
    void Transform(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_{};
    std::array<std::uint8_t, 64> buffer_{};
    std::uint64_t length_ = 0;  // message length in bytes so far
};

// The digest of `bytes` as 32 lowercase hexadecimal digits.
QByteArray Md5Hex(const QByteArray& bytes);

}  // namespace rideze
