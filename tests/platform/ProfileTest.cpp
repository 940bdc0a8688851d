/*
 * Checks the INI-style profile reader and writer against two backends: the on-disk LinuxProfile
 * and the in-memory FakeProfile. Every parameterised case runs once per backend. The fixture's
 * helpers seed and fetch raw bytes from whichever store is active, so the same expectations hold
 * for both. The expectations cover lookup rules, buffer limits, line endings, byte-order marks,
 * UTF-16 files, in-place rewrites and refusal of unsafe input. A few cases stay on one backend:
 * failure injection for the double, and permissions, atomic replace and huge lines for real files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "platform/fake/FakeProfile.h"
#include "platform/linux/LinuxProfile.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Runs every case against the files on disk and against the in-memory double, so tests of
// other subsystems that use the double see the same rules.
class ProfileTest : public ::testing::TestWithParam<bool> {
protected:
    // A true parameter selects real files. Otherwise the double is owned by profile_, and fake_
    // keeps a non-owning pointer to it so the helpers can reach its contents.
    ProfileTest() {
        if (GetParam()) {
            profile_ = std::make_unique<LinuxProfile>();
        } else {
            fake_ = new FakeProfile;
            profile_.reset(fake_);
        }
    }

    // Paths always live in the temporary directory, even for the double, so both backends see
    // identical path strings.
    QString Path(const QString& name = QStringLiteral("a.ini")) const { return dir_.File(name); }

    // Puts raw bytes where the active backend will find them: in the double's map, or in a file on
    // disk.
    void Seed(const QByteArray& bytes, const QString& name = QStringLiteral("a.ini")) {
        if (fake_ != nullptr) {
            fake_->SetFile(Path(name), bytes);
        } else {
            dir_.Write(name, bytes);
        }
    }

    // Returns nullopt when the on-disk file cannot be opened. This lets callers tell "no file"
    // apart from an empty file.
    std::optional<QByteArray> Bytes(const QString& name = QStringLiteral("a.ini")) const {
        if (fake_ != nullptr) {
            return fake_->File(Path(name));
        }
        QFile f(Path(name));
        if (!f.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return f.readAll();
    }

    QString Read(const QString& section, const QString& key, int buffer = 1024,
                 int* count = nullptr) {
        QString out;
        // Every helper read uses "DEF" as the default, so cases expect "DEF" whenever the lookup
        // misses.
        const int n =
            profile_->ReadString(section, key, QStringLiteral("DEF"), out, buffer, Path());
        if (count != nullptr) {
            *count = n;
        }
        // Each helper read also checks that the returned count equals the length of the output
        // string.
        EXPECT_EQ(n, out.size());
        return out;
    }

    test::TempDir dir_;
    FakeProfile* fake_ = nullptr;
    std::unique_ptr<Profile> profile_;
};

struct ReadCase {
    const char* name;
    // An empty byte array means the file is absent, so an existing-but-empty file cannot be
    // expressed here.
    QByteArray file;  // empty: no file at all
    const char* section;
    const char* key;
    const char* expected;
};

TEST_P(ProfileTest, ReadsValuesWithPrivateProfileRules) {
    // Worked example for "one pair only": k=""v"" loses just the outer pair of quotes and yields
    // "v" with its quotes. In "blanks trimmed", blanks around the brackets, the name, the '=' and
    // the value end are all stripped, but the inner blank in "alice smith" stays.
    const ReadCase cases[] = {
        {"absent file", "", "Setting", "username", "DEF"},
        {"absent section", "[Other]\nusername=x\n", "Setting", "username", "DEF"},
        {"absent key", "[Setting]\nother=x\n", "Setting", "username", "DEF"},
        {"plain value", "[Setting]\nusername=alice\n", "Setting", "username", "alice"},
        {"empty value", "[Setting]\nusername=\n", "Setting", "username", ""},
        {"literal not found", "[Setting]\nlanguage=not found\n", "Setting", "language",
         "not found"},
        {"names case-insensitive", "[setting]\nUserName=alice\n", "SETTING", "username", "alice"},
        {"blanks trimmed", "  [ Setting ]  \n  username  =  alice smith  \n", "Setting", "username",
         "alice smith"},
        {"double quotes removed", "[S]\nk=\"quoted value\"\n", "S", "k", "quoted value"},
        {"single quotes removed", "[S]\nk='v'\n", "S", "k", "v"},
        {"one pair only", "[S]\nk=\"\"v\"\"\n", "S", "k", "\"v\""},
        {"unmatched quote kept", "[S]\nk=\"v\n", "S", "k", "\"v"},
        {"first duplicate key wins", "[S]\nk=first\nk=second\n", "S", "k", "first"},
        {"first duplicate section wins", "[S]\nk=first\n[S]\nk=second\nonly=later\n", "S", "k",
         "first"},
        {"later duplicate section not searched", "[S]\nk=first\n[S]\nonly=later\n", "S", "only",
         "DEF"},
        {"comment line is no key", "[S]\n;k=commented\nk=real\n", "S", "k", "real"},
        {"commented key only", "[S]\n;k=commented\n", "S", ";k", "DEF"},
        {"line without equals is no value", "[S]\nk\nk=v\n", "S", "k", "v"},
        {"CRLF file", "[S]\r\nk=v\r\nz=w\r\n", "S", "k", "v"},
        {"CR-only file", "[S]\rk=v\rz=w\r", "S", "z", "w"},
        {"mixed line ends", "[S]\rk=v\r\nz=w\n[T]\rk=t", "T", "k", "t"},
        {"UTF-16 CR-only file", QByteArray("\xFF\xFE[\0S\0]\0\r\0k\0=\0v\0", 16), "S", "k", "v"},
        {"equals inside value", "[S]\nurl=http://h/?a=b&c=d\n", "S", "url", "http://h/?a=b&c=d"},
        {"no final line end", "[S]\nk=last", "S", "k", "last"},
        {"key before any section", "k=v\n[S]\n", "S", "k", "DEF"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        {"a mark at the start of a later line is part of its key", "[S]\n\xEF\xBB\xBFk=v\nk=w\n",
         "S", "k", "w"},
        // A second mark, either way round, is text of the first line, not a change of order.
        {"UTF-16 file whose text starts with a swapped mark",
         QByteArray("\xFF\xFE\xFE\xFF\n\0[\0S\0]\0\n\0k\0=\0v\0", 20), "S", "k", "v"},
        {"UTF-16 file", QByteArray("\xFF\xFE[\0S\0]\0\n\0k\0=\0\x2d\x4e\n\0", 18), "S", "k",
         "\xE4\xB8\xAD"},
        {"binary garbage", QByteArray("\x00\xFF\x13[S\x00]\n\x01k=\x80\x81", 14), "S", "k", "DEF"},
        {"section header without bracket", "[S\nk=v\n", "S", "k", "v"},
    };
    // All cases share a.ini, so each one first removes the previous case's file on disk.
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path());
        if (fake_ != nullptr) {
            // Empties the double's copy of a.ini so the previous case's contents cannot leak into
            // this one.
            fake_->SetFile(Path(), {});
        }
        if (!c.file.isEmpty()) {
            Seed(c.file);
        } else if (fake_ != nullptr) {
            // Cleared before the reassignment below destroys the old double, so fake_ never points
            // at a freed object.
            fake_ = nullptr;  // a fresh double has no file
            profile_ = std::make_unique<FakeProfile>();
            fake_ = static_cast<FakeProfile*>(profile_.get());
        }
        EXPECT_EQ(Read(QString::fromUtf8(c.section), QString::fromUtf8(c.key)),
                  QString::fromUtf8(c.expected));
    }
}

TEST_P(ProfileTest, BufferLimitCutsValueAndReportsCount) {
    Seed("[S]\nk=abcdefghij\n");
    int count = -1;
    // A buffer of 11 holds the 10 characters plus the terminator; a buffer of 10 keeps 9
    // characters and reports 9.
    EXPECT_EQ(Read("S", "k", 11, &count), "abcdefghij");  // exactly fits with its NUL
    EXPECT_EQ(count, 10);
    EXPECT_EQ(Read("S", "k", 10, &count), "abcdefghi");
    EXPECT_EQ(count, 9);
    EXPECT_EQ(Read("S", "k", 1, &count), "");
    // With no room at all, the result is empty and the count is zero.
    EXPECT_EQ(Read("S", "k", 0, &count), "");
    EXPECT_EQ(count, 0);
}

TEST_P(ProfileTest, DefaultLosesTrailingBlanks) {
    QString out;
    // The trailing blanks of the default are stripped before it is returned, so "fallback  " gives
    // 8 characters, not 10.
    EXPECT_EQ(profile_->ReadString("S", "k", "fallback  ", out, 64, Path()), 8);
    EXPECT_EQ(out, "fallback");
}

TEST_P(ProfileTest, EightBitReadCountsBytesAndNeverSplitsACharacter) {
    Seed("[S]\nk=\xE4\xB8\xAD\xE6\x96\x87\n");  // two characters, six bytes
    QByteArray out;
    EXPECT_EQ(profile_->ReadStringA("S", "k", "", out, 1024, Path()), 6);
    EXPECT_EQ(out, "\xE4\xB8\xAD\xE6\x96\x87");
    // Six bytes leave room for five data bytes plus the terminator. The second three-byte
    // character does not fit, so it is dropped whole and the count is 3 rather than 5.
    EXPECT_EQ(profile_->ReadStringA("S", "k", "", out, 6, Path()), 3);
    EXPECT_EQ(out, "\xE4\xB8\xAD");
}

TEST_P(ProfileTest, SectionReadReturnsNulSeparatedLines) {
    Seed(
        "[String]\r\n; heading\r\n\r\nkey1 = value one \r\nk2=a=b\r\nlonely line\r\n"
        "q=\"kept\"\r\n[Next]\r\nx=y\r\n");
    int count = 0;
    const QString block = profile_->ReadSection("String", 4096, count, Path());
    // Here '|' stands for NUL. The comment and blank lines are dropped and blanks around '=' and
    // at line end are trimmed. Quotes are kept in a section read, and a line without '=' still
    // counts as an entry.
    const QString expected = QStringLiteral("key1=value one|k2=a=b|lonely line|q=\"kept\"|");
    EXPECT_EQ(block.left(count), QString(expected).replace(u'|', QChar(u'\0')));
    EXPECT_EQ(count, expected.size());
    // The character after the last entry's NUL is another NUL, which ends the list.
    EXPECT_EQ(block.at(count), QChar(u'\0'));
}

TEST_P(ProfileTest, SectionReadOfMissingSectionOrFileIsEmpty) {
    int count = -1;
    profile_->ReadSection("String", 4096, count, Path());
    EXPECT_EQ(count, 0);
    Seed("[Other]\nk=v\n");
    profile_->ReadSection("String", 4096, count, Path());
    EXPECT_EQ(count, 0);
}

TEST_P(ProfileTest, SectionReadIntoSmallBufferEndsInTwoNuls) {
    Seed("[S]\nabc=defghijkl\nx=y\n");
    int count = 0;
    // A buffer of 10 fits eight characters of the first entry plus two NULs; the entry is cut and
    // later entries are dropped.
    const QString block = profile_->ReadSection("S", 10, count, Path());
    EXPECT_EQ(count, 8);
    ASSERT_EQ(block.size(), 10);
    EXPECT_EQ(block.left(8), "abc=defg");
    EXPECT_EQ(block.at(8), QChar(u'\0'));
    EXPECT_EQ(block.at(9), QChar(u'\0'));
}

TEST_P(ProfileTest, SectionReadOfUtf16File) {
    const QString text = QStringLiteral("[String]\r\nlogin_btn=登录\r\nx=y\r\n");
    // Starts with the little-endian mark; each UTF-16 unit is then appended low byte first.
    QByteArray bytes("\xFF\xFE");
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    Seed(bytes);
    int count = 0;
    const QString block = profile_->ReadSection("String", 4096, count, Path());
    EXPECT_EQ(block.left(count),
              QStringLiteral("login_btn=登录") + QChar(u'\0') + "x=y" + QChar(u'\0'));
}

struct WriteCase {
    const char* name;
    QByteArray before;
    const char* section;
    const char* key;
    const char* value;
    QByteArray after;
};

TEST_P(ProfileTest, WritesChangeOnlyWhatTheyMust) {
    const WriteCase cases[] = {
        {"creates the file", "", "Setting", "language", "eng", "[Setting]\nlanguage=eng\n"},
        {"replaces a value in place", "; top\n[Setting]\nusername=a\nother=b\n", "Setting",
         "USERNAME", "zed", "; top\n[Setting]\nusername=zed\nother=b\n"},
        {"appends after the section's last line, before blank lines",
         "[Setting]\na=1\n\n[Other]\nb=2\n", "Setting", "c", "3",
         "[Setting]\na=1\nc=3\n\n[Other]\nb=2\n"},
        {"appends a missing section", "[Other]\nb=2\n", "Setting", "c", "3",
         "[Other]\nb=2\n[Setting]\nc=3\n"},
        {"ends an unterminated last line first", "[Setting]\na=1", "Setting", "b", "2",
         "[Setting]\na=1\nb=2\n"},
        {"keeps CRLF files CRLF", "[Setting]\r\na=1\r\n", "Setting", "b", "2",
         "[Setting]\r\na=1\r\nb=2\r\n"},
        {"keeps CR-only files CR-only", "[Setting]\ra=1\r", "Setting", "a", "2",
         "[Setting]\ra=2\r"},
        {"appends to a CR-only file", "[Setting]\ra=1\r", "Setting", "b", "2",
         "[Setting]\ra=1\rb=2\r"},
        {"changes only the first duplicate", "[S]\nk=1\nk=2\n[S]\nk=3\n", "S", "k", "9",
         "[S]\nk=9\nk=2\n[S]\nk=3\n"},
        {"keeps odd lines byte for byte", "[S]\n\xFF\xFEjunk\nno equals\n;c\nk=1\n", "S", "k", "2",
         "[S]\n\xFF\xFEjunk\nno equals\n;c\nk=2\n"},
        {"value with equals and blanks", "", "S", "url", "a=b c", "[S]\nurl=a=b c\n"},
        {"keeps the UTF-8 mark", "\xEF\xBB\xBF[S]\nk=1\n", "S", "k", "2", "\xEF\xBB\xBF[S]\nk=2\n"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own file, named after the case, so no case sees another's output.
        const QString name = QString::fromUtf8(c.name) + ".ini";
        if (!c.before.isEmpty()) {
            Seed(c.before, name);
        }
        ASSERT_TRUE(
            profile_->WriteString(c.section, c.key, QString::fromUtf8(c.value), Path(name)));
        EXPECT_EQ(Bytes(name).value_or("<none>"), c.after);
    }
}

TEST_P(ProfileTest, KeyStartingWithAMarkReadsBack) {
    // A key that begins with U+FEFF is a different key from "k", so the two writes below create
    // two separate entries.
    const QString key = QChar(0xFEFF) + QStringLiteral("k");
    ASSERT_TRUE(profile_->WriteString("S", key, "1", Path()));
    ASSERT_TRUE(profile_->WriteString("S", "k", "2", Path()));
    EXPECT_EQ(Read("S", key), "1");
    EXPECT_EQ(Read("S", "k"), "2");
}

// Covered inputs: line breaks or NUL in a value; '=' or a leading '[' or ';' in a key; an empty
// key; ']' in a section name; an empty section name. Each is refused, and the file must stay
// byte-identical.
TEST_P(ProfileTest, UnsafeNamesAndValuesAreRefusedAndNothingIsWritten) {
    const QByteArray before = "[S]\nk=1\n";
    Seed(before);
    const struct {
        const char* section;
        const char* key;
        QString value;
    } cases[] = {
        {"S", "k", "1\n[Evil]\nx=y"},
        {"S", "k", "1\rz=2"},
        {"S", "k", QStringLiteral("a") + QChar(u'\0') + "b"},
        {"S", "a=b", "v"},
        {"S", "[T]", "v"},
        {"S", ";c", "v"},
        {"S", "", "v"},
        {"S]", "k", "v"},
        {"", "k", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_FALSE(profile_->WriteString(c.section, c.key, c.value, Path()));
        EXPECT_EQ(Bytes(), before);
    }
}

TEST_P(ProfileTest, WriteStringsIsAllOrNothing) {
    Seed("[S]\na=1\n[T]\nt=1\n");
    EXPECT_TRUE(profile_->WriteStrings("S", {{"a", "2"}, {"b", "3"}}, Path()));
    EXPECT_EQ(Bytes(), "[S]\na=2\nb=3\n[T]\nt=1\n");
    // The second pair carries a newline, so the whole call is refused and even the valid "a=4" is
    // not applied.
    EXPECT_FALSE(profile_->WriteStrings("S", {{"a", "4"}, {"b", "bad\nline"}}, Path()));
    EXPECT_EQ(Bytes(), "[S]\na=2\nb=3\n[T]\nt=1\n");
}

TEST_P(ProfileTest, WriteSectionReplacesTheWholeSection) {
    Seed("[A]\nx=1\n[S]\nold=1\n;note\nold2=2\n\n[B]\ny=2\n");
    // "s" matches "[S]" without regard to case, and the existing header spelling is kept. The old
    // keys and the comment are replaced, while the blank line before [B] stays.
    ASSERT_TRUE(profile_->WriteSection("s", {"n1=a", "n2=b"}, Path()));
    EXPECT_EQ(Bytes(), "[A]\nx=1\n[S]\nn1=a\nn2=b\n\n[B]\ny=2\n");
    // A missing section is appended at the end of the file.
    ASSERT_TRUE(profile_->WriteSection("New", {"k=v"}, Path()));
    EXPECT_EQ(Bytes(), "[A]\nx=1\n[S]\nn1=a\nn2=b\n\n[B]\ny=2\n[New]\nk=v\n");
    // A line that starts with '[' would open a new section, so it is refused.
    EXPECT_FALSE(profile_->WriteSection("S", {"[Injected]"}, Path()));
}

TEST_P(ProfileTest, WideWriteKeepsUtf16Files) {
    // The file holds "[S]" and a newline in little-endian UTF-16 after its mark.
    QByteArray bytes("\xFF\xFE[\0S\0]\0\n\0", 10);
    Seed(bytes);
    ASSERT_TRUE(profile_->WriteString("S", "k", QStringLiteral("中"), Path()));
    // The new line is encoded in the file's own UTF-16LE, so 中 (U+4E2D) is stored low byte first.
    EXPECT_EQ(Bytes(), QByteArray("\xFF\xFE[\0S\0]\0\n\0k\0=\0\x2d\x4e\n\0", 18));

    // A mark at the start of the text stays, and so does the byte order.
    const QByteArray doubleMark("\xFF\xFE\xFF\xFE\n\0[\0S\0]\0\n\0", 14);
    Seed(doubleMark, "b.ini");
    ASSERT_TRUE(profile_->WriteString("S", "k", QStringLiteral("中"), Path("b.ini")));
    EXPECT_EQ(Bytes("b.ini"), doubleMark + QByteArray("k\0=\0\x2d\x4e\n\0", 8));
}

// Suffixes the test names so a failure shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Files, ProfileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "OnDisk" : "InMemory";
                         });

// FailReads makes a write fail and makes a read fall back to the default "d", which gives a count
// of 1. FailWrites leaves the stored bytes unchanged.
TEST(FakeProfileTest, UnreadableOrUnwritableFileIsLeftAsItWas) {
    FakeProfile profile;
    profile.SetFile("a.ini", "[S]\nk=1\n");
    profile.FailReads("a.ini");
    EXPECT_FALSE(profile.WriteString("S", "k", "2", "a.ini"));
    QString out;
    EXPECT_EQ(profile.ReadString("S", "k", "d", out, 16, "a.ini"), 1);
    profile.SetFile("b.ini", "[S]\nk=1\n");
    profile.FailWrites("b.ini");
    EXPECT_FALSE(profile.WriteString("S", "k", "2", "b.ini"));
    EXPECT_EQ(profile.File("b.ini"), QByteArray("[S]\nk=1\n"));
}

// What only real files can show.
TEST(LinuxProfileTest, UnreadableFileIsNeverReplaced) {
    test::TempDir dir;
    const QString path = dir.Write("locked.ini", "[S]\nk=1\n");
    // Removes every permission bit so the file cannot be opened.
    QFile::setPermissions(path, QFileDevice::Permissions());
    LinuxProfile profile;
    // A process that can still open the file, such as one with root rights, cannot exercise this
    // path.
    if (QFile f(path); f.open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "running with rights that read any file";
    }
    EXPECT_FALSE(profile.WriteString("S", "k", "2", path));
    // Read access is restored only so the test can check the bytes afterwards.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(dir.Read("locked.ini"), "[S]\nk=1\n");
}

TEST(LinuxProfileTest, WriteIntoMissingDirectoryFailsCleanly) {
    test::TempDir dir;
    LinuxProfile profile;
    // The parent directories are not created, so the write reports failure.
    EXPECT_FALSE(profile.WriteString("S", "k", "v", dir.File("no/such/dir/a.ini")));
}

TEST(LinuxProfileTest, DirectoryInPlaceOfFileReadsAsDefault) {
    test::TempDir dir;
    dir.Write("a.ini/inner", "x");
    LinuxProfile profile;
    QString out;
    // A directory at the path reads as a missing file, giving the default "d" and a count of 1.
    EXPECT_EQ(profile.ReadString("S", "k", "d", out, 16, dir.File("a.ini")), 1);
    EXPECT_FALSE(profile.WriteString("S", "k", "v", dir.File("a.ini")));
}

TEST(LinuxProfileTest, RewriteIsAtomicAndKeepsPermissions) {
    test::TempDir dir;
    const QString path = dir.Write("a.ini", "[S]\nk=1\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    LinuxProfile profile;
    ASSERT_TRUE(profile.WriteString("S", "k", "2", path));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Mode bits must come through the rewrite unchanged as 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    // Hidden files are listed too, so any temporary file left beside a.ini would fail this check.
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.ini"});
}

TEST(LinuxProfileTest, AbsurdlyLongLineIsReadWithoutCrash) {
    test::TempDir dir;
    // A value of 3 MiB on one line.
    const QString path = dir.Write("a.ini", "[S]\nk=" + QByteArray(3 * 1024 * 1024, 'x') + "\n");
    LinuxProfile profile;
    QString out;
    // A 1024-character buffer returns the first 1023 characters.
    EXPECT_EQ(profile.ReadString("S", "k", "", out, 1024, path), 1023);
    // A write into a file with such a line must still succeed, and the new key must read back.
    ASSERT_TRUE(profile.WriteString("S", "j", "1", path));
    out.clear();
    EXPECT_EQ(profile.ReadString("S", "j", "", out, 1024, path), 1);
}

}  // namespace
}  // namespace rideze
