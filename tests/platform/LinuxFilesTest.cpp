/*
 * Exercises the Linux file helpers on the real file system inside throwaway folders: a private
 * write that ends with an owner-only regular file in place of whatever was at the path, checks for
 * executable files and character devices that follow links, and an owning wrapper for file
 * descriptors. Write tests list the folder before and after each call, so a leftover temporary or
 * partial file shows up as an extra entry. Process-wide settings the tests need, the umask and the
 * file size limit, are changed by guard objects whose destructors put the old values back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>

#include "platform/linux/LinuxFiles.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using test::TempDir;

// Hidden entries are included so a leftover dot-named temporary would show, and sorting by name
// lets two listings compare equal.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// F_GETFD only reads the descriptor's flags and fails on a number that is not open, so it tests
// openness without side effects.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Files may grow to `bytes` at most while it lives: a disk that is full after that many. The
// signal the kernel sends on the limit is ignored, so the write fails with EFBIG instead.
class FileSizeLimit {
public:
    // Saves the old limit and SIGXFSZ action before changing either, lowering only the soft limit;
    // ok_ records whether the lower limit took effect.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedAction_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Runs even when an assertion returns early, so later tests get the old limit and signal
    // action back.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedAction_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t savedAction_ = SIG_DFL;
    bool ok_ = false;
};

class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

private:
    mode_t saved_;
};

struct WriteCase {
    const char* name;
    // Makes what lies at "target" before the write.
    std::function<void(const TempDir&)> before;
    QByteArray bytes;
    // The usual 022 unless a case asks for a stricter one, as 0277 would strip the owner's write
    // bit.
    mode_t umask = 022;
};

TEST(WritePrivateFileTest, LeavesExactlyTheNewFileOwnerOnly) {
    const WriteCase cases[] = {
        {"new file", [](const TempDir&) {}, "secret\n"},
        {"empty content", [](const TempDir&) {}, ""},
        {"replaces a wider file",
         [](const TempDir& dir) {
             dir.Write("target", "old content that is longer than the new");
             chmod(QFile::encodeName(dir.File("target")).constData(), 0644);
         },
         "new"},
        // The umask cannot narrow the mode below what the owner needs.
        {"strict umask", [](const TempDir&) {}, "x", 0277},
        // A link planted at the path is replaced, and what it points at is left alone.
        {"link planted at the path",
         [](const TempDir& dir) {
             dir.Write("victim", "untouched");
             ASSERT_EQ(symlink(QFile::encodeName(dir.File("victim")).constData(),
                               QFile::encodeName(dir.File("target")).constData()),
                       0);
         },
         "mine"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.before(dir);
        // Taken after before() but without target, since a planted link named target must end up
        // replaced by the new file rather than kept beside it.
        const QStringList others = [&] {
            QStringList list = Entries(dir.Path());
            list.removeAll(QStringLiteral("target"));
            return list;
        }();
        QString error;
        {
            // The mask holds only for the write, not for the folder setup or the checks.
            ScopedUmask mask(c.umask);
            ASSERT_TRUE(WritePrivateFile(dir.File("target"), c.bytes, &error))
                << error.toStdString();
        }
        EXPECT_TRUE(error.isEmpty());
        struct stat st {};
        // lstat, not stat: a link still at the path would be reported as a link and fail the
        // regular-file check.
        ASSERT_EQ(lstat(QFile::encodeName(dir.File("target")).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Masks off the file type but keeps the permission and special bits, so a set-id or sticky
        // bit would fail too.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(dir.Read("target"), c.bytes);
        // No temporary is left beside it, and nothing else changed.
        QStringList expected = others;
        expected << QStringLiteral("target");
        expected.sort();
        EXPECT_EQ(Entries(dir.Path()), expected);
        if (others.contains(QStringLiteral("victim"))) {
            EXPECT_EQ(dir.Read("victim"), "untouched");
        }
    }
}

TEST(WritePrivateFileTest, ReplacesTheOldFileAtOnceInsteadOfRewritingIt) {
    TempDir dir;
    const QString target = dir.Write("target", "old");
    // A reader that opened the old file keeps seeing all of it: the new content went to
    // another file that took the name.
    QFile reader(target);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(WritePrivateFile(target, "new and longer"));
    // The reader's open descriptor still refers to the old file, so it reads all three old bytes
    // although the name now leads to the new one.
    EXPECT_EQ(reader.readAll(), "old");
    EXPECT_EQ(dir.Read("target"), "new and longer");
}

TEST(WritePrivateFileTest, FailureLeavesNothingPartialBehind) {
    struct FailCase {
        const char* name;
        // Makes the folder's content and returns the path to write.
        std::function<QString(const TempDir&)> prepare;
        int expectedErrno;
    };
    const FailCase cases[] = {
        {"missing folder", [](const TempDir& dir) { return dir.File("missing/target"); }, ENOENT},
        // The temporary is written in full before the rename fails.
        {"a folder at the path",
         [](const TempDir& dir) {
             dir.Write("target/inside", "kept");
             return dir.File("target");
         },
         EISDIR},
        {"empty path", [](const TempDir&) { return QString(); }, ENOENT},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString path = c.prepare(dir);
        const QStringList before = Entries(dir.Path());
        QString error;
        // Cleared first so the expected errno must come from this write, not an earlier call.
        errno = 0;
        EXPECT_FALSE(WritePrivateFile(path, QByteArray(4096, 'x'), &error));
        EXPECT_EQ(errno, c.expectedErrno);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(Entries(dir.Path()), before);
    }
}

TEST(WritePrivateFileTest, AFullDiskKeepsTheOldContentAndNoTemporary) {
    TempDir dir;
    const QString target = dir.Write("target", "old");
    QString error;
    {
        // Sixteen bytes lets the old file stay but stops the 4096-byte write, which fails with
        // EFBIG since SIGXFSZ is ignored.
        FileSizeLimit full(16);
        ASSERT_TRUE(full.ok());
        errno = 0;
        EXPECT_FALSE(WritePrivateFile(target, QByteArray(4096, 'x'), &error));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_TRUE(error.contains(target)) << error.toStdString();
    EXPECT_EQ(dir.Read("target"), "old");
    // Only the target remains, so the temporary that hit the limit was removed.
    EXPECT_EQ(Entries(dir.Path()), QStringList{QStringLiteral("target")});
}

// Links are followed for both checks, so a link to the program counts as executable and a dangling
// link as neither; a folder with execute bits is not an executable file.
TEST(FileKindTest, ExecutableFilesAndCharacterDevices) {
    TempDir dir;
    const QString program = dir.Write("program", "#!/bin/sh\n");
    chmod(QFile::encodeName(program).constData(), 0755);
    const QString plain = dir.Write("plain", "text");
    chmod(QFile::encodeName(plain).constData(), 0644);
    QDir().mkpath(dir.File("folder"));
    chmod(QFile::encodeName(dir.File("folder")).constData(), 0755);
    symlink(QFile::encodeName(program).constData(),
            QFile::encodeName(dir.File("link-to-program")).constData());
    symlink("/dev/null", QFile::encodeName(dir.File("link-to-device")).constData());
    symlink(QFile::encodeName(dir.File("gone")).constData(),
            QFile::encodeName(dir.File("dangling")).constData());

    const struct {
        QString path;
        bool executable;
        bool device;
    } cases[] = {
        {program, true, false},
        {plain, false, false},
        {dir.File("folder"), false, false},
        {dir.File("missing"), false, false},
        {dir.File("link-to-program"), true, false},
        {dir.File("dangling"), false, false},
        {QStringLiteral("/dev/null"), false, true},
        {dir.File("link-to-device"), false, true},
        {QStringLiteral("/dev"), false, false},
        {QString(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(IsExecutableFile(c.path), c.executable);
        EXPECT_EQ(IsCharacterDevice(c.path), c.device);
    }
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnceWhenItGoes) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]);
    {
        const UniqueFd writer(ends[1]);
        EXPECT_TRUE(writer.valid());
        EXPECT_EQ(writer.get(), ends[1]);
    }
    // The only write end is closed: the reader sees the end of the stream.
    char c;
    // Had the write end stayed open, this read would block instead of returning 0.
    EXPECT_EQ(read(reader.get(), &c, 1), 0);
}

// spare stays open so dup3 can put a live descriptor back at the freed number.
TEST(UniqueFdTest, MovedFromOwnerClosesNothing) {
    const UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid());
    const int number = first.get();
    std::optional<UniqueFd> second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second->get(), number);
    second.reset();
    EXPECT_FALSE(IsOpen(number));
    // The number is given out again; the moved-from owner must not close the new one.
    const UniqueFd reused(dup3(spare.get(), number, O_CLOEXEC));
    ASSERT_EQ(reused.get(), number);
    // first was moved from, so neither reset nor assigning an empty owner may close the number now
    // held by reused.
    first.reset();
    first = UniqueFd();
    EXPECT_TRUE(IsOpen(number));
}

TEST(UniqueFdTest, AssignmentAndResetCloseTheOldDescriptor) {
    UniqueFd held(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int old = held.get();
    UniqueFd other(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = other.get();
    held = std::move(other);
    EXPECT_FALSE(IsOpen(old));
    EXPECT_EQ(held.get(), kept);
    // Resetting to the descriptor held keeps it open.
    held.reset(kept);
    EXPECT_TRUE(IsOpen(kept));
    held.reset();
    EXPECT_FALSE(IsOpen(kept));
    // The bool conversion reports an owner that holds nothing as false.
    EXPECT_FALSE(held);
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOver) {
    int released = -1;
    {
        UniqueFd held(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int number = held.get();
        released = held.release();
        EXPECT_EQ(released, number);
        EXPECT_FALSE(held.valid());
    }
    // release gave up ownership, so leaving the scope did not close the descriptor and the test
    // closes it itself.
    EXPECT_TRUE(IsOpen(released));
    close(released);
}

}  // namespace
}  // namespace rideze
