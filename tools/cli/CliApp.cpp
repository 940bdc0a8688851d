/*
 * Carries out the command-line client's commands (status, servers, connect, disconnect, login, run
 * and diagnostics). Each writes through the environment's out and err writers, as compact JSON
 * when the arguments ask for it, and ends the run with one call of Finish carrying an exit code.
 * Status and disconnect query the VPN service over the bus; servers and connect log in to the
 * account service first. Connect drives a ConnectionController through a HeadlessView, repeating
 * the clicks the window would make; engine reports are queued back onto this thread and checked
 * after each drain. A successful connect writes a JSON tunnel note with its process id, which
 * status reads back and which disconnect or the ended tunnel removes.
 */
#include "CliApp.h"

#include "RunInGroup.h"

#include <unistd.h>

#include <QDBusError>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>
#include <map>

#include "Diagnostics.h"
#include "HeadlessView.h"
#include "TextWidth.h"
#include "core/Allowlists.h"
#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/FailureReason.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Login.h"
#include "core/ProxySetting.h"
#include "core/ServerList.h"
#include "core/TrafficMeter.h"
#include "core/VersionCheck.h"
#include "core/VersionFile.h"
#include "core/Workspace.h"
#include "engines/bus/HelperBus.h"
#include "engines/remote/RemoteEngines.h"
#include "platform/IcmpEcho.h"

namespace rideze::cli {

namespace {

constexpr int kCallTimeoutMs = 15000;
constexpr int kStatePollMs = 100;
constexpr int kStatePolls = 300;  // how long a disconnect waits for the service: 30 s
// Longest login address read from the version file, in characters.
constexpr int kUrlChars = 4096;
// A note file larger than this is refused without being read or parsed.
constexpr qint64 kMaxNoteBytes = 16384;

// The language's text of `key`, or the English one when the language file lacks it.
QString T(const char* key, const char* english) {
    return TextOr(Lang(QString::fromLatin1(key)), QString::fromUtf8(english));
}

// The largest integer a JSON number holds exactly.
constexpr quint64 kMaxJsonInteger = (quint64{1} << 53) - 1;

// Puts value into the text's placeholder, which the English texts mark with "#".
QString Filled(const char* key, const char* english, const QString& value) {
    return FillPlaceholder(T(key, english), value);
}

// A value from outside on one terminal line.
QString Shown(const QString& text) {
    return EscapeControls(text);
}

// Idle, and any value the switch does not list, fall through to the not-connected text.
QString StateText(helperbus::TunnelState state) {
    switch (state) {
        case helperbus::TunnelState::Connecting:
            return Lang(QStringLiteral("str_connecting"));
        case helperbus::TunnelState::Connected:
            return Lang(QStringLiteral("str_connect_ok"));
        case helperbus::TunnelState::Disconnecting:
            return Lang(QStringLiteral("str_disconnecing"));
        case helperbus::TunnelState::Reconnecting:
            return Lang(QStringLiteral("str_reconnecting"));
        case helperbus::TunnelState::Idle:
            break;
    }
    return Lang(QStringLiteral("str_un_connected"));
}

// A protocol as the user reads it ("OpenVPN UDP"); its code where the language has no label.
QString ProtocolText(Protocol protocol) {
    const QString name = ProtocolName(protocol);
    return TextOr(Lang(name), name);
}

QString RouteModeText(int mode) {
    return Lang(QString::fromLatin1(RouteModeControlsOf(mode).label));
}

// A failed call of the service, in the window's words when the language has them.
QString ServiceFailure(const QDBusError& error) {
    // The fallback text shows the service's message, or the error name when the message is empty.
    // RemoteCallFailure's window wording is used instead whenever it has one for this error.
    const QString message = error.message().isEmpty() ? error.name() : error.message();
    return TextOr(RemoteCallFailure(error.name(), error.message()),
                  Filled("cli_service_failed", "The VPN service (rideze-helper): #", message));
}

// An answer within the same millisecond counts as 1 ms here, where the window would show it as
// a time-out.
EchoResult AnswerOfAtLeastOneMs(EchoResult result) {
    // Only successful answers are raised to 1 ms, so a 0 ms success cannot read as a time-out.
    // Failed results keep their values.
    if (result.status == kIpSuccess) {
        result.roundTripMs = std::max<std::uint32_t>(result.roundTripMs, 1);
    }
    return result;
}

// At most 256 characters, and nothing that EscapeControls would change, so a note's server or area
// always prints as one plain line.
bool IsNoteServerText(const QString& text) {
    return text.size() <= 256 && EscapeControls(text) == text;
}

}  // namespace

// ---- The tunnel note ------------------------------------------------------------------------

QString DefaultStateFile() {
    // The file name is appended directly, so UserRuntimeDir must end with a separator.
    return UserRuntimeDir() + QStringLiteral("cli-tunnel.json");
}

// Writes the note as one compact JSON object. It returns false when the file cannot be prepared,
// opened or committed. since is in seconds and pid is the writing process; readers compare pid
// with their own to tell whose note it is.
bool WriteTunnelNote(const QString& path, const TunnelNote& note) {
    if (!PreparePrivateFile(path)) {
        return false;
    }
    QJsonObject json;
    json[QStringLiteral("server")] = note.server;
    json[QStringLiteral("area")] = note.area;
    json[QStringLiteral("protocol")] = ProtocolName(note.protocol);
    json[QStringLiteral("route_mode")] = RouteModeArgumentName(note.routeMode);
    json[QStringLiteral("since")] = note.since;
    json[QStringLiteral("address")] = note.address;
    json[QStringLiteral("pid")] = note.pid;
    // Written beside the file and renamed over it: a reader never sees half of it, and the
    // prepared file's mode (0600) carries over.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // The write's result is not checked here because QSaveFile refuses to commit after a write
    // error, so a short write still makes the function return false.
    file.write(QJsonDocument(json).toJson(QJsonDocument::Compact));
    return file.commit();
}

// Returns a note only when every field is present and plausible. Missing numbers read as -1 and an
// unknown protocol as None, and the checks below reject both, so a damaged, foreign or incomplete
// file gives nullopt and never a partial note.
std::optional<TunnelNote> ReadTunnelNote(const QString& path) {
    QFile file(path);
    // The size is checked before reading, so an oversized file is never parsed; a file of exactly
    // kMaxNoteBytes still passes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxNoteBytes) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxNoteBytes));
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject json = document.object();
    TunnelNote note;
    note.server = json.value(QStringLiteral("server")).toString();
    note.area = json.value(QStringLiteral("area")).toString();
    note.protocol = ProtocolFromName(json.value(QStringLiteral("protocol")).toString())
                        .value_or(Protocol::None);
    note.routeMode = RouteModeOfArgument(json.value(QStringLiteral("route_mode")).toString());
    note.since = json.value(QStringLiteral("since")).toInteger(-1);
    note.address = json.value(QStringLiteral("address")).toString();
    note.pid = json.value(QStringLiteral("pid")).toInteger(-1);
    // An empty address is accepted because connect clears any tunnel address that is not dotted
    // IPv4 before it writes the note.
    const bool addressOk = note.address.isEmpty() || IsDottedIpv4(note.address);
    if (!IsNoteServerText(note.server) || !IsNoteServerText(note.area) ||
        note.protocol == Protocol::None || note.routeMode < 0 || note.since < 0 || !addressOk ||
        note.pid <= 0) {
        return std::nullopt;
    }
    return note;
}

// ---- The connect command's parts ----------------------------------------------------------

struct CliRunner::Attempt {
    QList<ServerRow> rows;
    int row = -1;
    // The order of view, controller, posted and engine matters. Members are destroyed in reverse
    // order, so the engine goes before the queue it reports into, the queue before the controller
    // it feeds, and the controller before the record and view it points at.
    std::unique_ptr<HeadlessView> view;
    AttemptRecord record;  // the steps, for the window and diagnostics as well
    std::unique_ptr<ConnectionController> controller;
    std::unique_ptr<PostedEngineCallbacks> posted;
    std::unique_ptr<RemoteTunnelEngine> engine;
    // Set once the attempt has reached Connected or failed. After that, status and error lines are
    // no longer printed and AfterEngineReports only watches for the tunnel ending.
    bool settled = false;
    bool drainQueued = false;
    // The latest error the view reported; it becomes the failure message if the attempt ends Idle.
    QString lastError;
    // The last status seen, so the same status line is not printed twice in a row.
    QString lastStatus;
};

CliRunner::CliRunner(CliEnvironment& environment) : env_(environment) {}

CliRunner::~CliRunner() = default;

// Every branch either finishes at once or leaves Finish to a later callback or timer, so done may
// be called after Run has returned. finished_ is reset so that this run's Finish is not swallowed
// by an earlier one.
void CliRunner::Run(const Arguments& arguments, std::function<void(int exitCode)> done) {
    arguments_ = arguments;
    done_ = std::move(done);
    finished_ = false;
    switch (arguments.command) {
        case Command::Help:
            env_.out(HelpText());
            Finish(kExitOk);
            return;
        case Command::Status:
            RunStatus();
            return;
        case Command::Servers:
            RunServers();
            return;
        case Command::Connect:
            RunConnect();
            return;
        case Command::Disconnect:
            RunDisconnect();
            return;
        case Command::Login:
            RunLoginCommand();
            return;
        case Command::Run:
            // Returns only when the program could not be started.
            Finish(RunInGroup(arguments, env_.err));
            return;
        case Command::Diagnostics: {
            // The diagnostics writer supplies its own exit code and message on failure, and passes
            // them through unchanged.
            const DiagnosticsResult written =
                WriteDiagnostics(arguments.file, DiagnosticsSourcesFor(env_));
            if (written.exitCode != kExitOk) {
                Fail(written.exitCode, written.message);
                return;
            }
            Print(written.json,
                  Filled("cli_diagnostics_written", "Diagnostics written to #", written.message));
            Finish(kExitOk);
            return;
        }
    }
}

// done is called at most once per run. Later calls are ignored, such as a Fail after a refusal has
// already finished the run.
void CliRunner::Finish(int code) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (done_) {
        done_(code);
    }
}

// In JSON mode the error goes to standard output as one object holding the message, the exit code
// and, when given, the reason. Otherwise the message goes to the error writer with its control
// characters escaped. Either way the run ends.
void CliRunner::Fail(int code, const QString& message, const QString& reason) {
    if (arguments_.json) {
        QJsonObject json;
        json[QStringLiteral("error")] = message;
        json[QStringLiteral("exit_code")] = code;
        if (!reason.isEmpty()) {
            json[QStringLiteral("reason")] = reason;
        }
        env_.out(QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)));
    } else {
        env_.err(Shown(message));
    }
    Finish(code);
}

void CliRunner::Print(const QJsonObject& json, const QString& text) {
    if (arguments_.json) {
        env_.out(QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)));
    } else {
        env_.out(text);
    }
}

// ---- The service ----------------------------------------------------------------------------

std::optional<HelperState> CliRunner::QueryState() {
    // Two failures are told apart: a failed call exits with kExitServiceDenied, and an answer
    // without a readable tunnel state exits with kExitFailure. Fail has already finished the run
    // in both cases, so callers only return.
    const HelperStateReply reply = QueryHelperState(env_.bus(), kCallTimeoutMs);
    if (reply.Failed()) {
        Fail(kExitServiceDenied, ServiceFailure(reply.error));
        return std::nullopt;
    }
    if (!reply.tunnel) {
        Fail(kExitFailure, T("cli_bad_service_answer",
                             "The VPN service gave an answer "
                             "this program cannot read."));
        return std::nullopt;
    }
    return reply.tunnel;
}

// Builds the text lines and the JSON side by side from one service reading. It exits
// kExitNotConnected when idle and kExitOk otherwise, so a script can test the exit code alone.
void CliRunner::RunStatus() {
    const std::optional<HelperState> state = QueryState();
    if (!state) {
        return;
    }
    QJsonObject json;
    json[QStringLiteral("state")] = TunnelStateName(state->state);
    QStringList lines;
    lines << JoinDetail(T("cli_head_state", "State"), StateText(state->state));
    // The service tells a tunnel's owner and address to their owner (and root) alone.
    json[QStringLiteral("kill_switch")] = state->killSwitch;
    if (state->killSwitch) {
        lines << JoinDetail(
            T("cli_head_kill_switch", "Blocked outside the tunnel"),
            T("cli_kill_switch_holds", "yes, until \"rideze-cli disconnect\" lifts the block"));
    }
    if (state->state != helperbus::TunnelState::Idle) {
        json[QStringLiteral("owner_uid")] = static_cast<qint64>(state->ownerUid);
        // The service tells its owner (and root) what the tunnel was asked with, also for a
        // tunnel the window started; a note that says otherwise is another tunnel's.
        const TunnelAsked& asked = state->asked;
        std::optional<TunnelNote> note = ReadTunnelNote(env_.stateFile);
        // The note is dropped when it belongs to another user, when both tunnel addresses are
        // known and differ, or when it disagrees with the protocol or route mode the service says
        // were asked for. Only the service's own account is then shown.
        if (note && (state->ownerUid != getuid() ||
                     (!state->tunnelAddress.isEmpty() && !note->address.isEmpty() &&
                      note->address != state->tunnelAddress) ||
                     (asked.Known() &&
                      (note->protocol != asked.protocol || note->routeMode != asked.routeMode)))) {
            note.reset();
        }
        // The service's answer wins. The note fills in only when the service does not know what
        // was asked; None and -1 mean neither source knows.
        const Protocol protocol =
            asked.Known() ? asked.protocol : (note ? note->protocol : Protocol::None);
        const int routeMode = asked.Known() ? asked.routeMode : (note ? note->routeMode : -1);
        if (note || asked.Known()) {
            // With both sources, the note's display name comes first and the service's server
            // follows in parentheses, as in "name (address)".
            QString server = note ? Shown(note->server) : asked.server;
            if (note && asked.Known()) {
                server += QStringLiteral(" (") + asked.server + QLatin1Char(')');
            }
            json[QStringLiteral("server")] = note ? note->server : asked.server;
            if (asked.Known()) {
                json[QStringLiteral("server_address")] = asked.server;
            }
            json[QStringLiteral("protocol")] = ProtocolName(protocol);
            json[QStringLiteral("route_mode")] = RouteModeArgumentName(routeMode);
            lines << JoinDetail(T("cli_head_server", "Server"), server);
            lines << JoinDetail(T("cli_head_protocol", "Protocol"), ProtocolText(protocol));
            lines << JoinDetail(T("cli_head_route_mode", "Route mode"), RouteModeText(routeMode));
        }
        if (note) {
            json[QStringLiteral("region")] = note->area;
            json[QStringLiteral("since")] = note->since;
        }
        if (!state->tunnelAddress.isEmpty()) {
            json[QStringLiteral("address")] = state->tunnelAddress;
            lines << JoinDetail(T("cli_head_address", "Tunnel address"), state->tunnelAddress);
        }
        // The device's counters, one reading: the service tells them to the owner and root.
        std::optional<TunnelDetails> details;
        // Details are asked for only as root or as the owner, since the service would refuse
        // anyone else. A failed query is only logged, and status still succeeds without counters.
        if (getuid() == 0 || state->ownerUid == getuid()) {
            QString why;
            details = QueryTunnelDetails(env_.bus(), kCallTimeoutMs, why);
            if (!details) {
                WriteLog(QStringLiteral("the tunnel's details: ") + why);
            }
        }
        // Start time in milliseconds. The service's value is used when it is positive; otherwise
        // the note's seconds are multiplied by 1000 (since 100 gives 100000); otherwise 0, which
        // DescribeTunnelDetails leaves out.
        const qint64 sinceMs = details && details->connectedSinceMs > 0
                                   ? details->connectedSinceMs
                                   : (note ? note->since * 1000 : 0);
        DescribeTunnelDetails(sinceMs, details, json, lines);
    }
    Print(json, lines.join(QLatin1Char('\n')));
    Finish(state->state == helperbus::TunnelState::Idle ? kExitNotConnected : kExitOk);
}

QString TimeWithOffset(qint64 msSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    // Converting to a fixed offset makes the ISO text end with the numeric UTC offset, such as
    // +02:00, instead of leaving the zone implicit.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

void DescribeTunnelDetails(qint64 sinceMs, const std::optional<TunnelDetails>& details,
                           QJsonObject& json, QStringList& lines) {
    if (sinceMs > 0) {
        json[QStringLiteral("connected_since")] = TimeWithOffset(sinceMs);
        lines << JoinDetail(T("cli_head_since", "Since"), TimeWithOffset(sinceMs));
    }
    if (details) {
        // Counts are clamped to 2^53-1 so the JSON number stays exact. A larger counter reads as
        // that maximum.
        const auto count = [](quint64 bytes) {
            return static_cast<qint64>(std::min<quint64>(bytes, kMaxJsonInteger));
        };
        const auto rate = [&count](const std::optional<quint64>& perSecond) {
            // A missing rate becomes JSON null rather than 0, so a script can tell "no reading
            // yet" from "no traffic".
            return perSecond ? QJsonValue(count(*perSecond)) : QJsonValue(QJsonValue::Null);
        };
        json[QStringLiteral("bytes_received")] = count(details->received);
        json[QStringLiteral("bytes_sent")] = count(details->sent);
        json[QStringLiteral("rate_received")] = rate(details->receivedPerSecond);
        json[QStringLiteral("rate_sent")] = rate(details->sentPerSecond);
        // A rate only when the service has one: a single reading has none.
        lines << JoinDetail(T("cli_head_received", "Received"),
                            ByteAmountAndRateText(details->received, details->receivedPerSecond));
        lines << JoinDetail(T("cli_head_sent", "Sent"),
                            ByteAmountAndRateText(details->sent, details->sentPerSecond));
    }
}

void CliRunner::RunDisconnect() {
    const std::optional<HelperState> state = QueryState();
    if (!state) {
        return;
    }
    // An idle service with its kill switch still set is not an error, because the disconnect call
    // then only lifts the block. Idle without the switch exits kExitNotConnected.
    const bool liftOnly = state->state == helperbus::TunnelState::Idle;
    if (liftOnly && !state->killSwitch) {
        Fail(kExitNotConnected, Lang(QStringLiteral("str_un_connected")));
        return;
    }
    const QDBusError error = RequestDisconnect(env_.bus(), kCallTimeoutMs);
    if (error.isValid()) {
        // The not-owner error gets its own text; any other error is worded as a service failure.
        // Both exit kExitServiceDenied.
        if (error.name() == QLatin1String(helperbus::kErrorNotOwner)) {
            Fail(kExitServiceDenied, T("cli_not_owner", "The tunnel belongs to another user."));
        } else {
            Fail(kExitServiceDenied, ServiceFailure(error));
        }
        return;
    }
    if (liftOnly) {
        // Without a tunnel, a disconnect lifts the kill switch that an earlier one left.
        env_.out(T("cli_kill_switch_lifted", "Traffic outside the tunnel is no longer blocked."));
        Finish(kExitOk);
        return;
    }
    WaitForIdle(kStatePolls);
}

// The service answers a disconnect once the tunnel is being taken down; the command returns
// when it is gone.
void CliRunner::WaitForIdle(int remainingPolls) {
    // Each poll is a fresh bus call. The next poll is scheduled by a single-shot timer, so the
    // event loop keeps running in between. A failed query, or 300 polls without Idle, ends the
    // wait with kExitFailure.
    const HelperStateReply reply = QueryHelperState(env_.bus(), kCallTimeoutMs);
    if (reply.tunnel && reply.tunnel->state == helperbus::TunnelState::Idle) {
        // Only a note written by another process is removed here. A note written by this same
        // process is left for its connect loop, which removes it when it sees the tunnel end.
        if (std::optional<TunnelNote> note = ReadTunnelNote(env_.stateFile);
            note && note->pid != getpid()) {
            QFile::remove(env_.stateFile);
        }
        QJsonObject json;
        json[QStringLiteral("state")] = QStringLiteral("idle");
        Print(json, T("cli_disconnected", "Disconnected."));
        Finish(kExitOk);
        return;
    }
    if (remainingPolls <= 0 || reply.Failed()) {
        Fail(kExitFailure,
             T("cli_disconnect_slow", "The VPN service has not ended the tunnel yet."));
        return;
    }
    // The timer is bound to this runner, so Qt drops the pending poll if the runner is destroyed
    // first.
    QTimer::singleShot(kStatePollMs, this,
                       [this, remainingPolls] { WaitForIdle(remainingPolls - 1); });
}

// ---- The account ----------------------------------------------------------------------------

std::optional<CliRunner::LoginAnswer> CliRunner::Login(bool askAlways) {
    // A user name on the command line stands for itself: the settings' password is another
    // user's then.
    const bool userGiven = !arguments_.user.isEmpty();
    QByteArray user = userGiven ? arguments_.user : env_.settings.username;
    // The password comes from the environment first. Otherwise it comes from the settings, but
    // only when the user is the settings' user; otherwise it is empty.
    QByteArray password = env_.password                    ? *env_.password
                          : user == env_.settings.username ? env_.settings.password
                                                           : QByteArray();
    // Prompts only for what is missing, or for both when askAlways is set. A user given on the
    // command line is never asked for, and neither is a password from the environment.
    const bool askUser = !userGiven && (askAlways || user.isEmpty());
    const bool askPassword = !env_.password && (askAlways || password.isEmpty());
    if (askUser || askPassword) {
        std::optional<QByteArray> typedUser = user;
        if (askUser && env_.ask) {
            typedUser = env_.ask(T("cli_prompt_user", "User name:") + QLatin1Char(' '), false);
        }
        std::optional<QByteArray> typedPassword = password;
        // The password prompt runs only after a user prompt that succeeded. A cancelled prompt, or
        // having no way to ask at all, ends with kExitNotLoggedIn.
        if (askPassword && env_.ask && typedUser) {
            typedPassword =
                env_.ask(T("cli_prompt_password", "Password:") + QLatin1Char(' '), true);
        }
        if (!env_.ask || !typedUser || !typedPassword) {
            Fail(kExitNotLoggedIn,
                 T("cli_no_credentials",
                   "No user name and password: run rideze-cli login on a terminal."));
            return std::nullopt;
        }
        user = *typedUser;
        password = *typedPassword;
    }
    if (!IsAcceptableCredential(user) || !IsAcceptableCredential(password)) {
        Fail(kExitNotLoggedIn,
             T("cli_bad_credentials", "The user name or the password cannot be used."));
        return std::nullopt;
    }

    // The login address the window program last used, else the installed one.
    QString raw;
    // "not found" is the default when the key is absent, and the check below treats it like an
    // empty value, as a missing login address.
    VersionUrlFiles::Current().ReadUrl(QStringLiteral("loginURL"), QStringLiteral("not found"), raw,
                                       kUrlChars);
    LoginAddresses addresses;
    addresses.localRaw = raw;
    addresses.local = DecodeUrlValue(raw);
    if (raw.isEmpty() || raw.contains(QLatin1String("not found")) ||
        !IsUsableAddress(addresses.local)) {
        Fail(kExitFailure,
             T("cli_no_login_address", "No login address: the installed version file is missing."));
        return std::nullopt;
    }
    LoginResults results;
    results.SetAddresses(addresses);
    LoginRequest request;
    request.username = user;
    request.password = password;
    request.source = env_.settings.source;
    request.languageCode = CurrentLanguageCode();
    RunLogin(results, LoginUi{}, request);

    // Success and refusal are told apart; every other final status counts as the account service
    // being unreachable and exits kExitAccountNetwork.
    switch (results.status.load()) {
        case login_status::kSucceeded:
            break;
        case login_status::kRefused: {
            const QString why = results.FailureText();
            Fail(kExitNotLoggedIn,
                 Filled("cli_login_refused", "Login refused: #",
                        why.isEmpty() ? T("cli_no_reason", "no reason given") : why));
            return std::nullopt;
        }
        default:
            Fail(kExitAccountNetwork,
                 T("cli_login_network", "The account service cannot be reached."));
            return std::nullopt;
    }
    LoginAnswer answer;
    answer.answer = results.Answer();
    answer.catalogue = ParseCatalogue(answer.answer);
    answer.user = user;
    answer.password = password;
    return answer;
}

void CliRunner::RunLoginCommand() {
    const std::optional<LoginAnswer> answer = Login(arguments_.ask);
    if (!answer) {
        return;
    }
    // The user name typed here is the settings' from now on; the password only when the user
    // chose to have it remembered.
    if (env_.settings.username != answer->user ||
        (env_.settings.RememberPassword() && env_.settings.password != answer->password)) {
        env_.settings.username = answer->user;
        if (env_.settings.RememberPassword()) {
            env_.settings.password = answer->password;
        }
        if (!SaveSettings(env_.settings)) {
            Fail(kExitFailure, T("cli_settings_unwritable", "The settings cannot be written."));
            return;
        }
    }
    const QString user = QString::fromLocal8Bit(answer->user);
    QJsonObject json;
    json[QStringLiteral("user")] = user;
    json[QStringLiteral("account_type")] = answer->catalogue.accountType;
    // Counts the catalogue's first bucket, the same list connect draws its rows from.
    json[QStringLiteral("servers")] = static_cast<int>(answer->catalogue.buckets[0].size());
    Print(json, Filled("cli_login_ok", "Logged in as #.", Shown(user)));
    Finish(kExitOk);
}

// ---- Servers --------------------------------------------------------------------------------

void CliRunner::RunServers() {
    // Without a region the "allopt" option is listed. With probing, printing waits for the echo
    // results, and the list is shared with the callback so it outlives this call.
    const std::optional<LoginAnswer> answer = Login(false);
    if (!answer) {
        return;
    }
    auto list = std::make_shared<ServerList>();
    list->Show(answer->catalogue,
               arguments_.region.isEmpty() ? QStringLiteral("allopt") : arguments_.region, {});
    if (list->Count() == 0) {
        Fail(kExitNoServer, T("cli_no_servers", "No server in this region."));
        return;
    }
    if (!arguments_.probe) {
        PrintServers(*list, {});
        return;
    }
    ProbeRows(list->PlanProbe().addresses,
              [this, list](const std::map<std::uint32_t, EchoResult>& results) {
                  PrintServers(*list, results);
              });
}

void CliRunner::ProbeRows(std::vector<std::uint32_t> addresses,
                          std::function<void(const std::map<std::uint32_t, EchoResult>&)> done) {
    // Results are keyed by address, and a result whose index lies outside the list is dropped. The
    // local path runs the whole batch before calling done. The service path calls done later from
    // RemoteProbes' finish callback.
    if (addresses.empty()) {
        done({});
        return;
    }
    auto results = std::make_shared<std::map<std::uint32_t, EchoResult>>();
    auto store = [results, addresses](const EchoResult& result, std::size_t index) {
        if (index < addresses.size()) {
            (*results)[addresses[index]] = result;
        }
    };
    // As the window does: its own ICMP socket when it may have one, else the service's batch.
    if (env_.localProbes) {
        RunProbeBatch(addresses, ProbePayload(), store, env_.probeTiming);
        done(*results);
        return;
    }
    auto* probes = new RemoteProbes(env_.bus);
    // Parented to the runner, so it is freed with the runner if the batch never finishes;
    // otherwise deleteLater frees it after done.
    probes->setParent(this);
    probes->Start(addresses, store, [results, probes, done = std::move(done)] {
        probes->deleteLater();
        done(*results);
    });
}

void CliRunner::PrintServers(ServerList& servers,
                             const std::map<std::uint32_t, EchoResult>& probed) {
    QJsonArray list;
    QList<QStringList> table;
    table.append({T("cli_head_server", "Server"), T("cli_head_region", "Region"),
                  T("cli_head_load", "Load"), T("cli_head_latency", "Latency")});
    for (int i = 0; i < servers.Count(); ++i) {
        const ServerRow& row = servers.Rows()[i];
        QJsonObject entry;
        entry[QStringLiteral("name")] = row.name;
        entry[QStringLiteral("region")] = row.area;
        entry[QStringLiteral("address")] = row.ip;
        entry[QStringLiteral("load")] = row.loadPercent;
        QJsonArray protocols;
        for (const ProtocolOffer& offer : row.offers) {
            protocols.append(offer.name);
        }
        entry[QStringLiteral("protocols")] = protocols;
        // Not probed: "-"; no answer: the window's time-out text, and null for scripts.
        QString latency = QStringLiteral("-");
        // A row without a numeric address is never probed and keeps "-".
        const auto found = row.address ? probed.find(*row.address) : probed.end();
        if (found != probed.end()) {
            const bool answered = found->second.status == kIpSuccess;
            // Feeding the result into the list lets LatencyText give the window's wording,
            // time-out text included. The JSON gets null for any result that is not a success.
            servers.ShowResult(i, AnswerOfAtLeastOneMs(found->second));
            latency = servers.LatencyText(i);
            entry[QStringLiteral("latency_ms")] =
                answered ? QJsonValue(static_cast<qint64>(found->second.roundTripMs))
                         : QJsonValue();
        }
        list.append(entry);
        table.append({Shown(row.name), Shown(row.area), row.percentText.trimmed(), latency});
    }
    QJsonObject json;
    json[QStringLiteral("servers")] = list;
    // Padded by the columns the text takes, so Chinese names line up with Latin ones.
    Print(json, AlignColumns(table, {false, false, true, false}).join(QLatin1Char('\n')));
    Finish(kExitOk);
}

// ---- Connect --------------------------------------------------------------------------------

void CliRunner::RunConnect() {
    const std::optional<HelperState> state = QueryState();
    if (!state) {
        // Every connect outcome, including these early ones, is also reported to env_.settled,
        // which Fail alone does not reach.
        if (env_.settled) {
            env_.settled(kExitServiceDenied);
        }
        return;
    }
    if (state->state != helperbus::TunnelState::Idle) {
        ConnectFailed(kExitConnectFailed,
                      T("cli_busy", "A tunnel is already up or being made: disconnect first."));
        return;
    }
    std::optional<LoginAnswer> answer = Login(false);
    if (!answer) {
        if (env_.settled) {
            env_.settled(kExitNotLoggedIn);
        }
        return;
    }
    QList<ServerRow> rows = DescribeRegion(answer->catalogue.buckets[0], {}).rows;
    if (arguments_.fastest) {
        // The window's fastest list: only the servers the account may use are sent an echo.
        auto usable = std::make_shared<ServerList>();
        usable->Show(answer->catalogue, QString::fromLatin1(kFastestOptionName), {});
        if (usable->Count() == 0) {
            ConnectFailed(kExitNoServer, T("cli_no_servers", "No server in this region."));
            return;
        }
        ProbeRows(
            usable->PlanProbe().addresses,
            [this, answer = *answer, usable](const std::map<std::uint32_t, EchoResult>& results) {
                for (int i = 0; i < usable->Count(); ++i) {
                    const std::optional<std::uint32_t>& address = usable->Rows()[i].address;
                    const auto found = address ? results.find(*address) : results.end();
                    if (found != results.end()) {
                        usable->ShowResult(i, AnswerOfAtLeastOneMs(found->second));
                    }
                }
                const int row = usable->PickFastest();
                // A negative row means no row could be picked from the results, which is reported
                // as no server having answered.
                if (row < 0) {
                    ConnectFailed(kExitNoAnswer, T("cli_no_server_answered",
                                                   "No server answered the latency test."));
                    return;
                }
                if (!arguments_.json) {
                    env_.out(WithName(Filled("cli_fastest_server", "Fastest server: #",
                                             Shown(usable->Rows()[row].name)),
                                      QStringLiteral("%1 ms").arg(usable->Figure(row))));
                }
                ConnectTo(answer, usable->Rows(), row);
            });
        return;
    }
    const int row = FindServerRow(rows, arguments_.server);
    if (row < 0) {
        // The message depends on whether a server name was given.
        ConnectFailed(kExitNoServer, arguments_.server.isEmpty()
                                         ? T("cli_no_servers", "No server in this region.")
                                         : Filled("cli_no_server", "No server named #.",
                                                  Shown(arguments_.server)));
        return;
    }
    ConnectTo(*answer, std::move(rows), row);
}

void CliRunner::ConnectFailed(int code, const QString& message) {
    Fail(code, message);
    if (env_.settled) {
        env_.settled(code);
    }
}

void CliRunner::ConnectTo(const LoginAnswer& answer, QList<ServerRow> rows, int row) {
    // Builds a fresh Attempt, wires the view's callbacks, the controller, the report queue and the
    // remote engine, then repeats the window's clicks in the window's order. The outcome arrives
    // later through AfterEngineReports.
    auto fail = [this](int code, const QString& message) { ConnectFailed(code, message); };
    connect_ = std::make_unique<Attempt>();
    Attempt& s = *connect_;
    s.rows = std::move(rows);
    s.row = row;

    HeadlessView::Account account;
    account.user = answer.user;
    account.password = answer.password;
    account.freeAccount = answer.catalogue.IsFreeAccount();
    account.proxy = ProxyOfSettings(env_.settings, env_.browserProxy);
    // use_dns is stored as text; only the exact string "true" turns it on.
    account.useDns = env_.settings.use_dns == "true";
    account.tunnelDns = env_.settings.TunnelDns();
    account.ipsecAllowed = env_.ipsecAllowed;
    account.blockOutside = env_.settings.BlockOutside();
    account.allowLocalNetworks = env_.settings.AllowLan();
    s.view = std::make_unique<HeadlessView>(s.rows, account);
    // Prints each new status once, and nothing after the attempt has settled. In JSON mode the
    // status is only remembered.
    s.view->onStatus = [this](const QString& text) {
        Attempt& attempt = *connect_;
        if (!arguments_.json && !attempt.settled && text != attempt.lastStatus) {
            env_.out(Shown(text));
        }
        attempt.lastStatus = text;
    };
    s.view->onError = [this](const QString& text) {
        connect_->lastError = text;
        if (!arguments_.json && !connect_->settled) {
            env_.err(Shown(text));
        }
    };
    // A refusal settles the attempt at once, with the language's text for the key or the key
    // itself.
    s.view->onRefused = [this, fail](const QString& key) {
        connect_->settled = true;
        fail(kExitConnectFailed, TextOr(Lang(key), key));
    };

    // The engine's reports reach the controller through a queue drained on this thread, as in
    // the window.
    s.controller = std::make_unique<ConnectionController>(*s.view, ConnectionEngines{});
    s.controller->SetRecord(&s.record);
    // Each wake-up posts a drain to this runner's thread. The Pending check makes a second posted
    // drain for reports already handled do nothing.
    s.posted = std::make_unique<PostedEngineCallbacks>(*s.controller, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (connect_ && connect_->posted->Pending() > 0) {
                    connect_->posted->Drain();
                    AfterEngineReports();
                }
            },
            Qt::QueuedConnection);
    });
    s.controller->SetReports(s.posted.get());
    RemoteEnvironment remote;
    remote.bus = env_.bus;
    // A box an engine raises has nobody to close it here: its text is the failure shown.
    remote.showBox = [this](const EngineBox& box) {
        const QString text = FillPlaceholder(TextOr(Lang(box.key), box.key), box.value);
        if (!arguments_.json) {
            env_.err(Shown(text));
        }
    };
    s.engine = std::make_unique<RemoteTunnelEngine>(*s.posted, std::move(remote));
    s.controller->SetEngines(RemoteConnectionEngines(*s.engine));

    // The window's steps: the server row, the protocol (the user's, or the walk through the
    // server's offers) and the route mode, then the connect button.
    s.controller->OnServerSelected(s.row);
    if (arguments_.protocol) {
        const QString name = ProtocolName(*arguments_.protocol);
        // A protocol the server does not offer fails before anything is sent to the service.
        if (!s.controller->ServerProtocols().contains(name)) {
            fail(kExitConnectFailed,
                 Filled("cli_protocol_not_offered", "The server does not offer #.",
                        ProtocolText(*arguments_.protocol)));
            return;
        }
        s.controller->OnManualSelectChanged(true);
        s.controller->OnProtocolNotification(name, QStringLiteral("btnManual"));
    } else {
        s.controller->OnManualSelectChanged(false);
    }
    if (arguments_.routeMode >= 0) {
        // A home server has no abroad mode, one abroad no specified mode (the window disables
        // those radios).
        const QString radio = QString::fromLatin1(RouteModeControlsOf(arguments_.routeMode).radio);
        // The radio's enabled state in the view decides availability, so the command refuses
        // exactly the modes the window would grey out.
        if (!s.view->IsEnabled(radio)) {
            fail(kExitConnectFailed, Filled("cli_route_mode_unavailable",
                                            "The route mode # is not available "
                                            "for this server.",
                                            RouteModeText(arguments_.routeMode)));
            return;
        }
        s.controller->OnRouteModeClick(arguments_.routeMode);
    }
    if (!arguments_.json) {
        env_.out(Shown(s.rows[s.row].name));
    }
    s.controller->OnConnectClick();
    // OnConnectClick may already end the run synchronously, as a refusal does, so the follow-up
    // check runs only while the run is still open.
    if (!finished_) {
        AfterEngineReports();
    }
}

void CliRunner::AfterEngineReports() {
    // Runs after every drain. Before settling it waits for Connected or Idle. Once Connected it
    // reports success but does not finish, so a connect command keeps running while the tunnel is
    // up, and it ends with kExitOk only when the state later returns to Idle.
    if (!connect_ || finished_) {
        return;
    }
    Attempt& s = *connect_;
    const ConnectionController& c = *s.controller;
    if (!s.settled) {
        if (c.State() == ConnectionState::Connected) {
            s.settled = true;
            TunnelNote note;
            note.server = c.ConnectedServerName();
            note.area = c.ConnectedServerArea();
            note.protocol = c.Protocol();
            note.routeMode = c.RouteModeIndex();
            // env_.now can replace the clock; otherwise the wall clock in seconds is used.
            note.since = env_.now ? env_.now() : QDateTime::currentSecsSinceEpoch();
            note.address = QString::fromLatin1(c.TunnelAddress());
            // A tunnel address that is not dotted IPv4 is left out, because ReadTunnelNote would
            // otherwise reject the whole note.
            if (!IsDottedIpv4(note.address)) {
                note.address.clear();
            }
            note.pid = getpid();
            if (!WriteTunnelNote(env_.stateFile, note)) {
                WriteLog(QStringLiteral("cli: the tunnel note cannot be written"));
            }
            QJsonObject json;
            json[QStringLiteral("state")] = QStringLiteral("connected");
            json[QStringLiteral("server")] = note.server;
            json[QStringLiteral("protocol")] = ProtocolName(note.protocol);
            json[QStringLiteral("route_mode")] = RouteModeArgumentName(note.routeMode);
            json[QStringLiteral("address")] = note.address;
            json[QStringLiteral("since")] = note.since;
            Print(json, WithName(T("str_connect_ok", "Connected"),
                                 JoinList({Shown(note.server), ProtocolText(note.protocol),
                                           RouteModeText(note.routeMode)})) +
                            QLatin1Char(' ') + note.address);
            if (env_.settled) {
                env_.settled(kExitOk);
            }
        } else if (c.State() == ConnectionState::Idle) {
            // Nothing under way: every attempt the window's rules allow has failed. The error
            // line holds the last attempt's reason when its engine named one.
            s.settled = true;
            Fail(kExitConnectFailed,
                 s.lastError.isEmpty() ? T("cli_connect_failed", "The connection failed.")
                                       : s.lastError,
                 c.FailureReason());
            if (env_.settled) {
                env_.settled(kExitConnectFailed);
            }
        }
        return;
    }
    if (c.State() == ConnectionState::Idle) {
        // The tunnel ended: ended from another command, dropped, or the service went.
        if (std::optional<TunnelNote> note = ReadTunnelNote(env_.stateFile);
            note && note->pid == getpid()) {
            QFile::remove(env_.stateFile);
        }
        if (!arguments_.json) {
            // The service's leaving is said: its next start cleans the tunnel up.
            env_.out(Lang(c.ServiceAway() ? QString::fromLatin1(kServiceGone)
                                          : QStringLiteral("str_un_connected")));
        }
        Finish(kExitOk);
    }
}

}  // namespace rideze::cli
