#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "CliArgs.h"
#include "core/Catalogue.h"
#include "core/LatencyProbe.h"
#include "core/Protocol.h"
#include "core/ServerList.h"
#include "core/Settings.h"
#include "engines/remote/HelperCalls.h"

namespace rideze::cli {

// What the commands reach beyond themselves. The program fills it from the machine; tests give
// a private bus, their own files and no terminal.
struct CliEnvironment {
    // The bus rideze-helper is on (the system bus).
    std::function<QDBusConnection()> bus = [] { return QDBusConnection::systemBus(); };
    // Standard output and error, one text each call (a line break is added).
    std::function<void(const QString& line)> out;
    std::function<void(const QString& line)> err;
    // Asks on the terminal (without echo when `secret`); nullopt when there is no terminal.
    std::function<std::optional<QByteArray>(const QString& prompt, bool secret)> ask;
    // The user's settings as the window program reads them.
    ClientSettings settings;
    // login --password-stdin: the password read before the command runs.
    std::optional<QByteArray> password;
    // The browser proxy snapshot the settings' proxy mode may refer to.
    QByteArray browserProxy;
    bool ipsecAllowed = true;
    // Whether this process may open ICMP sockets; otherwise the service probes.
    bool localProbes = false;
    ProbeTiming probeTiming;
    // Where the connect command notes what the service does not know about the tunnel.
    QString stateFile;
    // Seconds since the epoch.
    std::function<qint64()> now;
    // Called once a connect has its answer (connected or failed) with the exit code; the
    // process that holds the tunnel goes on until it ends.
    std::function<void(int exitCode)> settled;
};

// The connect command's note of the tunnel it made, for status. Written atomically, 0600.
struct TunnelNote {
    QString server;
    QString area;
    Protocol protocol = Protocol::None;
    int routeMode = -1;
    qint64 since = 0;
    QString address;
    qint64 pid = 0;
};
bool WriteTunnelNote(const QString& path, const TunnelNote& note);
// nullopt when the file is missing or any value in it is not one the program writes.
std::optional<TunnelNote> ReadTunnelNote(const QString& path);

// ISO 8601 in the local time zone with its offset, "2027-01-15T08:00:00+08:00".
QString TimeWithOffset(qint64 msSinceEpoch);

// What status says of a tunnel's time (`sinceMs`, ms since the epoch; 0: not known) and
// traffic (nullopt: not told), into `json` and as lines for a person.
void DescribeTunnelDetails(qint64 sinceMs, const std::optional<TunnelDetails>& details,
                           QJsonObject& json, QStringList& lines);

// The default place of the note: the user's runtime folder.
QString DefaultStateFile();

// Runs one command on the caller's thread, which must run a Qt event loop; `done` gets the
// exit code once, after the command's output.
class CliRunner final : public QObject {
    Q_OBJECT

public:
    explicit CliRunner(CliEnvironment& environment);
    ~CliRunner() override;

    void Run(const Arguments& arguments, std::function<void(int exitCode)> done);

private:
    struct Attempt;

    void Finish(int code);
    // `reason`: the language key of why a connect failed, for --json ("reason").
    void Fail(int code, const QString& message, const QString& reason = {});
    void Print(const QJsonObject& json, const QString& text);

    // The login exchange with the settings' credentials (asking for what is missing when a
    // terminal is there). nullopt after Fail.
    struct LoginAnswer {
        QString answer;
        ServerCatalogue catalogue;
        QByteArray user;
        QByteArray password;
    };
    std::optional<LoginAnswer> Login(bool askAlways);
    // The service's State; nullopt after Fail (kExitServiceDenied when the call failed,
    // kExitFailure when its answer cannot be read).
    std::optional<HelperState> QueryState();

    void RunStatus();
    void RunServers();
    void RunConnect();
    void RunDisconnect();
    void RunLoginCommand();
    // Prints the list's rows, each with its result in `probed` (by address) when it has one.
    void PrintServers(ServerList& servers, const std::map<std::uint32_t, EchoResult>& probed);
    // Probes `addresses` as the window does, then calls `done` with the results by address, on
    // this thread.
    void ProbeRows(std::vector<std::uint32_t> addresses,
                   std::function<void(const std::map<std::uint32_t, EchoResult>&)> done);
    // connect: the server's row is chosen; the window's steps follow.
    void ConnectTo(const LoginAnswer& answer, QList<ServerRow> rows, int row);
    void ConnectFailed(int code, const QString& message);
    void WaitForIdle(int remainingPolls);
    void AfterEngineReports();

    CliEnvironment& env_;
    Arguments arguments_;
    std::function<void(int)> done_;
    bool finished_ = false;
    std::unique_ptr<Attempt> connect_;
};

}  // namespace rideze::cli
