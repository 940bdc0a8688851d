#include "TunnelFixture.h"

#include <QDir>
#include <QFile>

#include "engines/routes/RouteTable.h"
#include "support/AccountServiceProcess.h"
#include "support/EventsUntil.h"

namespace rideze::test {

namespace {
constexpr char kConnectionName[] = "tunnel-test";
constexpr std::size_t kHomeRouteCount = 7456;
}  // namespace

::testing::AssertionResult RoutesFollowMode(NamespaceState& state, int mode,
                                            const std::string& tunnelDevice,
                                            const std::string& plainDevice,
                                            std::size_t routesBefore) {
    const std::string homeDevice = mode == kRouteAbroad ? plainDevice : tunnelDevice;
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
    StartHelper();
    client_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(bus_.Address(), QString::fromLatin1(kConnectionName)));
    ASSERT_TRUE(client_->isConnected());
}

void TunnelFixture::StopService() {
    engine_.reset();
    client_.reset();
    QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnectionName));
    helper_.reset();
}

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
    ASSERT_TRUE(helper_->Start(options)) << helper_->Error() << dir.Read("helper.log").data();
}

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
    std::shared_ptr<ChildProcess> caller = SpawnProcess(start);
    qunsetenv("RIDEZE_TUNNEL_PASSWORD");
    CloseFd(out.writeFd);
    line.clear();
    for (int i = 0; caller != nullptr && i < 30 && line.rfind("connected:", 0) != 0; ++i) {
        line = ReadLineFrom(out.readFd, 60000);
        if (line.empty()) {
            break;
        }
    }
    CloseFd(out.readFd);
    if (caller != nullptr && line.rfind("connected:", 0) != 0) {
        caller->Terminate();
        caller->Wait(10000);
        return nullptr;
    }
    return caller;
}

}  // namespace rideze::test
