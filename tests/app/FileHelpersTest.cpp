/*
 * Checks that FileReadable accepts only an existing file, not a missing path or a folder, and
 * checks MoveFileFailed.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "core/FileHelpers.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

TEST(FileHelpersTest, ReadableAndMove) {
    const test::TempDir dir;
    const QString a = dir.Write("a.txt", "A");
    EXPECT_TRUE(FileReadable(a));
    EXPECT_FALSE(FileReadable(dir.File("none.txt")));
    EXPECT_FALSE(FileReadable(dir.Path()));
    const QString b = dir.Write("b.txt", "B");
    // MoveFileFailed returns true on failure: a destination that exists or a source that is
    // missing fails, and the destination keeps its content.
    EXPECT_TRUE(MoveFileFailed(a, b)) << "an existing destination is never replaced";
    EXPECT_EQ(dir.Read("b.txt"), "B");
    EXPECT_FALSE(MoveFileFailed(a, dir.File("c.txt")));
    EXPECT_EQ(dir.Read("c.txt"), "A");
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_TRUE(MoveFileFailed(a, dir.File("d.txt"))) << "the source is gone";
}

}  // namespace
}  // namespace rideze
