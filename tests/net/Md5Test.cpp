#include <gtest/gtest.h>

#include <QString>

#include "core/Login.h"

namespace rideze {
namespace {

struct Vector {
    QByteArray message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5: the digest is MD5, in lower-case hex.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(PasswordDigestTest, Rfc1321Vectors) {
    for (const Vector& v : kRfc1321) {
        EXPECT_EQ(PasswordDigest(v.message), v.digest) << '"' << v.message.constData() << '"';
    }
}

// The password's bytes are digested as they are: every byte value, zero bytes included, and
// non-ASCII text as its UTF-8 bytes.
TEST(PasswordDigestTest, BinaryInput) {
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i) {
        everyByte += static_cast<char>(i);
    }
    EXPECT_EQ(PasswordDigest(everyByte), "e2c865db4162bed963bfaa9ef6ac18f0");
    EXPECT_EQ(PasswordDigest(QByteArray(3, '\0')), "693e9af84d3dfcc71e640e005bdc5e2e");
    EXPECT_EQ(PasswordDigest(QStringLiteral("pässwörd").toUtf8()),
              "12841e4ba5e37d2fbfc78458c6714ade");
}

}  // namespace
}  // namespace rideze
