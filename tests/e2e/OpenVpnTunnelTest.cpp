// The OpenVPN engine with the real openvpn against real servers: the lab's server namespace
// runs a UDP and a TCP server, the engine runs in the lab's client namespace, and traffic to
// the host behind the servers shows whether the tunnel carries it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "core/SessionKick.h"
#include "engines/openvpn/ClientConfig.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "engines/routes/RouteTable.h"
#include "platform/Process.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/OpenVpnLab.h"

namespace rideze {
namespace {

using test::CommandResult;
using test::Eventually;
using test::RunCommand;

// Names resolve from files of the test's own until the scope ends: the calling thread moves
// into a mount namespace of its own, in which `hosts` and `resolvConf` cover the machine's
// /etc/hosts and /etc/resolv.conf. Programs the thread starts meanwhile see the same.
class ScopedPrivateNames {
public:
    ScopedPrivateNames(const QString& hosts, const QString& resolvConf)
        : saved_(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (saved_ < 0 || unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare: ") + strerror(errno);
            return;
        }
        entered_ = true;
        // Private first, so nothing mounted here reaches the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(QFile::encodeName(hosts).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) !=
                0 ||
            mount(QFile::encodeName(resolvConf).constData(), "/etc/resolv.conf", nullptr, MS_BIND,
                  nullptr) != 0) {
            error_ = std::string("mount: ") + strerror(errno);
        }
    }
    ~ScopedPrivateNames() {
        if (entered_) {
            setns(saved_, CLONE_NEWNS);
        }
        if (saved_ >= 0) {
            close(saved_);
        }
    }
    ScopedPrivateNames(const ScopedPrivateNames&) = delete;
    ScopedPrivateNames& operator=(const ScopedPrivateNames&) = delete;

    const std::string& Error() const { return error_; }

private:
    int saved_;
    bool entered_ = false;
    std::string error_;
};

class OpenVpnTunnelTest : public test::AppFixture {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        const QString openvpn = QStandardPaths::findExecutable(
            QStringLiteral("openvpn"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (openvpn.isEmpty()) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        lab_ = std::make_unique<test::OpenVpnLab>();
        ASSERT_EQ(lab_->Error(), "");

        QFile templateFile(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        ASSERT_TRUE(templateFile.open(QIODevice::ReadOnly));
        dir.Write("openvpn/template.ovpn", templateFile.readAll());
        ASSERT_TRUE(
            QFile::copy(QString::fromStdString(lab_->CaFile()), dir.File("openvpn/ca.crt")));
        ASSERT_TRUE(QFile::link(openvpn, dir.File("openvpn/openvpn")));
        ASSERT_TRUE(QDir().mkpath(dir.File("route")));
        ASSERT_TRUE(QFile::link(RIDEZE_ROUTE_TOOL, dir.File("route/rideze-route")));
        for (const char* file : {kAddRouteFile, kDeleteRouteFile, kChinaRouteFile}) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(RIDEZE_ROUTE_DATA "/") + file,
                                    dir.File(QStringLiteral("route/") + file)));
        }

        inside_ = std::make_unique<test::ScopedNetns>(lab_->ClientNs());
        ASSERT_EQ(inside_->Error(), "");
    }

    void TearDown() override {
        engine_.reset();
        routes_->WaitForTool(10000);
        inside_.reset();
        lab_.reset();
    }

    OpenVpnProcess& Engine() {
        if (!engine_) {
            OpenVpnEnvironment environment;
            environment.routes = routes_;
            engine_ = std::make_unique<OpenVpnProcess>(reports_, environment);
        }
        return *engine_;
    }

    void Request(const QString& protocol, int routeMode) {
        ConnectionRequest request;
        request.address = QString::fromStdString(lab_->ServerAddress());
        request.protocol = ProtocolIndex(protocol);
        const bool udp = protocol.startsWith(QLatin1String("OVPN-UDP"));
        request.port = QString::number(udp ? lab_->UdpPort() : lab_->TcpPort());
        request.routeMode = routeMode;
        request.user = QByteArray::fromStdString(lab_->User());
        request.password =
            password_.isNull() ? QByteArray::fromStdString(lab_->Password()) : password_;
        request_ = request;
    }

    // Starts an attempt and waits for the tunnel or the end; true when the tunnel is up.
    bool Connect(const QString& protocol, int routeMode, int timeoutMs = 30000) {
        reports_.Clear();
        Request(protocol, routeMode);
        Engine().StartConnect(request_);
        Eventually([this] { return reports_.Has("status:str_connect_ok") || reports_.Ended(); },
                   timeoutMs);
        return reports_.Has("status:str_connect_ok");
    }

    bool WaitEnded(int timeoutMs = 30000) {
        return Eventually([this] { return reports_.Ended() && !Engine().AttemptRunning(); },
                          timeoutMs);
    }

    // The tunnel taken down by the user; true when the engine reported the end.
    bool Disconnect() {
        Engine().StartStop();
        const bool ended = WaitEnded();
        routes_->WaitForTool(10000);
        return ended;
    }

    std::string Ip(const std::vector<std::string>& words) {
        std::vector<std::string> args{"-n", lab_->ClientNs()};
        args.insert(args.end(), words.begin(), words.end());
        return test::IpQuery(args);
    }

    // Addresses and routes of the client namespace.
    std::string NetworkState() {
        return Ip({"-4", "addr", "show"}) + Ip({"-4", "route", "show", "table", "all"});
    }

    std::string TunnelAddress() {
        const std::string out = Ip({"-4", "-o", "addr", "show", "dev", kTunnelDevice});
        const size_t inet = out.find("inet ");
        if (inet == std::string::npos) {
            return {};
        }
        const size_t start = inet + 5;
        return out.substr(start, out.find('/', start) - start);
    }

    bool PingInside() {
        // fping is one of our dependencies; ping may not be installed.
        return RunCommand({"ip", "netns", "exec", lab_->ClientNs(), "fping", "-c", "1", "-t",
                           "2000", lab_->InsideAddress()})
                   .exitCode == 0;
    }

    // The device the client namespace sends `address` through.
    std::string DeviceFor(const std::string& address) {
        const std::string out = Ip({"route", "get", address});
        const size_t dev = out.find(" dev ");
        if (dev == std::string::npos) {
            return {};
        }
        const size_t start = dev + 5;
        return out.substr(start, out.find(' ', start) - start);
    }

    size_t MainRouteCount() {
        const std::string out = Ip({"-4", "route", "show"});
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }

    std::unique_ptr<test::OpenVpnLab> lab_;
    std::unique_ptr<test::ScopedNetns> inside_;
    test::EngineRecorder reports_;
    std::shared_ptr<RouteTables> routes_ = std::make_shared<RouteTables>();
    ConnectionRequest request_;
    QByteArray password_;  // null: the lab's password
    std::unique_ptr<OpenVpnProcess> engine_;
};

TEST_F(OpenVpnTunnelTest, EveryVariantCarriesTrafficAndLeavesNothingBehind) {
    const std::string before = NetworkState();
    ASSERT_FALSE(PingInside());
    for (const char* protocol : {"OVPN-UDP", "OVPN-TCP", "OVPN-UDP+", "OVPN-TCP+"}) {
        SCOPED_TRACE(protocol);
        ASSERT_TRUE(Connect(QString::fromLatin1(protocol), kRouteGlobal))
            << reports_.Events().join(" | ").toStdString() << "\n"
            << dir.Read("state/openvpn.log").toStdString();
        const QStringList events = reports_.Events();
        const qsizetype connecting = events.indexOf("status:str_connecting");
        ASSERT_GE(connecting, 0);
        EXPECT_EQ(events.mid(connecting),
                  (QStringList{"status:str_connecting", "connected", "status:str_connect_ok"}));
        EXPECT_EQ(Engine().TunnelAdapterName(), QByteArray(kTunnelDevice));
        EXPECT_FALSE(reports_.TunnelAddress().isEmpty());
        EXPECT_EQ(reports_.TunnelAddress().toStdString(), TunnelAddress());
        EXPECT_TRUE(PingInside());

        ASSERT_TRUE(Disconnect());
        EXPECT_EQ(reports_.Events().mid(reports_.Events().size() - 2),
                  (QStringList{"status:str_disconnecing", "ended:1"}));
        EXPECT_EQ(NetworkState(), before);
        EXPECT_FALSE(PingInside());
    }
    // The log holds what openvpn printed, never the password.
    const QByteArray log = dir.Read("state/openvpn.log");
    EXPECT_TRUE(log.contains("Initialization Sequence Completed"));
    EXPECT_FALSE(log.contains(QByteArray::fromStdString(lab_->Password())));
}

TEST_F(OpenVpnTunnelTest, RouteModesPlaceTheHomeNetworkAsChosen) {
    const std::string home = "1.0.1.1";  // in the home-country list
    const std::string abroad = "8.8.8.8";
    const std::string before = NetworkState();
    const size_t routesBefore = MainRouteCount();
    const std::string plainDevice = DeviceFor(home);
    ASSERT_FALSE(plainDevice.empty());

    struct Case {
        int mode;
        std::string homeDevice;  // where home traffic goes while the tunnel is up
        bool tableApplied;
    };
    const std::vector<Case> cases{
        {kRouteAbroad, plainDevice, true},
        {kRouteGlobal, kTunnelDevice, false},
        {kRouteSpecified, kTunnelDevice, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "route mode " << c.mode);
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), c.mode))
            << reports_.Events().join(" | ").toStdString();
        ASSERT_TRUE(routes_->WaitForTool(10000));
        EXPECT_EQ(DeviceFor(home), c.homeDevice);
        EXPECT_EQ(DeviceFor(abroad), kTunnelDevice);
        EXPECT_EQ(MainRouteCount() >= routesBefore + 7456, c.tableApplied);
        ASSERT_TRUE(Disconnect());
        // Mode 2's routes run through the tunnel device, so they go with the tunnel.
        EXPECT_EQ(NetworkState(), before);
    }
}

TEST_F(OpenVpnTunnelTest, AWrongPasswordEndsTheAttempt) {
    password_ = "not-the-password";
    EXPECT_FALSE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports_.Events().last(), "ended:0");
    EXPECT_FALSE(reports_.Has("connected"));
    EXPECT_TRUE(dir.Read("state/openvpn.log").contains("AUTH_FAILED"));
    EXPECT_FALSE(dir.Read("state/openvpn.log").contains("not-the-password"));
}

TEST_F(OpenVpnTunnelTest, AnAbsentServerEndsTheAttemptWithNothingLeft) {
    struct Case {
        const char* protocol;
        const char* server;
    };
    // UDP: nobody answers, so the handshake times out; TCP: the connection is refused until
    // openvpn gives up.
    for (const Case c : {Case{"OVPN-UDP", "udp"}, Case{"OVPN-TCP", "tcp"}}) {
        SCOPED_TRACE(c.protocol);
        ASSERT_EQ(lab_->StopServer(c.server), "");
        const std::string before = NetworkState();
        EXPECT_FALSE(Connect(QString::fromLatin1(c.protocol), kRouteAbroad, 90000));
        ASSERT_TRUE(WaitEnded(90000));
        routes_->WaitForTool(10000);
        EXPECT_EQ(reports_.Events().last(), "ended:0");
        EXPECT_EQ(NetworkState(), before);
    }
}

TEST_F(OpenVpnTunnelTest, AKilledOpenVpnLeavesNothingBehind) {
    const std::string before = NetworkState();
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_TRUE(PingInside());
    ASSERT_GT(Engine().OpenVpnPid(), 0);
    ASSERT_EQ(::kill(Engine().OpenVpnPid(), SIGKILL), 0);
    ASSERT_TRUE(WaitEnded());
    routes_->WaitForTool(10000);
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_EQ(NetworkState(), before);
}

TEST_F(OpenVpnTunnelTest, ADeadServerEndsTheTunnel) {
    // The server goes without a word: the client's pings go unanswered, openvpn restarts on
    // the inactivity time-out and gives up when the new handshake fails. The engine ends the
    // tunnel at the first error line (or the third inactivity time-out) and cleans up.
    const std::string before = NetworkState();
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-UDP"), kRouteAbroad));
    ASSERT_EQ(lab_->StopServer("udp"), "");
    ASSERT_TRUE(WaitEnded(120000)) << reports_.Events().join(" | ").toStdString();
    routes_->WaitForTool(10000);
    EXPECT_EQ(reports_.Events().last(), "ended:1");
    EXPECT_TRUE(dir.Read("state/openvpn.log").contains("Inactivity timeout"));
    EXPECT_EQ(NetworkState(), before);
}

TEST_F(OpenVpnTunnelTest, AManualProxyCarriesTheTunnelUntilItIsRemoved) {
    // The proxy is named as the settings window lets the user name it: one host label.
    dir.Write("names/hosts", "127.0.0.1 localhost\n127.0.0.1 rideze-proxy\n");
    dir.Write("names/resolv.conf", "nameserver 127.0.0.1\n");
    ScopedPrivateNames names(dir.File("names/hosts"), dir.File("names/resolv.conf"));
    ASSERT_EQ(names.Error(), "");

    // The proxy runs in the client namespace (this thread's) on its loopback.
    const int log = open(QFile::encodeName(dir.File("proxy.log")).constData(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    SpawnRequest start;
    start.program = QStringLiteral(RIDEZE_CONNECT_PROXY);
    start.arguments = {QStringLiteral("3128")};
    start.stdoutFd = log;
    std::shared_ptr<ChildProcess> proxy = SpawnProcess(start);
    close(log);
    ASSERT_NE(proxy, nullptr);
    struct Stop {
        std::shared_ptr<ChildProcess> child;
        ~Stop() {
            child->Terminate();
            child->Wait(-1);
        }
    } stop{proxy};
    ASSERT_TRUE(Eventually([this] { return dir.Read("proxy.log").contains("listening"); }));

    ASSERT_TRUE(ApplyTemplateProxy(settings, kProxyManual, QStringLiteral("rideze-proxy"),
                                   QStringLiteral("3128"), {})
                    .Ok());
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteGlobal))
        << reports_.Events().join(" | ").toStdString()
        << dir.Read("state/openvpn.log").toStdString();
    const QByteArray through = "CONNECT " + QByteArray::fromStdString(lab_->ServerAddress()) + ":" +
                               QByteArray::number(lab_->TcpPort());
    EXPECT_TRUE(dir.Read("proxy.log").contains(through));
    EXPECT_TRUE(PingInside());
    ASSERT_TRUE(Disconnect());

    // "No proxy" takes the line out again: the next tunnel goes straight to the server.
    ASSERT_TRUE(ApplyTemplateProxy(settings, kProxyNone, {}, {}, {}).Ok());
    EXPECT_FALSE(dir.Read("openvpn/template.ovpn").contains("\nhttp-proxy "));
    ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteGlobal));
    EXPECT_EQ(dir.Read("proxy.log").count("CONNECT "), 1);
    EXPECT_TRUE(PingInside());
    ASSERT_TRUE(Disconnect());
}

TEST_F(OpenVpnTunnelTest, ManyCyclesLeaveNothingBehind) {
    const std::string before = NetworkState();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        ASSERT_TRUE(Connect(QStringLiteral("OVPN-TCP"), kRouteAbroad))
            << reports_.Events().join(" | ").toStdString();
        ASSERT_TRUE(Disconnect());
        ASSERT_EQ(reports_.Events().last(), "ended:1");
        ASSERT_EQ(NetworkState(), before);
    }
}

}  // namespace
}  // namespace rideze
