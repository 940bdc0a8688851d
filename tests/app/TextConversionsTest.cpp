/*
 * Checks that locale bytes are treated as UTF-8: both code pages encode alike, and an invalid byte
 * decodes to U+FFFD.
 */
#include <gtest/gtest.h>

#include "core/TextConversions.h"

namespace rideze {
namespace {

TEST(TextConversionsTest, LocaleBytesAreUtf8) {
    EXPECT_EQ(AnsiToWide("\xE4\xB8\xAD"), "中");
    EXPECT_EQ(WideToMultiByte("中", kCodePageUtf8), "\xE4\xB8\xAD");
    EXPECT_EQ(WideToMultiByte("中", kCodePageAnsi), "\xE4\xB8\xAD");
    EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xFF"), QStringLiteral("中\uFFFD"));
}

}  // namespace
}  // namespace rideze
