#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <map>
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

class VersionCheckTest : public test::AppFixture {
protected:
    VersionCheckTest() { QDir().mkpath(ConfigDir()); }

    // The check as the update window runs it: the login addresses go to the login results.
    int Run() {
        VersionCheck check(server.AsDownloader());
        check.OnLoginAddresses(
            [this](const LoginAddresses& addresses) { context.login->SetAddresses(addresses); });
        return check.Run(state);
    }
    QString Config(const char* name) const { return ConfigDir() + QString::fromLatin1(name); }
    bool Exists(const QString& path) const { return QFile::exists(path); }
    QStringList Section(const QString& path, const char* section) const {
        int count = 0;
        const QString block =
            platform::profile().ReadSection(QString::fromLatin1(section), 32767, count, path);
        return block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    }
    QString Log() const { return QString::fromUtf8(dir.Read("err.log")); }
    void WriteLocal(const QByteArray& text) const { dir.Write("config/version.ini", text); }
    // No temporary download file may be left anywhere in the workspace.
    void ExpectNoPartialFiles() const {
        for (const QString& d : {dir.Path(), ConfigDir()}) {
            EXPECT_TRUE(QDir(d).entryList({"*.download"}, QDir::Files).isEmpty())
                << d.toStdString();
        }
    }

    FakeDownloads server;
    std::atomic<int> state{0};
};

TEST_F(VersionCheckTest, FirstRunFetchesTheBuiltInAddressIntoVersionIni) {
    server.Serve(VersionCheck::DefaultVersionAddress(), LocalFile({{"a.dat", "1"}}));
    server.Serve(kVersionUrl, RemoteFile({{"a.dat", "1"}}));
    dir.Write("a.dat", "a");
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(state.load(), kUpdateDone);
    ASSERT_GE(server.Calls().size(), 2);
    EXPECT_EQ(server.Calls()[0], VersionCheck::DefaultVersionAddress());
    EXPECT_EQ(server.Calls()[1], kVersionUrl);
    EXPECT_TRUE(Exists(Config("version.ini")));
    EXPECT_FALSE(Exists(Config("temp_version.ini")));
    EXPECT_FALSE(Exists(Config("update.ini")));
    const LoginAddresses login = context.login->Addresses();
    EXPECT_EQ(login.local, kLoginUrl);
    EXPECT_EQ(login.remote, kRemoteLoginUrl);
    EXPECT_EQ(DecodeUrlValue(login.remoteRaw), kRemoteLoginUrl);
    EXPECT_TRUE(Log().contains("下载version " + VersionCheck::DefaultVersionAddress()));
}

TEST_F(VersionCheckTest, FirstRunWithoutAnyVersionFileFails) {
    server.Fail(VersionCheck::DefaultVersionAddress(), 12029, "half a file");
    VersionCheck check(server.AsDownloader());
    EXPECT_EQ(check.Run(state), kUpdateFailed);
    EXPECT_TRUE(check.NoVersionFile());
    for (const char* name : {"version.ini", "temp_version.ini", "update.ini"}) {
        EXPECT_FALSE(Exists(Config(name))) << name;
    }
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, SecondVersionAddressIsUsedWhenTheFirstFails) {
    const QString first = QStringLiteral("http://127.0.0.1:1/unreachable.ini");
    WriteLocal(LocalFile({}, first + ";;" + kVersionUrl));
    server.Fail(first, 12029);
    server.Serve(kVersionUrl, RemoteFile({}));
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(server.Calls(), (QStringList{first, kVersionUrl}));
    const QString log = Log();
    const qsizetype a = log.indexOf("下载version " + first);
    const qsizetype b = log.indexOf("下载version " + kVersionUrl);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
}

TEST_F(VersionCheckTest, OnlySkinDiffersIsFetchedDirectlyAndInstalled) {
    WriteLocal(LocalFile({{"skin.dll", "1"}, {"a.dat", "1"}}));
    dir.Write("skin.dll", "old skin");
    dir.Write("a.dat", "a");
    const QByteArray remote = RemoteFile({{"skin.dll", "2"}, {"a.dat", "1"}});
    server.Serve(kVersionUrl, remote);
    server.Serve(kDownloadUrl + "/skin.dll", "new skin");

    // The comparison alone: an empty work list, the download address as stored.
    VersionCheck check(server.AsDownloader());
    ASSERT_TRUE(check.Check());
    EXPECT_TRUE(check.DirectFileMarked("skin.dll"));
    EXPECT_FALSE(check.NeedsUpdaterRun());
    EXPECT_TRUE(Section(Config("update.ini"), "UPDATE").isEmpty());
    EXPECT_EQ(Section(Config("update.ini"), "URL"),
              QStringList{"downloadURL=" + EncodeUrlValue(kDownloadUrl)});

    server.ClearCalls();
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(server.Calls(), (QStringList{kVersionUrl, kDownloadUrl + "/skin.dll"}));
    EXPECT_EQ(dir.Read("skin.dll"), "new skin");
    EXPECT_EQ(dir.Read("config/version.ini"), remote) << "temp_version.ini replaced it";
    EXPECT_FALSE(Exists(Config("temp_version.ini")));
    EXPECT_FALSE(Exists(Config("update.ini")));
    EXPECT_TRUE(Log().contains("更新skin.dll"));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, ClientDiffersLeavesTheWorkForTheUpdater) {
    WriteLocal(LocalFile({{"rideze.exe", "1.0"}}));
    server.Serve(kVersionUrl, RemoteFile({{"rideze.exe", "2.0"}}));
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(Section(Config("update.ini"), "UPDATE"), QStringList{"rideze.exe=2.0"});
    EXPECT_EQ(Section(Config("update.ini"), "URL"),
              QStringList{"downloadURL=" + EncodeUrlValue(kDownloadUrl)});
    EXPECT_TRUE(Exists(Config("temp_version.ini")));
    EXPECT_EQ(Section(Config("version.ini"), "UPDATE"), QStringList{"rideze.exe=1.0"});
    EXPECT_TRUE(Log().contains("1.0!=2.0\n"));
}

TEST_F(VersionCheckTest, UpdaterFailingTwiceKeepsTheOldVersionsWhileBgIsFetched) {
    WriteLocal(LocalFile({{"QexUpdate.exe", "1"}, {"bg.dll", "1"}}));
    dir.Write("rideze-update", "old updater");
    dir.Write("bg.dll", "old bg");
    server.Serve(kVersionUrl, RemoteFile({{"QexUpdate.exe", "2"}, {"bg.dll", "2"}}));
    server.Fail(kDownloadUrl + "/QexUpdate.exe", 500, "<html>error</html>");
    server.Serve(kDownloadUrl + "/bg.dll", "new bg");
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(server.Count(kDownloadUrl + "/QexUpdate.exe"), 2) << "one retry";
    EXPECT_EQ(server.Count(kDownloadUrl + "/bg.dll"), 1);
    EXPECT_EQ(dir.Read("rideze-update"), "old updater");
    EXPECT_EQ(dir.Read("bg.dll"), "new bg");
    EXPECT_EQ(Section(Config("version.ini"), "UPDATE"),
              (QStringList{"QexUpdate.exe=1", "bg.dll=1"}));
    EXPECT_FALSE(Exists(Config("temp_version.ini")));
    EXPECT_FALSE(Exists(Config("update.ini")));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, UpdaterIsStoredUnderItsLocalNameAndRunnable) {
    WriteLocal(LocalFile({}));
    server.Serve(kVersionUrl, RemoteFile({{"QexUpdate.exe", "2"}}));
    server.Serve(kDownloadUrl + "/QexUpdate.exe", "#!/bin/sh\n");
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_FALSE(Exists(dir.File("QexUpdate.exe")));
    EXPECT_TRUE(QFile::permissions(dir.File("rideze-update")) & QFile::ExeOwner);
}

TEST_F(VersionCheckTest, ComparisonMarksByExactVersionAndPresence) {
    const struct {
        const char* name;
        const char* local;  // nullptr: no local entry
        bool present;
        const char* remote;
        bool listed;
    } cases[] = {
        {"a.dat", "1.0", true, "1.00", true},  // exact strings: a trailing zero differs
        {"a.dat", "1.0", true, "1.0", false},
        {"a.dat", nullptr, true, "2", false},  // present but unknown locally: left alone
        {"a.dat", nullptr, false, "2", true},  // missing: fetched
        {"a.dat", "2", false, "2", true},
        {"rideze.exe", "1", false, "1", false},  // the client counts as present
        {"rideze.exe", "1", false, "1b", true},
        {"Skin.dll", nullptr, false, "1", true},  // special names are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.local ? c.local : "-") + " " + c.remote);
        QFile::remove(dir.File(c.name));
        if (c.present) {
            dir.Write(c.name, "x");
        }
        Entries local;
        if (c.local != nullptr) {
            local.append(std::pair<QString, QString>(c.name, c.local));
        }
        WriteLocal(LocalFile(local));
        server.Serve(kVersionUrl, RemoteFile({{c.name, c.remote}}));
        VersionCheck check(server.AsDownloader());
        ASSERT_TRUE(check.Check());
        const QStringList expected =
            c.listed ? QStringList{QString::fromLatin1(c.name) + "=" + c.remote} : QStringList{};
        EXPECT_EQ(Section(Config("update.ini"), "UPDATE"), expected);
        EXPECT_EQ(check.NeedsUpdaterRun(), c.listed);
        EXPECT_FALSE(check.DirectFileMarked("skin.dll"));
    }
}

TEST_F(VersionCheckTest, UnsafeNamesFromTheServiceAreSkipped) {
    WriteLocal(LocalFile({}));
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
    EXPECT_EQ(Section(Config("update.ini"), "UPDATE"), QStringList{"ok.dat=3"});
    EXPECT_EQ(Log().count("refused update entry"), 7);
}

TEST_F(VersionCheckTest, BadVersionFilesFailTheCheckAndKeepTheLocalFile) {
    const QByteArray goodLocal = LocalFile({{"a.dat", "1"}});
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
        WriteLocal(c.local);
        if (c.remote.isEmpty()) {
            server.Fail(kVersionUrl, 404);
        } else {
            server.Serve(kVersionUrl, c.remote);
        }
        const QStringList localUpdate = Section(Config("version.ini"), "UPDATE");
        EXPECT_EQ(Run(), kUpdateFailed);
        EXPECT_EQ(Section(Config("version.ini"), "UPDATE"), localUpdate);
        EXPECT_FALSE(Exists(Config("temp_version.ini")));
        EXPECT_FALSE(Exists(Config("update.ini")));
        ExpectNoPartialFiles();
    }
}

TEST_F(VersionCheckTest, BrokenDownloadsNeverReplaceWorkingFiles) {
    const QByteArray local = LocalFile({{"skin.dll", "1"}});
    WriteLocal(local);
    dir.Write("skin.dll", "working skin");
    server.Serve(kVersionUrl, RemoteFile({{"skin.dll", "2"}}));
    server.Fail(kDownloadUrl + "/skin.dll", 12002, "trunc");
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(dir.Read("skin.dll"), "working skin");
    EXPECT_EQ(Section(Config("version.ini"), "UPDATE"), QStringList{"skin.dll=1"});
    ExpectNoPartialFiles();

    // A version file cut off in transfer leaves no temp_version.ini and the local file whole.
    server.Fail(kVersionUrl, 12002, "[URL]\ndownloadURL=");
    EXPECT_EQ(Run(), kUpdateFailed);
    EXPECT_EQ(Section(Config("version.ini"), "UPDATE"), QStringList{"skin.dll=1"});
    EXPECT_FALSE(Exists(Config("temp_version.ini")));
    ExpectNoPartialFiles();
}

TEST_F(VersionCheckTest, FetchedAddressesReplaceTheLocalUrlSection) {
    WriteLocal(LocalFile({{"a.dat", "1"}}));
    dir.Write("a.dat", "a");
    const QByteArray remote = RemoteFile({{"a.dat", "1"}});
    server.Serve(kVersionUrl, remote);
    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(Section(Config("version.ini"), "URL").size(), 4) << "site arrived too";
    EXPECT_EQ(Section(Config("version.ini"), "UPDATE"), QStringList{"a.dat=1"});
    EXPECT_FALSE(Exists(Config("temp_version.ini")));
}

TEST(VersionSection, ParsesLines) {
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
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeFileName(QString::fromUtf8(c.name)), c.safe) << c.name;
    }
}

}  // namespace
}  // namespace rideze
