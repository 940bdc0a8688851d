/*
 * Exercises the updater end to end against a fake download hook, a recording client starter and
 * two temporary folders: the client's directory and the user's state folder, which holds the work
 * list (update.ini), the new version file and its signature. Each fixture test writes a work list
 * and what the fake service serves, calls Run, and compares directory snapshots taken before and
 * after to show which files changed, appeared or stayed untouched. Other tests call
 * InstallIntoApplicationDirectory directly with open file handles to check the signature, digest,
 * size, release-serial and floor rules, and the last two test the address and file-name validators
 * on their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "Updater.h"
#include "core/VersionFile.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

// PrintTo sits in Qt's namespace so that googletest's argument-dependent lookup finds it for
// QString values in failed expectations.
QT_BEGIN_NAMESPACE
// Readable failure output for the snapshots and lists below.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace rideze {
namespace {

constexpr char kBase[] = "127.0.0.1:8/soft/";
// The two version files differ in loginURL and client version, so a snapshot shows which one is
// installed; kNewVersion is unsigned and only fills temp_version.ini until Serve writes a signed
// text.
const QByteArray kOldVersion = "[URL]\nloginURL=x\n[UPDATE]\nrideze.exe=1.0\n";
const QByteArray kNewVersion = "[URL]\nloginURL=y\n[UPDATE]\nrideze.exe=2.0\n";

// The signed version file of a release of `files`: each listed at version 2.0, with its
// digest and size.
QByteArray NewVersionOf(const std::map<QString, QByteArray>& files, qint64 serial = 1) {
    // Every served file is listed at version 2.0 whatever its content; only the sections appended
    // below carry its digest and size.
    QByteArray text = "[URL]\nloginURL=y\n[UPDATE]\n";
    for (const auto& [name, content] : files) {
        text += name.toUtf8() + "=2.0\n";
    }
    // The release sections come from the test support code and depend on the exact bytes of each
    // file, so any change to `files` after signing makes the text stale.
    return text + test::ReleaseSections(files, serial);
}

// Every entry of a directory tree: contents and permission bits of files, "<dir>" for
// folders. Two equal snapshots mean nothing was written, left behind or removed.
using Snapshot = std::map<QString, QByteArray>;

// Keys are each path with the root prefix cut off; values are the octal permission bits, a space,
// then the content, so data.bin at 0640 with "old data" becomes "640 old data".
Snapshot Take(const QString& root) {
    Snapshot all;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.mid(root.size());
        // lstat records a link by its own mode instead of following it, so a link to a folder is
        // not taken for a folder.
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        if (S_ISDIR(st.st_mode)) {
            all[name] = "<dir>";
            continue;
        }
        QFile f(path);
        // An open failure is not checked: an unreadable file still gets an entry, with its mode
        // and no content.
        f.open(QIODevice::ReadOnly);
        all[name] = QByteArray::number(st.st_mode & 07777, 8) + ' ' + f.readAll();
    }
    return all;
}

// Unlike Take this follows links; a failed stat leaves the zeroed struct, so a missing path reads
// as mode 0.
unsigned Mode(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// A client directory with its installed version file, the user's state folder with a work
// list and the new version file, a fake download serving `served`, and a recording client
// starter.
class UpdaterTest : public ::testing::Test {
protected:
    // Starts from an installed old release and an unsigned new version file but no work list, so a
    // test that never calls WriteWorkList runs into the missing-list case.
    UpdaterTest() {
        WriteFile("rideze", "old client", 0700);
        WriteFile("data.bin", "old data", 0640);
        WriteFile("config/version.ini", kOldVersion, 0644);
        state.Write("temp_version.ini", kNewVersion);
    }

    // chmod after writing sets the exact mode regardless of the process umask.
    void WriteFile(const QString& name, const QByteArray& bytes, unsigned mode) {
        dir.Write(name, bytes);
        ::chmod(QFile::encodeName(dir.File(name)).constData(), mode);
    }

    // What the service serves: the files by name, and the new version file listing their
    // digests, signed by the demo key.
    void Serve(std::map<QString, QByteArray> files) {
        // The version file and its signature are rebuilt from `served` each time, so a test that
        // tampers with what is served must do it after Serve to create a mismatch.
        served = std::move(files);
        state.Write("temp_version.ini", NewVersionText());
        state.Write("temp_version.ini.sig", test::SignedByDemoKey(NewVersionText()));
    }
    QByteArray NewVersionText() const { return NewVersionOf(served); }

    // The base passes through EncodeUrlValue before it is written, the same encoding the work list
    // reader is expected to undo.
    void WriteWorkList(const QByteArray& updateLines, const QString& base = kBase) {
        state.Write("update.ini", "[URL]\ndownloadURL=" + EncodeUrlValue(base).toLatin1() +
                                      "\n[UPDATE]\n" + updateLines);
    }

    int Run() {
        Updater::Hooks hooks;
        hooks.download = [this](const QString& url, const QString& path) {
            urls.push_back(url);
            const QString name =
                QUrl::fromPercentEncoding(url.mid(url.lastIndexOf(u'/') + 1).toLatin1());
            // The hook runs before anything is written to `path`, so it sees the directories
            // exactly as the updater left them at that moment.
            if (duringDownload) {
                duringDownload(name, path);
            }
            const auto it = served.find(name);
            QFile out(path);
            // Failing names are checked before the served lookup, so a file can be both served and
            // failing; the partial write is opened without truncation.
            if (failing.count(name) != 0) {
                // A broken transfer may leave part of the file behind.
                out.open(QIODevice::WriteOnly);
                out.write("partial");
                return 404;
            }
            // A name that is not served returns a non-zero code with no file written at all,
            // unlike the 404 case.
            if (it == served.end()) {
                return 12029;
            }
            out.open(QIODevice::WriteOnly | QIODevice::Truncate);
            out.write(it->second);
            return 0;
        };
        hooks.progress = [this](const DownloadProgress& p) { progress.push_back(p); };
        // Records "program|workingDir" for each start and reports success or failure as
        // `clientStarts` says.
        hooks.startClient = [this](const QString& program, const QString& workingDir) {
            started.push_back(program + u'|' + workingDir);
            return clientStarts;
        };
        hooks.log = [this](const QString& line) { log += line + u'\n'; };
        // A short interval lets the progress test, whose download pauses for 200 ms, observe
        // intermediate reports.
        hooks.progressIntervalMs = 10;
        // A fresh Updater is built on every call, so only files and the recording members carry
        // state from one Run to the next.
        return Updater(dir.Path(), state.Path(), hooks).Run();
    }

    // Only the top level of the client's directory, sorted by name, so temporary or backup files
    // left beside installed ones would show up.
    QStringList Entries() const {
        return QDir(dir.Path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }

    test::TempDir dir;                     // the client's directory
    test::TempDir state;                   // the user's state folder
    // Keys are the decoded last segment of the requested address, which is the listed name and not
    // the installed one.
    std::map<QString, QByteArray> served;  // by the name in the address
    // Names in this set get "partial" written and a 404 answer, whether or not they are served.
    std::set<QString> failing;
    // Called at the start of each download with the decoded name and the destination path; left
    // empty by default.
    std::function<void(const QString& name, const QString& path)> duringDownload;
    // The value the client-start hook returns.
    bool clientStarts = true;

    // The recording members accumulate across Runs until a test clears them, which the looping
    // tests do at the start of each case.
    QStringList urls;
    QStringList started;
    QString log;
    std::vector<DownloadProgress> progress;
};

TEST_F(UpdaterTest, AllDownloadsSucceedReplaceFilesInstallVersionAndStartClient) {
    // The service's names for the updater and the client stand for their files here.
    WriteWorkList("QexUpdate.exe=2.0\ndata.bin=2.0\nextra.txt=1.0\nrideze.exe=2.0\n");
    Serve({{"data.bin", "new data"},
           {"extra.txt", "brand new"},
           {"QexUpdate.exe", "new updater"},
           {"rideze.exe", "new client"}});
    // The client's directory is not touched while files arrive: they wait in the state
    // folder.
    const Snapshot before = Take(dir.Path());
    // Every destination must lie in the state folder, and the client's directory must match its
    // snapshot at each download.
    duringDownload = [this, &before](const QString&, const QString& path) {
        EXPECT_TRUE(path.startsWith(state.Path())) << path.toStdString();
        EXPECT_EQ(Take(dir.Path()), before);
    };

    // ASSERT stops the test here, so the checks that follow never run against a half-done update.
    ASSERT_EQ(Run(), kUpdateDone) << log.toStdString();

    const QString base = QStringLiteral("127.0.0.1:8/soft/");
    // Addresses follow the work list's order and join the base with each listed name unchanged.
    EXPECT_EQ(urls, QStringList({base + "QexUpdate.exe", base + "data.bin", base + "extra.txt",
                                 base + "rideze.exe"}));
    EXPECT_EQ(dir.Read("rideze"), "new client");
    EXPECT_EQ(dir.Read("data.bin"), "new data");
    EXPECT_EQ(dir.Read("extra.txt"), "brand new");
    EXPECT_EQ(dir.Read("rideze-update"), "new updater");
    // Old permission bits stay; the two programs are executable in any case.
    EXPECT_EQ(Mode(dir.File("rideze")), 0711U);
    EXPECT_EQ(Mode(dir.File("data.bin")), 0640U);
    EXPECT_EQ(Mode(dir.File("extra.txt")), 0644U);
    EXPECT_EQ(Mode(dir.File("rideze-update")), 0755U);

    // The installed version file is the signed text byte for byte, not a rewritten copy.
    EXPECT_EQ(dir.Read("config/version.ini"), NewVersionText());
    EXPECT_EQ(Mode(dir.File("config/version.ini")), 0644U) << "every user reads it";
    EXPECT_EQ(QDir(dir.File("config")).entryList(QDir::Files | QDir::Hidden),
              QStringList({"version.ini"}));
    // No temporary or backup file is left beside the new ones, and the work is done.
    EXPECT_EQ(Entries(),
              QStringList({"config", "data.bin", "extra.txt", "rideze", "rideze-update"}));
    // An empty state folder means the work list, the version file, its signature and every
    // download were all removed after success.
    EXPECT_TRUE(Take(state.Path()).empty());
    EXPECT_EQ(started, QStringList({dir.File("rideze") + u'|' + dir.Path()}));

    std::vector<QString> done;
    // Only reports with `done` set are checked; they carry the installed name, which is mapped
    // back to the listed name to find the served size.
    for (const DownloadProgress& p : progress) {
        if (p.done) {
            const QString listed = p.name == "rideze"          ? QStringLiteral("rideze.exe")
                                   : p.name == "rideze-update" ? QStringLiteral("QexUpdate.exe")
                                                               : p.name;
            EXPECT_EQ(p.total, served[listed].size());
            EXPECT_EQ(p.received, p.total);
            EXPECT_EQ(p.count, 4);
            // index counts from 1 in download order, so the four done reports must be numbered 1
            // to 4 in turn.
            EXPECT_EQ(p.index, static_cast<int>(done.size()) + 1);
            done.push_back(p.name);
        }
    }
    EXPECT_EQ(done, (std::vector<QString>{"rideze-update", "data.bin", "extra.txt", "rideze"}));
}

// Each case pairs a base and a work-list line with the address expected and the file installed; a
// base without a trailing slash still gets one, and reserved characters, "%" included, are
// percent-encoded.
TEST_F(UpdaterTest, AddressesJoinTheBaseAndTheListedName) {
    const struct {
        const char* base;
        const char* line;
        const char* url;
        const char* file;
    } cases[] = {
        {"127.0.0.1:8/soft/", "rideze.exe=2", "127.0.0.1:8/soft/rideze.exe", "rideze"},
        {"http://127.0.0.1:8/soft", "a.dll=2", "http://127.0.0.1:8/soft/a.dll", "a.dll"},
        {"127.0.0.1:8/", "a b%#?.dll=2", "127.0.0.1:8/a%20b%25%23%3F.dll", "a b%#?.dll"},
        {"127.0.0.1:8/", "x%1.dll=2", "127.0.0.1:8/x%251.dll", "x%1.dll"},
        {"127.0.0.1:8/", "\xe7\x9a\xae.dll=2", "127.0.0.1:8/%E7%9A%AE.dll", "\xe7\x9a\xae.dll"},
    };
    // A successful run installs the version file and clears the state folder, so each case
    // restores the old version file and the new one first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        urls.clear();
        log.clear();
        WriteFile("config/version.ini", kOldVersion, 0644);
        state.Write("temp_version.ini", kNewVersion);
        WriteWorkList(QByteArray(c.line) + '\n', QString::fromUtf8(c.base));
        // The listed name is the text before the first "=", which is also the key the fake service
        // serves it under.
        const QString listed = QString::fromUtf8(c.line).section(u'=', 0, 0);
        Serve({{listed, "body"}});
        EXPECT_EQ(Run(), kUpdateDone) << log.toStdString();
        EXPECT_EQ(urls, QStringList({QString::fromUtf8(c.url)}));
        EXPECT_EQ(dir.Read(QString::fromUtf8(c.file)), "body");
        // A "%" in a name or an address reaches the log unchanged.
        EXPECT_TRUE(log.contains(QStringLiteral("received %1: 4 bytes").arg(c.file)))
            << log.toStdString();
    }
}

TEST_F(UpdaterTest, AFileListedTwiceIsFetchedOnce) {
    // The client's two names end in the same file; the first entry counts.
    WriteWorkList("rideze.exe=2.0\nrideze=3.0\nrideze.exe=4.0\n");
    Serve({{"rideze.exe", "new client"}});
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(urls, QStringList({QStringLiteral("127.0.0.1:8/soft/rideze.exe")}));
    EXPECT_EQ(dir.Read("rideze"), "new client");
}

// attempts counts the downloads made, the failing one included; an empty failingFile means
// alpha.txt stays listed in the signed version file but is erased from `served` afterwards.
TEST_F(UpdaterTest, AFailedDownloadChangesNothing) {
    const struct {
        const char* name;
        const char* failingFile;  // "" fails through a missing file on the "server"
        int attempts;
    } cases[] = {
        {"second of three answers 404 after part of the body", "data.bin", 2},
        {"first cannot connect", "", 1},
        {"last of three fails", "zeta.txt", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls.clear();
        started.clear();
        log.clear();
        WriteWorkList("alpha.txt=1\ndata.bin=2\nzeta.txt=3\n");
        Serve({{"alpha.txt", "a"}, {"data.bin", "d"}, {"zeta.txt", "z"}});
        failing.clear();
        // For a failing file the service still lists and serves it, so only the hook's 404 breaks
        // the transfer.
        if (*c.failingFile != '\0') {
            failing.insert(c.failingFile);
        } else {
            served.erase("alpha.txt");
        }
        // Both snapshots are taken after setup, so the update must undo exactly what Run itself
        // did, including the partial file the failing hook writes.
        const Snapshot before = Take(dir.Path());
        const Snapshot stateBefore = Take(state.Path());

        EXPECT_EQ(Run(), kUpdateDownloadFailed);
        EXPECT_EQ(Take(dir.Path()), before);
        EXPECT_EQ(Take(state.Path()), stateBefore);  // no download left behind either
        EXPECT_EQ(urls.size(), c.attempts);          // nothing after the failed one
        const char* reported = *c.failingFile != '\0' ? c.failingFile : "alpha.txt";
        EXPECT_TRUE(log.contains(QStringLiteral("the download of %1").arg(reported)))
            << log.toStdString();
        // Even after a failed download the old client is started once, from the client's
        // directory.
        EXPECT_EQ(started, QStringList({dir.File("rideze") + u'|' + dir.Path()}));
    }
}

TEST_F(UpdaterTest, NamesOutsideTheClientDirectoryAreRefused) {
    // "language" is made an existing folder so the line "language=1" names a folder rather than a
    // missing file.
    QDir().mkpath(dir.File("language"));
    // An empty name ("=1") never gets here: the profile reader skips lines without a name.
    const QByteArray lines[] = {
        "../x=1",   "/etc/x=1", "a/b=1",   "..=1",   ".=1",        "a..b=1",
        "x\x01y=1", "a\tb=1",   "a\x7f=1", "x/..=1", "language=1", "rideze.exe/../../escape=1",
    };
    // Beside the test's folder lies the system's temporary folder, where "x" may be anyone's:
    // what counts is that nothing appears there.
    const bool xBefore = QFile::exists(dir.File("../x"));
    // Existence is compared before and after rather than assumed absent, since these paths lie
    // outside the test's folder.
    const bool escapeBefore = QFile::exists(dir.File("../escape"));
    for (const QByteArray& line : lines) {
        SCOPED_TRACE(line.toStdString());
        urls.clear();
        started.clear();
        log.clear();
        state.Write("temp_version.ini", kNewVersion);
        // A good name first: the whole list is refused before any download.
        WriteWorkList("data.bin=2\n" + line + "\n");
        Serve({{"data.bin", "new data"}});
        const Snapshot before = Take(dir.Path());

        EXPECT_EQ(Run(), kUpdateRefused);
        EXPECT_TRUE(urls.isEmpty());
        EXPECT_EQ(Take(dir.Path()), before);
        EXPECT_TRUE(log.contains(QStringLiteral("refusing the work list"))) << log.toStdString();
        // The client is started once even when the list is refused.
        EXPECT_EQ(started.size(), 1);
    }
    EXPECT_EQ(QFile::exists(dir.File("../x")), xBefore);
    EXPECT_EQ(QFile::exists(dir.File("../escape")), escapeBefore);
}

TEST_F(UpdaterTest, AWorkListLongerThanOneUpdateTakesIsRefusedWhole) {
    QByteArray lines;
    // The loop runs from 0 through kMaxUpdateFiles inclusive, producing one line more than the
    // limit; the log check below ties that limit to 15.
    for (int i = 0; i <= kMaxUpdateFiles; ++i) {
        lines += "file" + QByteArray::number(i) + "=1\n";
    }
    state.Write("temp_version.ini", kNewVersion);
    WriteWorkList(lines);
    const Snapshot before = Take(dir.Path());
    EXPECT_EQ(Run(), kUpdateRefused);
    EXPECT_TRUE(urls.isEmpty());
    EXPECT_EQ(Take(dir.Path()), before);
    EXPECT_TRUE(log.contains(QStringLiteral("at most 15"))) << log.toStdString();
}

// Both a present but empty [UPDATE] section and a missing one count as a list with nothing to
// fetch.
TEST_F(UpdaterTest, AnEmptyWorkListInstallsOnlyTheVersionFile) {
    const struct {
        const char* name;
        QByteArray workList;
    } cases[] = {
        {"empty section",
         "[URL]\ndownloadURL=" + EncodeUrlValue(kBase).toLatin1() + "\n[UPDATE]\n"},
        {"no section", "[URL]\ndownloadURL=" + EncodeUrlValue(kBase).toLatin1() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        WriteFile("config/version.ini", kOldVersion, 0644);
        // Serving nothing still writes a signed version file, which lists no files.
        Serve({});
        state.Write("update.ini", c.workList);
        Snapshot expected = Take(dir.Path());
        // The expected snapshot differs from the current one only in the version file, installed
        // with mode 644 and the signed text.
        expected["config/version.ini"] = "644 " + NewVersionText();

        EXPECT_EQ(Run(), kUpdateDone) << log.toStdString();
        EXPECT_TRUE(urls.isEmpty());
        EXPECT_EQ(Take(dir.Path()), expected);
        EXPECT_TRUE(Take(state.Path()).empty());
        EXPECT_EQ(started.size(), 1);
    }
}

TEST_F(UpdaterTest, AnUnusableWorkListChangesNothing) {
    // Builds a list with a given base and one entry "x", so only the base decides whether the list
    // is usable.
    const auto listWithBase = [](const char* url) {
        return "[URL]\ndownloadURL=" + EncodeUrlValue(url).toLatin1() + "\n[UPDATE]\nx=1\n";
    };
    const struct {
        const char* name;
        std::function<void(const test::TempDir&)> prepare;
        const char* message;
    } cases[] = {
        {"update.ini missing", [](const test::TempDir&) {}, "cannot read the work list"},
        {"update.ini is a folder",
         [](const test::TempDir& d) { QDir().mkpath(d.File("update.ini")); },
         "cannot read the work list"},
        {"temp_version.ini missing",
         [&](const test::TempDir& d) {
             d.Write("update.ini", listWithBase(kBase));
             QFile::remove(d.File("temp_version.ini"));
         },
         "cannot read the new version file"},
        {"no downloadURL", [](const test::TempDir& d) { d.Write("update.ini", "[UPDATE]\nx=1\n"); },
         "no [URL] downloadURL"},
        {"empty downloadURL",
         [](const test::TempDir& d) {
             d.Write("update.ini", "[URL]\ndownloadURL=\n[UPDATE]\nx=1\n");
         },
         "no [URL] downloadURL"},
        {"downloadURL of another scheme",
         [&](const test::TempDir& d) { d.Write("update.ini", listWithBase("file:///etc/")); },
         "usable address"},
        {"downloadURL longer than the reader takes",
         [&](const test::TempDir& d) {
             // The address is over 2100 characters, beyond the 2048 that BaseAddresses shows the
             // validator accepts.
             const QByteArray url = "127.0.0.1:8/" + QByteArray(2100, 'a') + "/";
             d.Write("update.ini", listWithBase(url.constData()));
         },
         "too long"},
        {"downloadURL with a blank",
         [&](const test::TempDir& d) { d.Write("update.ini", listWithBase("127.0.0.1:8/a b/")); },
         "usable address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls.clear();
        started.clear();
        log.clear();
        // Each name is removed both as a folder and as a file, since one case leaves update.ini as
        // a folder.
        for (const char* name : {"update.ini", "temp_version.ini"}) {
            QDir(state.File(name)).removeRecursively();
            QFile::remove(state.File(name));
        }
        // temp_version.ini is rewritten after the cleanup, so only the case that removes it runs
        // without it.
        state.Write("temp_version.ini", kNewVersion);
        c.prepare(state);
        // `served` is set directly without Serve, so no signature is written; every case here is
        // expected to stop before any download.
        served = {{"x", "x"}};
        const Snapshot before = Take(dir.Path());
        const Snapshot stateBefore = Take(state.Path());

        EXPECT_EQ(Run(), kUpdateNoWorkList);
        EXPECT_TRUE(urls.isEmpty());
        EXPECT_EQ(Take(dir.Path()), before);
        EXPECT_EQ(Take(state.Path()), stateBefore);
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.message))) << log.toStdString();
        EXPECT_EQ(started.size(), 1);
    }
}

TEST_F(UpdaterTest, AFailureWhileInstallingPutsEveryOldFileBack) {
    const struct {
        const char* name;
        std::function<void()> sabotage;
        const char* extra;  // what the sabotage itself left in the directory
    } cases[] = {
        {"version.ini cannot be replaced",
         [this] {
             QFile::remove(dir.File("config/version.ini"));
             dir.Write("config/version.ini/keep", "a folder in the way");
         },
         nullptr},
        {"an old file cannot be kept aside: a folder took its place during the downloads",
         [this] {
             duringDownload = [this](const QString& name, const QString&) {
                 if (name == "data.bin") {
                     QDir().mkpath(dir.File("zeta.txt/inside"));
                 }
             };
         },
         "zeta.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        // The hook is reset before each sabotage, since the second case installs its own and it
        // would otherwise carry into later cases.
        duringDownload = nullptr;
        // Leftovers from the previous case are removed so each case starts from the same
        // directory.
        QDir(dir.File("zeta.txt")).removeRecursively();
        QDir(dir.File("config")).removeRecursively();
        WriteFile("config/version.ini", kOldVersion, 0644);
        state.Write("temp_version.ini", kNewVersion);
        WriteWorkList("alpha.txt=1\ndata.bin=2\nrideze.exe=2\nzeta.txt=3\n");
        Serve({{"alpha.txt", "a"}, {"data.bin", "d"}, {"rideze.exe", "c"}, {"zeta.txt", "z"}});
        c.sabotage();
        // The snapshot comes after the sabotage, so the first case's folder counts as part of the
        // starting state.
        const Snapshot before = Take(dir.Path());
        const Snapshot stateBefore = Take(state.Path());

        EXPECT_EQ(Run(), kUpdateInstallFailed) << log.toStdString();
        Snapshot after = Take(dir.Path());
        // The second case's folder appears during Run, after `before` was taken, so its entries
        // are dropped from `after` before comparing.
        if (c.extra != nullptr) {
            for (auto it = after.begin(); it != after.end();) {
                it = it->first.startsWith(QString::fromUtf8(c.extra)) ? after.erase(it)
                                                                      : std::next(it);
            }
        }
        EXPECT_EQ(after, before);
        // Downloads are removed but the work list, version file and signature stay in the state
        // folder.
        EXPECT_EQ(Take(state.Path()), stateBefore) << "the work list stays for another try";
        EXPECT_EQ(started.size(), 1);
    }
}

// Nothing reaches the client's directory unless the version file is the service's and every
// download is the file it lists; the old client comes back in every case.
TEST_F(UpdaterTest, AnUnsignedVersionFileOrADownloadNotAsListedChangesNothing) {
    // Each case tampers after Serve; downloads is 2 only where the mismatch is in a download,
    // since alpha.txt and data.bin are fetched before the check fails, while the other cases are
    // refused before any fetch.
    const std::map<QString, QByteArray> files = {
        {"alpha.txt", "a"}, {"data.bin", "d"}, {"rideze.exe", "c"}};
    const struct {
        const char* name;
        std::function<void()> tamper;
        int downloads;  // how many are fetched before the refusal
        const char* message;
    } cases[] = {
        {"a download that is not the listed file", [this] { served["data.bin"] = "evil"; }, 2,
         "the download of data.bin is not the file"},
        {"a file the version file lists no digest for",
         [this] {
             // The version file is re-signed without alpha.txt, which is then served again, so the
             // work list names a file that carries no digest.
             served.erase("alpha.txt");
             const QByteArray text = NewVersionOf(served);
             state.Write("temp_version.ini", text);
             state.Write("temp_version.ini.sig", test::SignedByDemoKey(text));
             served["alpha.txt"] = "a";
         },
         0, "lists no SHA-256 for \"alpha.txt\""},
        {"a version file changed after signing",
         [this] { state.Write("temp_version.ini", NewVersionText() + "evil.so=1\n"); }, 0,
         "does not match"},
        {"no signature beside the version file",
         [this] { QFile::remove(state.File("temp_version.ini.sig")); }, 0, "missing"},
        {"a version file signed with another key",
         [this] {
             state.Write("temp_version.ini.sig",
                         SignDetached(test::StrangerSigningKey(), NewVersionText()));
         },
         0, "does not match"},
        {"a digest section that names a path",
         [this] {
             // The extra digest section is signed, so the refusal comes from the path in its name,
             // not from the signature.
             const QByteArray text =
                 NewVersionText() + "[SHA256]\n../x=" + QByteArray(64, 'a') + "\n";
             state.Write("temp_version.ini", text);
             state.Write("temp_version.ini.sig", test::SignedByDemoKey(text));
         },
         0, "[SHA256]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls.clear();
        started.clear();
        log.clear();
        WriteWorkList("alpha.txt=1\ndata.bin=2\nrideze.exe=2\n");
        Serve(files);
        c.tamper();
        const Snapshot before = Take(dir.Path());
        const Snapshot stateBefore = Take(state.Path());

        EXPECT_EQ(Run(), kUpdateUnverified) << log.toStdString();
        EXPECT_EQ(Take(dir.Path()), before);
        EXPECT_EQ(Take(state.Path()), stateBefore) << "no download left behind";
        EXPECT_EQ(urls.size(), c.downloads);
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.message))) << log.toStdString();
        // Every refusal must also report in the log that the client's files were left unchanged.
        EXPECT_TRUE(log.contains(QStringLiteral("the client's files are as they were")));
        EXPECT_EQ(started, QStringList({dir.File("rideze") + u'|' + dir.Path()}));
    }
}

// The install itself trusts no caller: it checks the signature and each file's digest again,
// on the bytes it copies.
TEST_F(UpdaterTest, TheInstallRefusesWhatTheVersionFileDoesNotVouchFor) {
    // Both staged files are 8 bytes, so "evil" passes a size check and differs only in digest.
    state.Write("new-data", "new data");
    state.Write("evil", "evil dat");  // the listed size, another digest
    const QByteArray text = NewVersionOf({{"data.bin", "new data"}});
    const QByteArray signature = test::SignedByDemoKey(text);
    state.Write("version", text);
    const struct {
        const char* name;
        const char* content;  // the staged file handed over as data.bin
        QByteArray signature;
        const char* why;
    } cases[] = {
        {"a file with another digest", "evil", signature, "is not the file the version file lists"},
        {"no signature", "new-data", QByteArray(), "signature missing"},
        {"a signature of other bytes", "new-data", test::SignedByDemoKey(kNewVersion),
         "signature does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = Take(dir.Path());
        QFile file(state.File(QString::fromLatin1(c.content)));
        QFile version(state.File("version"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly) && version.open(QIODevice::ReadOnly));
        // Takes the client's directory, pairs of installed name and open file handle, the version
        // file's handle and the detached signature; it returns an empty string on success and the
        // reason otherwise.
        const QString why = InstallIntoApplicationDirectory(
            dir.Path(), {{QStringLiteral("data.bin"), file.handle()}}, version.handle(),
            c.signature);
        EXPECT_TRUE(why.contains(QString::fromLatin1(c.why))) << why.toStdString();
        EXPECT_EQ(Take(dir.Path()), before);
    }
    // What the version file vouches for goes in, and its verified bytes become version.ini.
    QFile file(state.File("new-data"));
    QFile version(state.File("version"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly) && version.open(QIODevice::ReadOnly));
    EXPECT_EQ(
        InstallIntoApplicationDirectory(dir.Path(), {{QStringLiteral("data.bin"), file.handle()}},
                                        version.handle(), signature),
        QString());
    EXPECT_EQ(dir.Read("data.bin"), "new data");
    EXPECT_EQ(dir.Read("config/version.ini"), text);
}

// A release goes in only whole and only forward: newer than the installed one and the floor,
// its own files at the sizes it lists, and none of its other files left at another release's.
TEST_F(UpdaterTest, TheInstallTakesOnlyANewerWholeReleaseAtItsListedSizes) {
    // Each case describes the installed version file, an optional floor file, the new version file
    // and which content is offered under which name, along with the reason expected in the result.
    const QByteArray newData = "new data";
    const std::map<QString, QByteArray> release = {{"data.bin", newData}};
    struct Case {
        const char* name;
        QByteArray installedVersion;  // config/version.ini before
        QByteArray floor;             // the floor file's text, empty: none
        QByteArray version;           // the new version file
        QString offered;              // the name data.bin's new content is offered under
        QString source;               // where that content is read from
        const char* why;
    };
    // This is only a path; the staged content is written once after the case list is built.
    const QString staged = state.File("new-data");
    // Serial 3 against an installed 5, or against an installed 3, is refused; kOldVersion carries
    // no serial, so in the floor case the floor's 7 is reported as the installed release.
    const std::vector<Case> cases = {
        {"an older release", "[RELEASE]\nserial=5\n", "", NewVersionOf(release, 3), "data.bin",
         staged, "release 3 is not newer than the installed release 5"},
        {"the installed release again", "[RELEASE]\nserial=3\n", "", NewVersionOf(release, 3),
         "data.bin", staged, "release 3 is not newer than the installed release 3"},
        {"a release below the floor", kOldVersion, "7\n", NewVersionOf(release, 3), "data.bin",
         staged, "release 3 is not newer than the installed release 7"},
        {"no release serial", kOldVersion, "",
         "[UPDATE]\ndata.bin=2.0\n[SHA256]\ndata.bin=" + Sha256Hex(newData).toLatin1() +
             "\n[SIZE]\ndata.bin=8\n",
         "data.bin", staged, "carries no release serial"},
        {"a file the release does not list", kOldVersion, "",
         "[RELEASE]\nserial=2\n[UPDATE]\nother.bin=2.0\n[SHA256]\ndata.bin=" +
             Sha256Hex(newData).toLatin1() + "\n[SIZE]\ndata.bin=8\n",
         "data.bin", staged, "data.bin is not a file of release 2"},
        {"no size listed", kOldVersion, "",
         "[RELEASE]\nserial=2\n[UPDATE]\ndata.bin=2.0\n[SHA256]\ndata.bin=" +
             Sha256Hex(newData).toLatin1() + "\n",
         "data.bin", staged, "lists no size for data.bin"},
        {"a size other than listed", kOldVersion, "",
         "[RELEASE]\nserial=2\n[UPDATE]\ndata.bin=2.0\n[SHA256]\ndata.bin=" +
             Sha256Hex(newData).toLatin1() + "\n[SIZE]\ndata.bin=7\n",
         "data.bin", staged, "the new data.bin is not the size the version file lists"},
        {"a file of the release neither offered nor installed as it lists it", kOldVersion, "",
         NewVersionOf({{"data.bin", newData}, {"rideze.exe", "new client"}}), "data.bin", staged,
         "rideze of release 1 is neither offered nor installed"},
        {"a file of the kernel's", kOldVersion, "", NewVersionOf(release), "data.bin",
         QStringLiteral("/proc/self/status"), "lies on a file system updates are not taken from"},
    };
    // The same staged file backs every case except the one that reads from /proc.
    state.Write("new-data", newData);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The floor file is removed before each case and written only when the case gives text, so
        // an empty floor means no floor file.
        WriteFile("config/version.ini", c.installedVersion, 0644);
        QFile::remove(state.File("floor"));
        if (!c.floor.isEmpty()) {
            state.Write("floor", c.floor);
        }
        state.Write("version", c.version);
        const Snapshot before = Take(dir.Path());
        QFile file(c.source);
        QFile version(state.File("version"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly) && version.open(QIODevice::ReadOnly));
        const QString why = InstallIntoApplicationDirectory(
            dir.Path(), {{c.offered, file.handle()}}, version.handle(),
            test::SignedByDemoKey(c.version), {}, state.File("floor"));
        EXPECT_TRUE(why.contains(QString::fromLatin1(c.why))) << why.toStdString();
        // The caller learns of no digest.
        EXPECT_FALSE(why.contains(Sha256Hex(newData))) << why.toStdString();
        EXPECT_EQ(Take(dir.Path()), before);
    }

    // A release that passes raises the floor: the same release is refused after it, even
    // with the old version file back in the directory.
    WriteFile("config/version.ini", kOldVersion, 0644);
    QFile::remove(state.File("floor"));
    // Release 4 is newer than both the old version file, which has no serial, and the absent
    // floor, so it installs and the floor becomes "4\n".
    const QByteArray text = NewVersionOf(release, 4);
    state.Write("version", text);
    const auto install = [&] {
        QFile file(staged);
        QFile version(state.File("version"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly) && version.open(QIODevice::ReadOnly));
        return InstallIntoApplicationDirectory(dir.Path(), {{"data.bin", file.handle()}},
                                               version.handle(), test::SignedByDemoKey(text), {},
                                               state.File("floor"));
    };
    ASSERT_EQ(install(), QString());
    EXPECT_EQ(dir.Read("data.bin"), newData);
    EXPECT_EQ(state.Read("floor"), "4\n");
    // With the old version file back, the floor alone still refuses release 4 as not newer than 4.
    WriteFile("config/version.ini", kOldVersion, 0644);
    EXPECT_TRUE(
        install().contains(QStringLiteral("release 4 is not newer than the installed "
                                          "release 4")));
}

TEST_F(UpdaterTest, TheResultTellsWhenTheClientDidNotStart) {
    // The update succeeds and the client is installed, but the start hook reports failure, which
    // becomes the result.
    clientStarts = false;
    WriteWorkList("data.bin=2\n");
    Serve({{"data.bin", "new data"}});
    EXPECT_EQ(Run(), kUpdateClientNotStarted);
    EXPECT_EQ(dir.Read("data.bin"), "new data");  // the update itself stands

    // A failed update keeps its own code; the start failure is only logged.
    Serve({{"data.bin", "newer data"}});
    WriteWorkList("data.bin=3\n");
    // Serve signed a version file listing data.bin, then nothing is served, so the download fails
    // and that code wins over the start failure.
    served.clear();
    log.clear();
    EXPECT_EQ(Run(), kUpdateDownloadFailed);
    EXPECT_TRUE(log.contains(QStringLiteral("cannot start the client"))) << log.toStdString();
}

TEST_F(UpdaterTest, ProgressIsReportedWhileAFileArrives) {
    WriteWorkList("big.bin=1\n");
    // Writes 5 bytes and waits 200 ms, well past the 10 ms interval, so a report of a partly
    // received file is expected; the fake download then overwrites the file with all 10 bytes.
    duringDownload = [](const QString&, const QString& path) {
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write("12345");
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    Serve({{"big.bin", "1234567890"}});

    ASSERT_EQ(Run(), kUpdateDone) << log.toStdString();
    bool partSeen = false;
    for (const DownloadProgress& p : progress) {
        // A report with 5 bytes received and a total of -1, meaning the total is still unknown,
        // shows progress before completion.
        partSeen = partSeen || (!p.done && p.received == 5 && p.total == -1);
    }
    EXPECT_TRUE(partSeen);
    ASSERT_FALSE(progress.empty());
    // The last report is the completion, with the full served size.
    EXPECT_TRUE(progress.back().done);
    EXPECT_EQ(progress.back().total, 10);
    EXPECT_EQ(progress.back().name, "big.bin");
}

TEST(UpdaterChecks, BaseAddresses) {
    // A bare host such as "h" is accepted, and the scheme check ignores case.
    for (const char* good :
         {"127.0.0.1:8/soft/", "http://127.0.0.1/", "HTTPS://127.0.0.1:443/a/b", "h"}) {
        EXPECT_TRUE(IsUsableBaseUrl(QString::fromUtf8(good))) << good;
    }
    // Refused: empty text, other schemes, an empty host or scheme, blanks, query and fragment
    // characters, control characters and non-ASCII bytes.
    for (const char* bad : {"", "ftp://h/", "file:///etc/", "http:///x", "://h/", "h/ x/", "h/?a=",
                            "h/#", "h/\x7f/", "h/\x01/", "h/\xc3\xa9/", "javascript://h/"}) {
        EXPECT_FALSE(IsUsableBaseUrl(QString::fromUtf8(bad))) << bad;
    }
    // 2048 characters is the longest base accepted; one more is refused.
    EXPECT_TRUE(IsUsableBaseUrl(QString(2048, u'a')));
    EXPECT_FALSE(IsUsableBaseUrl(QString(2049, u'a')));
}

TEST(UpdaterChecks, FileNameLengthAndEncoding) {
    EXPECT_FALSE(IsPlainFileName(QString()));
    // 255 characters is the longest name accepted; empty names, a lone surrogate and an embedded
    // NUL are refused.
    EXPECT_TRUE(IsPlainFileName(QString(255, u'a')));
    EXPECT_FALSE(IsPlainFileName(QString(256, u'a')));
    EXPECT_FALSE(IsPlainFileName(QString(QChar(0xD800)) + "x"));  // lone surrogate
    EXPECT_FALSE(IsPlainFileName(QString(u'a') + QChar(u'\0')));
}

}  // namespace
}  // namespace rideze
