// What rideze-cli reads and prints beyond its arguments: the password of --password-stdin,
// the regions as the window names them, and tables lined up by the columns their text takes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QByteArray>
#include <QStringList>
#include <optional>
#include <vector>

#include "CliArgs.h"
#include "CliMain.h"
#include "TextWidth.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace rideze::cli {
namespace {

// The answer of ReadPasswordLine on a pipe that holds `input`.
PasswordLine ReadFromPipe(const QByteArray& input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    EXPECT_EQ(write(fds[1], input.constData(), static_cast<size_t>(input.size())), input.size());
    close(fds[1]);
    PasswordLine line = ReadPasswordLine(fds[0]);
    close(fds[0]);
    return line;
}

TEST(CliTextTest, PasswordFromStandardInputIsItsFirstLine) {
    struct Case {
        QByteArray input;
        std::optional<QByteArray> password;  // nullopt: refused
        const char* why;                     // a part of the reason when refused
    };
    const Case cases[] = {
        {"s3cret\n", "s3cret", nullptr},
        {"s3cret", "s3cret", nullptr},
        {"with blanks \n", "with blanks ", nullptr},
        {"first\nsecond\n", "first", nullptr},
        {"s3cret\r\n", "s3cret", nullptr},  // a "\r\n" line end
        {QByteArray(255, 'a') + "\r\n", QByteArray(255, 'a'), nullptr},
        {QByteArray("\xe5\xaf\x86\xe7\xa0\x81\n"), "\xe5\xaf\x86\xe7\xa0\x81", nullptr},
        {QByteArray(255, 'a') + '\n', QByteArray(255, 'a'), nullptr},
        {"", std::nullopt, "no password"},
        {"\n", std::nullopt, "no password"},
        {"\nlater\n", std::nullopt, "no password"},
        {QByteArray(256, 'b') + '\n', std::nullopt, "longer than 255"},
        {QByteArray(5000, 'c'), std::nullopt, "longer than 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.left(40).toStdString());
        const PasswordLine line = ReadFromPipe(c.input);
        if (!c.password) {
            EXPECT_FALSE(line.password.has_value());
            EXPECT_TRUE(line.error.contains(QString::fromUtf8(c.why))) << line.error.toStdString();
            // The reason never shows what was read.
            EXPECT_FALSE(!c.input.trimmed().isEmpty() &&
                         line.error.toUtf8().contains(c.input.trimmed().left(8)));
        } else {
            ASSERT_TRUE(line.password.has_value()) << line.error.toStdString();
            EXPECT_EQ(*line.password, *c.password);
        }
    }
    // A carriage return elsewhere, or another control character, is read as it is and then
    // refused by the credential allowlist, like a typed one.
    for (const QByteArray& input : {QByteArray("pass\r"), QByteArray("pa\rss\n"),
                                    QByteArray("pass\r\r\n"), QByteArray("pa\x1bss\n")}) {
        const PasswordLine line = ReadFromPipe(input);
        ASSERT_TRUE(line.password.has_value());
        EXPECT_FALSE(IsAcceptableCredential(*line.password)) << line.password->toStdString();
    }
}

TEST(CliTextTest, PasswordIsNotReadFromATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo terminal";
    }
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // Typed ahead: still not read, since a terminal would echo what is typed.
    ASSERT_EQ(write(master, "typed\n", 6), 6);
    const PasswordLine line = ReadPasswordLine(terminal);
    EXPECT_FALSE(line.password.has_value());
    EXPECT_TRUE(line.error.contains(QStringLiteral("not a terminal"))) << line.error.toStdString();
    close(terminal);
    close(master);
}

TEST(CliTextTest, TheProgramRefusesAPasswordItCannotUseWithoutShowingIt) {
    test::TempDir home;
    struct Case {
        QByteArray input;
        QStringList args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"", {"login", "--user", "demo", "--password-stdin"}, kExitUsage, "no password"},
        {QByteArray(300, 'Z') + '\n',
         {"login", "--user", "demo", "--password-stdin"},
         kExitUsage,
         "longer than 255"},
        {"", {"--json", "login", "--password-stdin"}, kExitUsage, "\"exit_code\":2"},
        // Read, then refused by the allowlist like a typed password.
        {"Zecret\x01\n", {"login", "--user", "demo", "--password-stdin"}, kExitNotLoggedIn, ""},
        // No user name anywhere, and no terminal to ask on: nothing is sent.
        {"Zecret-9\n", {"login", "--password-stdin"}, kExitNotLoggedIn, "rideze-cli login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        // A home of its own, and no session bus for the keyring.
        const RunResult run = RunProgram(
            QStringLiteral("sh"),
            QStringList{QStringLiteral("-c"),
                        QStringLiteral("input=$1 home=$2; shift 2; printf '%s' \"$input\" | "
                                       "env -i PATH=/usr/bin:/bin HOME=\"$home\" "
                                       "XDG_CONFIG_HOME=\"$home/config\" "
                                       "XDG_STATE_HOME=\"$home/state\" "
                                       "XDG_RUNTIME_DIR=\"$home/run\" "
                                       "DBUS_SESSION_BUS_ADDRESS=disabled: \"$0\" \"$@\""),
                        QStringLiteral(RIDEZE_CLI_BIN), QString::fromLatin1(c.input), home.Path()} +
                c.args,
            30000);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(c.says)) << run.output.toStdString();
        EXPECT_FALSE(run.output.contains("Zecret")) << run.output.toStdString();
        EXPECT_FALSE(run.output.contains("ZZZZ")) << run.output.toStdString();
    }
}

TEST(CliTextTest, RegionsAreTakenByTheNamesTheWindowShows) {
    const RegionNames shown = ShownRegionNames(QStringLiteral(RIDEZE_LANGUAGE_DIR "/"));
    ASSERT_FALSE(shown.isEmpty());
    struct Case {
        const char* argument;
        const char* option;  // empty: no region
    };
    const Case cases[] = {
        // The command line's own names.
        {"japan", "japopt"},
        {"HK", "hkopt"},
        {"hongkong", "hkopt"},
        // English, in any case, blanks included.
        {"USA", "americaopt"},
        {"usa", "americaopt"},
        {"Hong Kong", "hkopt"},
        {"HONG KONG", "hkopt"},
        {"europe", "Europeopt"},
        {"All", "allopt"},
        // Simplified and traditional Chinese.
        {"美国", "americaopt"},
        {"美國", "americaopt"},
        {"日本", "japopt"},
        {"台湾", "Taiwanopt"},
        {"台灣", "Taiwanopt"},
        {"韩国", "Koreaopt"},
        {"韓國", "Koreaopt"},
        {"欧洲", "Europeopt"},
        {"歐洲", "Europeopt"},
        {"全部", "allopt"},
        // Near misses name nothing.
        {"HongKong ", ""},
        {"美", ""},
        {"Atlantis", ""},
        {"", ""},
        {"allopt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(RegionOptionOfArgument(QString::fromUtf8(c.argument), shown),
                  QString::fromUtf8(c.option));
    }
    // The servers command takes them as its REGION.
    const ParseResult parsed =
        ParseArguments({QStringLiteral("servers"), QStringLiteral("歐洲")}, shown);
    ASSERT_TRUE(parsed.arguments.has_value()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.arguments->region, QStringLiteral("Europeopt"));
    // Without the language files only the command line's own names are known.
    EXPECT_TRUE(ShownRegionNames(QStringLiteral("/nonexistent/")).isEmpty());
    EXPECT_FALSE(ParseArguments({QStringLiteral("servers"), QStringLiteral("美国")}).arguments);
}

TEST(CliTextTest, DisplayWidthCountsTerminalColumns) {
    struct Case {
        const char* text;
        int columns;
    };
    const Case cases[] = {
        {"", 0},
        {"Tokyo-1", 7},
        {"美国 洛杉矶01", 13},
        {"日本", 4},
        {"Cafe\xcc\x81", 4},              // e + combining acute accent
        {"\xef\xbc\xa1", 2},              // fullwidth A
        {"\xef\xbd\xb6", 1},              // halfwidth katakana
        {"\xed\x95\x9c\xea\xb5\xad", 4},  // Hangul
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayWidth(QString::fromUtf8(c.text)), c.columns);
    }
}

TEST(CliTextTest, TableColumnsLineUpWhateverTheScript) {
    const QList<QStringList> rows = {
        {QStringLiteral("Server"), QStringLiteral("Region"), QStringLiteral("Load"),
         QStringLiteral("Latency")},
        {QStringLiteral("Tokyo-1"), QStringLiteral("日本"), QStringLiteral("7%"),
         QStringLiteral("42 ms")},
        {QStringLiteral("美国 洛杉矶01"), QStringLiteral("美国"), QStringLiteral("100%"),
         QStringLiteral("-")},
        {QString::fromUtf8("Cafe\xcc\x81 Paris"), QStringLiteral("Europe"), QStringLiteral("35%"),
         QStringLiteral("Timeout")},
        {QStringLiteral("香港Hong Kong-2"), QStringLiteral("香港"), QStringLiteral("0%"),
         QStringLiteral("1 ms")},
    };
    const QStringList lines = AlignColumns(rows, {false, false, true, false});
    ASSERT_EQ(lines.size(), rows.size());
    // Where each cell starts and ends, in terminal columns.
    std::vector<std::vector<std::pair<int, int>>> spans;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(lines[r].toStdString());
        EXPECT_FALSE(lines[r].endsWith(QLatin1Char(' ')));
        std::vector<std::pair<int, int>> row;
        qsizetype from = 0;
        for (const QString& cell : rows[r]) {
            const qsizetype at = lines[r].indexOf(cell, from);
            ASSERT_GE(at, 0);
            const int start = DisplayWidth(lines[r].left(at));
            row.emplace_back(start, start + DisplayWidth(cell));
            from = at + cell.size();
        }
        spans.push_back(row);
    }
    for (std::size_t r = 1; r < spans.size(); ++r) {
        SCOPED_TRACE(lines[static_cast<qsizetype>(r)].toStdString());
        EXPECT_EQ(spans[r][0].first, 0);
        EXPECT_EQ(spans[r][1].first, spans[0][1].first);    // left-aligned: same start
        EXPECT_EQ(spans[r][2].second, spans[0][2].second);  // right-aligned: same end
        EXPECT_EQ(spans[r][3].first, spans[0][3].first);
    }
    // The widest name sets the column: two blanks after it, none lost.
    EXPECT_EQ(spans[0][1].first, DisplayWidth(QStringLiteral("香港Hong Kong-2")) + 2);
}

}  // namespace
}  // namespace rideze::cli
