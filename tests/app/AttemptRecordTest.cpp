#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

#include "core/AttemptRecord.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using Kind = AttemptStep::Kind;

// The record is written after every step, whole, and read back as it was written; the file is
// the user's alone and no temporary file stays beside it.
TEST(AttemptRecordTest, EachStepReachesTheFileAtomicallyAndReadsBack) {
    const test::TempDir dir;
    const QString path = dir.File(QStringLiteral("state/attempt.log"));
    AttemptRecord record(path);
    qint64 now = 1'700'000'000'000;
    record.SetClock([&now] { return now++; });
    record.Begin(QString::fromUtf8("东京 1"));
    record.Add(Kind::Protocol, QStringLiteral("OVPN-UDP"));
    record.Add(Kind::Status, QStringLiteral("str_port_opening"));
    record.Add(Kind::Failed, QStringLiteral("str_fail_noanswer"), QStringLiteral("no answer"));

    const std::optional<QList<AttemptStep>> read = AttemptRecord::ReadFile(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, record.Steps());
    ASSERT_EQ(read->size(), 4);
    EXPECT_EQ(read->first().detail, QString::fromUtf8("东京 1"));
    EXPECT_EQ(read->at(3).msecs, 1'700'000'000'003);
    EXPECT_EQ(dir.Mode(QStringLiteral("state/attempt.log")), 0600);
    EXPECT_EQ(QDir(dir.File(QStringLiteral("state"))).entryList(QDir::Files),
              QStringList{QStringLiteral("attempt.log")});

    // The next start reads it as an earlier run's.
    AttemptRecord next(path);
    EXPECT_FALSE(next.Fresh());
    ASSERT_TRUE(next.Load());
    EXPECT_EQ(next.Steps(), record.Steps());
    EXPECT_FALSE(next.Fresh());
    next.Begin(QStringLiteral("srv"));
    EXPECT_TRUE(next.Fresh());
    EXPECT_EQ(AttemptRecord::ReadFile(path)->size(), 1);
}

// What may stand in a step: a key only from the allowlist, a detail on one line and cut.
TEST(AttemptRecordTest, StepsKeepOnlyWhatTheFileMayHold) {
    AttemptRecord record(QString{});
    record.Begin(QStringLiteral("line one\nline two"));
    record.Add(Kind::Status, QStringLiteral("str_ok-1.+"));
    record.Add(Kind::Status, QStringLiteral("../etc/passwd"));
    record.Add(Kind::Status, QStringLiteral("key with space"));
    record.Add(Kind::Failed, QString(), QString(500, QLatin1Char('x')));

    const QList<AttemptStep>& steps = record.Steps();
    ASSERT_EQ(steps.size(), 5);
    EXPECT_EQ(steps[0].detail, QStringLiteral("line one\\x0aline two"));
    EXPECT_EQ(steps[1].key, QStringLiteral("str_ok-1.+"));
    EXPECT_TRUE(steps[2].key.isEmpty());
    EXPECT_TRUE(steps[3].key.isEmpty());
    EXPECT_EQ(steps[4].detail.size(), kMaxAttemptDetailChars);
    // Whatever the record holds, it reads back from its own text.
    EXPECT_EQ(AttemptRecord::Parse(AttemptRecord::Serialize(steps)), steps);
}

// A long attempt (reconnects, many status keys) keeps its start and its latest steps.
TEST(AttemptRecordTest, ALongAttemptKeepsItsStartAndTheLatestSteps) {
    AttemptRecord record(QString{});
    record.Begin(QStringLiteral("srv"));
    for (int i = 0; i < 3 * kMaxAttemptSteps; ++i) {
        record.Add(Kind::Status, QStringLiteral("str_step_%1").arg(i));
    }
    const QList<AttemptStep>& steps = record.Steps();
    ASSERT_EQ(steps.size(), kMaxAttemptSteps);
    EXPECT_EQ(steps.first().kind, Kind::Start);
    EXPECT_EQ(steps[1].key, QStringLiteral("str_step_%1").arg(2 * kMaxAttemptSteps + 1));
    EXPECT_EQ(steps.last().key, QStringLiteral("str_step_%1").arg(3 * kMaxAttemptSteps - 1));
}

// A file another program (or a damaged disk) wrote: lines that are not a step the program
// writes are skipped, a text that is not a record at all gives nothing.
TEST(AttemptRecordTest, DamagedFilesAreReadOnlyAsFarAsTheyAreARecord) {
    struct Case {
        const char* name;
        QByteArray line;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"good", "5\tstatus\tstr_calling\t", true},
        {"good with detail", "5\tfailed\t\tno answer", true},
        {"unknown kind", "5\tshell\tstr_calling\t", false},
        {"key outside the allowlist", "5\tstatus\tstr calling\t", false},
        {"path as key", "5\tstatus\t../../x\t", false},
        {"negative time", "-5\tstatus\tstr_calling\t", false},
        {"time not a number", "5s\tstatus\tstr_calling\t", false},
        {"too few fields", "5\tstatus\tstr_calling", false},
        {"too many fields", "5\tstatus\tstr_calling\ta\tb", false},
        {"control in detail", QByteArray("5\tfailed\t\ta\x1b[2Jb"), false},
        {"not UTF-8", QByteArray("5\tfailed\t\t\xff\xfe"), false},
        {"detail too long", "5\tfailed\t\t" + QByteArray(kMaxAttemptDetailChars + 1, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QList<AttemptStep>> steps =
            AttemptRecord::Parse("rideze-attempt 1\n1\tstart\t\tsrv\n" + c.line + "\n");
        ASSERT_TRUE(steps.has_value());
        EXPECT_EQ(steps->size(), c.kept ? 2 : 1);
    }

    EXPECT_FALSE(AttemptRecord::Parse("").has_value());
    EXPECT_FALSE(AttemptRecord::Parse("1\tstart\t\tsrv\n").has_value());
    EXPECT_FALSE(AttemptRecord::Parse("rideze-attempt 2\n1\tstart\t\tsrv\n").has_value());

    const test::TempDir dir;
    EXPECT_FALSE(AttemptRecord::ReadFile(dir.File(QStringLiteral("missing"))).has_value());
    const QString huge = dir.Write(QStringLiteral("huge"),
                                   "rideze-attempt 1\n" + QByteArray(128 * 1024, 'x') + "\n");
    EXPECT_FALSE(AttemptRecord::ReadFile(huge).has_value());
    AttemptRecord record(huge);
    EXPECT_FALSE(record.Load());
}

// Each step as a line in the user's language: the key's text where the language has one, the
// key itself where not.
TEST(AttemptRecordTest, LinesAreInTheUsersLanguage) {
    const qint64 at = QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9)).toMSecsSinceEpoch();
    const auto text = [](const QString& key) -> QString {
        static const QMap<QString, QString> texts = {
            {QStringLiteral("diag_step_start"), QStringLiteral("Connecting to #")},
            {QStringLiteral("diag_step_protocol"), QStringLiteral("Trying #")},
            {QStringLiteral("diag_step_connected"), QStringLiteral("Connected")},
            {QStringLiteral("diag_step_failed"), QStringLiteral("Failed")},
            {QStringLiteral("OVPN-UDP"), QStringLiteral("OpenVPN UDP")},
            {QStringLiteral("str_calling"), QStringLiteral("Calling…")},
            {QStringLiteral("str_fail_noanswer"), QStringLiteral("No answer.")},
        };
        return texts.value(key);
    };
    struct Case {
        AttemptStep step;
        QString line;
    };
    const std::vector<Case> cases = {
        {{at, Kind::Start, {}, QStringLiteral("srv 1")}, QStringLiteral("Connecting to srv 1")},
        {{at, Kind::Protocol, QStringLiteral("OVPN-UDP"), {}},
         QStringLiteral("Trying OpenVPN UDP")},
        {{at, Kind::Status, QStringLiteral("str_calling"), {}}, QStringLiteral("Calling…")},
        {{at, Kind::Status, QStringLiteral("str_unknown"), {}}, QStringLiteral("str_unknown")},
        {{at, Kind::Connected, {}, {}}, QStringLiteral("Connected")},
        {{at, Kind::Failed, QStringLiteral("str_fail_noanswer"), {}},
         QStringLiteral("Failed: No answer.")},
        {{at, Kind::Failed, QStringLiteral("str_fail_noanswer"), QStringLiteral("as shown")},
         QStringLiteral("Failed: as shown")},
        {{at, Kind::Failed, {}, {}}, QStringLiteral("Failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(AttemptLines({c.step}, text), QStringList{QStringLiteral("14:05:09  ") + c.line});
    }
}

}  // namespace
}  // namespace rideze
