/*
 * Runs the skin packer on temporary folders and checks the archives it writes. Identical input
 * must give identical bytes whatever the file times and time zone, with entry stamps taken from
 * SOURCE_DATE_EPOCH or a fixed date. The archive must be replaced as a new file, and later source
 * folders must override earlier ones, with excludes applied and entry names sorted. Failing runs
 * must exit nonzero, say why and leave the old archive untouched. ScopedEnv changes environment
 * variables the packer inherits, and EntryStamps walks the local file headers to read each entry's
 * DOS date and time.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <vector>

#include "SkinTestSupport.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "ui/toolkit/SkinArchive.h"

namespace rideze {
namespace {

using test::Pack;
using test::ZipEntryNames;

// Sets (or, with nullopt, removes) an environment variable until the scope ends; the packer
// runs with our environment.
class ScopedEnv {
public:
    // Remembers whether the variable was set, not just its value, so a variable that was unset is
    // unset again rather than left empty.
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : name_(name),
          saved_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        Set(value);
    }
    ~ScopedEnv() { Set(saved_); }
    // Not copyable, so the saved value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(name_, *value);
        } else {
            qunsetenv(name_);
        }
    }
    const char* name_;
    std::optional<QByteArray> saved_;
};

// The MS-DOS time and date words of a zip local header: time packs hour<<11, minute<<5 and
// seconds/2; date packs (year − 1980)<<9, month<<5 and day.
struct DosStamp {
    quint16 time = 0;
    quint16 date = 0;
    bool operator==(const DosStamp&) const = default;
};

// The time stamps of the archive's local file headers, in order.
std::vector<DosStamp> EntryStamps(const QByteArray& zip) {
    const auto u16 = [&](qsizetype at) {
        return static_cast<quint16>(static_cast<uchar>(zip[at]) | static_cast<uchar>(zip[at + 1])
                                                                      << 8);
    };
    std::vector<DosStamp> stamps;
    qsizetype at = 0;
    // Stops at the first bytes that are not a local file header, such as the central directory, or
    // when fewer than 30 bytes remain.
    while (at + 30 <= zip.size() && zip.mid(at, 4) == QByteArray("PK\x03\x04", 4)) {
        // The modification time is at offset 10 and the date at offset 12.
        stamps.push_back({u16(at + 10), u16(at + 12)});
        // The 32-bit compressed size at offset 18, built from its two 16-bit halves.
        const qsizetype compressed = u16(at + 18) | qsizetype{u16(at + 20)} << 16;
        // Skips the 30-byte header, the name and extra field (lengths at offsets 26 and 28), and
        // the data.
        at += 30 + u16(at + 26) + u16(at + 28) + compressed;
    }
    return stamps;
}

class SkinPackTest : public ::testing::Test {
protected:
    test::TempDir dir_;
};

TEST_F(SkinPackTest, SameInputsGiveTheSameBytesWhateverTheFileTimesAndTimeZone) {
    dir_.Write(QStringLiteral("src/main.xml"), "<Window/>");
    dir_.Write(QStringLiteral("src/images/b.png"), test::Png(2, 2));
    dir_.Write(QStringLiteral("src/法国.png"), test::Png(16, 11));
    const QStringList src{dir_.File(QStringLiteral("src"))};

    struct Case {
        std::optional<QByteArray> sourceDateEpoch;
        DosStamp stamp;  // what every entry must carry
    };
    // Unset gives time 0 and date 1<<5|1 = 33; the epoch 1700000000 gives time 22<<11|13<<5|10 =
    // 45482 and date 43<<9|11<<5|14 = 22382.
    const Case cases[] = {
        {std::nullopt, {0, 1 << 5 | 1}},  // 1980-01-01 00:00:00
        // 2023-11-14 22:13:20 UTC
        {"1700000000", {22 << 11 | 13 << 5 | 20 / 2, (2023 - 1980) << 9 | 11 << 5 | 14}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceDateEpoch.value_or("unset").toStdString());
        // Set in this process, so the packer, which runs with this environment, sees it for both
        // packs of the round.
        const ScopedEnv epoch("SOURCE_DATE_EPOCH", c.sourceDateEpoch);
        const QString first = dir_.File(QStringLiteral("a%1.zip").arg(++round));
        const QString second = dir_.File(QStringLiteral("b%1.zip").arg(round));
        ASSERT_TRUE(Pack(first, src));

        for (const char* name : {"main.xml", "images/b.png"}) {
            QFile file(dir_.File(QStringLiteral("src/") + QString::fromUtf8(name)));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            // Backdates two source files by 400 days times the round, so the second pack sees
            // different modification times from the first.
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-400 * round),
                                         QFileDevice::FileModificationTime));
        }
        {
            // Only the second pack runs in a zone other than UTC; equal bytes then show the zone
            // does not reach the archive.
            const ScopedEnv zone("TZ", "Asia/Shanghai");
            ASSERT_TRUE(Pack(second, src));
        }

        const QByteArray bytes = dir_.Read(QFileInfo(first).fileName());
        EXPECT_EQ(bytes, dir_.Read(QFileInfo(second).fileName()));
        // All three entries must carry the expected stamp.
        EXPECT_EQ(EntryStamps(bytes), std::vector<DosStamp>(3, c.stamp));
    }
}

TEST_F(SkinPackTest, ReplacesTheArchiveAsAWholeNewFile) {
    // A reader that opened the old archive keeps reading the old one, whole.
    dir_.Write(QStringLiteral("src/main.xml"), "<Window/>");
    const QString out = dir_.Write(QStringLiteral("skin.dll"), "old archive");
    // Held open across the pack; still reading "old archive" afterwards shows the packer swapped
    // in a new file rather than rewriting the open one.
    QFile reader(out);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(Pack(out, {dir_.File(QStringLiteral("src"))}));
    EXPECT_EQ(reader.readAll(), "old archive");
    EXPECT_EQ(ZipEntryNames(out), QStringList{QStringLiteral("main.xml")});
}

TEST_F(SkinPackTest, LaterFoldersAddAndReplaceFilesAndEntriesAreSorted) {
    dir_.Write(QStringLiteral("gen/x.png"), "generated");
    dir_.Write(QStringLiteral("gen/only-gen.png"), "g");
    dir_.Write(QStringLiteral("src/x.png"), "committed");
    dir_.Write(QStringLiteral("src/CMakeLists.txt"), "# build file");
    dir_.Write(QStringLiteral("src/.main.xml.swp"), "editor leftover");
    dir_.Write(QStringLiteral("src/layouts/main.xml"), "<Window/>");
    dir_.Write(QStringLiteral("src/a.xml"), "<Window/>");
    const QString out = dir_.File(QStringLiteral("skin.dll"));
    // gen comes before src, so src's x.png replaces gen's; --exclude drops CMakeLists.txt, and the
    // dot-named .swp file is expected to be left out as well.
    ASSERT_TRUE(Pack(out, {dir_.File(QStringLiteral("gen")), dir_.File(QStringLiteral("src"))},
                     {QStringLiteral("--exclude"), QStringLiteral("CMakeLists.txt")}));

    EXPECT_EQ(ZipEntryNames(out),
              (QStringList{"a.xml", "layouts/main.xml", "only-gen.png", "x.png"}));
    SkinArchive skin;
    ASSERT_TRUE(skin.Open(out));
    EXPECT_EQ(skin.Read(QStringLiteral("x.png")), "committed");
}

TEST_F(SkinPackTest, FailuresLeaveTheOldArchiveInPlace) {
    dir_.Write(QStringLiteral("empty/.keep"), "");
    dir_.Write(QStringLiteral("src/main.xml"), "<Window/>");
    const QString out = dir_.Write(QStringLiteral("out/skin.dll"), "old archive");
    // Three failing cases: a missing folder among valid ones, a folder holding only a dot file,
    // and no folder at all.
    const QStringList cases[] = {
        {out, dir_.File(QStringLiteral("src")), dir_.File(QStringLiteral("missing"))},
        {out, dir_.File(QStringLiteral("empty"))},  // nothing to pack
        {out},                                      // no folder given
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const RunResult run = RunProgram(QStringLiteral(RIDEZE_SKINPACK), arguments, 60000);
        ASSERT_TRUE(run.started);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_FALSE(run.output.isEmpty());  // says why
        EXPECT_EQ(dir_.Read(QStringLiteral("out/skin.dll")), "old archive");
        // Hidden files are listed too, so any leftover temporary file beside skin.dll would show
        // up.
        EXPECT_EQ(QDir(dir_.File(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("skin.dll")});
    }
}

}  // namespace
}  // namespace rideze
