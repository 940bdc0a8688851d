/*
 * Tests the log at state/err.log under the fixture's dir. TruncateLog leaves only a mark at its
 * start, WriteLog appends one UTF-8 line per call, and Quoted renders outside values for it. The
 * tests expect each entry to stay one line, with control characters spelled out, and concurrent
 * writers never to mix within a line. Failures must be silent and leave no state behind, and the
 * folder and file must be private to the user.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

class LogTest : public test::AppFixture {};

TEST_F(LogTest, LinesAreUtf8WithOneLineEndAfterTheMark) {
    TruncateLog();
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBF");
    WriteLog("系统类型 64 bit\n");
    // A missing line end is added, and an empty entry writes nothing at all.
    WriteLog("no line end");
    WriteLog("");
    EXPECT_EQ(dir.Read("state/err.log"), "\xEF\xBB\xBF系统类型 64 bit\nno line end\n");
    WriteLog("fresh", /*startFresh=*/true);
    EXPECT_EQ(dir.Read("state/err.log"),
              "\xEF\xBB\xBF"
              "fresh\n");
}

TEST_F(LogTest, EveryEntryIsOneLineWhateverItHolds) {
    TruncateLog();
    // A value from a server with line breaks of its own cannot write lines into the log.
    WriteLog("server 10.0.0.1\nfake: connected\r\nend\n");
    WriteLog(QString::fromUtf8("tab\tkept, bell \x07 and escape \x1b[31m spelled out"));
    // Only one trailing line end is taken as the entry's own. The other, like every line break
    // inside, is written as \x0a, and control characters other than tab become \xNN.
    WriteLog("two line ends\n\n");
    EXPECT_EQ(dir.Read("state/err.log"),
              "\xEF\xBB\xBF"
              "server 10.0.0.1\\x0afake: connected\\x0d\\x0aend\n"
              "tab\tkept, bell \\x07 and escape \\x1b[31m spelled out\n"
              "two line ends\\x0a\n");
}

TEST(QuotedTest, AValueFromOutsideStaysOneQuotedLineThatCannotCloseItsQuotes) {
    struct Case {
        QString value;
        qsizetype maxChars;
        QString shown;
    };
    // Quoted also escapes the quote and the backslash, so a value cannot close its quotes, and it
    // escapes tab as well; non-ASCII text stays as is. A maxChars of 3 cuts "abcdef" to "abc" plus
    // an ellipsis and leaves "abc" whole; -1 means no limit.
    const std::vector<Case> cases{
        {QStringLiteral("plain"), 64, QStringLiteral("\"plain\"")},
        {QStringLiteral("a\nb\r\tc"), 64, QStringLiteral("\"a\\x0ab\\x0d\\x09c\"")},
        {QStringLiteral("say \"hi\" \\ bye"), 64, QStringLiteral("\"say \\x22hi\\x22 \\x5c bye\"")},
        {QString::fromUtf8("C1 \u0085 and \u2028 line"), 64,
         QString::fromUtf8("\"C1 \\x85 and \\u2028 line\"")},
        {QString::fromUtf8("中文 stays"), 64, QString::fromUtf8("\"中文 stays\"")},
        {QStringLiteral("abcdef"), 3, QString::fromUtf8("\"abc…\"")},
        {QStringLiteral("abc"), 3, QStringLiteral("\"abc\"")},
        {QString(100, u'x'), -1, u'"' + QString(100, u'x') + u'"'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(Quoted(c.value, c.maxChars), c.shown);
    }
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    TruncateLog();
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const QString line = QString(300, QChar(u'a' + t));
            for (int i = 0; i < kLines; ++i) {
                WriteLog(line);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // mid(3) skips the mark; 4 threads of 200 lines give 800 lines plus the empty piece after the
    // last line end.
    const QList<QByteArray> lines = dir.Read("state/err.log").mid(3).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLines + 1);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 300);
        ASSERT_EQ(lines[i].count(lines[i][0]), 300) << "line " << i << " is mixed";
    }
}

TEST_F(LogTest, AnUnwritableLogChangesNothingAndLoggingGoesOnOnceItIsWritable) {
    dir.Write("state/err.log/inner", "x");  // a directory where the log should be
    WriteLog("lost");
    TruncateLog();
    WriteLog("lost too", /*startFresh=*/true);
    EXPECT_EQ(QDir(dir.File("state/err.log")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"inner"});
    EXPECT_EQ(dir.Read("state/err.log/inner"), "x");

    // Nothing of the failures lingers: the log is appended to again once it can be.
    ASSERT_TRUE(QDir(dir.File("state/err.log")).removeRecursively());
    // The new file gets no mark, as only TruncateLog writes one.
    WriteLog("first");
    WriteLog("second");
    EXPECT_EQ(dir.Read("state/err.log"), "first\nsecond\n");
}

TEST_F(LogTest, TheLogIsTheUsersAloneInTheStateFolder) {
    // The state folder is missing at first: the first line makes it, private.
    ASSERT_FALSE(QFileInfo::exists(dir.File("state")));
    WriteLog("first");
    EXPECT_EQ(dir.Read("state/err.log"), "first\n");
    EXPECT_EQ(dir.Mode("state"), 0700);
    EXPECT_EQ(dir.Mode("state/err.log"), 0600);
    EXPECT_FALSE(QFileInfo::exists(dir.File("err.log"))) << "never in the application directory";

    // A log left readable by others is the user's alone again from the next run's start.
    ASSERT_TRUE(QFile::setPermissions(
        dir.File("state/err.log"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    TruncateLog();
    EXPECT_EQ(dir.Mode("state/err.log"), 0600);
}

}  // namespace
}  // namespace rideze
