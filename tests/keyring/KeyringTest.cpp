// The remembered password in a real keyring: QtKeychain against GNOME Keyring's Secret Service
// on a session bus of the test's own, driven through rideze-keyring-tool as the programs drive
// it (one process per start, as each start of a program meets the bus afresh).

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "core/Settings.h"
#include "platform/Process.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

const QString kKey = QString::fromLatin1(kPasswordSecretKey);
const QString kService = QString::fromLatin1(kPasswordSecretService);

QString Hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.Start(dir_.File("bus"))) << bus_.Error();
        ASSERT_TRUE(QDir().mkpath(dir_.File("home/config/rideze")));
    }

    void StartKeyring() { ASSERT_TRUE(keyring_.Start(bus_.Address(), Home())) << keyring_.Error(); }

    QString Home() const { return dir_.File("home"); }

    // Runs the tool with `commands` as the user's program would run, on `busAddress` (empty:
    // the test's bus); its answers, one per command.
    QStringList Tool(const QStringList& commands, const QString& busAddress = {}) {
        const RunResult run =
            RunProgram(QStringLiteral("env"),
                       test::SecretServiceDaemon::Environment(
                           busAddress.isEmpty() ? bus_.Address() : busAddress, Home()) +
                           QStringList{QStringLiteral(RIDEZE_KEYRING_TOOL)} + commands,
                       60000);
        EXPECT_FALSE(run.timedOut) << "the tool hung: " << run.output.toStdString();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        QStringList answers;
        for (const QByteArray& line : run.output.split('\n')) {
            if (line.startsWith("= ")) {
                answers << QString::fromUtf8(line.mid(2));
            }
        }
        last_ = run.output;
        return answers;
    }

    void WriteConfig(const QByteArray& body) {
        dir_.Write(QStringLiteral("home/config/rideze/config.ini"), body);
    }
    QByteArray Config() const { return dir_.Read(QStringLiteral("home/config/rideze/config.ini")); }
    QByteArray Log() const { return dir_.Read(QStringLiteral("home/state/rideze/err.log")); }

    test::TempDir dir_;
    test::PrivateSessionBus bus_;
    test::SecretServiceDaemon keyring_;
    QByteArray last_;  // the last run's whole output, for failure messages
};

TEST_F(KeyringTest, TheSecretServiceKeepsOneEntryThatLaterStartsReadAndRemove) {
    StartKeyring();
    const QByteArray first = "pässwörd 密码 \"'\\ ;#=";
    const QByteArray second = "another-one";
    EXPECT_EQ(Tool({"read", kKey, "write", kKey, Hex(first), "items", kService}),
              (QStringList{"not-found", "ok", "items 1"}))
        << last_.toStdString();
    // Another process reads it: the keyring keeps it, not the process.
    EXPECT_EQ(Tool({"read", kKey}), QStringList{"ok " + Hex(first)}) << last_.toStdString();
    EXPECT_EQ(Tool({"write", kKey, Hex(second), "read", kKey, "items", kService}),
              (QStringList{"ok", "ok " + Hex(second), "items 1"}))
        << last_.toStdString();
    EXPECT_EQ(Tool({"remove", kKey, "items", kService}), (QStringList{"ok", "items 0"}))
        << last_.toStdString();
    const QStringList gone = Tool({"read", kKey, "remove", kKey});
    ASSERT_EQ(gone.size(), 2) << last_.toStdString();
    EXPECT_EQ(gone[0], "not-found");
    EXPECT_TRUE(gone[1] == "ok" || gone[1] == "not-found") << gone[1].toStdString();
}

TEST_F(KeyringTest, TheFileHoldsNoPasswordOnceAKeyringRuns) {
    StartKeyring();
    const QByteArray password = "s3cret-Ä";
    const QByteArray other = "changed-0";
    WriteConfig("[Setting]\nusername=alice\npassword=" + password.toBase64() + "\nrember_pw=1\n");

    // The first start moves the old Base64 value into the keyring.
    EXPECT_EQ(Tool({"load", "items", kService}),
              (QStringList{"password " + Hex(password), "items 1"}))
        << last_.toStdString();
    EXPECT_TRUE(Config().contains("\npassword=<keyring>\n")) << Config().toStdString();
    EXPECT_FALSE(Config().contains(password.toBase64())) << Config().toStdString();
    EXPECT_EQ(dir_.Mode(QStringLiteral("home/config/rideze/config.ini")), 0600);
    EXPECT_TRUE(Log().contains("moved from config.ini into the keyring")) << Log().toStdString();

    // The next start reads it back from there; a login with another password replaces it.
    EXPECT_EQ(Tool({"load"}), QStringList{"password " + Hex(password)}) << last_.toStdString();
    EXPECT_EQ(Tool({"save", Hex(other), "1", "load", "items", kService}),
              (QStringList{"saved", "password " + Hex(other), "items 1"}))
        << last_.toStdString();
    for (const QByteArray& secret : {password, other}) {
        EXPECT_FALSE(Config().contains(secret)) << Config().toStdString();
        EXPECT_FALSE(Config().contains(secret.toBase64())) << Config().toStdString();
    }

    // Remember off: neither the file nor the keyring keeps it.
    EXPECT_EQ(Tool({"save", Hex(other), "0", "items", kService, "load"}),
              (QStringList{"saved", "items 0", "password"}))
        << last_.toStdString();
    EXPECT_TRUE(Config().contains("\npassword=\n")) << Config().toStdString();
}

TEST_F(KeyringTest, WithoutASecretServiceTheFileKeepsTheOldFormAndTheLogSaysSoOnce) {
    const struct {
        const char* name;
        QString bus;  // empty: the test's bus, on which nothing keeps secrets
    } cases[] = {
        {"a session bus without a keyring", {}},
        {"no session bus", QStringLiteral("disabled:")},
    };
    const QByteArray password = "plain-old";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig("[Setting]\npassword=" + password.toBase64() + "\nrember_pw=1\n");
        QFile::remove(dir_.File(QStringLiteral("home/state/rideze/err.log")));
        EXPECT_EQ(Tool({"load", "save", Hex(password), "1", "load"}, c.bus),
                  (QStringList{"password " + Hex(password), "saved", "password " + Hex(password)}))
            << last_.toStdString();
        EXPECT_TRUE(Config().contains("\npassword=" + password.toBase64() + "\n"))
            << Config().toStdString();
        EXPECT_EQ(Log().count("no keyring ("), 1) << Log().toStdString();
    }
}

TEST_F(KeyringTest, AKeyringThatStopsAnsweringEndsTheWaitAndSendsNothingIntoTheFile) {
    StartKeyring();
    const QByteArray password = "kept-in-keyring";
    WriteConfig("[Setting]\npassword=" + password.toBase64() + "\nrember_pw=1\n");
    ASSERT_EQ(Tool({"load"}), QStringList{"password " + Hex(password)}) << last_.toStdString();
    ASSERT_TRUE(Config().contains("\npassword=<keyring>\n")) << Config().toStdString();

    keyring_.Pause();
    // Every call of the run ends, failed, and the start goes on without the password.
    EXPECT_EQ(Tool({"--timeout-ms", "300", "read", kKey, "write", kKey, Hex("x"), "load"}),
              (QStringList{"failed", "failed", "password"}))
        << last_.toStdString();
    // A login while the keyring does not answer: the file keeps its marker, never the password.
    EXPECT_EQ(Tool({"--timeout-ms", "300", "save", Hex("typed-again"), "1"}), QStringList{"saved"})
        << last_.toStdString();
    EXPECT_TRUE(Config().contains("\npassword=<keyring>\n")) << Config().toStdString();
    EXPECT_FALSE(Config().contains(QByteArray("typed-again").toBase64())) << Config().toStdString();
    keyring_.Resume();

    EXPECT_EQ(Tool({"load"}), QStringList{"password " + Hex(password)}) << last_.toStdString();
}

}  // namespace
}  // namespace rideze
