#include <gtest/gtest.h>

#include "core/Base64.h"

namespace rideze {
namespace {

TEST(Base64Test, EncodesTheStandardVectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    const Base64 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(codec.Encode(QByteArray(c.plain)), c.encoded);
        EXPECT_EQ(codec.Decode(QByteArray(c.encoded)), c.plain);
    }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
    QByteArray all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    const Base64 codec;
    EXPECT_EQ(codec.Decode(codec.Encode(all)), all);
    EXPECT_EQ(codec.Decode(codec.Encode(all, false)), all);
}

TEST(Base64Test, LineBreakAfterEveryNineteenGroups) {
    const Base64 codec;
    const QByteArray fits(57, 'x');  // 19 groups: exactly one full line, then the break
    EXPECT_EQ(codec.Encode(fits).size(), 78);
    EXPECT_TRUE(codec.Encode(fits).endsWith("\r\n"));
    const QByteArray longer(58, 'x');
    const QByteArray text = codec.Encode(longer);
    EXPECT_EQ(text.indexOf("\r\n"), 76);
    EXPECT_EQ(codec.Decode(text), longer);
}

TEST(Base64Test, LongPasswordsEncodeOnOneLineAndDecodeUnchanged) {
    const Base64 codec;
    const QByteArray password(200, 'p');
    const QByteArray stored = codec.Encode(password, /*lineBreaks=*/false);
    EXPECT_FALSE(stored.contains('\r'));
    EXPECT_FALSE(stored.contains('\n'));
    EXPECT_EQ(codec.Decode(stored), password);
}

TEST(Base64Test, DecoderToleratesBadInputWithoutCrashing) {
    const Base64 codec;
    EXPECT_EQ(codec.Decode(QByteArray("Zm9v\r\nYmFy")), "foobar");
    EXPECT_EQ(codec.Decode(QByteArray("Zg")), "f");          // short last group
    EXPECT_EQ(codec.Decode(QByteArray("Zg==Zm8=")), "ffo");  // each group ends at its "="
    EXPECT_EQ(codec.Decode(QByteArray("Z")), "");
    // Letters with the top bit set map like the plain letters.
    EXPECT_EQ(codec.Decode(QByteArray("\xDAm9v")), "foo");
    // Outside the alphabet: some bytes, always the same ones.
    const QByteArray junk("!!!!\x01\x02\x03\x04");
    EXPECT_EQ(codec.Decode(junk), codec.Decode(junk));
    EXPECT_EQ(codec.Decode(junk).size(), 6);
}

}  // namespace
}  // namespace rideze
