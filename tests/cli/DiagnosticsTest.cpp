// rideze-cli diagnostics: what the archive holds, that no secret of the account gets into it
// in any form the client writes, and how it refuses.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include "CliApp.h"
#include "CliArgs.h"
#include "Diagnostics.h"
#include "core/AttemptRecord.h"
#include "core/Log.h"
#include "core/MainLinks.h"
#include "core/ProgramVersion.h"
#include "core/Settings.h"
#include "support/TempDir.h"

namespace rideze::cli {
namespace {

// The members of a .tar.gz by name, with each member's mode; empty when it cannot be read.
struct ReadArchive {
    // A QMap keeps its keys sorted, so members.keys() comes back in name order, which the expected
    // member list relies on.
    QMap<QString, QByteArray> members;
    QMap<QString, int> modes;
};

// Reads headers until the first one that is not ARCHIVE_OK, which is the end or an error, and
// keeps whatever came before. Each member's body is read into a buffer sized from its header. A
// file that cannot be opened yields an empty ReadArchive.
ReadArchive Unpack(const QString& path) {
    ReadArchive out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // 16384 is the block size libarchive reads the file in.
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 16384) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        QByteArray data(static_cast<qsizetype>(archive_entry_size(entry)), '\0');
        archive_read_data(a, data.data(), static_cast<size_t>(data.size()));
        out.members.insert(name, data);
        // archive_entry_perm returns only the permission bits, so the mode compares directly with
        // 0600 and carries no file-type bits.
        out.modes.insert(name, static_cast<int>(archive_entry_perm(entry)));
    }
    archive_read_free(a);
    return out;
}

constexpr char kUser[] = "alice.w@example";
// Blanks, a slash, a quote, a backslash and a letter beyond ASCII: every encoding differs.
constexpr char kPassword[] = "p@ss w0rd/\"q\\ü";
// The old password only goes into config.ini, through EncodeStoredPassword, so the stored password
// must also be found and removed.
constexpr char kOldPassword[] = "older-Secret#1";

// Every form a secret of the account may take in the client's files.
QList<QByteArray> ForbiddenForms() {
    QList<QByteArray> forms;
    for (const QByteArray& secret :
         {QByteArray(kUser), QByteArray(kPassword), QByteArray(kOldPassword)}) {
        // toPercentEncoding writes uppercase hex, so the lowercased copy catches writers that emit
        // "%2f" rather than "%2F".
        forms << secret << secret.toPercentEncoding() << secret.toPercentEncoding().toLower()
              << secret.toBase64()
              << secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    }
    for (const char* language : {"chs", "cht", "eng"}) {
        const QByteArray key = PortalKey(kUser, kPassword, QString::fromLatin1(language));
        forms << key << key.toPercentEncoding();
    }
    return forms;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QByteArray user(kUser);
        const QByteArray password(kPassword);
        // The account whose secrets the archive must not hold. err.log starts with a UTF-8 byte
        // order mark and puts the user and password in plain, percent-encoded, form-encoded with
        // '+' for blanks, Base64, quoted, lowercased-percent and portal-key form, with one
        // harmless line that must survive. Only the "eng" portal key is written, but
        // ForbiddenForms checks all three languages.
        const QByteArray portal = PortalKey(user, password, QStringLiteral("eng"));
        // The log as the client writes it, with the secrets in each way a line could hold them.
        sources.errLog = dir.Write(
            QStringLiteral("state/err.log"),
            "\xEF\xBB\xBF"
            "login as " +
                user + "\n" + "request user=" + user.toPercentEncoding() +
                "&pass=" + password.toPercentEncoding() + "\n" +
                "form pass=" + password.toPercentEncoding(" ").replace(' ', '+') + "\n" + "basic " +
                (user + ':' + password).toBase64() + " / " + password.toBase64() + "\n" +
                "portal https://portal.example/right.php?key=" + portal + "\n" + "quoted \"" +
                Quoted(QString::fromUtf8(password), -1).toUtf8() + "\n" + "lower " +
                password.toPercentEncoding().toLower() + "\n" + "old " + QByteArray(kOldPassword) +
                "\n" + "str_fail_noanswer at 10.0.0.7\n");
        // The AUTH_FAILED line carries the user. The TLS line carries nothing secret and is
        // checked for afterwards.
        sources.openVpnLog = dir.Write(QStringLiteral("state/openvpn.log"),
                                       "AUTH: Received control message: AUTH_FAILED " + user +
                                           "\nTLS: Initial packet from 10.0.0.7\n");
        // Only a path and never written, so the archive has no update.log and contents.txt reports
        // it as not found.
        sources.updateLog = dir.File(QStringLiteral("state/update.log"));  // none
        // CRLF line ends and an encoded stored password. The test later expects
        // "password=[removed]\r\n", so the encoded value is replaced even though it is not among
        // the raw forms.
        sources.settingsFile = dir.Write(QStringLiteral("config/config.ini"),
                                         "[Setting]\r\nusername=" + user +
                                             "\r\npassword=" + EncodeStoredPassword(kOldPassword) +
                                             "\r\nrember_pw=1\r\nlanguage=eng\r\n");
        // Begin and two Add calls give three steps, which the test parses back from the archive
        // and counts.
        AttemptRecord record(dir.File(QStringLiteral("state/attempt.log")));
        record.Begin(QStringLiteral("Tokyo 01"));
        record.Add(AttemptStep::Kind::Protocol, QStringLiteral("OVPN-UDP"));
        // The failure detail holds the user and must come back as "refused for [removed]".
        record.Add(AttemptStep::Kind::Failed, QStringLiteral("str_fail_password"),
                   QStringLiteral("refused for ") + QString::fromUtf8(user));
        sources.attemptRecord = dir.File(QStringLiteral("state/attempt.log"));
        // Only PRETTY_NAME, with its quotes dropped, is expected in versions.txt as the OS line.
        sources.osRelease =
            dir.Write(QStringLiteral("os-release"),
                      "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        // The service text mixes a useful state line with the user, and only the user may be
        // replaced.
        sources.serviceState = [] {
            return QStringLiteral("state: connected\nserver: 10.0.0.7\nasked by ") +
                   QString::fromLatin1(kUser) + QLatin1Char('\n');
        };
        // Only openvpn gets a version. The empty answer for any other program shows up as "not
        // installed", as with pppd.
        sources.programVersion = [](const QString& program) {
            return program == QLatin1String("openvpn") ? QStringLiteral("OpenVPN 2.6.3 test")
                                                       : QString();
        };
        sources.settings.username = user;
        sources.settings.password = password;
        // A fixed clock, so nothing in the archive depends on when the test runs.
        sources.now = 1'700'000'000;
    }

    test::TempDir dir;
    DiagnosticsSources sources;
};

TEST_F(DiagnosticsTest, TheArchiveHoldsEverythingButTheSecrets) {
    const QString target = dir.File(QStringLiteral("out/report.tar.gz"));
    // The output folder is created first, because a missing folder is one of the refusals.
    ASSERT_TRUE(QDir().mkpath(dir.File(QStringLiteral("out"))));
    const DiagnosticsResult result = WriteDiagnostics(target, sources);
    ASSERT_EQ(result.exitCode, kExitOk) << result.message.toStdString();
    EXPECT_EQ(dir.Mode(QStringLiteral("out/report.tar.gz")), 0600);
    // Only the archive: the temporary file became it.
    EXPECT_EQ(QDir(dir.File(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("report.tar.gz")});

    const ReadArchive archive = Unpack(target);
    const QString folder = QStringLiteral("rideze-diagnostics/");
    // Seven members in sorted order. update.log is absent because its file does not exist, and
    // os-release feeds versions.txt rather than being a member of its own.
    EXPECT_EQ(
        archive.members.keys(),
        (QStringList{folder + QStringLiteral("attempt.log"), folder + QStringLiteral("config.ini"),
                     folder + QStringLiteral("contents.txt"), folder + QStringLiteral("err.log"),
                     folder + QStringLiteral("openvpn.log"),
                     folder + QStringLiteral("service-state.txt"),
                     folder + QStringLiteral("versions.txt")}));
    // Every member must be 0600 and free of each forbidden form, and SCOPED_TRACE names the member
    // when a check fails.
    for (auto it = archive.members.cbegin(); it != archive.members.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(archive.modes.value(it.key()), 0600);
        for (const QByteArray& form : ForbiddenForms()) {
            EXPECT_FALSE(it.value().contains(form)) << form.toStdString() << " in:\n"
                                                    << it.value().toStdString();
        }
        // Decoded as a whole, too: a secret inside a longer encoded text.
        const QByteArray percentDecoded = QByteArray::fromPercentEncoding(it.value());
        for (const char* secret : {kUser, kPassword, kOldPassword}) {
            EXPECT_FALSE(percentDecoded.contains(secret)) << secret;
        }
        // Runs of eight or more characters from the Base64 and Base64url alphabets are each
        // decoded both ways, catching a secret encoded inside a longer text. "[removed]" never
        // matches because of its brackets.
        static const QRegularExpression encoded(QStringLiteral("[A-Za-z0-9+/_=-]{8,}"));
        for (const QRegularExpressionMatch& match :
             encoded.globalMatch(QString::fromUtf8(it.value()))) {
            for (const auto alphabet :
                 {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
                // fromBase64 skips characters outside the alphabet, so a run that is not really
                // Base64 decodes to noise and does not fail the test.
                const QByteArray decoded =
                    QByteArray::fromBase64(match.captured().toLatin1(), alphabet);
                for (const char* secret : {kUser, kPassword, kOldPassword}) {
                    EXPECT_FALSE(decoded.contains(secret))
                        << secret << " in " << match.captured().toStdString();
                }
            }
        }
    }

    // What helps is still there, the secrets' places marked.
    const auto member = [&](const char* name) {
        // A missing member gives an empty QByteArray, so the contains checks below fail instead of
        // crashing.
        return archive.members.value(folder + QString::fromLatin1(name));
    };
    EXPECT_TRUE(member("err.log").contains("login as [removed]\n"));
    EXPECT_TRUE(member("err.log").contains("str_fail_noanswer at 10.0.0.7"));
    EXPECT_TRUE(member("err.log").contains("?key=[removed]\n"));
    EXPECT_TRUE(member("openvpn.log").contains("TLS: Initial packet from 10.0.0.7"));
    EXPECT_TRUE(member("config.ini").contains("username=[removed]\r\n"));
    EXPECT_TRUE(member("config.ini").contains("password=[removed]\r\n"));
    EXPECT_TRUE(member("config.ini").contains("language=eng\r\n"));
    // The scrubbed attempt.log must still parse as a record with its three steps.
    const std::optional<QList<AttemptStep>> steps = AttemptRecord::Parse(member("attempt.log"));
    ASSERT_TRUE(steps.has_value());
    ASSERT_EQ(steps->size(), 3);
    EXPECT_EQ(steps->at(0).detail, QStringLiteral("Tokyo 01"));
    EXPECT_EQ(steps->at(2).key, QStringLiteral("str_fail_password"));
    EXPECT_EQ(steps->at(2).detail, QStringLiteral("refused for [removed]"));
    EXPECT_TRUE(member("service-state.txt").contains("state: connected\n"));
    const QByteArray versions = member("versions.txt");
    EXPECT_TRUE(versions.contains("rideze: " + ProgramVersion().toUtf8() + "\n"));
    EXPECT_TRUE(versions.contains("Qt: "));
    EXPECT_TRUE(versions.contains("OS: Debian GNU/Linux 12 (bookworm)\n"));
    EXPECT_TRUE(versions.contains("openvpn: OpenVPN 2.6.3 test\n"));
    EXPECT_TRUE(versions.contains("pppd: not installed\n"));
    // A source file that does not exist is listed in contents.txt rather than failing the archive.
    EXPECT_TRUE(member("contents.txt").contains("update.log: not found"));
}

// The service out of reach: the archive still comes, saying why its state is missing.
TEST_F(DiagnosticsTest, AServiceOutOfReachIsSaidInItsPlace) {
    CliEnvironment environment;
    // A connection by a name that was never opened, so asking the service for its state fails.
    environment.bus = [] { return QDBusConnection(QStringLiteral("rideze-no-bus")); };
    environment.settings = sources.settings;
    environment.now = [] { return qint64{1'700'000'000}; };
    // Builds the sources from the environment, then swaps in the fixture's program versions and
    // err.log so the archive holds a log with secrets to remove.
    DiagnosticsSources fromEnvironment = DiagnosticsSourcesFor(environment);
    fromEnvironment.programVersion = sources.programVersion;  // the machine's own stay out
    fromEnvironment.errLog = sources.errLog;
    const QString target = dir.File(QStringLiteral("away.tar.gz"));
    ASSERT_EQ(WriteDiagnostics(target, fromEnvironment).exitCode, kExitOk);
    const QByteArray state =
        Unpack(target).members.value(QStringLiteral("rideze-diagnostics/service-state.txt"));
    // The failure is written in place of the service state, and the archive is still made with
    // exit code kExitOk.
    EXPECT_TRUE(state.startsWith("The service did not answer State: ")) << state.toStdString();
    EXPECT_FALSE(
        Unpack(target).members.value(QStringLiteral("rideze-diagnostics/err.log")).contains(kUser));
}

// The scrubber on its own: forms of secrets that are part of each other, and a secret that is
// part of the marker, leave no piece behind and no broken marker.
TEST(SecretScrubberTest, OverlappingSecretsAndTheMarkerItself) {
    struct Case {
        const char* user;
        const char* password;
        QByteArray text;
        QByteArray scrubbed;
    };
    // "e" sits inside "re" and inside the marker itself, yet the marker is not scrubbed again.
    // "bob" sits inside "bobby", and the longer form goes first, so no "[removed]by" is left.
    // "%26" between two secrets stays. A blank is removed as '+' and as "%20". The user matches in
    // any letter case. An empty account changes nothing.
    const std::vector<Case> cases = {
        {"e", "re", "e re x", "[removed] [removed] x"},
        {"bob", "bobby", "bobby bob", "[removed] [removed]"},
        {"ann", "pass", "ann%26pass", "[removed]%26[removed]"},
        {"ann", "p w", "p+w p%20w", "[removed] [removed]"},
        {"Ann.Lee", "pw", "ann.lee ANN.LEE Ann.Lee", "[removed] [removed] [removed]"},
        {"", "", "nothing to do", "nothing to do"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        SecretScrubber scrubber;
        scrubber.AddAccount(c.user, c.password);
        EXPECT_EQ(scrubber.Scrub(c.text), c.scrubbed);
    }
}

TEST_F(DiagnosticsTest, RefusalsLeaveNothingBehind) {
    // This file must still say "keep me" afterwards: an existing target is refused, never
    // overwritten.
    const QString existing = dir.Write(QStringLiteral("out/old.tar.gz"), "keep me");
    const QString notAFolder = dir.Write(QStringLiteral("file"), "x");
    struct Case {
        const char* name;
        QString target;
        int exitCode;
    };
    // A name that cannot be a file at all is a usage error (kExitUsage). A valid name that cannot
    // be written is a failure (kExitFailure).
    const std::vector<Case> cases = {
        {"existing file", existing, kExitFailure},
        {"missing folder", dir.File(QStringLiteral("missing/report.tar.gz")), kExitFailure},
        {"folder is a file", notAFolder + QStringLiteral("/report.tar.gz"), kExitFailure},
        // Not writable even for root.
        {"unwritable folder", QStringLiteral("/proc/self/report.tar.gz"), kExitFailure},
        {"a folder", dir.File(QStringLiteral("out/")), kExitUsage},
        {"empty", QString(), kExitUsage},
        {"control character", dir.File(QStringLiteral("out/a\nb.tar.gz")), kExitUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagnosticsResult result = WriteDiagnostics(c.target, sources);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Each refusal explains itself without repeating the account's user.
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_FALSE(result.message.contains(QString::fromLatin1(kUser)));
    }
    EXPECT_EQ(dir.Read(QStringLiteral("out/old.tar.gz")), QByteArray("keep me"));
    // No temporary file is left behind by any refused attempt.
    EXPECT_EQ(QDir(dir.File(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("old.tar.gz")});
}

TEST(DiagnosticsArgsTest, TheCommandTakesOneFileName) {
    struct Case {
        QStringList args;
        bool accepted;
    };
    // "--" lets a name start with a dash. A trailing slash, a control character, a second name, or
    // another command's options are refused.
    const std::vector<Case> cases = {
        {{QStringLiteral("diagnostics"), QStringLiteral("report.tar.gz")}, true},
        {{QStringLiteral("--json"), QStringLiteral("diagnostics"), QStringLiteral("a b.tgz")},
         true},
        {{QStringLiteral("diagnostics"), QStringLiteral("--"), QStringLiteral("-odd.tar.gz")},
         true},
        {{QStringLiteral("diagnostics")}, false},
        {{QStringLiteral("diagnostics"), QStringLiteral("a"), QStringLiteral("b")}, false},
        {{QStringLiteral("diagnostics"), QStringLiteral("dir/")}, false},
        {{QStringLiteral("diagnostics"), QStringLiteral("a\x1b[2Jb")}, false},
        {{QStringLiteral("diagnostics"), QStringLiteral("f"), QStringLiteral("--foreground")},
         false},
        {{QStringLiteral("diagnostics"), QStringLiteral("f"), QStringLiteral("--no-probe")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ParseResult parsed = ParseArguments(c.args);
        ASSERT_EQ(parsed.arguments.has_value(), c.accepted) << parsed.error.toStdString();
        if (c.accepted) {
            EXPECT_EQ(parsed.arguments->command, Command::Diagnostics);
            // The file is the last argument, whether or not "--" came before it.
            EXPECT_EQ(parsed.arguments->file, c.args.last());
        } else {
            EXPECT_FALSE(parsed.error.isEmpty());
        }
    }
    EXPECT_TRUE(HelpText().contains(QStringLiteral("diagnostics FILE")));
}

}  // namespace
}  // namespace rideze::cli
