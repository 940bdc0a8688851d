// Every end of an attempt takes back what its start made: each engine in each route mode, ended
// each way an attempt can end, leaves the client namespace's links, addresses, routes of every
// table and rules as they were before it, and none of its programs running. The engines run
// for real around stand-ins for the tunnel programs, with the real route tool and the shipped
// route files (7,456 routes in mode 0).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/Connection.h"
#include "engines/dialup/Dialer.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "engines/routes/RouteTable.h"
#include "platform/tunnels/LinuxDialup.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"
#include "support/NamespaceState.h"
#include "support/NetnsFixture.h"

namespace rideze {
namespace {

using test::Eventually;
using test::RunCommand;

enum class Engine { Pptp, L2tp, OpenVpn };
enum class End { Refused, NoAnswer, KernelRefusal, Abort, Drop };

// Feeds the suite's name generator, so each engine gives a fixed part of a case name.
const char* NameOf(Engine engine) {
    switch (engine) {
        case Engine::Pptp:
            return "Pptp";
        case Engine::L2tp:
            return "L2tp";
        case Engine::OpenVpn:
            return "OpenVpn";
    }
    // Reached only for a value outside the enum, and gives an empty name part.
    return "";
}

const char* NameOf(End end) {
    switch (end) {
        case End::Refused:
            return "Refused";
        case End::NoAnswer:
            return "NoAnswer";
        case End::KernelRefusal:
            return "KernelRefusal";
        case End::Abort:
            return "Abort";
        case End::Drop:
            return "Drop";
    }
    return "";
}

// The stand-in openvpn's script for each end (tests/support/FakeOpenVpn.cpp): what openvpn
// puts in place before it, as the real one would.
QByteArray OpenVpnScript(End end) {
    const QByteArray up =
        "listen\nask\n"
        "run ip addr add 10.8.0.6/24 dev rideze0 && ip link set rideze0 up && "
        "ip route add 10.99.0.0/16 dev rideze0 && ip route add 0.0.0.0/1 dev rideze0 && "
        "ip route add 128.0.0.0/1 dev rideze0\n";
    // Refused and NoAnswer fail before anything is put in place. Abort stays in hang after listen
    // until the test aborts. Drop reports CONNECTED, then hangs until the test kills it.
    switch (end) {
        case End::Refused:
            return "listen\nask\nprint AUTH_FAILED\nexit 1\n";
        case End::NoAnswer:
            return "listen\nprint TLS Error: TLS key negotiation failed to occur within 60 "
                   "seconds\nwait-stop\n";
        case End::KernelRefusal:
            return up +
                   "print ERROR: Linux route add command failed: external program exited "
                   "with error status: 2\nwait-stop\n";
        case End::Abort:
            return "listen\nhang\n";
        case End::Drop:
            return up +
                   "print Initialization Sequence Completed\n"
                   "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nhang\n";
    }
    return {};
}

using Case = std::tuple<Engine, int, End>;

class AttemptEndsTest : public test::AppFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        // Cases are skipped, not failed, where namespaces cannot be made. TearDown still runs
        // then, which works because made_ stays false and routes_ is never null.
        if (const std::string why = test::NetnsUnavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        // The pid in the name keeps parallel runs apart. The delete before add ignores its result;
        // it only matters when a crashed earlier run with the same pid left its namespace.
        ns_ = "rideze-ends-" + std::to_string(::getpid());
        RunCommand({"ip", "netns", "del", ns_});  // a crashed run's of the same pid
        ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        // Set only once the namespace exists, so TearDown deletes only what SetUp made.
        made_ = true;
        // The way out of a client machine: an uplink whose gateway is the default route.
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"link", "add", "up0", "type", "veth", "peer", "name", "up1"},
                 {"link", "set", "up1", "up"},
                 {"link", "set", "up0", "up"},
                 {"addr", "add", "192.168.77.2/24", "dev", "up0"},
                 {"route", "add", "default", "via", "192.168.77.1"},
                 // openvpn's device outlives its tunnels; pppd's comes with the link.
                 {"tuntap", "add", "dev", "rideze0", "mode", "tun"}}) {
            // Each command is run as ip -n ns_ so it acts inside the namespace. A failing one ends
            // SetUp with ip's output.
            std::vector<std::string> argv{"ip", "-n", ns_};
            argv.insert(argv.end(), command.begin(), command.end());
            const test::CommandResult result = RunCommand(argv);
            ASSERT_EQ(result.exitCode, 0) << result.output;
        }
        inside_ = std::make_unique<test::ScopedNetns>(ns_);
        ASSERT_EQ(inside_->Error(), "");
        // The snapshot itself is taken in the test body, after all of this, so the uplink, default
        // route and rideze0 belong to the before state.
        state_ = std::make_unique<test::NamespaceState>(ns_, std::vector<std::string>{"rideze0"});

        for (const char* folder : {"route", "ppp", "run", "openvpn"}) {
            ASSERT_TRUE(QDir().mkpath(dir.File(QString::fromLatin1(folder))));
        }
        // The route tool is linked but the route files are copied, so route/ holds the shipped
        // data next to the tool.
        ASSERT_TRUE(QFile::link(RIDEZE_ROUTE_TOOL, dir.File("route/rideze-route")));
        for (const char* file : {kAddRouteFile, kDeleteRouteFile, kChinaRouteFile}) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(RIDEZE_ROUTE_DATA "/") + file,
                                    dir.File(QStringLiteral("route/") + file)));
        }
        for (const char* program : {"pppd", "pptp", "xl2tpd"}) {
            ASSERT_TRUE(QFile::link(QStringLiteral(RIDEZE_FAKEPPP_DIR "/") + program,
                                    dir.File(QStringLiteral("ppp/") + program)));
        }
        // An empty ppp/make-device file is written.
        dir.Write("ppp/make-device", "");
        ASSERT_TRUE(QFile::link(RIDEZE_FAKE_OPENVPN, dir.File("openvpn/openvpn")));
        QFile openVpnTemplate(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        ASSERT_TRUE(openVpnTemplate.open(QIODevice::ReadOnly));
        dir.Write("openvpn/template.ovpn", openVpnTemplate.readAll());
    }

    // Engines go first so their ends can run. Then the route tool gets up to 15000 ms to finish
    // before the namespace scope ends and the namespace is deleted.
    void TearDown() override {
        dialer_.reset();
        openVpn_.reset();
        dialup_.reset();
        routes_->WaitForTool(15000);
        inside_.reset();
        if (made_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    TunnelEngine& Make(Engine engine, End end) {
        if (engine == Engine::OpenVpn) {
            dir.Write("openvpn/fake-openvpn.script", OpenVpnScript(end));
            OpenVpnEnvironment environment;
            environment.routes = routes_;
            // /bin/false as the tap tool, since rideze0 already exists from SetUp.
            environment.tapTools.openvpn = QStringLiteral("/bin/false");  // the device is there
            openVpn_ = std::make_unique<OpenVpnProcess>(reports_, environment);
            return *openVpn_;
        }
        DialPaths paths;
        paths.runDir = dir.File("run/");
        // For KernelRefusal the PPP device path names a file dir never makes, so it cannot be
        // opened. Every other end uses /dev/null, and KernelRefusal keeps the success scenario.
        paths.devPpp = end == End::KernelRefusal ? dir.File("no-ppp") : QStringLiteral("/dev/null");
        paths.hostsFile = dir.Write("hosts", "127.0.0.1 localhost\n");
        paths.pppd = dir.File("ppp/pppd");
        paths.pptp = dir.File("ppp/pptp");
        paths.xl2tpd = dir.File("ppp/xl2tpd");
        paths.programTimeoutMs = 5000;
        const char* scenario = "success";
        switch (end) {
            case End::Refused:
                scenario = "authfail";
                break;
            case End::NoAnswer:
                scenario = "noanswer";
                break;
            case End::Abort:
                scenario = "hold";
                break;
            case End::Drop:
                scenario = "drop";
                break;
            case End::KernelRefusal:
                break;
        }
        dir.Write("ppp/scenario", scenario);
        dialup_ = std::make_unique<LinuxDialupService>(paths);
        DialerEnvironment environment;
        environment.service = dialup_.get();
        environment.routes = routes_;
        environment.templatePath = QStringLiteral(RIDEZE_DIALUP_TEMPLATE);
        environment.phonebookPath = dir.File("run/rideze.dll");
        // The service, IPsec and hosts hooks report success without acting, so only the dialup
        // service and the route tables touch the namespace.
        environment.ensureService = [](const QString&) { return true; };
        environment.ensureIpsecServices = [] { return true; };
        environment.writeHostsEntry = [](const QString&) { return true; };
        dialer_ = std::make_unique<Dialer>(reports_, environment);
        return *dialer_;
    }

    // True while either engine still has an attempt. The test waits for this as well as for the
    // recorded end.
    bool Running() const {
        return (dialer_ && dialer_->AttemptRunning()) || (openVpn_ && openVpn_->AttemptRunning());
    }

    // Every program the stand-ins started: the PPP ones write theirs down, openvpn's its own.
    std::vector<int> Programs() {
        // Each two-word line of ppp/pids gives its second word as a pid; "pppd 4321" gives 4321.
        // Other lines, such as the empty one after the last newline, are skipped.
        std::vector<int> pids;
        for (const QByteArray& line : dir.Read("ppp/pids").split('\n')) {
            if (const QList<QByteArray> words = line.split(' '); words.size() == 2) {
                pids.push_back(words[1].toInt());
            }
        }
        // A missing or unreadable pid file parses as 0 and adds nothing. Because this pid is
        // appended last, back() is openvpn's.
        if (const int pid = dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt(); pid > 0) {
            pids.push_back(pid);
        }
        return pids;
    }

    std::string ns_;
    bool made_ = false;
    std::unique_ptr<test::ScopedNetns> inside_;
    std::unique_ptr<test::NamespaceState> state_;
    std::shared_ptr<RouteTables> routes_ = std::make_shared<RouteTables>();
    test::EngineRecorder reports_;
    std::unique_ptr<LinuxDialupService> dialup_;
    std::unique_ptr<Dialer> dialer_;
    std::unique_ptr<OpenVpnProcess> openVpn_;
};

TEST_P(AttemptEndsTest, LeavesTheNamespaceAsItFoundIt) {
    const auto [engine, routeMode, end] = GetParam();
    // Taken before Start, so every change the attempt makes shows up against it.
    const std::string before = state_->Snapshot();

    ConnectionRequest request;
    request.address = QStringLiteral("10.1.2.3");
    request.port = QStringLiteral("1194");
    request.protocol = engine == Engine::Pptp   ? Protocol::Pptp
                       : engine == Engine::L2tp ? Protocol::L2tp
                                                : Protocol::OvpnUdp;
    request.routeMode = routeMode;
    request.user = "alice";
    request.password = "s3cret";
    request.ipsecAllowed = false;
    TunnelEngine& tunnel = Make(engine, end);
    tunnel.Start(request);

    // Joins the recorded engine events for failure messages.
    const auto trace = [this] { return reports_.Events().join(" | ").toStdString(); };
    if (end == End::Abort) {
        // In the middle of the attempt: the tunnel program runs and has not answered yet.
        ASSERT_TRUE(Eventually([this] { return !Programs().empty(); }, 15000)) << trace();
        tunnel.Abort();
    } else if (end == End::Drop) {
        ASSERT_TRUE(Eventually([this] { return reports_.Has("connected"); }, 15000)) << trace();
        if (engine == Engine::OpenVpn) {
            ASSERT_EQ(::kill(Programs().back(), SIGKILL), 0);
        } else {
            dir.Write("ppp/drop", "");
        }
    }
    // Up to 30000 ms for the end to be reported and the attempt to stop. Only Drop ever reached
    // connected.
    ASSERT_TRUE(Eventually([&] { return reports_.Ended() && !Running(); }, 30000)) << trace();
    EXPECT_EQ(reports_.Has("connected"), end == End::Drop) << trace();

    // The links, addresses, routes and rules must come back to the snapshot taken before Start.
    EXPECT_TRUE(state_->Becomes(before)) << trace();
    // Every recorded pppd, pptp, xl2tpd or openvpn pid must be gone.
    for (const int pid : Programs()) {
        EXPECT_TRUE(Eventually([pid] { return test::ProcessGone(pid); }))
            << "process " << pid << " still runs; " << trace();
    }
}

// 3 engines × 3 route modes × 5 ends gives 45 cases.
INSTANTIATE_TEST_SUITE_P(
    EnginesModesEnds, AttemptEndsTest,
    ::testing::Combine(::testing::Values(Engine::Pptp, Engine::L2tp, Engine::OpenVpn),
                       ::testing::Values(kRouteAbroad, kRouteGlobal, kRouteSpecified),
                       ::testing::Values(End::Refused, End::NoAnswer, End::KernelRefusal,
                                         End::Abort, End::Drop)),
    [](const auto& param) {
        // Names such as "Pptp" + "Mode" + the route mode's number + "Drop".
        return std::string(NameOf(std::get<0>(param.param))) + "Mode" +
               std::to_string(std::get<1>(param.param)) + NameOf(std::get<2>(param.param));
    });

}  // namespace
}  // namespace rideze
