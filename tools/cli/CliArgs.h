#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/Protocol.h"
#include "engines/bus/HelperBus.h"

namespace rideze::cli {

// The exit codes of rideze-cli, documented in its help text and the README.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,         // anything else: a file that cannot be written, a bad answer
    kExitUsage = 2,           // bad command line
    kExitNotLoggedIn = 3,     // no credentials, or the account service refused them
    kExitServiceDenied = 4,   // the root service is out of reach or refused the caller
    kExitConnectFailed = 5,   // every attempt of a connect failed
    kExitNotConnected = 6,    // status or disconnect without a tunnel
    kExitAccountNetwork = 7,  // the account service could not be reached
    kExitNoServer = 8,        // no server matches the name or region asked for
    kExitNoAnswer = 9,        // connect --fastest: no server answered the latency probes
};

enum class Command { Help, Status, Servers, Connect, Disconnect, Login, Diagnostics, Run };

// One command line, checked: every value is one the program knows.
struct Arguments {
    Command command = Command::Help;
    bool json = false;
    // servers: the region's option control ("allopt", "japopt", …); empty: every server.
    QString region;
    bool probe = true;  // servers: measure latency
    // connect: the server's name (empty: the first usable server), the protocol (none: the
    // automatic walk through the server's offers) and the route mode (-1: the default).
    QString server;
    std::optional<Protocol> protocol;
    int routeMode = -1;
    bool fastest = false;        // connect: the lowest latency server the account may use
    bool foreground = false;     // connect: stay in front and hold the tunnel
    int holdFd = -1;             // connect: report to this descriptor, then hold (internal)
    bool ask = false;            // login: ask on the terminal even when the settings have both
    QByteArray user;             // login: this user name instead of the settings' one
    bool passwordStdin = false;  // login: the password is the first line of standard input
    QString file;                // diagnostics: the archive to write
    // run: the way the program's traffic takes (1: around the tunnel, 2: through it), whether
    // this process is already in a control group of its own (otherwise it makes one), and
    // the program with its arguments.
    int way = 0;
    bool inGroup = false;
    QStringList program;
};

struct ParseResult {
    std::optional<Arguments> arguments;
    QString error;  // why the command line was refused, for the usage message
};

// The names a region has in the window's languages, each with its option control
// ({"USA", "americaopt"}, {"美国", "americaopt"}, …).
using RegionNames = QList<QPair<QString, QString>>;

// Parses the arguments after the program name; a region may also be given by any of `shown`.
ParseResult ParseArguments(const QStringList& args, const RegionNames& shown = {});

// The --help text, exit codes included.
QString HelpText();

// The region option control for a name given on the command line: one of the command line's
// own ("japan", "jap", "hk", …) or of `shown`, in any case; empty when it names none.
QString RegionOptionOfArgument(const QString& name, const RegionNames& shown = {});
// The route mode of "abroad", "global", "specified" or "0".."2"; -1 for anything else.
int RouteModeOfArgument(const QString& name);
// The name a route mode has on the command line and in the JSON output.
QString RouteModeArgumentName(int mode);
// The name a tunnel state has in the command line's output, the JSON and the diagnostics.
QString TunnelStateName(helperbus::TunnelState state);

// Whether a server name typed by the user may be looked up: 1-128 characters, none of them a
// control character.
bool IsAcceptableServerName(const QString& name);
// Whether credentials from the settings or the terminal may be sent: 1-255 bytes, no control
// character.
bool IsAcceptableCredential(const QByteArray& value);

}  // namespace rideze::cli
