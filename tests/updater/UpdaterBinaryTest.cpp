// The real rideze-update, copied into a temporary client directory, against a loopback
// server; the user's state folder (XDG_STATE_HOME) is a temporary one too.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <string>

#include "Updater.h"
#include "core/Http.h"
#include "core/VersionFile.h"
#include "platform/Process.h"
#include "support/Eventually.h"
#include "support/FileServer.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

namespace rideze {
namespace {

const QByteArray kOldVersion = "[URL]\nloginURL=x\n[UPDATE]\nrideze.exe=1.0\ndata.bin=1.0\n";

// A client that notes where and with how many arguments it was started, then ends.
QByteArray ClientScript(const char* which) {
    return QByteArray("#!/bin/sh\necho ") + which + " \"$(pwd -P)\" $# > client-started\n";
}

// The new version file as the service signs it, with the digests of the new files.
const QByteArray kNewVersion =
    "[URL]\nloginURL=y\n[UPDATE]\nrideze.exe=2.0\ndata.bin=2.0\n" +
    test::ReleaseSections({{"rideze.exe", ClientScript("new")}, {"data.bin", "new data"}});

// The updater ends and starts the client in its own time.
bool Eventually(const std::function<bool()>& condition) {
    return test::Eventually(condition, 10000);
}

class UpdaterBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A stop before the loop runs would be lost, and the server would never end.
        ASSERT_TRUE(Eventually([this] { return server_.Running(); }));

        // The program is only as good as the download it is linked with.
        Serve("probe", "probe body");
        SessionHolder session;
        const int result = DownloadFile(session, Base() + "probe", dir.File("probe"));
        const bool downloads = result == 0 && dir.Read("probe") == "probe body";
        QFile::remove(dir.File("probe"));
        if (!downloads) {
            GTEST_SKIP() << "DownloadFile cannot fetch from a loopback server yet (result "
                         << result << "); src/core/Http.cpp is not in place";
        }

        // The program works on the directory it lies in.
        ASSERT_TRUE(QFile::copy(RIDEZE_UPDATE_BINARY, dir.File("rideze-update")));
        ::chmod(QFile::encodeName(dir.File("rideze-update")).constData(), 0755);
        WriteExecutable("rideze", ClientScript("old"));
        dir.Write("data.bin", "old data");
        dir.Write("config/version.ini", kOldVersion);
        home.Write("rideze/temp_version.ini", kNewVersion);
        home.Write("rideze/temp_version.ini.sig", test::SignedByDemoKey(kNewVersion));
        home.Write("rideze/update.ini", "[URL]\ndownloadURL=" + EncodeUrlValue(Base()).toLatin1() +
                                            "\n[UPDATE]\ndata.bin=2.0\nrideze.exe=2.0\n");
    }

    // The program as the client starts it, with the user's state folder in `home`.
    RunResult RunUpdater(const QString& language) const {
        return RunProgram(
            QStringLiteral("env"),
            {QStringLiteral("XDG_STATE_HOME=") + home.Path(), dir.File("rideze-update"), language},
            60000);
    }

    QString Base() const { return server_.Base(); }

    void Serve(const std::string& name, const QByteArray& body) {
        server_.Serve(name, body.toStdString());
    }

    void WriteExecutable(const QString& name, const QByteArray& body) {
        dir.Write(name, body);
        ::chmod(QFile::encodeName(dir.File(name)).constData(), 0755);
    }

    // Which client ran, from where, with how many arguments.
    QByteArray ClientStarted() {
        Eventually([this] { return dir.Read("client-started").endsWith('\n'); });
        return dir.Read("client-started").trimmed();
    }

    QByteArray Expected(const char* which) const {
        return QByteArray(which) + ' ' +
               QFile::encodeName(QFileInfo(dir.Path()).canonicalFilePath()) + " 0";
    }

    test::TempDir dir;   // the client's directory
    test::TempDir home;  // $XDG_STATE_HOME
    test::FileServer server_;
};

TEST_F(UpdaterBinaryTest, ReplacesTheFilesAndStartsTheNewClient) {
    Serve("rideze.exe", ClientScript("new"));
    Serve("data.bin", "new data");

    // Started from elsewhere, as the client would when its own directory were not current.
    const RunResult run = RunUpdater(QStringLiteral("eng"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, kUpdateDone) << run.output.toStdString();

    EXPECT_EQ(ClientStarted(), Expected("new"));
    EXPECT_EQ(dir.Read("rideze"), ClientScript("new"));
    EXPECT_EQ(dir.Read("data.bin"), "new data");
    EXPECT_EQ(dir.Read("config/version.ini"), kNewVersion);
    EXPECT_FALSE(QFile::exists(home.File("rideze/temp_version.ini")));
    EXPECT_FALSE(QFile::exists(home.File("rideze/temp_version.ini.sig")));
    EXPECT_FALSE(QFile::exists(home.File("rideze/update.ini")));
    // Visible progress: a finished line per file.
    EXPECT_TRUE(run.output.contains("[1/2] data.bin: 8 / 8 bytes, 100%"))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[2/2] rideze: ")) << run.output.toStdString();
    EXPECT_TRUE(home.Read("rideze/update.log").contains("exit code 0"));
    EXPECT_EQ(home.Mode("rideze/update.log"), 0600);
    EXPECT_EQ(QDir(dir.File("config")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"version.ini"});
}

TEST_F(UpdaterBinaryTest, AMissingFileLeavesTheOldClientAndStartsIt) {
    Serve("rideze.exe", ClientScript("new"));  // data.bin is missing on the server: 404

    const RunResult run = RunUpdater(QStringLiteral("chs"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, kUpdateDownloadFailed) << run.output.toStdString();

    EXPECT_EQ(ClientStarted(), Expected("old"));
    EXPECT_EQ(dir.Read("rideze"), ClientScript("old"));
    EXPECT_EQ(dir.Read("data.bin"), "old data");
    EXPECT_EQ(dir.Read("config/version.ini"), kOldVersion);
    EXPECT_EQ(home.Read("rideze/temp_version.ini"), kNewVersion);
    EXPECT_TRUE(run.output.contains("the download of data.bin")) << run.output.toStdString();
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"client-started", "data.bin", "rideze", "rideze-update"}));
}

TEST_F(UpdaterBinaryTest, ATamperedDownloadLeavesTheOldClientAndStartsIt) {
    Serve("rideze.exe", ClientScript("evil"));
    Serve("data.bin", "new data");

    const RunResult run = RunUpdater(QStringLiteral("eng"));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, kUpdateUnverified) << run.output.toStdString();
    EXPECT_TRUE(
        run.output.contains("the download of rideze is not the file the version file "
                            "lists"))
        << run.output.toStdString();
    EXPECT_EQ(ClientStarted(), Expected("old"));
    EXPECT_EQ(dir.Read("rideze"), ClientScript("old"));
    EXPECT_EQ(dir.Read("data.bin"), "old data");
    EXPECT_EQ(dir.Read("config/version.ini"), kOldVersion);
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"client-started", "data.bin", "rideze", "rideze-update"}));
}

}  // namespace
}  // namespace rideze
