/*
 * Drives VersionCheck against a fake download server in an application-directory fixture, then
 * checks what it leaves on disk, what it logs and which login addresses it publishes. Each test
 * serves or fails addresses on FakeDownloads and writes the installed version file and any user
 * files. It then runs the check and reads back update.ini sections, file modes, the error log and
 * the ordered list of requested addresses. The helpers read INI sections through the platform
 * profile and snapshot the application directory, so a test can prove the check left it untouched.
 * The free functions for installed names, version-section parsing and file-name safety are tested
 * on their own at the end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QString>
#include <map>
#include <optional>
#include <utility>

#include "UpdateTestSupport.h"
#include "core/VersionCheck.h"
#include "core/VersionFile.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using namespace test;  // the version file builders and the fake downloads

// The installed version file is "config/version.ini" of the application directory (the
// fixture's directory); the user's copy, temp_version.ini and update.ini are in "state/".
class VersionCheckTest : public test::AppFixture {
protected:
    // The check as the update window runs it: the login addresses go to the login results.
    int Run() {
        // Each Run builds a fresh VersionCheck over the fake server, so between runs in one test
        // only the files on disk and what the server serves carry over.
        VersionCheck check(server.AsDownloader());
        // The callback stores the addresses in the fixture's login results, which is where tests
        // read login.local and login.remote after a run.
        check.OnLoginAddresses(
            [this](const LoginAddresses& addresses) { context.login->SetAddresses(addresses); });
        // The shared atomic state is passed in, and tests compare it with the return value; on a
        // first run both are kUpdateDone.
        return check.Run(state);
    }
    QString State(const char* name) const {
        return dir.File(QStringLiteral("state/") + QString::fromLatin1(name));
    }
    QString Installed() const { return InstalledVersionIni(); }
    bool Exists(const QString& path) const { return QFile::exists(path); }
    QStringList Section(const QString& path, const char* section) const {
        int count = 0;
        const QString block =
            platform::profile().ReadSection(QString::fromLatin1(section), 32767, count, path);
        // Only the used prefix is split, and SkipEmptyParts drops the terminating NULs, so a
        // missing section yields an empty list.
        return block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    }
    QString Log() const { return QString::fromUtf8(dir.Read("state/err.log")); }
    void WriteInstalled(const QByteArray& text) const { dir.Write("config/version.ini", text); }
    // No temporary download file may be left anywhere in the workspace.
    void ExpectNoPartialFiles() const {
        // Only these three directories are scanned, each without descending into subfolders.
        for (const QString& d : {dir.Path(), dir.File("config"), dir.File("state")}) {
            EXPECT_TRUE(QDir(d).entryList({"*.download"}, QDir::Files).isEmpty())
                << d.toStdString();
        }
    }
    // The application directory as it is now: every file but the user's folders, by name.
    std::map<QString, QByteArray> AppFiles() const {
        std::map<QString, QByteArray> files;
        QDirIterator it(dir.Path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // Stripping the fixture's path makes the keys relative, so two snapshots compare by
            // name and content.
            const QString name = it.next().mid(dir.Path().size());
            // The user's folders are left out because the check writes its state there; every
            // other file must stay byte-identical.
            if (!name.startsWith(QLatin1String("state/")) &&
                !name.startsWith(QLatin1String("user-config/"))) {
                files[name] = dir.Read(name);
            }
        }
        return files;
    }

    // Serves or fails each address on request and records the requested addresses in order, as
    // Calls() returns them.
    FakeDownloads server;
    // Receives the result that Run reports; it holds 0 until a run ends.
    std::atomic<int> state{0};
};

// With nothing installed, the check first fetches the built-in address and then the versionURL
// named in that file, and each version file is followed by a request for its signature.
TEST_F(VersionCheckTest, FirstRunFetchesTheBuiltInAddressIntoTheUsersCopy) {
    server.Serve(VersionCheck::DefaultVersionAddress(), LocalFile({{"a.dat", "1"}}));
    server.Serve(kVersionUrl, RemoteFile({{"a.dat", "1"}}));
    dir.Write("a.dat", "a");
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(state.load(), kUpdateDone);
    EXPECT_EQ(server.Calls(), (QStringList{VersionCheck::DefaultVersionAddress(),
                                           SignatureAddress(VersionCheck::DefaultVersionAddress()),
                                           kVersionUrl, SignatureAddress(kVersionUrl)}));
    // The built-in download is kept only as the user's copy, with owner-only mode 0600, and its
    // signature is not kept beside it.
    EXPECT_FALSE(Exists(State("version.ini.sig")));
    EXPECT_TRUE(Exists(State("version.ini")));
    EXPECT_EQ(dir.Mode("state/version.ini"), 0600);
    EXPECT_FALSE(Exists(Installed())) << "the installed file is never written";
    EXPECT_FALSE(Exists(State("temp_version.ini")));
    // a.dat exists and is at version 1 on both sides, so no work list is written.
    EXPECT_FALSE(Exists(State("update.ini")));
    const LoginAddresses login = context.login->Addresses();
    EXPECT_EQ(login.local, kLoginUrl);
    EXPECT_EQ(login.remote, kRemoteLoginUrl);
    // remoteRaw keeps the encoded form, and decoding it gives the same address as remote.
    EXPECT_EQ(DecodeUrlValue(login.remoteRaw), kRemoteLoginUrl);
    EXPECT_TRUE(Log().contains("下载version " + VersionCheck::DefaultVersionAddress()));
}

TEST_F(VersionCheckTest, FirstRunWithoutAnyVersionFileFails) {
    // The failure still delivers part of a body; ExpectNoPartialFiles below proves it is not left
    // as a .download file.
    server.Fail(VersionCheck::DefaultVersionAddress(), 12029, "half a file");
    VersionCheck check(server.AsDownloader());
    EXPECT_EQ(check.Run(state), kUpdateFailed);
    // With nothing installed and the built-in download failed, no version file is available at
    // all, and NoVersionFile reports it.
    EXPECT_TRUE(check.NoVersionFile());
    for (const char* name : {"version.ini", "temp_version.ini", "update.ini"}) {
        EXPECT_FALSE(Exists(State(name))) << name;
    }
    EXPECT_FALSE(Exists(Installed()));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, SecondVersionAddressIsUsedWhenTheFirstFails) {
    const QString first = QStringLiteral("http://127.0.0.1:1/unreachable.ini");
    // versionURL holds several addresses separated by semicolons; the empty entry between the two
    // semicolons is never requested.
    WriteInstalled(LocalFile({}, first + ";;" + kVersionUrl));
    server.Fail(first, 12029);
    server.Serve(kVersionUrl, RemoteFile({}));
    EXPECT_EQ(Run(), kUpdateDone);
    // No signature is requested for the failed first address, only for the address that answered.
    EXPECT_EQ(server.Calls(), (QStringList{first, kVersionUrl, SignatureAddress(kVersionUrl)}));
    const QString log = Log();
    const qsizetype a = log.indexOf("下载version " + first);
    const qsizetype b = log.indexOf("下载version " + kVersionUrl);
    EXPECT_GE(a, 0);
    // The log positions show the addresses were tried in the order they are listed.
    EXPECT_GT(b, a);
}

TEST_F(VersionCheckTest, EveryFileThatDiffersIsLeftToTheUpdaterAndTheDirectoryStaysAsItWas) {
    // The client's own files among them: the client writes nothing into the application
    // directory, so the updater fetches them like any other.
    WriteInstalled(
        LocalFile({{"QexUpdate.exe", "1"}, {"a.dat", "1"}, {"bg.dll", "1"}, {"skin.dll", "1"}}));
    // The updater lies under its installed name rideze-update, so QexUpdate.exe counts as present
    // and is listed only because 1 differs from 2.
    dir.Write("rideze-update", "old updater");
    dir.Write("a.dat", "a");
    dir.Write("bg.dll", "old bg");
    dir.Write("skin.dll", "old skin");
    const QByteArray remote =
        RemoteFile({{"QexUpdate.exe", "2"}, {"a.dat", "1"}, {"bg.dll", "1"}, {"skin.dll", "2"}});
    server.Serve(kVersionUrl, remote);
    // The snapshot taken before the run is compared afterwards to prove the application directory
    // is unchanged.
    const std::map<QString, QByteArray> before = AppFiles();

    // The result asks for the updater because two entries differ; the files themselves are not
    // fetched here.
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(server.Calls(), (QStringList{kVersionUrl, SignatureAddress(kVersionUrl)}))
        << "nothing but the version file";
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"),
              (QStringList{"QexUpdate.exe=2", "skin.dll=2"}));
    EXPECT_EQ(Section(State("update.ini"), "URL"),
              QStringList{"downloadURL=" + EncodeUrlValue(kDownloadUrl)});
    EXPECT_EQ(dir.Read("state/temp_version.ini"), remote) << "stays for the updater";
    EXPECT_EQ(dir.Read("state/temp_version.ini.sig"), SignedByDemoKey(remote));
    EXPECT_EQ(dir.Mode("state/update.ini"), 0600);
    EXPECT_EQ(dir.Mode("state/temp_version.ini"), 0600);
    EXPECT_EQ(AppFiles(), before);
    // Each differing entry is logged as old!=new, here 1!=2.
    EXPECT_TRUE(Log().contains("1!=2\n"));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, ClientDiffersLeavesTheWorkForTheUpdater) {
    WriteInstalled(LocalFile({{"rideze.exe", "1.0"}}));
    server.Serve(kVersionUrl, RemoteFile({{"rideze.exe", "2.0"}}));
    // Even the client differing goes to the updater, and the installed file keeps version 1.0.
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"), QStringList{"rideze.exe=2.0"});
    EXPECT_EQ(Section(State("update.ini"), "URL"),
              QStringList{"downloadURL=" + EncodeUrlValue(kDownloadUrl)});
    EXPECT_TRUE(Exists(State("temp_version.ini")));
    EXPECT_EQ(Section(Installed(), "UPDATE"), QStringList{"rideze.exe=1.0"});
    EXPECT_TRUE(Log().contains("1.0!=2.0\n"));
}

TEST_F(VersionCheckTest, AnEntryWithoutADigestIsNotListedForTheUpdater) {
    WriteInstalled(LocalFile({{"rideze.exe", "1.0"}, {"skin.dll", "1"}}));
    dir.Write("skin.dll", "x");
    // skin.dll has a digest, the client none: only the skin goes to the updater.
    QByteArray remote = RemoteFileWithoutDigests({{"rideze.exe", "2.0"}, {"skin.dll", "2"}});
    // Only skin.dll gets a digest in the [SHA256] section, so rideze.exe has none.
    remote += "[SHA256]\nskin.dll=" + Sha256Hex("skin").toLatin1() + "\n";
    server.Serve(kVersionUrl, remote);
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"), QStringList{"skin.dll=2"});
    // The entry without a digest is refused and logged even though its version differs.
    EXPECT_TRUE(Log().contains("refused update entry without a digest \"rideze.exe\""));

    // A file of an older service, without any digest: nothing to do.
    server.Serve(kVersionUrl, RemoteFileWithoutDigests({{"rideze.exe", "2.0"}}));
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_FALSE(Exists(State("update.ini")));
}

TEST_F(VersionCheckTest, ComparisonMarksByExactVersionAndPresence) {
    const struct {
        const char* name;
        const char* file;   // the file that stands for it in the application directory
        const char* local;  // nullptr: no entry in the installed file
        bool present;
        const char* remote;
        bool listed;
    } cases[] = {
        {"a.dat", "a.dat", "1.0", true, "1.00", true},  // exact strings: a trailing zero differs
        {"a.dat", "a.dat", "1.0", true, "1.0", false},
        {"a.dat", "a.dat", nullptr, true, "2", false},  // present but unknown: left alone
        {"a.dat", "a.dat", nullptr, false, "2", true},  // missing: fetched
        {"a.dat", "a.dat", "2", false, "2", true},
        {"rideze.exe", "rideze", "1", false, "1", false},  // the client counts as present
        {"rideze.exe", "rideze", "1", false, "1b", true},
        {"QexUpdate.exe", "rideze-update", "1", true, "1", false},  // the updater's own name
        {"QexUpdate.exe", "rideze-update", nullptr, false, "1", true},
        {"skin.dll", "skin.dll", "1", true, "2", true},
    };
    // Trace: a.dat installed at 1.0 against remote 1.00 is listed because the strings differ; with
    // no entry but the file present it is left alone; with no entry and no file it is fetched.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.local ? c.local : "-") + " " + c.remote);
        // The cases share one directory, so each starts with the file removed and writes it only
        // when present is set.
        QFile::remove(dir.File(c.file));
        if (c.present) {
            dir.Write(c.file, "x");
        }
        Entries local;
        if (c.local != nullptr) {
            local.append(std::pair<QString, QString>(c.name, c.local));
        }
        WriteInstalled(LocalFile(local));
        server.Serve(kVersionUrl, RemoteFile({{c.name, c.remote}}));
        VersionCheck check(server.AsDownloader());
        // Check is called directly instead of Run and must succeed before the work list is read.
        ASSERT_TRUE(check.Check());
        const QStringList expected =
            c.listed ? QStringList{QString::fromLatin1(c.name) + "=" + c.remote} : QStringList{};
        EXPECT_EQ(Section(State("update.ini"), "UPDATE"), expected);
        // NeedsUpdaterRun follows exactly whether an entry was listed.
        EXPECT_EQ(check.NeedsUpdaterRun(), c.listed);
    }
}

TEST_F(VersionCheckTest, UnsafeNamesFromTheServiceAreSkipped) {
    WriteInstalled(LocalFile({}));
    server.Serve(kVersionUrl, RemoteFile({{"../escape.so", "1"},
                                          {"/etc/passwd", "1"},
                                          {"sub/dir.bin", "1"},
                                          {"back\\slash", "1"},
                                          {"..", "1"},
                                          {"ctl\x01name", "1"},
                                          {"ver.dat", "1\x02"},
                                          {"ok.dat", "3"}}));
    VersionCheck check(server.AsDownloader());
    ASSERT_TRUE(check.Check());
    // Names with a path separator, a parent reference or a control character, and a version
    // holding a control character, are all refused; only ok.dat is listed.
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"), QStringList{"ok.dat=3"});
    // Seven entries are refused, one log line each.
    EXPECT_EQ(Log().count("refused update entry"), 7);
}

TEST_F(VersionCheckTest, BadVersionFilesFailTheCheckAndKeepTheLocalFiles) {
    const QByteArray goodLocal = LocalFile({{"a.dat", "1"}});
    // The explicit length of 14 keeps the embedded NUL bytes that a C-string constructor would
    // stop at.
    const QByteArray binary("\x00\xff\xfe[URL\x00\x01=\x80\x81\n\x00", 14);
    const struct {
        const char* what;
        QByteArray local;
        QByteArray remote;  // empty: the download fails with 404
    } cases[] = {
        {"empty local file", "", RemoteFile({})},
        {"binary local file", binary, RemoteFile({})},
        {"local file without [URL]", "[UPDATE]\na.dat=1\n", RemoteFile({})},
        {"no versionURL", VersionFileText({{"loginURL", kLoginUrl}}, {}), RemoteFile({})},
        {"no loginURL", VersionFileText({{"versionURL", kVersionUrl}}, {}), RemoteFile({})},
        {"loginURL decodes to control characters",
         VersionFileText({{"versionURL", kVersionUrl}, {"loginURL", "http://a\x01/"}}, {}),
         RemoteFile({})},
        {"loginURL that is not an encoded value",
         "[URL]\nversionURL=" + EncodeUrlValue(kVersionUrl).toLatin1() +
             "\nloginURL=\xe5\x8a\xa0\xe9\x80\x9f\xe5\x99\xa8\n",
         RemoteFile({})},
        {"version file not served", goodLocal, ""},
        {"empty remote file", goodLocal, "\n"},
        {"binary remote file", goodLocal, binary},
        {"remote without downloadURL", goodLocal,
         VersionFileText({{"loginURL", kLoginUrl}}, {{"a.dat", "2"}})},
        {"remote without loginURL", goodLocal,
         VersionFileText({{"downloadURL", kDownloadUrl}}, {{"a.dat", "2"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The user's copy is removed so each case starts without one.
        QFile::remove(State("version.ini"));
        WriteInstalled(c.local);
        // An empty remote stands for a 404 answer; the empty-file case serves a single newline
        // instead.
        if (c.remote.isEmpty()) {
            server.Fail(kVersionUrl, 404);
        } else {
            server.Serve(kVersionUrl, c.remote);
        }
        EXPECT_EQ(Run(), kUpdateFailed);
        // Whatever fails, the installed file stays byte for byte as written.
        EXPECT_EQ(dir.Read("config/version.ini"), c.local);
        EXPECT_FALSE(Exists(State("temp_version.ini")));
        EXPECT_FALSE(Exists(State("update.ini")));
        ExpectNoPartialFiles();
    }
}

TEST_F(VersionCheckTest, AVersionFileCutInTransferLeavesNothingBehind) {
    const QByteArray local = LocalFile({{"skin.dll", "1"}});
    WriteInstalled(local);
    // The transfer is cut after part of the file; neither a temporary file nor a user's copy is
    // made from it.
    server.Fail(kVersionUrl, 12002, "[URL]\ndownloadURL=");
    EXPECT_EQ(Run(), kUpdateFailed);
    EXPECT_EQ(dir.Read("config/version.ini"), local);
    EXPECT_FALSE(Exists(State("temp_version.ini")));
    EXPECT_FALSE(Exists(State("version.ini")));
    ExpectNoPartialFiles();
}

// Whatever a network in between does to the version file or its signature, the client reads
// nothing of it: no address of it reaches the user's copy or the login, no work list is left
// for the updater, and the client goes on as when no update is offered.
TEST_F(VersionCheckTest, AVersionFileWithoutAValidSignatureIsSkippedWhole) {
    // In every case the signature check fails, yet the run reports done, keeps the user's copy and
    // the local login address, and leaves the remote login address empty.
    const QString hostile = QStringLiteral("http://127.0.0.1:9/hostile/");
    const QByteArray remote = RemoteFile({{"rideze.exe", "2.0"}});
    const QByteArray signature = SignedByDemoKey(remote);
    QByteArray flipped = signature;
    // Flips the lowest bit of byte 10, so the signature differs from the valid one by a single
    // bit.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    const struct {
        const char* what;
        QByteArray body;
        std::optional<QByteArray> signature;  // nullopt: the signature's address answers 404
    } cases[] = {
        {"tampered version file", RemoteFile({{"rideze.exe", "2.0"}}, hostile), signature},
        {"tampered signature", remote, flipped},
        {"missing signature", remote, std::nullopt},
        {"empty signature", remote, QByteArray()},
        {"truncated signature", remote, signature.left(63)},
        {"signed with another key", remote, SignDetached(StrangerSigningKey(), remote)},
        {"signature of an earlier file", remote, SignedByDemoKey(RemoteFile({}))},
    };
    // A user's copy with its own addresses, which a skipped file must not overwrite.
    const QByteArray userCopy =
        VersionFileText({{"loginURL", kLoginUrl}, {"site", "http://a/"}}, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteInstalled(LocalFile({{"rideze.exe", "1.0"}}));
        dir.Write("state/version.ini", userCopy);
        // The log is emptied for each case so the skip message is checked for that case alone.
        dir.Write("state/err.log", "");
        // ServeUnsigned serves the body without a matching signature, so each case can supply its
        // own.
        server.ServeUnsigned(kVersionUrl, c.body);
        if (c.signature) {
            server.ServeUnsigned(SignatureAddress(kVersionUrl), *c.signature);
        } else {
            server.Fail(SignatureAddress(kVersionUrl), 404);
        }
        // Clearing the login results first means any remote address seen afterwards could only
        // come from this run.
        context.login->SetAddresses({});

        EXPECT_EQ(Run(), kUpdateDone);
        EXPECT_EQ(state.load(), kUpdateDone);
        EXPECT_TRUE(Log().contains("update skipped: version file signature"))
            << Log().toStdString();
        EXPECT_EQ(dir.Read("state/version.ini"), userCopy) << "the user's addresses stay";
        for (const char* name : {"temp_version.ini", "temp_version.ini.sig", "update.ini"}) {
            EXPECT_FALSE(Exists(State(name))) << name;
        }
        const LoginAddresses login = context.login->Addresses();
        EXPECT_EQ(login.local, kLoginUrl);
        EXPECT_TRUE(login.remote.isEmpty()) << login.remote.toStdString();
        ExpectNoPartialFiles();
    }
}

TEST_F(VersionCheckTest, AnUnsignedFileGivesWayToASignedOneAtTheNextAddress) {
    const QString first = QStringLiteral("http://127.0.0.1:1/first.ini");
    WriteInstalled(LocalFile({{"rideze.exe", "1.0"}}, first + ';' + kVersionUrl));
    // The unsigned file at the first address is skipped, so its version 6.6 never reaches
    // update.ini.
    server.ServeUnsigned(first, RemoteFile({{"rideze.exe", "6.6"}}));
    const QByteArray remote = RemoteFile({{"rideze.exe", "2.0"}});
    server.Serve(kVersionUrl, remote);
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"), QStringList{"rideze.exe=2.0"});
    EXPECT_EQ(dir.Read("state/temp_version.ini"), remote);
    // The signed file from the next address and its signature are the ones kept for the updater.
    EXPECT_EQ(dir.Read("state/temp_version.ini.sig"), SignedByDemoKey(remote));
    EXPECT_TRUE(Log().contains("update skipped: version file signature missing (" + first));
}

TEST_F(VersionCheckTest, AFirstRunKeepsNoUnsignedVersionFile) {
    // An unsigned file from the built-in address is not saved as the user's copy, and the check
    // fails as if no file had come.
    server.ServeUnsigned(VersionCheck::DefaultVersionAddress(), LocalFile({}));
    VersionCheck check(server.AsDownloader());
    EXPECT_EQ(check.Run(state), kUpdateFailed);
    EXPECT_TRUE(check.NoVersionFile());
    EXPECT_FALSE(Exists(State("version.ini")));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, FetchedAddressesReplaceTheUsersUrlSection) {
    const QByteArray installed = LocalFile({{"a.dat", "1"}});
    WriteInstalled(installed);
    dir.Write("state/version.ini", "[URL]\nstale=1\n");
    dir.Write("a.dat", "a");
    server.Serve(kVersionUrl, RemoteFile({{"a.dat", "1"}}));
    EXPECT_EQ(Run(), kUpdateDone);
    // The fetched [URL] section replaces the user's section whole, so the stale key is gone and
    // the fetched keys arrive.
    const QStringList urls = Section(State("version.ini"), "URL");
    EXPECT_EQ(urls.size(), 4) << "site arrived too, the stale key went";
    EXPECT_FALSE(urls.join(u' ').contains("stale"));
    EXPECT_EQ(dir.Mode("state/version.ini"), 0600);
    // The installed file is not touched even when the user's copy is rewritten.
    EXPECT_EQ(dir.Read("config/version.ini"), installed);
    EXPECT_FALSE(Exists(State("temp_version.ini")));
}

TEST_F(VersionCheckTest, TheUsersAddressesComeFirstAndTheInstalledVersionsCount) {
    // The installed file's version address is unreachable; the user's copy names the one the
    // last check fetched. The login address is only in the installed file. A user's copy
    // that holds an [UPDATE] section (a first run's download) says nothing about what is
    // installed.
    const QString unreachable = QStringLiteral("http://127.0.0.1:1/old.ini");
    WriteInstalled(LocalFile({{"a.dat", "1"}}, unreachable));
    dir.Write("state/version.ini",
              VersionFileText({{"versionURL", kVersionUrl}}, {{"a.dat", "2"}}));
    dir.Write("a.dat", "a");
    server.Serve(kVersionUrl, RemoteFile({{"a.dat", "2"}}));

    VersionCheck check(server.AsDownloader());
    ASSERT_TRUE(check.Check());
    // Only kVersionUrl is requested, so the user's copy's versionURL wins over the unreachable
    // installed one.
    EXPECT_EQ(server.Calls(), (QStringList{kVersionUrl, SignatureAddress(kVersionUrl)}));
    EXPECT_EQ(check.LoginAddressesRead().local, kLoginUrl);
    // Local versions come from the installed file, so a.dat stays at 1 and the server's 2 is
    // listed.
    EXPECT_EQ(check.LocalVersions().at("a.dat"), "1");
    EXPECT_EQ(Section(State("update.ini"), "UPDATE"), QStringList{"a.dat=2"});
}

// Only the two exact names are mapped; the upper-case name and names already in installed form
// come back unchanged.
TEST(InstalledFileNames, OnlyTheClientAndTheUpdaterChangeTheirNames) {
    EXPECT_EQ(InstalledFileName("rideze.exe"), "rideze");
    EXPECT_EQ(InstalledFileName("QexUpdate.exe"), "rideze-update");
    EXPECT_EQ(InstalledFileName("RIDEZE.EXE"), "RIDEZE.EXE");
    EXPECT_EQ(InstalledFileName("other.exe"), "other.exe");
    EXPECT_EQ(InstalledFileName("rideze-update"), "rideze-update");
}

TEST(VersionSection, ParsesLines) {
    // A key without '=' maps to itself, only the first '=' splits so c keeps x=y, and a repeated
    // key keeps its first value.
    const QString block = QString::fromUtf8("a=1\0b\0c=x=y\0a=2\0\0", 19);
    const auto versions = ParseVersionSection(block, 17);
    const std::map<QString, QString> expected{{"a", "1"}, {"b", "b"}, {"c", "x=y"}};
    EXPECT_EQ(versions, expected);
}

TEST(VersionSection, SafeFileNames) {
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"skin.dll", true}, {"rideze.exe", true}, {"数据.dat", true}, {".hidden", true},
        {"", false},        {".", false},         {"..", false},      {"../x", false},
        {"a/b", false},     {"/abs", false},      {"a\\b", false},    {"a\tb", false},
        {"a\x7f", false},   {"[sec]", false},     {";c", false},      {"a=b", false},
    };
    // Names holding separators, parent references, control characters or the INI characters '[',
    // ';' and '=' are refused; non-ASCII names and leading-dot names other than . and .. are
    // allowed.
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeFileName(QString::fromUtf8(c.name)), c.safe) << c.name;
    }
}

}  // namespace
}  // namespace rideze
