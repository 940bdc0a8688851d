/*
 * Tests which program strings IsProgramToRoute accepts, and how ParseAppPrograms and
 * FormatAppPrograms filter, de-duplicate and cap the comma-separated list that is stored, plus the
 * argument list RouteProgramCommand builds.
 */
#include "core/AppPrograms.h"

#include <gtest/gtest.h>

namespace rideze {
namespace {

TEST(AppProgramsTest, OnlyANameOrAFullPathWithoutArgumentsIsAProgram) {
    struct Case {
        const char* program;
        bool taken;
    };
    // Only a bare name or an absolute path without spaces, empty segments, dot segments, a leading
    // dash or shell characters passes.
    const Case cases[] = {
        {"firefox", true},
        {"chromium-browser", true},
        {"g++", true},
        {"/usr/bin/curl", true},
        {"/opt/My_App.2/bin/app", true},
        {"", false},
        {"firefox --private", false},
        {"bin/sh", false},  // relative: depends on the folder the client runs in
        {"./run", false},
        {"/usr/../bin/sh", false},
        {"/usr//bin/sh", false},
        {"/", false},
        {"-rf", false},
        {"/usr/bin/-x", false},
        {"a,b", false},  // the setting's separator
        {"$(reboot)", false},
        {"a;b", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(IsProgramToRoute(QString::fromUtf8(c.program)), c.taken);
    }
    // A slash plus 254 letters, 255 characters in all, passes and one more letter fails, so the
    // limit is on the whole path.
    EXPECT_TRUE(IsProgramToRoute(QLatin1Char('/') + QString(254, QLatin1Char('a'))));
    EXPECT_FALSE(IsProgramToRoute(QLatin1Char('/') + QString(255, QLatin1Char('a'))));
}

TEST(AppProgramsTest, TheStoredListKeepsWhatPassesOnceAndAtMostTwelve) {
    // Spaces around commas are trimmed, while the repeated firefox, the empty entry and entries
    // that fail IsProgramToRoute are dropped, and the order is kept.
    EXPECT_EQ(ParseAppPrograms("firefox, /usr/bin/curl,firefox,,bad name,../x"),
              (QStringList{"firefox", "/usr/bin/curl"}));
    QStringList many;
    for (int i = 0; i < 20; ++i) {
        many.append(QStringLiteral("p%1").arg(i));
    }
    // Twenty valid names, formatted and then parsed back, keep only the first kMaxAppPrograms.
    const QStringList kept = ParseAppPrograms(FormatAppPrograms(many));
    EXPECT_EQ(kept, many.mid(0, kMaxAppPrograms));
    EXPECT_EQ(FormatAppPrograms({"firefox", "x y", "/usr/bin/curl"}), "firefox,/usr/bin/curl");
    // The -- ends the options, so the program name follows run and --through as a plain argument.
    EXPECT_EQ(RouteProgramCommand("/opt/rideze/rideze-cli", "firefox", true),
              (QStringList{"/opt/rideze/rideze-cli", "run", "--through", "--", "firefox"}));
}

}  // namespace
}  // namespace rideze
