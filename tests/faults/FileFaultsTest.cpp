// Files the client keeps, under faults: a disk that fills up, a folder that cannot be written,
// a process killed in the middle of a save. Each ends with the old file intact, no temporary
// file left behind, and a failure the caller sees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/VersionCheck.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"
#include "support/Eventually.h"
#include "support/FileServer.h"

namespace rideze {
namespace {

// A small tmpfs over `path` that only the calling thread sees: the thread moves into a mount
// namespace of its own, so nothing reaches the machine's mounts, also when the test dies.
class ScopedTmpfs {
public:
    ScopedTmpfs(const QString& path, const char* options)
        : saved_(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)), path_(path) {
        if (saved_ < 0 || unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare: ") + strerror(errno);
            return;
        }
        entered_ = true;
        QDir().mkpath(path);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options) != 0) {
            error_ = std::string("mount: ") + strerror(errno);
        }
    }
    ~ScopedTmpfs() {
        if (entered_) {
            setns(saved_, CLONE_NEWNS);
        }
        if (saved_ >= 0) {
            close(saved_);
        }
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    const std::string& Error() const { return error_; }

    // Remounts it read-only.
    bool MakeReadOnly() {
        return mount(nullptr, QFile::encodeName(path_).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                     nullptr) == 0;
    }

    // Fills what is left of it with one file, so the next write of any size fails.
    bool Fill() {
        QFile filler(path_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly)) {
            return false;
        }
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        // The last pages a short write left: single bytes until none fits.
        while (filler.write("x", 1) == 1 && filler.flush()) {
        }
        return true;
    }

private:
    int saved_;
    QString path_;
    bool entered_ = false;
    std::string error_;
};

class FileFaultsTest : public test::AppFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
    }

    // The names in `folder` other than the filler.
    static QStringList FilesIn(const QString& folder) {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(QStringLiteral("filler"));
        return names;
    }

    static ClientSettings Values(const char* user) {
        ClientSettings s;
        s.username = user;
        s.remember_pw = "0";
        s.language = "eng";
        s.proxy_mode = "0";
        return s;
    }
};

// Every file write the client does through the profile: the settings, and the [URL] section
// copied into the user's version file.
struct SaveCase {
    const char* name;
    std::function<QString()> folder;
    std::function<QString()> file;
    std::function<bool(const char* value)> save;
};

std::vector<SaveCase> SaveCases() {
    return {
        {"settings", [] { return UserConfigDir(); }, [] { return ConfigIniPath(); },
         [](const char* value) {
             ClientSettings s;
             s.username = value;
             s.remember_pw = "0";
             return SaveSettings(s);
         }},
        {"the user's version file", [] { return UserStateDir(); }, [] { return UserVersionIni(); },
         [](const char* value) {
             return platform::profile().WriteSection(
                 QStringLiteral("URL"), {QStringLiteral("loginURL=") + QString::fromLatin1(value)},
                 UserVersionIni());
         }},
    };
}

TEST_F(FileFaultsTest, AFullDiskOrAReadOnlyFolderKeepsTheOldFileWhole) {
    for (const SaveCase& c : SaveCases()) {
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (readOnly ? ", read-only" : ", full"));
            ScopedTmpfs tmpfs(c.folder(), "size=64k,mode=0700");
            ASSERT_EQ(tmpfs.Error(), "");
            ASSERT_TRUE(c.save("old-value"));
            const QByteArray before = [&] {
                QFile f(c.file());
                return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            }();
            ASSERT_TRUE(before.contains("old-value"));

            ASSERT_TRUE(readOnly ? tmpfs.MakeReadOnly() : tmpfs.Fill());
            // Long enough that it cannot fit in what the filler left.
            const std::string longer(8192, 'n');
            EXPECT_FALSE(c.save(longer.c_str()));

            QFile after(c.file());
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), before);
            EXPECT_EQ(FilesIn(c.folder()), QStringList{QFileInfo(c.file()).fileName()});
        }
    }
}

TEST_F(FileFaultsTest, ADownloadThatFillsTheDiskLeavesTheOldFileAndNoPart) {
    test::FileServer server;
    ASSERT_TRUE(test::Eventually([&server] { return server.Running(); }, 10000));
    server.Serve("big.bin", std::string(256 * 1024, 'b'));
    ScopedTmpfs tmpfs(UserStateDir(), "size=128k,mode=0700");
    ASSERT_EQ(tmpfs.Error(), "");
    const QString target = UserStateDir() + QStringLiteral("temp_version.ini");
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[UPDATE]\nold=1\n");
    }
    const int result = HttpDownloader()(server.Base() + QStringLiteral("big.bin"), target);
    EXPECT_NE(result, 0);
    QFile after(target);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), QByteArray("[UPDATE]\nold=1\n"));
    EXPECT_EQ(FilesIn(UserStateDir()), QStringList{QStringLiteral("temp_version.ini")});
}

TEST_F(FileFaultsTest, AKillInTheMiddleOfASaveLeavesOneWholeVersion) {
    // Two versions of the settings, each with a marker at its end; whatever moment the kill
    // comes, the file on disk is one of them, whole.
    const std::string first(500, 'a');
    const std::string second(500, 'b');
    ASSERT_TRUE(SaveSettings([&] {
        ClientSettings s;
        s.username = QByteArray::fromStdString(first);
        s.remember_pw = "0";
        return s;
    }()));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves in a loop until killed, alternating the two versions.
            for (unsigned i = 0;; ++i) {
                ClientSettings s;
                s.username = QByteArray::fromStdString(i % 2 == 0 ? second : first);
                s.remember_pw = "0";
                SaveSettings(s);
            }
        }
        // A different moment each round: the kill lands anywhere in the write and rename.
        usleep(static_cast<useconds_t>(1000 + round * 700));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        ClientSettings read;
        LoadSettings(read);
        const std::string name = read.username.toStdString();
        EXPECT_TRUE(name == first || name == second) << name.size() << " bytes";
        EXPECT_EQ(read.remember_pw, "0");
    }
}

}  // namespace
}  // namespace rideze
