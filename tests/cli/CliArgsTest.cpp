// The command line of rideze-cli: what each command takes, and the exit code of a refused one.

#include <gtest/gtest.h>

#include <QStringList>

#include "CliArgs.h"
#include "RunInGroup.h"
#include "core/Connection.h"

namespace rideze::cli {
namespace {

// Splits only at single blanks and drops the empty parts, so "servers  japan" gives two words; a
// word with a blank inside cannot be written this way, which is why the test below passes such a
// name as a ready list.
QStringList Split(const char* line) {
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Each line must parse, and every field must equal its row. The command may come anywhere among
// the options, and "--" ends the options, so "--odd-name" after it becomes the server. Region
// words are stored as the option the command line maps them to: "japan" gives "japopt" and "HK"
// gives "hkopt".
TEST(CliArgsTest, AcceptedCommandLines) {
    struct Case {
        const char* line;
        Command command;
        bool json;
        const char* region;
        const char* server;
        int protocol;  // the wire value; -1: none given
        // -1 when no route mode is given; a mode may be named or numbered, as "specified" gives 2
        // and "0" gives 0.
        int routeMode;
        bool foreground;
    };
    // "-h" after a command still gives Help, not that command.
    const Case cases[] = {
        {"status", Command::Status, false, "", "", -1, -1, false},
        {"--json status", Command::Status, true, "", "", -1, -1, false},
        {"status --json", Command::Status, true, "", "", -1, -1, false},
        {"servers", Command::Servers, false, "", "", -1, -1, false},
        {"servers japan", Command::Servers, false, "japopt", "", -1, -1, false},
        {"servers HK", Command::Servers, false, "hkopt", "", -1, -1, false},
        {"servers Europe --no-probe", Command::Servers, false, "Europeopt", "", -1, -1, false},
        {"connect", Command::Connect, false, "", "", -1, -1, false},
        {"connect Tokyo-1", Command::Connect, false, "", "Tokyo-1", -1, -1, false},
        {"connect Tokyo-1 --protocol ovpn-udp", Command::Connect, false, "", "Tokyo-1", 2, -1,
         false},
        {"connect --protocol=IPSEC --route-mode=specified", Command::Connect, false, "", "", 6, 2,
         false},
        {"connect --route-mode 0 --foreground", Command::Connect, false, "", "", -1, 0, true},
        {"connect -- --odd-name", Command::Connect, false, "", "--odd-name", -1, -1, false},
        {"disconnect --json", Command::Disconnect, true, "", "", -1, -1, false},
        {"login", Command::Login, false, "", "", -1, -1, false},
        {"help", Command::Help, false, "", "", -1, -1, false},
        {"--help", Command::Help, false, "", "", -1, -1, false},
        {"connect -h", Command::Help, false, "", "", -1, -1, false},
    };
    for (const Case& c : cases) {
        // Labels every failure in this pass with the line being parsed, since one test covers all
        // rows.
        SCOPED_TRACE(c.line);
        const ParseResult result = ParseArguments(Split(c.line));
        // An ASSERT ends the whole test, not just this row, and prints the parser's reason; it
        // also keeps the dereference below from meeting an empty optional.
        ASSERT_TRUE(result.arguments.has_value()) << result.error.toStdString();
        const Arguments& a = *result.arguments;
        EXPECT_EQ(a.command, c.command);
        EXPECT_EQ(a.json, c.json);
        EXPECT_EQ(a.region, QString::fromUtf8(c.region));
        EXPECT_EQ(a.server, QString::fromUtf8(c.server));
        // The parsed protocol is optional, so an absent one is mapped to -1 to compare with the
        // table; a present one is compared by its wire value, as "ovpn-udp" gives 2 and "IPSEC"
        // gives 6.
        EXPECT_EQ(a.protocol ? WireValue(*a.protocol) : -1, c.protocol);
        EXPECT_EQ(a.routeMode, c.routeMode);
        EXPECT_EQ(a.foreground, c.foreground);
    }
    // --fastest picks the server itself, with any protocol and route mode.
    for (const char* line : {"connect --fastest", "connect --protocol PPTP --fastest --json"}) {
        SCOPED_TRACE(line);
        // --fastest may come before or after the other options and still leaves the server name
        // empty.
        const ParseResult fastest = ParseArguments(Split(line));
        ASSERT_TRUE(fastest.arguments.has_value()) << fastest.error.toStdString();
        EXPECT_EQ(fastest.arguments->command, Command::Connect);
        EXPECT_TRUE(fastest.arguments->fastest);
        EXPECT_TRUE(fastest.arguments->server.isEmpty());
    }
    // fastest stays false unless the option is given, even when a server is named.
    EXPECT_FALSE(ParseArguments(Split("connect Tokyo-1")).arguments->fastest);
    // A name with blanks or other scripts is one argument.
    const ParseResult named =
        ParseArguments({QStringLiteral("connect"), QStringLiteral("美国 洛杉矶01")});
    ASSERT_TRUE(named.arguments.has_value());
    EXPECT_EQ(named.arguments->server, QStringLiteral("美国 洛杉矶01"));
}

// A refused line must give no arguments and an error containing the row's fragment, so the message
// may be reworded as long as that part stays.
TEST(CliArgsTest, RefusedCommandLinesSayWhy) {
    struct Case {
        QStringList args;
        const char* why;  // a part of the reason
    };
    // These cover options given to the wrong command, names with controls or escape sequences, a
    // 129-character name, route mode 3 and --fastest together with a name in either order.
    const Case cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command"},
        {{"status", "extra"}, "too many"},
        {{"servers", "atlantis"}, "unknown region"},
        {{"servers", "japan", "hk"}, "too many"},
        {{"connect", "--protocol"}, "needs a value"},
        {{"connect", "--protocol", "NULL"}, "unknown protocol"},
        {{"connect", "--protocol", "WIREGUARD"}, "unknown protocol"},
        {{"connect", "--route-mode", "3"}, "unknown route mode"},
        {{"connect", "--route-mode", "everywhere"}, "unknown route mode"},
        {{"connect", QStringLiteral("a\nb")}, "not a server name"},
        {{"connect", QString(129, QLatin1Char('x'))}, "not a server name"},
        {{"connect", QStringLiteral("a\x1b[2Jb")}, "not a server name"},
        {{"status", "--protocol", "PPTP"}, "go with connect"},
        {{"servers", "--foreground"}, "go with connect"},
        {{"servers", "--fastest"}, "go with connect"},
        {{"connect", "--fastest", "Tokyo-1"}, "give no server name"},
        {{"connect", "Tokyo-1", "--fastest"}, "give no server name"},
        {{"status", "--no-probe"}, "goes with servers"},
        {{"connect", "--ask"}, "go with login"},
        {{"connect", "--hold-fd=1"}, "bad --hold-fd"},
        {{"status", "--verbose"}, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ParseResult result = ParseArguments(c.args);
        EXPECT_FALSE(result.arguments.has_value());
        // Prints the full error on a mismatch, so a changed wording shows at once.
        EXPECT_TRUE(result.error.contains(QString::fromUtf8(c.why))) << result.error.toStdString();
    }
}

TEST(CliArgsTest, LoginTakesTheUserAndThePasswordFromAScript) {
    struct Case {
        QStringList args;
        const char* user;  // nullptr: refused
        bool passwordStdin;
        const char* why;
    };
    // An empty user means no --user was given. "--user" with nothing after it needs a value, while
    // "--user=" gives an empty one, which is refused as a name; the two forms get different
    // reasons.
    const Case cases[] = {
        {{"login", "--password-stdin"}, "", true, ""},
        {{"login", "--user", "demo", "--password-stdin"}, "demo", true, ""},
        {{"--json", "login", "--user=demo", "--password-stdin"}, "demo", true, ""},
        {{"login", "--user", QStringLiteral("用户")}, "\xe7\x94\xa8\xe6\x88\xb7", false, ""},
        {{"login", "--ask", "--user", "demo"}, "demo", false, ""},
        {{"login", "--user"}, nullptr, false, "--user needs a value"},
        {{"login", "--user="}, nullptr, false, "not a user name"},
        {{"login", "--user", "de\tmo"}, nullptr, false, "not a user name"},
        {{"login", "--user", QString(256, QLatin1Char('u'))}, nullptr, false, "not a user name"},
        {{"login", "--ask", "--password-stdin"}, nullptr, false, "not with --password-stdin"},
        {{"connect", "--password-stdin"}, nullptr, false, "go with login"},
        {{"servers", "--user", "demo"}, nullptr, false, "go with login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ParseResult result = ParseArguments(c.args);
        // Refused rows check the reason and skip the field checks, which would need arguments.
        if (c.user == nullptr) {
            EXPECT_FALSE(result.arguments.has_value());
            EXPECT_TRUE(result.error.contains(QString::fromUtf8(c.why)))
                << result.error.toStdString();
            continue;
        }
        ASSERT_TRUE(result.arguments.has_value()) << result.error.toStdString();
        EXPECT_EQ(result.arguments->command, Command::Login);
        // The user is kept as bytes: the name given as a QString is expected back UTF-8 encoded,
        // matching the escaped bytes in its row.
        EXPECT_EQ(result.arguments->user, QByteArray(c.user));
        EXPECT_EQ(result.arguments->passwordStdin, c.passwordStdin);
    }
}

// run's program comes after "--" and keeps its own options; the way is one of two.
TEST(CliArgsTest, RunTakesTheWayAndTheProgramAfterTheDashes) {
    // way is 1 for --bypass and 2 for --through, as the rows show; repeating the same one is
    // allowed, giving both is refused.
    struct Case {
        QStringList args;
        int way;  // 0: refused
        bool inGroup;
        QStringList program;
        const char* why;
    };
    // Everything after the first "--" is the program, word for word, including a later "--" and
    // options such as --json. A missing or empty program word is refused, and without "--" the
    // program word counts as an extra argument or an unknown option.
    const Case cases[] = {
        {{"run", "--bypass", "--", "firefox", "--new-window", "--json"},
         1,
         false,
         {"firefox", "--new-window", "--json"},
         ""},
        {{"run", "--through", "--in-group", "--", "curl", "--", "x"},
         2,
         true,
         {"curl", "--", "x"},
         ""},
        {{"run", "--bypass", "--bypass", "--", "ls"}, 1, false, {"ls"}, ""},
        {{"run", "--", "ls"}, 0, false, {}, "needs --bypass or --through"},
        {{"run", "--bypass", "--through", "--", "ls"}, 0, false, {}, "one of them"},
        {{"run", "--bypass"}, 0, false, {}, "the program after"},
        {{"run", "--bypass", "--"}, 0, false, {}, "the program after"},
        {{"run", "--bypass", "--", ""}, 0, false, {}, "the program after"},
        {{"run", "--bypass", "ls"}, 0, false, {}, "too many"},
        {{"run", "--bypass", "ls", "-l"}, 0, false, {}, "unknown option"},
        {{"status", "--bypass"}, 0, false, {}, "go with run"},
        {{"connect", "--in-group"}, 0, false, {}, "go with run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ParseResult result = ParseArguments(c.args);
        // Refused rows check only the reason, then move on.
        if (c.way == 0) {
            EXPECT_FALSE(result.arguments.has_value());
            EXPECT_TRUE(result.error.contains(QString::fromUtf8(c.why)))
                << result.error.toStdString();
            continue;
        }
        ASSERT_TRUE(result.arguments.has_value()) << result.error.toStdString();
        EXPECT_EQ(result.arguments->command, Command::Run);
        EXPECT_EQ(result.arguments->way, c.way);
        EXPECT_EQ(result.arguments->inGroup, c.inGroup);
        // The program list is compared whole, so the words must keep their order.
        EXPECT_EQ(result.arguments->program, c.program);
    }
}

// Only the "0::" line of the unified hierarchy counts, wherever it stands among v1 lines, and its
// leading "/" is dropped. The root "/", a missing "0::" line and empty text all give an empty
// name.
TEST(CliArgsTest, RunNamesTheGroupOfTheUnifiedHierarchy) {
    const struct {
        const char* procCgroup;
        const char* group;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/rideze-bypass-7.scope\n",
         "user.slice/user-1000.slice/user@1000.service/app.slice/rideze-bypass-7.scope"},
        // A hybrid system lists its v1 controllers first.
        {"12:pids:/user.slice\n1:name=systemd:/user.slice/x.scope\n0::/x.scope\n", "x.scope"},
        {"0::/\n", ""},
        {"1:name=systemd:/x.scope\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procCgroup);
        // Compared as std::string so a mismatch prints readably.
        EXPECT_EQ(OwnCgroupFrom(c.procCgroup).toStdString(), c.group);
    }
}

// Each pair of the ten codes is compared once, and each code must appear in the help text.
TEST(CliArgsTest, ExitCodesAreDistinctAndDocumented) {
    const int codes[] = {kExitOk,           kExitFailure,        kExitUsage,
                         kExitNotLoggedIn,  kExitServiceDenied,  kExitConnectFailed,
                         kExitNotConnected, kExitAccountNetwork, kExitNoServer,
                         kExitNoAnswer};
    const QString help = HelpText();
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        for (std::size_t j = i + 1; j < std::size(codes); ++j) {
            EXPECT_NE(codes[i], codes[j]);
        }
        // The help lists a code as a new line, two blanks, the number and two blanks; code 3 must
        // appear as "\n  3  ".
        EXPECT_TRUE(help.contains(QStringLiteral("\n  %1  ").arg(codes[i]))) << codes[i];
    }
}

// Credentials of 1 to 255 bytes pass, UTF-8 names included; empty ones, longer ones, and ones
// holding a newline, NUL, tab or DEL do not.
TEST(CliArgsTest, CredentialsAndServerNamesPassTheAllowlist) {
    EXPECT_TRUE(IsAcceptableCredential("demo"));
    EXPECT_TRUE(IsAcceptableCredential(QByteArray("\xe7\x94\xa8\xe6\x88\xb7")));  // UTF-8 name
    EXPECT_TRUE(IsAcceptableCredential(QByteArray(255, 'a')));
    EXPECT_FALSE(IsAcceptableCredential(QByteArray(256, 'a')));
    EXPECT_FALSE(IsAcceptableCredential(""));
    EXPECT_FALSE(IsAcceptableCredential("pass\nword"));
    // The explicit length keeps the NUL inside; a plain literal would end at it and leave "pass".
    EXPECT_FALSE(IsAcceptableCredential(QByteArray("pass\0word", 9)));
    EXPECT_FALSE(IsAcceptableCredential("tab\there"));
    EXPECT_FALSE(IsAcceptableCredential("del\x7f"));

    // A mode read in capitals is named back in lower case.
    EXPECT_EQ(RouteModeArgumentName(RouteModeOfArgument(QStringLiteral("GLOBAL"))), "global");
    // kRouteModeCount is one past the last mode, so it has no name and gives an empty string.
    EXPECT_EQ(RouteModeArgumentName(kRouteModeCount), QString());
}

}  // namespace
}  // namespace rideze::cli
