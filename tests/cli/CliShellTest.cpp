// What rideze-cli brings for the shell and man: its completions, run by bash and by zsh where
// it is installed, and its manual pages, rendered by groff, in step with --help.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>

#include "CliArgs.h"
#include "core/Connection.h"
#include "core/Protocol.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace rideze::cli {
namespace {

// String-literal concatenation joins the folders the build defines with the file names.
const QString kBashCompletion = QStringLiteral(RIDEZE_COMPLETION_DIR "/rideze-cli.bash");
const QString kZshCompletion = QStringLiteral(RIDEZE_COMPLETION_DIR "/_rideze-cli");
const QString kCliPage = QStringLiteral(RIDEZE_MAN_SOURCE_DIR "/rideze-cli.1");
const QString kWindowPage = QStringLiteral(RIDEZE_MAN_SOURCE_DIR "/rideze.1");

// A file that will not open fails the test but lets it go on, and its text is then empty.
QString ReadText(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// The page as it reads: roff's escaped minus is a minus.
QString PageText(const QString& path) {
    return ReadText(path).replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

// Every "--option" the help text names, and its commands.
QSet<QString> HelpOptions() {
    // The pattern takes "--password-stdin" whole but stops at "=" or a digit; the set drops
    // options the help names more than once.
    QSet<QString> options;
    const QRegularExpression option(QStringLiteral("--[a-z][a-z-]*"));
    for (const QRegularExpressionMatch& m : option.globalMatch(HelpText())) {
        options.insert(m.captured());
    }
    return options;
}
// Commands are the lowercase words that open a line after two blanks; exit-code lines start with a
// digit, so they never match.
QStringList HelpCommands() {
    QStringList commands;
    const QRegularExpression command(QStringLiteral("\\n  ([a-z]+)\\b"));
    for (const QRegularExpressionMatch& m : command.globalMatch(HelpText())) {
        commands.append(m.captured(1));
    }
    return commands;
}

// What bash's completion offers for the words of a command line, the last being completed.
QStringList BashCompletes(const QStringList& words) {
    // $0 is "bash" and $1 the completion file; after the shift, $@ holds the words. Exit 3 means
    // the file would not load, exit 4 that rideze-cli is not bound to _rideze_cli. COMP_CWORD
    // points at the last word, and each reply is printed on its own line.
    const RunResult run = RunProgram(
        QStringLiteral("bash"),
        QStringList{QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"),
                    QStringLiteral("source \"$1\" || exit 3; shift\n"
                                   "[[ $(complete -p rideze-cli) == *_rideze_cli* ]] || exit 4\n"
                                   "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                   "_rideze_cli; printf '%s\\n' \"${COMPREPLY[@]}\""),
                    QStringLiteral("bash"), kBashCompletion} +
            words,
        20000);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    QStringList reply = QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts);
    // Sorted, so the order the completion offers things in does not matter.
    reply.sort();
    return reply;
}

TEST(CliShellTest, BashCompletesCommandsOptionsAndValues) {
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty()) {
        GTEST_SKIP() << "bash is not installed";
    }
    struct Case {
        QStringList words;
        QStringList reply;  // sorted
    };
    // A lone "=" row copies bash's own split of "--protocol=I", so the completion must look back
    // past it to the option. After "--" nothing is offered, even for a program that exists.
    const Case cases[] = {
        {{"rideze-cli", ""},
         {"connect", "diagnostics", "disconnect", "help", "login", "run", "servers", "status"}},
        {{"rideze-cli", "--json", "s"}, {"servers", "status"}},
        {{"rideze-cli", "-"}, {"--help", "--json", "--version"}},
        {{"rideze-cli", "servers", ""},
         {"all", "america", "china", "europe", "hk", "japan", "korea", "taiwan"}},
        {{"rideze-cli", "servers", "J"}, {"japan"}},
        {{"rideze-cli", "servers", "japan", ""}, {}},
        {{"rideze-cli", "servers", "--"}, {"--json", "--no-probe"}},
        {{"rideze-cli", "connect", "--"},
         {"--fastest", "--foreground", "--json", "--protocol", "--route-mode"}},
        {{"rideze-cli", "connect", "--protocol", "ovpn-t"}, {"OVPN-TCP", "OVPN-TCP+"}},
        {{"rideze-cli", "connect", "--protocol", "SSH"}, {"SSH", "SSH+"}},
        // "--name=value", split at "=" by bash or left whole.
        {{"rideze-cli", "connect", "--protocol", "=", "I"}, {"IPSEC"}},
        {{"rideze-cli", "connect", "--route-mode=s"}, {"--route-mode=specified"}},
        {{"rideze-cli", "connect", "--route-mode", ""}, {"abroad", "global", "specified"}},
        // An option's value is not the command.
        {{"rideze-cli", "--json", "login", "--user", "demo", "--p"}, {"--password-stdin"}},
        {{"rideze-cli", "login", "--user", ""}, {}},
        {{"rideze-cli", "diagnostics", "--"}, {"--json"}},
        {{"rideze-cli", "run", "--"}, {"--bypass", "--in-group", "--json", "--through"}},
        // After "--" the words are the program's, options included.
        {{"rideze-cli", "run", "--bypass", "--", "rideze-cli-no-such-prog"}, {}},
        {{"rideze-cli", "run", "--bypass", "--", "bash", "--ver"}, {}},
        {{"rideze-cli", "login", "-"}, {"--ask", "--json", "--password-stdin", "--user"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.join(u' ').toStdString());
        // Joined into one string, so a failure shows both lists side by side.
        EXPECT_EQ(BashCompletes(c.words).join(u' ').toStdString(),
                  c.reply.join(u' ').toStdString());
    }
}

// Gathers every word the program takes: the help's commands and options, each route mode name and
// each protocol name except None. Each must occur, as a substring, in the bash script, the zsh
// script and the page.
TEST(CliShellTest, CompletionsAndManualPageKnowWhatTheProgramTakes) {
    QStringList words = HelpCommands();
    for (const QString& option : HelpOptions()) {
        words.append(option);
    }
    for (int mode = 0; mode < kRouteModeCount; ++mode) {
        words.append(RouteModeArgumentName(mode));
    }
    for (int value = 0; value < kProtocolCount; ++value) {
        // Dereferenced unchecked, so every wire value below kProtocolCount must map to a protocol.
        const Protocol protocol = *ProtocolFromWire(value);
        if (protocol != Protocol::None) {
            words.append(ProtocolName(protocol));
        }
    }
    // Stops the test if collecting the words failed, since the checks below would then pass with
    // nothing to check.
    ASSERT_TRUE(words.contains(QStringLiteral("disconnect")));
    ASSERT_TRUE(words.contains(QStringLiteral("--password-stdin")));
    ASSERT_TRUE(words.contains(QStringLiteral("OVPN-UDP+")));
    const QString bash = ReadText(kBashCompletion);
    const QString zsh = ReadText(kZshCompletion);
    const QString page = PageText(kCliPage);
    for (const QString& word : words) {
        SCOPED_TRACE(word.toStdString());
        EXPECT_TRUE(bash.contains(word));
        EXPECT_TRUE(zsh.contains(word));
        EXPECT_TRUE(page.contains(word));
    }
    // Each exit code the help text lists is in the page's EXIT STATUS.
    const QString status =
        page.section(QStringLiteral(".SH EXIT STATUS"), 1).section(QStringLiteral(".SH "), 0, 0);
    // Only single-digit codes match, so together with the count below, the help must list the
    // codes 0 to kExitNoAnswer, one line each.
    const QRegularExpression code(QStringLiteral("\\n  (\\d)  "));
    int codes = 0;
    for (const QRegularExpressionMatch& m : code.globalMatch(HelpText())) {
        // The page gives each code as a ".B" line of its own.
        EXPECT_TRUE(status.contains(QStringLiteral(".B ") + m.captured(1) + u'\n'))
            << m.captured(1).toStdString();
        ++codes;
    }
    EXPECT_EQ(codes, kExitNoAnswer + 1);
    // Every region slug the completions offer is taken by the command line.
    const QRegularExpression regions(QStringLiteral("regions=\"([^\"]*)\""));
    const QRegularExpressionMatch listed = regions.match(bash);
    ASSERT_TRUE(listed.hasMatch());
    for (const QString& region : listed.captured(1).split(u' ')) {
        EXPECT_FALSE(RegionOptionOfArgument(region).isEmpty()) << region.toStdString();
        EXPECT_TRUE(zsh.contains(region)) << region.toStdString();
    }
}

// An interactive zsh, set up to print the matches of a completion instead of listing them
// (ZCOMPLETIONS: the folder of the completion).
constexpr char kZshSetup[] = R"zsh(PROMPT= RPROMPT= PS2=
fpath=($ZCOMPLETIONS $fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-grouped false
zstyle ':completion:*' insert-tab false
mark() { print -rn -- $'\n@@@MARK@@@\n' }
compprefuncs=(mark)
comppostfuncs=(mark exit)
# Every match the completion offers, printed instead of listed.
compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
        builtin compadd "$@"
        return
    fi
    local -a hits
    builtin compadd -A hits "$@"
    local -A o
    zparseopts -E -A o P: p: 2>/dev/null
    local h
    for h in $hits; do
        print -r -- "@@@HIT@@@${o[-P]}${o[-p]}$h"
    done
}
bindkey '^I' complete-word
)zsh";

// Types $2 and a tab into the zsh of setup file $1 on a pseudo terminal; prints the matches.
constexpr char kZshDriver[] = R"zsh(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "source ${(q)1}"
zpty -n -w z "$2"$'\t'
local line out=
while zpty -r z line; do
    out+=$line
    [[ $out == *@@@MARK@@@*@@@MARK@@@* ]] && break
done
local l
for l in ${(f)out}; do
    [[ $l == *@@@HIT@@@* ]] && print -r -- ${${l##*@@@HIT@@@}%$'\r'}
done
zpty -d z
)zsh";

// First zsh -n parses the script without running it, and any message fails. Then, for each line,
// the driver starts an interactive zsh on a pseudo terminal, which sources the setup, types the
// line and a tab, and reads until the two MARK lines around the completion. The matches are the
// HIT lines, stripped of their carriage return.
TEST(CliShellTest, ZshCompletesCommandsOptionsAndValues) {
    if (QStandardPaths::findExecutable(QStringLiteral("zsh")).isEmpty()) {
        GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
    }
    const RunResult syntax =
        RunProgram(QStringLiteral("zsh"), {QStringLiteral("-n"), kZshCompletion}, 20000);
    EXPECT_EQ(syntax.exitCode, 0) << syntax.output.toStdString();
    EXPECT_TRUE(syntax.output.isEmpty()) << syntax.output.toStdString();

    // The setup and driver scripts are written here, and Write gives back their paths.
    test::TempDir dir;
    const QString setup = dir.Write(QStringLiteral("setup.zsh"), kZshSetup);
    const QString driver = dir.Write(QStringLiteral("driver.zsh"), kZshDriver);
    struct Case {
        const char* line;
        QStringList matches;  // sorted
    };
    const Case cases[] = {
        {"rideze-cli ",
         {"connect", "diagnostics", "disconnect", "help", "login", "run", "servers", "status"}},
        {"rideze-cli --json s", {"servers", "status"}},
        {"rideze-cli servers ",
         {"all", "america", "china", "europe", "hk", "japan", "korea", "taiwan"}},
        {"rideze-cli servers --", {"--json", "--no-probe"}},
        {"rideze-cli connect --protocol OVPN-T", {"OVPN-TCP", "OVPN-TCP+"}},
        {"rideze-cli connect --protocol=I", {"IPSEC"}},
        {"rideze-cli connect --route-mode ", {"abroad", "global", "specified"}},
        {"rideze-cli connect --fa", {"--fastest"}},
        {"rideze-cli login --", {"--ask", "--json", "--password-stdin", "--user"}},
        {"rideze-cli login --user demo --p", {"--password-stdin"}},
        {"rideze-cli diagnostics --", {"--json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A terminal zle knows; no start-up files.
        const RunResult run = RunProgram(
            QStringLiteral("env"),
            {QStringLiteral("TERM=xterm"), QStringLiteral("ZCOMPLETIONS=" RIDEZE_COMPLETION_DIR),
             QStringLiteral("zsh"), QStringLiteral("-f"), driver, setup, QString::fromUtf8(c.line)},
            30000);
        // A failed zsh ends the whole test, since every later row would fail the same way.
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        QStringList matches = QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts);
        matches.sort();
        EXPECT_EQ(matches.join(u' ').toStdString(), c.matches.join(u' ').toStdString());
    }
}

TEST(CliShellTest, ManualPagesRenderWithoutWarnings) {
    if (QStandardPaths::findExecutable(QStringLiteral("groff")).isEmpty()) {
        GTEST_SKIP() << "groff is not installed (scripts/install-deps.sh installs groff-base)";
    }
    // -man reads the pages with the man macros.
    for (const QString& page : {kWindowPage, kCliPage}) {
        SCOPED_TRACE(page.toStdString());
        // -ww: every warning; -z: no output, only the diagnostics.
        const RunResult run = RunProgram(
            QStringLiteral("groff"),
            {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"), page}, 20000);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
        // The name line man's index reads: "name \- summary".
        EXPECT_TRUE(ReadText(page).contains(QStringLiteral(".SH NAME\n")));
    }
    // The window program's options, as its usage line gives them.
    const QString window = PageText(kWindowPage);
    // Read with minus escapes undone, so an option written as "\-\-app-dir" counts.
    for (const char* option : {"--app-dir", "--version"}) {
        EXPECT_TRUE(window.contains(QString::fromLatin1(option))) << option;
    }
}

}  // namespace
}  // namespace rideze::cli
