/*
 * Exercises SkinArchive: Open on a folder or a packed archive, Read by exact entry name, Image
 * with its @2x preference, Path, Reload, and the err.log line written when an open fails. A
 * parameterised fixture builds the same small skin as a folder and as a packed archive, and runs
 * identical read checks on both forms. A second fixture packs one-file skins to test broken
 * archives and the limit on entry size. It also covers the in-memory copy kept until Reload,
 * folders read live, and concurrent reads during repeated calls to Open.
 */
#include "ui/toolkit/SkinArchive.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "SkinTestSupport.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using test::Pack;
using test::Png;

// The prefix of the err.log line for a skin that cannot be opened; the tests look for it followed
// by the exact path passed to Open.
const QString kOpenFailed = QStringLiteral("皮肤文件无法打开: ");

// ---- Reading a skin, from a folder and from a packed archive --------------------------------

enum class Source { Folder, Archive };

// gtest calls this overload to print a Source parameter in failure messages instead of its raw
// bytes.
void PrintTo(Source source, std::ostream* out) {
    *out << (source == Source::Folder ? "folder" : "archive");
}

// The same small skin in both forms; every read must behave the same way in each.
class SkinSourceTest : public test::AppFixture, public ::testing::WithParamInterface<Source> {
protected:
    void SetUp() override {
        // These are written under src/ and, for the Archive form, packed;
        // ReadsEveryFileByItsExactName compares each entry with these bytes.
        files_ = {
            {QStringLiteral("main.xml"), QByteArray("<Window size=\"800,572\"/>")},
            {QStringLiteral("images/a.png"), Png(4, 4, Qt::red)},
            {QStringLiteral("images/a@2x.png"), Png(8, 8, Qt::blue)},
            {QStringLiteral("only1x.png"), Png(3, 3)},
            {QStringLiteral("jdt0.gif"), Png(50, 6)},  // PNG data under the name asked for
            {QStringLiteral("德国.png"), Png(16, 11)},
            {QStringLiteral("notes/readme.txt"), QByteArray("not an image")},
        };
        for (const auto& [name, bytes] : files_) {
            dir.Write(QStringLiteral("src/") + name, bytes);
        }
        // Beside the skin, where no name may reach.
        dir.Write(QStringLiteral("outside.txt"), "secret");
        path_ = dir.File(QStringLiteral("src"));
        // For the Archive form, src is packed into skin.dll and the skin opens that file instead;
        // outside.txt is beside src and is not packed.
        if (GetParam() == Source::Archive) {
            path_ = dir.File(QStringLiteral("skin.dll"));
            ASSERT_TRUE(Pack(path_, {dir.File(QStringLiteral("src"))}));
        }
        ASSERT_TRUE(skin_.Open(path_));
    }

    std::vector<std::pair<QString, QByteArray>> files_;
    QString path_;
    SkinArchive skin_;
};

TEST_P(SkinSourceTest, ReadsEveryFileByItsExactName) {
    // Path returns the path exactly as it was passed to Open, for a folder or an archive.
    EXPECT_EQ(skin_.Path(), path_);
    for (const auto& [name, bytes] : files_) {
        EXPECT_EQ(skin_.Read(name), bytes) << name.toStdString();
    }
}

TEST_P(SkinSourceTest, NamesThatAreNotFilesOfTheSkinReadNothing) {
    const char* const names[] = {
        "missing.xml",         // not there
        "Main.xml",            // names are case-sensitive
        "images",              // a folder
        "images/",             //
        "",                    //
        "/main.xml",           // absolute
        "./main.xml",          // not the exact name
        "images//a.png",       //
        "images/../main.xml",  //
        "../outside.txt",      // outside the skin
    };
    for (const char* name : names) {
        // Each name must give nullopt, not empty bytes, in both forms.
        EXPECT_EQ(skin_.Read(QString::fromUtf8(name)), std::nullopt) << name;
    }
}

TEST_P(SkinSourceTest, ImagesDecodeByContentAndPreferTheirDoubleSize) {
    struct Case {
        const char* name;
        qreal ratio;
        QSize size;  // empty: a null image
        qreal imageRatio;
    };
    // imageRatio is the device pixel ratio the returned image carries: 2 only when the @2x file
    // was used, and 1 for fallbacks.
    const Case cases[] = {
        {"images/a.png", 1, {4, 4}, 1},   {"images/a.png", 2, {8, 8}, 2},  // "images/a@2x.png"
        {"images/a.png", 1.5, {8, 8}, 2},  // fractional scales take the 2× image too
        {"only1x.png", 2, {3, 3}, 1},      // no 2× image: the 1× one, marked as such
        {"jdt0.gif", 1, {50, 6}, 1},       // PNG data under a .gif name
        {"德国.png", 2, {16, 11}, 1},     {"notes/readme.txt", 1, {}, 1},  // not an image
        {"missing.png", 2, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.ratio);
        const QImage image = skin_.Image(QString::fromUtf8(c.name), c.ratio);
        if (c.size.isEmpty()) {
            EXPECT_TRUE(image.isNull());
            continue;
        }
        EXPECT_EQ(image.size(), c.size);
        EXPECT_EQ(image.devicePixelRatio(), c.imageRatio);
    }
    EXPECT_EQ(skin_.Image(QStringLiteral("images/a.png"), 2).pixelColor(0, 0), QColor(Qt::blue));
}

// Names the instances Folder and Archive in test output.
std::string SourceName(const ::testing::TestParamInfo<Source>& param) {
    return param.param == Source::Folder ? "Folder" : "Archive";
}

INSTANTIATE_TEST_SUITE_P(BothForms, SkinSourceTest,
                         ::testing::Values(Source::Folder, Source::Archive), SourceName);

// ---- Archives that cannot be used -----------------------------------------------------------

class SkinArchiveTest : public test::AppFixture {
protected:
    // Packs a one-file skin holding `main` as "main.xml" and returns the archive's path.
    QString PackSkin(const QString& name, const QByteArray& main) {
        // Each archive name gets its own src-<name>/ folder, so skins share no files; packing the
        // same name again overwrites that folder's main.xml.
        const QString src = QStringLiteral("src-") + name + QStringLiteral("/");
        dir.Write(src + QStringLiteral("main.xml"), main);
        const QString out = dir.File(name);
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
        // return void.
        EXPECT_TRUE(Pack(out, {dir.File(src)}));
        return out;
    }

    QByteArray ErrLog() const { return dir.Read(QStringLiteral("state/err.log")); }
};

TEST_F(SkinArchiveTest, BrokenArchivesFailToOpenAreLoggedAndLeaveTheSkinEmpty) {
    // Long enough that the deflated data runs well past the byte the corrupt case flips.
    QByteArray layout;
    for (int i = 0; i < 200; ++i) {
        layout += "<Control name=\"row" + QByteArray::number(i) + "\"/>\n";
    }
    const QString goodPath = PackSkin(QStringLiteral("good.dll"), layout);
    const QByteArray good = dir.Read(QStringLiteral("good.dll"));
    ASSERT_FALSE(good.isEmpty());

    QByteArray corrupt = good;
    // The first entry's data starts after its 30-byte local header, name and extra field.
    const auto field = [&](int offset) {
        // Reads a 16-bit little-endian header field, the byte order zip uses.
        return static_cast<uchar>(good[offset]) | static_cast<uchar>(good[offset + 1]) << 8;
    };
    // Offsets 26 and 28 hold the lengths of the name and the extra field; for an entry named
    // main.xml with no extra field this is 30 + 8 + 0 = 38.
    const int dataStart = 30 + field(26) + field(28);
    // Flips bits 40 bytes into the deflated data; the test expects Open itself to reject this, so
    // entry data is checked when the archive opens, not on the first Read.
    corrupt[dataStart + 40] = static_cast<char>(corrupt[dataStart + 40] ^ 0x5A);

    QByteArray garbage;
    for (int i = 0; i < 4096; ++i) {
        garbage += static_cast<char>((i * 131 + 7) & 0xFF);
    }
    // The zip end-of-central-directory signature followed by 18 zero bytes: a well-formed archive
    // with zero entries, which must still fail to open.
    const QByteArray emptyZip = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');

    struct Case {
        const char* label;
        std::optional<QByteArray> bytes;  // nullopt: no file at all
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", QByteArray()},
        {"garbage", garbage},
        {"truncated", good.left(good.size() / 2)},
        {"corrupt entry data", corrupt},
        {"archive without files", emptyZip},
        {"zip header, then garbage", QByteArray("PK\x03\x04", 4) + garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path =
            dir.File(QStringLiteral("broken-%1.dll").arg(QString::fromUtf8(c.label)));
        if (c.bytes) {
            dir.Write(QFileInfo(path).fileName(), *c.bytes);
        }
        SkinArchive skin;
        // Opening a good skin first shows that a failed Open drops the previous contents instead
        // of keeping them.
        ASSERT_TRUE(skin.Open(goodPath));
        ASSERT_EQ(skin.Read(QStringLiteral("main.xml")), layout);

        EXPECT_FALSE(skin.Open(path));
        EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), std::nullopt);
        EXPECT_TRUE(skin.Image(QStringLiteral("main.xml")).isNull());
        // Path reports the requested path even after the open failed.
        EXPECT_EQ(skin.Path(), path);
        // The log must name the exact failing path after the prefix.
        EXPECT_TRUE(QString::fromUtf8(ErrLog()).contains(kOpenFailed + path));
    }
}

TEST_F(SkinArchiveTest, EntriesPastThirtyTwoMebibytesAreRefused) {
    // Zeros deflate a thousandfold: the shape of a zip bomb.
    struct Case {
        qint64 size;
        bool opens;
    };
    // Exactly kMaxEntryBytes must open and one byte more must not, which pins the limit as
    // inclusive.
    for (const Case c :
         {Case{SkinArchive::kMaxEntryBytes, true}, Case{SkinArchive::kMaxEntryBytes + 1, false}}) {
        SCOPED_TRACE(c.size);
        const QString name = QStringLiteral("bomb-%1.dll").arg(c.size);
        const QString out = PackSkin(name, QByteArray(static_cast<qsizetype>(c.size), '\0'));
        // The archive is under 1 MiB on disk, so the refusal depends on the inflated entry size
        // and not on the archive's file size.
        ASSERT_LT(QFileInfo(out).size(), 1 << 20);
        SkinArchive skin;
        EXPECT_EQ(skin.Open(out), c.opens);
        // Only a refused archive writes the open-failure line; each case's path differs by its
        // size, so one case's line cannot satisfy the other.
        EXPECT_EQ(QString::fromUtf8(ErrLog()).contains(kOpenFailed + out), !c.opens);
        if (c.opens) {
            EXPECT_EQ(skin.Read(QStringLiteral("main.xml"))->size(), c.size);
        }
    }
}

TEST_F(SkinArchiveTest, TheArchiveIsHeldInMemoryUntilReloaded) {
    const QString path = PackSkin(QStringLiteral("skin.dll"), "one");
    SkinArchive skin;
    ASSERT_TRUE(skin.Open(path));

    // Replaced on disk (as an update does): the open skin keeps what it read.
    PackSkin(QStringLiteral("skin.dll"), "two");
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), "one");
    EXPECT_TRUE(skin.Reload());
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), "two");

    ASSERT_TRUE(QFile::remove(path));
    // Deleting the file does not affect reads, because the contents are held in memory.
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), "two");

    dir.Write(QStringLiteral("skin.dll"), "PK\x03\x04 cut short");
    // A file holding only a local-header signature and some text fails to reload, and the failed
    // Reload empties the skin instead of keeping "two".
    EXPECT_FALSE(skin.Reload());
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), std::nullopt);

    PackSkin(QStringLiteral("skin.dll"), "three");
    // Reload succeeds again from the same path once a good archive is back in place.
    EXPECT_TRUE(skin.Reload());
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), "three");
}

TEST_F(SkinArchiveTest, AFolderIsReadAsItIsNow) {
    dir.Write(QStringLiteral("src/main.xml"), "one");
    SkinArchive skin;
    ASSERT_TRUE(skin.Open(dir.File(QStringLiteral("src"))));
    // Changes made after Open, including a new file, show up, because a folder skin reads the disk
    // on each Read.
    dir.Write(QStringLiteral("src/main.xml"), "two");
    dir.Write(QStringLiteral("src/new.xml"), "new");
    EXPECT_EQ(skin.Read(QStringLiteral("main.xml")), "two");
    EXPECT_EQ(skin.Read(QStringLiteral("new.xml")), "new");
}

TEST_F(SkinArchiveTest, ReadersDuringReopensSeeOneWholeSkinOrTheOther) {
    // Each archive holds 4096 copies of a single byte, so any mix of the two skins would equal
    // neither of them.
    const QByteArray one(4096, 'a');
    const QByteArray two(4096, 'b');
    const QString first = PackSkin(QStringLiteral("one.dll"), one);
    const QString second = PackSkin(QStringLiteral("two.dll"), two);
    SkinArchive skin;
    ASSERT_TRUE(skin.Open(first));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        // Two threads read main.xml continuously and count every empty result and every result
        // that is not one whole skin.
        readers.emplace_back([&] {
            while (!stop) {
                const auto bytes = skin.Read(QStringLiteral("main.xml"));
                if (!bytes || (*bytes != one && *bytes != two)) {
                    ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // The skin starts on first, and i = 0 opens second, so the 100 calls alternate between
        // second and first; every one must succeed.
        EXPECT_TRUE(skin.Open(i % 2 == 0 ? second : first));
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace rideze
