#include <gtest/gtest.h>

#include <QString>

#include "core/Md5.h"

namespace rideze {
namespace {

struct Vector {
    QByteArray message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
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

TEST(Md5Test, Rfc1321Vectors) {
    for (const Vector& v : kRfc1321) {
        EXPECT_EQ(Md5Hex(v.message), v.digest) << '"' << v.message.constData() << '"';
    }
}

// Lengths around the padding boundaries: 55 bytes still take the length in the same block,
// 56 need a second one; 64 and 120 end exactly on or just before a block end.
TEST(Md5Test, PaddingBoundaries) {
    const struct {
        int length;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5Hex(QByteArray(c.length, 'a')), c.digest) << c.length << " bytes";
    }
}

TEST(Md5Test, LongAndBinaryInput) {
    EXPECT_EQ(Md5Hex(QByteArray(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");

    QByteArray everyByte;
    for (int i = 0; i < 256; ++i) {
        everyByte += static_cast<char>(i);
    }
    EXPECT_EQ(Md5Hex(everyByte), "e2c865db4162bed963bfaa9ef6ac18f0");
    // Zero bytes are message bytes, not terminators.
    EXPECT_EQ(Md5Hex(QByteArray(3, '\0')), "693e9af84d3dfcc71e640e005bdc5e2e");
    // Non-ASCII text is hashed as its UTF-8 bytes.
    EXPECT_EQ(Md5Hex(QStringLiteral("pässwörd").toUtf8()), "12841e4ba5e37d2fbfc78458c6714ade");
}

TEST(Md5Test, StreamingInPiecesGivesTheSameDigest) {
    QByteArray message;
    for (int i = 0; i < 1000; ++i) {
        message += static_cast<char>((i * 37) & 0xff);
    }
    const QByteArray whole = Md5Hex(message);
    for (const int piece : {1, 3, 55, 63, 64, 65, 200}) {
        Md5 md5;
        for (qsizetype at = 0; at < message.size(); at += piece) {
            md5.Update(message.mid(at, piece));
        }
        EXPECT_EQ(Md5::Hex(md5.Finish()), whole) << "pieces of " << piece;
    }
}

TEST(Md5Test, FinishStartsANewMessage) {
    Md5 md5;
    md5.Update(QByteArray("message digest"));
    EXPECT_EQ(Md5::Hex(md5.Finish()), "f96b697d7cb7938d525a2f31aaf161d0");
    md5.Update(QByteArray("abc"));
    EXPECT_EQ(Md5::Hex(md5.Finish()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5::Hex(md5.Finish()), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace rideze
