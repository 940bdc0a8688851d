/*
 * Turns the words after the program name into an Arguments value, checking every value before any
 * command sees it. ParseArguments reads the list once: flags and options may sit anywhere among
 * the plain words, and "--" ends option parsing. Next the first plain word picks the command, the
 * remaining words are counted and checked for that command, and options that belong to another
 * command are refused. The helpers map region and route-mode names in both directions, name tunnel
 * states, and check server names and credentials. HelpText is the usage text shown to the user.
 */
#include "CliArgs.h"

#include <QByteArray>
#include <array>

#include "Diagnostics.h"
#include "core/Catalogue.h"
#include "core/Connection.h"
#include "engines/bus/HelperBus.h"

namespace rideze::cli {

namespace {

// Counted in QString units (UTF-16 code units), as IsAcceptableServerName compares against
// name.size().
constexpr int kMaxServerNameChars = 128;

// `argument` is lowercase because RegionOptionOfArgument lowercases the user's word before
// comparing; `bucket` is what RegionOptionName turns into the option name, so two spellings with
// one bucket ("jap" and "japan" give 2) are one region.
struct RegionName {
    const char* argument;
    int bucket;
};
// The command line's names of the region buckets, with a longer spelling for the short ones.
constexpr std::array<RegionName, 10> kRegionNames = {{
    {"all", 0},
    {"america", 1},
    {"japan", 2},
    {"jap", 2},
    {"hk", 3},
    {"taiwan", 4},
    {"korea", 5},
    {"china", 6},
    {"europe", 7},
    {"hongkong", 3},
}};

// The index is the route mode's number: "abroad" is 0, "global" 1, "specified" 2.
// RouteModeOfArgument and RouteModeArgumentName both depend on this order.
constexpr std::array<const char*, kRouteModeCount> kRouteModeNames = {"abroad", "global",
                                                                      "specified"};

// Refuses text that could hide or break a printed line: controls, format characters such as
// zero-width and direction marks, line and paragraph separators, and surrogates. Because each
// UTF-16 unit is tested, any character outside the Basic Multilingual Plane (an emoji, for
// example) is refused too, since both of its halves are surrogates.
bool HasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c.isSurrogate() || c == QChar(0x2028) || c == QChar(0x2029)) {
            return true;
        }
    }
    return false;
}

// The value of an option given as "--name=value" or as "--name value".
std::optional<QString> OptionValue(const QStringList& args, qsizetype& i, const QString& name) {
    // The caller has already matched args[i] with IsOption. In the "--user bob" form this returns
    // "bob" and moves i onto that word, so the caller's loop skips it. In the "--user=bob" form it
    // returns the text after the "=", and "--user=" gives an empty string rather than nullopt. It
    // returns nullopt only when the bare option is the last word.
    const QString& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) {
            return std::nullopt;
        }
        return args[++i];
    }
    return arg.mid(name.size() + 1);
}

bool IsOption(const QString& arg, const QString& name) {
    // The "=" must be present, so "--username" does not count as "--user".
    return arg == name || arg.startsWith(name + QLatin1Char('='));
}

}  // namespace

// The fixed spellings are tried first, after lowercasing: "Japan" becomes "japan", which is bucket
// 2. The names the window shows come next. An empty result means no match, and ParseArguments
// reports that as an unknown region.
QString RegionOptionOfArgument(const QString& name, const RegionNames& shown) {
    const QString lower = name.toLower();
    for (const RegionName& region : kRegionNames) {
        if (lower == QLatin1String(region.argument)) {
            return RegionOptionName(region.bucket);
        }
    }
    // The window's names: full case folding, so "usa" and "USA" are one and CJK is unchanged.
    for (const auto& [text, option] : shown) {
        // Empty window names are skipped so that an empty argument cannot match one.
        if (!text.isEmpty() && name.compare(text, Qt::CaseInsensitive) == 0) {
            return option;
        }
    }
    return {};
}

int RouteModeOfArgument(const QString& name) {
    // Accepts the name in any case or the bare number: "GLOBAL" and "1" both give 1, but "01" does
    // not, because it is compared with QString::number(1). Returns -1 when nothing matches.
    const QString lower = name.toLower();
    for (int mode = 0; mode < kRouteModeCount; ++mode) {
        if (lower == QLatin1String(kRouteModeNames[static_cast<std::size_t>(mode)]) ||
            lower == QString::number(mode)) {
            return mode;
        }
    }
    return -1;
}

QString TunnelStateName(helperbus::TunnelState state) {
    switch (state) {
        case helperbus::TunnelState::Idle:
            return QStringLiteral("idle");
        case helperbus::TunnelState::Connecting:
            return QStringLiteral("connecting");
        case helperbus::TunnelState::Connected:
            return QStringLiteral("connected");
        case helperbus::TunnelState::Disconnecting:
            return QStringLiteral("disconnecting");
        case helperbus::TunnelState::Reconnecting:
            return QStringLiteral("reconnecting");
    }
    // Reached for any value that is not one of the listed enumerators.
    return QStringLiteral("unknown");
}

QString RouteModeArgumentName(int mode) {
    // The inverse of kRouteModeNames for 0..kRouteModeCount-1. Any other value, such as the -1
    // that means no mode was given, returns an empty string.
    if (mode < 0 || mode >= kRouteModeCount) {
        return {};
    }
    return QString::fromLatin1(kRouteModeNames[static_cast<std::size_t>(mode)]);
}

bool IsAcceptableServerName(const QString& name) {
    return !name.isEmpty() && name.size() <= kMaxServerNameChars && !HasControlCharacter(name);
}

bool IsAcceptableCredential(const QByteArray& value) {
    // The check works on bytes. Empty values, values longer than helperbus::kMaxCredentialBytes,
    // C0 controls and DEL are refused, while bytes of 0x80 and above pass, so non-ASCII text in
    // the local 8-bit encoding is accepted.
    if (value.isEmpty() || value.size() > helperbus::kMaxCredentialBytes) {
        return false;
    }
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

ParseResult ParseArguments(const QStringList& args, const RegionNames& shown) {
    Arguments out;
    QStringList positional;
    // Stays nullopt unless "--" appears. A "--" with nothing after it gives an empty list, which
    // the run checks below tell apart from no "--" at all.
    std::optional<QStringList> afterDashes;
    auto fail = [](const QString& why) { return ParseResult{std::nullopt, why}; };

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            // Returns at once with a default Arguments and no message, so the words after it are
            // never checked, even invalid ones.
            return ParseResult{Arguments{}, {}};
        }
        if (arg == QLatin1String("--json")) {
            out.json = true;
        } else if (arg == QLatin1String("--foreground")) {
            out.foreground = true;
        } else if (arg == QLatin1String("--no-probe")) {
            out.probe = false;
        } else if (arg == QLatin1String("--fastest")) {
            out.fastest = true;
        } else if (arg == QLatin1String("--ask")) {
            out.ask = true;
        } else if (arg == QLatin1String("--password-stdin")) {
            out.passwordStdin = true;
        } else if (IsOption(arg, QStringLiteral("--user"))) {
            const std::optional<QString> value = OptionValue(args, i, QStringLiteral("--user"));
            if (!value) {
                return fail(QStringLiteral("--user needs a value"));
            }
            // Converted to the local 8-bit encoding first, so the byte check applies to what will
            // actually be sent.
            out.user = value->toLocal8Bit();
            if (!IsAcceptableCredential(out.user)) {
                return fail(QStringLiteral("not a user name"));
            }
        } else if (IsOption(arg, QStringLiteral("--protocol"))) {
            const std::optional<QString> value = OptionValue(args, i, QStringLiteral("--protocol"));
            if (!value) {
                return fail(QStringLiteral("--protocol needs a value"));
            }
            // Upper-casing lets "ovpn-udp" match. None is refused even though ProtocolFromName may
            // return it. Echoed values are cut to 32 characters, here and in the other messages.
            const std::optional<Protocol> protocol = ProtocolFromName(value->toUpper());
            if (!protocol || *protocol == Protocol::None) {
                return fail(QStringLiteral("unknown protocol: ") + value->left(32));
            }
            out.protocol = protocol;
        } else if (IsOption(arg, QStringLiteral("--route-mode"))) {
            const std::optional<QString> value =
                OptionValue(args, i, QStringLiteral("--route-mode"));
            if (!value) {
                return fail(QStringLiteral("--route-mode needs a value"));
            }
            out.routeMode = RouteModeOfArgument(*value);
            if (out.routeMode < 0) {
                return fail(QStringLiteral("unknown route mode: ") + value->left(32));
            }
        } else if (IsOption(arg, QStringLiteral("--hold-fd"))) {
            const std::optional<QString> value = OptionValue(args, i, QStringLiteral("--hold-fd"));
            bool ok = false;
            const int fd = value ? value->toInt(&ok) : -1;
            // Missing or non-numeric values leave ok false. The range 3..1023 keeps standard
            // input, output and error out.
            if (!ok || fd < 3 || fd > 1023) {
                return fail(QStringLiteral("bad --hold-fd"));
            }
            out.holdFd = fd;
        } else if (arg == QLatin1String("--bypass") || arg == QLatin1String("--through")) {
            // 1 stands for --bypass and 2 for --through. Repeating the same flag is accepted, but
            // giving both is refused.
            const int way = arg == QLatin1String("--bypass") ? 1 : 2;
            if (out.way != 0 && out.way != way) {
                return fail(QStringLiteral("--bypass or --through: one of them"));
            }
            out.way = way;
        } else if (arg == QLatin1String("--in-group")) {
            out.inGroup = true;
        } else if (arg == QLatin1String("--")) {
            afterDashes = args.mid(i + 1);
            // Nothing after "--" is parsed as an option, so "-x" there is an ordinary word.
            break;
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return fail(QStringLiteral("unknown option: ") + arg.left(32));
        } else {
            positional.append(arg);
        }
    }

    // Only run's program comes after "--", whatever its words look like.
    const bool run = !positional.isEmpty() && positional.first() == QLatin1String("run");
    // For any command but run, the words after "--" become plain words. For example, "connect --
    // -name" gives the server "-name", which the option loop would otherwise refuse. For run they
    // stay apart and become the program.
    if (afterDashes && !run) {
        positional.append(*afterDashes);
    }
    if (positional.isEmpty()) {
        return fail(QStringLiteral("no command given"));
    }
    const QString command = positional.takeFirst();
    if (command == QLatin1String("status")) {
        out.command = Command::Status;
    } else if (command == QLatin1String("servers")) {
        out.command = Command::Servers;
    } else if (command == QLatin1String("connect")) {
        out.command = Command::Connect;
    } else if (command == QLatin1String("disconnect")) {
        out.command = Command::Disconnect;
    } else if (command == QLatin1String("login")) {
        out.command = Command::Login;
    } else if (command == QLatin1String("diagnostics")) {
        out.command = Command::Diagnostics;
    } else if (command == QLatin1String("run")) {
        out.command = Command::Run;
    } else if (command == QLatin1String("help")) {
        out.command = Command::Help;
    } else {
        return fail(QStringLiteral("unknown command: ") + command.left(32));
    }

    // Counts the plain words after the command: servers, connect and diagnostics take at most one,
    // and every other command takes none. Run's program is not among them, since it stays in
    // afterDashes.
    const qsizetype maxPositional = out.command == Command::Servers ||
                                            out.command == Command::Connect ||
                                            out.command == Command::Diagnostics
                                        ? 1
                                        : 0;
    if (positional.size() > maxPositional) {
        return fail(QStringLiteral("too many arguments for ") + command);
    }
    // Only checked when a region is given, so "servers" alone keeps the default region in
    // Arguments.
    if (out.command == Command::Servers && !positional.isEmpty()) {
        out.region = RegionOptionOfArgument(positional.first(), shown);
        if (out.region.isEmpty()) {
            return fail(QStringLiteral("unknown region: ") + positional.first().left(32));
        }
    }
    if (out.command == Command::Connect && !positional.isEmpty()) {
        if (!IsAcceptableServerName(positional.first())) {
            return fail(QStringLiteral("not a server name"));
        }
        out.server = positional.first();
    }
    // Diagnostics is the only command whose single word is required.
    if (out.command == Command::Diagnostics) {
        if (positional.isEmpty()) {
            return fail(QStringLiteral("diagnostics needs the archive's file name"));
        }
        if (!IsAcceptableArchivePath(positional.first())) {
            return fail(QStringLiteral("not a file name for the archive"));
        }
        out.file = positional.first();
    }
    if (out.command == Command::Run) {
        if (out.way == 0) {
            return fail(QStringLiteral("run needs --bypass or --through"));
        }
        // Refuses a missing "--", nothing after it, and an empty program name such as "run
        // --bypass -- ''".
        if (!afterDashes || afterDashes->isEmpty() || afterDashes->first().isEmpty()) {
            return fail(QStringLiteral("run needs the program after \"--\""));
        }
        out.program = *afterDashes;
    } else if (out.way != 0 || out.inGroup) {
        return fail(QStringLiteral("--bypass, --through and --in-group go with run"));
    }
    // Options that belong to one command only are refused elsewhere, so a typo is noticed.
    const bool connectOptions = out.protocol.has_value() || out.routeMode >= 0 || out.foreground ||
                                out.holdFd >= 0 || out.fastest;
    if (connectOptions && out.command != Command::Connect) {
        return fail(
            QStringLiteral("--protocol, --route-mode, --fastest and --foreground go with connect"));
    }
    // A named server and --fastest would both pick the server, so only one may be given.
    if (out.fastest && !out.server.isEmpty()) {
        return fail(QStringLiteral("--fastest picks the server: give no server name"));
    }
    // probe starts out true, so it is false here only when --no-probe was given.
    if (!out.probe && out.command != Command::Servers) {
        return fail(QStringLiteral("--no-probe goes with servers"));
    }
    // These checks run after the command is known and before the caller sees the result, so
    // "status --user x" fails as a usage error instead of silently ignoring --user.
    if ((out.ask || out.passwordStdin || !out.user.isEmpty()) && out.command != Command::Login) {
        return fail(QStringLiteral("--ask, --user and --password-stdin go with login"));
    }
    // Both options would supply the password, so they cannot be combined.
    if (out.ask && out.passwordStdin) {
        return fail(QStringLiteral("--ask asks for the password: not with --password-stdin"));
    }
    return ParseResult{out, {}};
}

// Plain text that is not built from the tables above. A change to kRegionNames, kRouteModeNames or
// the accepted protocol names needs the matching change here.
QString HelpText() {
    return QStringLiteral(
        "usage: rideze-cli [--json] COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  status                     the tunnel: state, server, protocol, route mode, address\n"
        "  servers [REGION]           servers with region, load and latency; REGION is one of\n"
        "                             all, america, japan, hk, taiwan, korea, china, europe,\n"
        "                             or its name as the window shows it (\"Hong Kong\")\n"
        "      --no-probe             list without measuring latency\n"
        "  connect [SERVER]           connect (default: the first usable server) and return\n"
        "                             once connected or failed; the tunnel is held by a\n"
        "                             background process until disconnect\n"
        "      --fastest              measure the latency of every server the account may\n"
        "                             use and connect to the quickest (exit code 9 when\n"
        "                             none answers)\n"
        "      --protocol P           PPTP, L2TP, OVPN-UDP, OVPN-TCP, OVPN-UDP+, OVPN-TCP+,\n"
        "                             IPSEC, SSH or SSH+ (default: the server's offers in turn)\n"
        "      --route-mode M         abroad, global or specified\n"
        "      --foreground           hold the tunnel in this process; it ends with it\n"
        "  disconnect                 end the tunnel\n"
        "  login                      check the account with the settings' user name and\n"
        "                             password, asking on the terminal for what is missing\n"
        "      --ask                  ask for both even when the settings have them\n"
        "      --user NAME            log in as NAME instead of the settings' user\n"
        "      --password-stdin       read the password from standard input (one line)\n"
        "  diagnostics FILE           write an archive (.tar.gz) for a support request: the\n"
        "                             logs, the settings, the last connection attempt, the\n"
        "                             service's state and the versions, with user name,\n"
        "                             passwords and portal key removed; an existing FILE\n"
        "                             is not replaced\n"
        "  run --bypass|--through -- PROGRAM [ARGS...]\n"
        "                             start PROGRAM in a control group of its own (a scope of\n"
        "                             the user's systemd): --bypass sends its traffic around\n"
        "                             the tunnel, --through sends only it through the tunnel\n"
        "                             and everything else around; until the tunnel ends\n"
        "      --in-group             this process is in a control group of its own already:\n"
        "                             route that one\n"
        "\n"
        "  --json                     one JSON object on standard output, for scripts\n"
        "  --version                  print the program's version (alone on the line)\n"
        "\n"
        "Exit codes:\n"
        "  0  success (status: connected)\n"
        "  1  other error\n"
        "  2  usage error\n"
        "  3  not logged in: no credentials, or the account service refused them\n"
        "  4  the root service (rideze-helper) is unreachable or refused access\n"
        "  5  connect failed (--json: \"reason\" names the cause when it is known)\n"
        "  6  not connected (status, disconnect, run)\n"
        "  7  the account service could not be reached\n"
        "  8  no server matches the name or region\n"
        "  9  connect --fastest: no server answered the latency test\n");
}

}  // namespace rideze::cli
