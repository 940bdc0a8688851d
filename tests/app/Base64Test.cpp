#include <gtest/gtest.h>

#include "core/Settings.h"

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(EncodeStoredPassword(QByteArray(c.plain)), c.encoded);
        EXPECT_EQ(EncodeStoredPassword(QByteArray(c.plain), /*lineBreaks=*/true), c.encoded);
        EXPECT_EQ(DecodeStoredPassword(QByteArray(c.encoded)), c.plain);
    }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
    QByteArray all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(all, /*lineBreaks=*/true)), all);
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(all)), all);
}

TEST(Base64Test, LineBreakAfterEveryNineteenGroups) {
    const QByteArray fits(57, 'x');  // 19 groups: exactly one full line, then the break
    EXPECT_EQ(EncodeStoredPassword(fits, true).size(), 78);
    EXPECT_TRUE(EncodeStoredPassword(fits, true).endsWith("\r\n"));
    const QByteArray longer(58, 'x');
    const QByteArray text = EncodeStoredPassword(longer, true);
    EXPECT_EQ(text.indexOf("\r\n"), 76);
    EXPECT_EQ(DecodeStoredPassword(text), longer);
    // 56 bytes also fill 76 characters, but end in a padded group: no break.
    EXPECT_FALSE(EncodeStoredPassword(QByteArray(56, 'x'), true).contains('\n'));
}

TEST(Base64Test, LongPasswordsEncodeOnOneLineAndDecodeUnchanged) {
    const QByteArray password(200, 'p');
    const QByteArray stored = EncodeStoredPassword(password);
    EXPECT_FALSE(stored.contains('\r'));
    EXPECT_FALSE(stored.contains('\n'));
    EXPECT_EQ(DecodeStoredPassword(stored), password);
}

TEST(Base64Test, DecoderToleratesBadInputWithoutCrashing) {
    EXPECT_EQ(DecodeStoredPassword(QByteArray("Zm9v\r\nYmFy")), "foobar");
    EXPECT_EQ(DecodeStoredPassword(QByteArray("Zg")), "f");          // short last group
    EXPECT_EQ(DecodeStoredPassword(QByteArray("Zg==Zm8=")), "ffo");  // each group ends at its "="
    EXPECT_EQ(DecodeStoredPassword(QByteArray("Z")), "");
    // Letters with the top bit set map like the plain letters.
    EXPECT_EQ(DecodeStoredPassword(QByteArray("\xDAm9v")), "foo");
    // Outside the alphabet: some bytes, always the same ones.
    const QByteArray junk("!!!!\x01\x02\x03\x04");
    EXPECT_EQ(DecodeStoredPassword(junk), DecodeStoredPassword(junk));
    EXPECT_EQ(DecodeStoredPassword(junk).size(), 6);
}

}  // namespace
}  // namespace rideze
