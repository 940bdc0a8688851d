/*
 * Sets up and tears down the network pieces that tunnel tests need and drives the service from a
 * test. SecondLink adds a second veth link between a client and a server namespace, moves the
 * client's default route and addresses over to it, and can move them back. RoutesFollowMode and
 * ReconnectedAfter check routes and event sequences. TunnelFixture must run StartService first,
 * which starts the private bus, the helper and a named client connection; Engine, Connect,
 * Disconnect and StartCaller all go through that bus, and StopService takes them down in reverse
 * order.
 */
#include "TunnelFixture.h"

#include <QDir>
#include <QFile>
#include <sstream>
#include <utility>
#include <vector>

#include "engines/routes/RouteTable.h"
#include "support/AccountServiceProcess.h"
#include "support/EventsUntil.h"
#include "support/NetnsFixture.h"

namespace rideze::test {

namespace {

// Runs the commands in order and stops at the first one that fails, returning its output. An empty
// string means every command succeeded, and an empty list succeeds too.
std::string RunAll(const std::vector<std::vector<std::string>>& commands) {
    for (const std::vector<std::string>& command : commands) {
        const CommandResult result = RunCommand(command);
        if (result.exitCode != 0) {
            return result.output;
        }
    }
    return {};
}

}  // namespace

SecondLink::SecondLink(std::string clientNs, std::string serverNs)
    : clientNs_(std::move(clientNs)), serverNs_(std::move(serverNs)) {
    // Any failure is kept in error_ as the failing command's output, and the commands after it are
    // not run.
    error_ = RunAll({{"ip", "-n", clientNs_, "link", "add", kDevice, "type", "veth", "peer", "name",
                      "rzroam1", "netns", serverNs_},
                     {"ip", "-n", clientNs_, "addr", "add", "192.168.78.2/24", "dev", kDevice},
                     {"ip", "-n", serverNs_, "addr", "add", "192.168.78.1/24", "dev", "rzroam1"},
                     {"ip", "-n", serverNs_, "link", "set", "rzroam1", "up"},
                     {"ip", "-n", clientNs_, "link", "set", kDevice, "up"}});
}

SecondLink::~SecondLink() {
    // Deleting one end of the pair deletes both.
    RunCommand({"ip", "-n", clientNs_, "link", "del", kDevice});
}

// Returns an empty string on success, otherwise the output of the first command that failed.
std::string SecondLink::MoveFrom(const std::string& firstLink) {
    // "2: rzc-1 inet 10.77.0.2/24 brd … scope global rzc-1\ …"
    const CommandResult shown =
        RunCommand({"ip", "-n", clientNs_, "-4", "-o", "addr", "show", "dev", firstLink});
    if (shown.exitCode != 0) {
        return shown.output;
    }
    // Cleared so that a second move does not restore addresses from an earlier one.
    firstAddresses_.clear();
    std::istringstream lines(shown.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word == "inet" && words >> word) {
                firstAddresses_.push_back(word);
                break;
            }
        }
    }
    // The default route moves to the second link before the first link loses its addresses, so the
    // namespace has a default route at every step.
    return RunAll({{"ip", "-n", clientNs_, "route", "replace", "default", "via", "192.168.78.1",
                    "dev", kDevice},
                   {"ip", "-n", clientNs_, "addr", "flush", "dev", firstLink},
                   {"ip", "-n", clientNs_, "link", "set", firstLink, "down"}});
}

// Removing the veth end also removes its peer in the server namespace. The addresses are added
// back before the default route so the gateway is reachable on firstLink again.
std::string SecondLink::MoveBack(const std::string& firstLink, const std::string& gateway) {
    std::vector<std::vector<std::string>> commands = {
        {"ip", "-n", clientNs_, "link", "del", kDevice},
        {"ip", "-n", clientNs_, "link", "set", firstLink, "up"}};
    for (const std::string& address : firstAddresses_) {
        commands.push_back({"ip", "-n", clientNs_, "addr", "add", address, "dev", firstLink});
    }
    commands.push_back({"ip", "-n", clientNs_, "route", "replace", "default", "via", gateway});
    return RunAll(commands);
}

// True only if a "reconnecting:" event comes first and a later "connected" follows it. For
// example, with events ["connected", "reconnecting:x", "connected"], from 0 gives true and from 2
// gives false. A from beyond the end gives false.
bool ReconnectedAfter(const QStringList& events, qsizetype from) {
    bool lost = false;
    for (const QString& event : events.mid(from)) {
        lost = lost || event.startsWith(QLatin1String("reconnecting:"));
        if (lost && event == QLatin1String("connected")) {
            return true;
        }
    }
    return false;
}

namespace {
constexpr char kConnectionName[] = "tunnel-test";
constexpr std::size_t kHomeRouteCount = 7456;
}  // namespace

::testing::AssertionResult RoutesFollowMode(NamespaceState& state, int mode,
                                            const std::string& tunnelDevice,
                                            const std::string& plainDevice,
                                            std::size_t routesBefore) {
    // In abroad mode the home address is expected to go out the plain device, and in every other
    // mode through the tunnel. The abroad address always goes through the tunnel.
    const std::string homeDevice = mode == kRouteAbroad ? plainDevice : tunnelDevice;
    // Outside global mode, the main table must grow by at least kHomeRouteCount over routesBefore.
    // In global mode it must not. For example, with routesBefore 10 in global mode, 7466 routes
    // would fail.
    const bool tableApplied = mode != kRouteGlobal;
    const bool followed = EventsUntil(
        [&] {
            return state.DeviceFor(kHomeAddress) == homeDevice &&
                   (state.MainRouteCount() >= routesBefore + kHomeRouteCount) == tableApplied &&
                   state.DeviceFor(kAbroadAddress) == tunnelDevice;
        },
        15000);
    if (followed) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "home through " << state.DeviceFor(kHomeAddress) << ", abroad through "
           << state.DeviceFor(kAbroadAddress) << ", " << state.MainRouteCount() << " routes";
}

// The namespace and OpenVPN path are kept so StartHelper can start the helper again with the same
// settings.
void TunnelFixture::StartService(const std::string& netns, const QString& tapOpenVpn) {
    netns_ = netns;
    tapOpenVpn_ = tapOpenVpn;
    ASSERT_TRUE(QDir().mkpath(dir.File("route")));
    ASSERT_TRUE(QFile::link(RIDEZE_ROUTE_TOOL, dir.File("route/rideze-route")));
    for (const char* file : {kAddRouteFile, kDeleteRouteFile, kChinaRouteFile}) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(RIDEZE_ROUTE_DATA "/") + file,
                                dir.File(QStringLiteral("route/") + file)));
    }
    UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
    // Unprivileged callers reach the bus's socket below the workspace.
    QFile::setPermissions(dir.Path(),
                          QFile::permissions(dir.Path()) | QFile::ExeGroup | QFile::ExeOther);
    ASSERT_TRUE(bus_.Start(dir.File("bus"))) << bus_.Error();
    // An ASSERT failure inside StartHelper returns only from StartHelper, so the client connection
    // below is still attempted.
    StartHelper();
    client_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(bus_.Address(), QString::fromLatin1(kConnectionName)));
    ASSERT_TRUE(client_->isConnected());
}

void TunnelFixture::StopService() {
    // The engine goes first because its bus callback dereferences client_. The named connection
    // stays registered in Qt until disconnectFromBus, so it is removed before a later StartService
    // reuses the name.
    engine_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnectionName));
    helper_.reset();
}

// Replaces any running helper. The options come from the fixture's fields as they stand at call
// time.
void TunnelFixture::StartHelper() {
    helper_ = std::make_unique<HelperProcess>();
    HelperProcess::Options options;
    options.busAddress = bus_.Address();
    options.appDir = dir.Path();
    options.runDir = dir.File("run");
    options.tapOpenVpn = tapOpenVpn_;
    options.netns = netns_;
    options.logPath = dir.File("helper.log");
    options.tunnelUser = tunnelUser_;
    options.tunnelGroup = tunnelGroup_;
    options.cgroup2 = cgroup2_;
    ASSERT_TRUE(helper_->Start(options)) << helper_->Error() << dir.Read("helper.log").data();
}

// Built lazily on first use and reused afterwards. Each bus() call dereferences client_, so
// StartService must have run first.
RemoteTunnelEngine& TunnelFixture::Engine() {
    if (!engine_) {
        RemoteEnvironment environment;
        environment.bus = [this] { return *client_; };
        // What OpenVPN prints reaches "openvpn.log" of the workspace, as the user's own log.
        environment.log = [this](const QByteArray& data, bool fresh) {
            QFile log(dir.File("openvpn.log"));
            if (log.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate
                               : QIODevice::WriteOnly | QIODevice::Append)) {
                log.write(data);
            }
        };
        environment.language = [] { return QStringLiteral("eng"); };
        engine_ = std::make_unique<RemoteTunnelEngine>(reports_, std::move(environment));
    }
    return *engine_;
}

bool TunnelFixture::Connect(const ConnectionRequest& request, const QString& upEvent,
                            int timeoutMs) {
    reports_.Clear();
    Engine().Start(request);
    // Stops waiting early if the session ends without upEvent. The result then depends only on
    // whether upEvent arrived.
    EventsUntil([&] { return reports_.Has(upEvent) || reports_.Ended(); }, timeoutMs);
    return reports_.Has(upEvent);
}

bool TunnelFixture::WaitEnded(int timeoutMs) {
    return EventsUntil([this] { return reports_.Ended(); }, timeoutMs);
}

bool TunnelFixture::Disconnect() {
    Engine().Stop();
    return WaitEnded();
}

std::string TunnelFixture::Failure() const {
    return reports_.Events().join(" | ").toStdString() + "\n" +
           dir.Read("helper.log").toStdString();
}

// On success, returns the running client and leaves its "connected:" line in line. Otherwise it
// returns nullptr with the last line read, or an empty line if nothing was read.
std::shared_ptr<ChildProcess> TunnelFixture::StartCaller(const ConnectionRequest& request,
                                                         std::string& line) {
    PipeFds out;
    if (!MakePipe(out)) {
        return nullptr;
    }
    SpawnRequest start;
    start.program = QStringLiteral(RIDEZE_TUNNEL_CLIENT);
    start.arguments = {bus_.Address(),
                       request.address,
                       request.port.isEmpty() ? QStringLiteral("0") : request.port,
                       QString::number(WireValue(request.protocol)),
                       QString::number(request.routeMode),
                       QString::fromUtf8(request.user)};
    start.stdoutFd = out.writeFd;
    // The password goes through the environment, never on a command line.
    qputenv("RIDEZE_TUNNEL_PASSWORD", request.password);
    // The password variable is set only around the spawn and removed right after, so later
    // children do not inherit it.
    std::shared_ptr<ChildProcess> caller = SpawnProcess(start);
    qunsetenv("RIDEZE_TUNNEL_PASSWORD");
    // The parent closes its write end so that reads see end-of-file once the child exits instead
    // of waiting out the timeout.
    CloseFd(out.writeFd);
    line.clear();
    // Reads at most 30 lines, waiting up to 60 seconds for each. An empty line means a timeout or
    // end of output and stops the loop. rfind(prefix, 0) == 0 tests whether the line starts with
    // the prefix.
    for (int i = 0; caller != nullptr && i < 30 && line.rfind("connected:", 0) != 0; ++i) {
        line = ReadLineFrom(out.readFd, 60000);
        if (line.empty()) {
            break;
        }
    }
    CloseFd(out.readFd);
    // A client that never reported "connected:" is terminated and reaped before returning, so no
    // process outlives the call.
    if (caller != nullptr && line.rfind("connected:", 0) != 0) {
        caller->Terminate();
        caller->Wait(10000);
        return nullptr;
    }
    return caller;
}

}  // namespace rideze::test
