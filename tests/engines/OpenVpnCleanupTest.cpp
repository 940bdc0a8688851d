// The OpenVPN engine's clean-up after each end of OpenVPN, against a scripted stand-in for
// openvpn and an in-memory route table: no root and no network namespace needed.

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <memory>

#include "core/Connection.h"
#include "engines/openvpn/OpenVpnProcess.h"
#include "engines/routes/RouteTable.h"
#include "platform/Platform.h"
#include "platform/fake/FakeMisc.h"
#include "platform/fake/FakeNetlink.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"

namespace rideze {
namespace {

using test::Eventually;

constexpr char kServer[] = "10.77.0.1";

std::uint32_t HostOrder(const char* dotted) {
    const QList<QByteArray> parts = QByteArray(dotted).split('.');
    std::uint32_t value = 0;
    for (const QByteArray& part : parts) {
        value = value << 8 | static_cast<std::uint32_t>(part.toUInt());
    }
    return value;
}

// Network byte order, as the route table holds addresses.
std::uint32_t Net(const char* dotted) {
    const std::uint32_t h = HostOrder(dotted);
    return ((h & 0xff) << 24) | ((h & 0xff00) << 8) | ((h >> 8) & 0xff00) | (h >> 24);
}

class OpenVpnCleanupTest : public test::AppFixture {
protected:
    OpenVpnCleanupTest() {
        netlink.AddDevice("rideze0", {.index = 7, .peer = 0, .addresses = 1, .routes = 2});
        adapters.Set(QStringLiteral("rideze0"), QStringLiteral("10.8.0.6"));
        PlatformServices seams;
        seams.netlink = &netlink;
        seams.adapters = &adapters;
        platform_ = std::make_unique<PlatformOverride>(seams);

        QFile templateFile(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        EXPECT_TRUE(templateFile.open(QIODevice::ReadOnly));
        dir.Write("openvpn/template.ovpn", templateFile.readAll());
        EXPECT_TRUE(QFile::link(RIDEZE_FAKE_OPENVPN, dir.File("openvpn/openvpn")));
        dir.Write("route/rideze-route", "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(dir.File("route/rideze-route"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        request.address = QString::fromLatin1(kServer);
        request.port = QStringLiteral("1194");
        request.protocol = Protocol::OvpnUdp;
        request.routeMode = kRouteGlobal;
        request.user = "demo";
        request.password = "demo123";
    }

    ~OpenVpnCleanupTest() override {
        engine.reset();
        platform_.reset();
    }

    void Script(const QByteArray& lines) { dir.Write("openvpn/fake-openvpn.script", lines); }

    // A tunnel that comes up and waits for the stop request on the socket; true once it is
    // reported connected.
    bool ConnectUntilStopAsked() {
        Script(
            "listen\nprint TUN/TAP device rideze0 opened\n"
            "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nwait-stop\n");
        engine = std::make_unique<OpenVpnProcess>(reports);
        engine->Start(request);
        return Eventually([this] { return reports.Has("connected"); }, 15000);
    }

    bool WaitEnded() {
        return Eventually([this] { return reports.Ended() && !engine->AttemptRunning(); }, 15000);
    }

    FakeNetlink netlink;
    FakeNetworkAdapters adapters;
    test::EngineRecorder reports;
    ConnectionRequest request;
    std::unique_ptr<OpenVpnProcess> engine;

private:
    std::unique_ptr<PlatformOverride> platform_;
};

TEST_F(OpenVpnCleanupTest, EveryEndClearsTheDeviceAndOnlyTheServerRouteOpenVpnAdded) {
    struct Case {
        const char* name;
        bool routeBefore;  // the host route to the server was there before openvpn ran
        bool kill;         // openvpn is killed instead of asked to stop
    };
    const Case cases[] = {
        {"stopped, openvpn added the route", false, false},
        {"killed, openvpn added the route", false, true},
        {"stopped, the route was the machine's own", true, false},
        {"killed, the route was the machine's own", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netlink.AddDevice("rideze0", {.index = 7, .peer = 0, .addresses = 1, .routes = 2});
        if (c.routeBefore) {
            netlink.AddHostRoute(Net(kServer), 32);
        }
        reports.Clear();
        // A device marker of another device, as a pushed option echoed into the output
        // could make it, is never taken for the tunnel's.
        netlink.AddDevice("eth0", {.index = 2, .peer = 0, .addresses = 1, .routes = 3});
        const char* spoofed = "print AUTH: TUN/TAP device eth0 opened\n";
        Script(c.kill ? "listen\nprint TUN/TAP device rideze0 opened\n" + QByteArray(spoofed) +
                            "print Initialization Sequence Completed\nstate "
                            "CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nhang\n"
                      : "listen\nprint TUN/TAP device rideze0 opened\n" + QByteArray(spoofed) +
                            "print Initialization Sequence Completed\nstate "
                            "CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\nwait-stop\n");
        engine = std::make_unique<OpenVpnProcess>(reports);
        engine->Start(request);
        ASSERT_TRUE(Eventually([this] { return reports.Has("connected"); }, 15000))
            << reports.Events().join(" | ").toStdString();
        EXPECT_EQ(reports.TunnelAddress(), QByteArray("10.8.0.6"));
        // What openvpn does once the tunnel is up: a host route to the server.
        netlink.AddHostRoute(Net(kServer), 32);

        if (c.kill) {
            const pid_t pid = dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        } else {
            engine->Stop();
        }
        ASSERT_TRUE(WaitEnded());
        EXPECT_EQ(reports.Events().last(), "ended:1");

        const std::optional<FakeNetlink::Device> device = netlink.DeviceNamed("rideze0");
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(device->addresses, 0);
        EXPECT_EQ(device->routes, 0);
        EXPECT_FALSE(device->up) << "the device stays, down";
        EXPECT_EQ(netlink.Flushed().back(), "rideze0");
        for (const std::string& flushed : netlink.Flushed()) {
            EXPECT_NE(flushed, "eth0");
        }
        const std::optional<FakeNetlink::Device> other = netlink.DeviceNamed("eth0");
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->addresses, 1);
        EXPECT_EQ(other->routes, 3);
        EXPECT_EQ(netlink.Routes().count({Net(kServer), 32}), c.routeBefore ? 1u : 0u);
        engine.reset();
        std::string error;
        netlink.DeleteRoute(Net(kServer), 32, error);
    }
}

TEST_F(OpenVpnCleanupTest, RoutesOpenVpnAddedBesideTheTunnelGoWithItUnlessTheMachineHadThem) {
    // openvpn's line for a route it adds through the old gateway (pushed, or to a proxy), and
    // a server's text that looks like one.
    const QByteArray added =
        "print 2026-12-14 02:11:59 net_route_v4_add: 10.66.0.0/16 via 192.0.2.1 dev [NULL] "
        "table 0 metric -1\n";
    const QByteArray echoed =
        "print 2026-12-14 02:11:59 PUSH: Received control message: 'PUSH_REPLY,"
        "net_route_v4_add: 10.67.0.0/16 via 192.0.2.1'\n";
    struct Case {
        const char* name;
        bool routeBefore;  // 10.66.0.0/16 was the machine's before openvpn ran
        bool kill;
    };
    const Case cases[] = {
        {"killed", false, true},
        {"stopped by one that may not remove it itself", false, false},
        {"killed, the route was the machine's own", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netlink.AddDevice("rideze0", {.index = 7, .peer = 0, .addresses = 1, .routes = 2});
        if (c.routeBefore) {
            netlink.AddHostRoute(Net("10.66.0.0"), 16);
        }
        reports.Clear();
        Script("listen\nprint TUN/TAP device rideze0 opened\n" + added + echoed +
               "state CONNECTED,SUCCESS,10.8.0.6,192.0.2.1,1194,,\n" +
               (c.kill ? "hang\n" : "wait-stop\n"));
        engine = std::make_unique<OpenVpnProcess>(reports);
        engine->Start(request);
        ASSERT_TRUE(Eventually([this] { return reports.Has("connected"); }, 15000))
            << reports.Events().join(" | ").toStdString();
        // What the lines say, done: openvpn's route, and one of someone else's meanwhile.
        netlink.AddHostRoute(Net("10.66.0.0"), 16);
        netlink.AddHostRoute(Net("10.67.0.0"), 16);

        if (c.kill) {
            const pid_t pid = dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        } else {
            engine->Stop();
        }
        ASSERT_TRUE(WaitEnded());
        EXPECT_EQ(netlink.Routes().count({Net("10.66.0.0"), 16}), c.routeBefore ? 1u : 0u);
        EXPECT_EQ(netlink.Routes().count({Net("10.67.0.0"), 16}), 1u);
        engine.reset();
        std::string error;
        netlink.DeleteRoute(Net("10.66.0.0"), 16, error);
        netlink.DeleteRoute(Net("10.67.0.0"), 16, error);
    }
}

TEST_F(OpenVpnCleanupTest, ATunnelCompletedWithErrorsIsEndedAndNeverShownConnected) {
    netlink.AddDevice("rideze0", {.index = 7, .peer = 0, .addresses = 1, .routes = 2});
    Script(
        "listen\nprint TUN/TAP device rideze0 opened\n"
        "print ERROR: Linux route add command failed\n"
        "print Initialization Sequence Completed With Errors\n"
        "state CONNECTED,ERROR,10.8.0.6,192.0.2.1,1194,,\nwait-stop\n");
    engine = std::make_unique<OpenVpnProcess>(reports);
    engine->Start(request);
    ASSERT_TRUE(WaitEnded()) << reports.Events().join(" | ").toStdString();
    EXPECT_FALSE(reports.Has("connected")) << reports.Events().join(" | ").toStdString();
    EXPECT_FALSE(reports.Has("status:str_connect_ok"));
    EXPECT_EQ(netlink.Flushed().back(), "rideze0");
    engine.reset();
}

TEST_F(OpenVpnCleanupTest, AnOpenVpnThatHangsWhileStoppingIsEndedAndCleanedUp) {
    ASSERT_TRUE(ConnectUntilStopAsked()) << reports.Events().join(" | ").toStdString();
    const pid_t pid = dir.Read("openvpn/fake-openvpn.pid").trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Stopped, it reads no stop request and ends on no signal but SIGKILL.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::size_t flushedBefore = netlink.Flushed().size();
    engine->Stop();
    // The engine gives openvpn its grace for a goodbye, then ends it.
    ASSERT_TRUE(Eventually([this] { return reports.Ended() && !engine->AttemptRunning(); }, 60000))
        << reports.Events().join(" | ").toStdString();
    EXPECT_EQ(reports.Events().last(), "ended:1");
    EXPECT_NE(::kill(pid, 0), 0);
    ASSERT_GT(netlink.Flushed().size(), flushedBefore);
    EXPECT_EQ(netlink.Flushed().back(), "rideze0");
    engine.reset();
}

TEST_F(OpenVpnCleanupTest, AMissingRouteToolLeavesTheTunnelAndSaysSo) {
    ASSERT_TRUE(QFile::remove(dir.File("route/rideze-route")));
    request.routeMode = kRouteAbroad;
    ASSERT_TRUE(ConnectUntilStopAsked()) << reports.Events().join(" | ").toStdString();
    engine->Stop();
    ASSERT_TRUE(WaitEnded()) << reports.Events().join(" | ").toStdString();
    EXPECT_EQ(reports.Events().last(), "ended:1");
    const QByteArray log = dir.Read("state/err.log");
    EXPECT_TRUE(log.contains("Add route table error _code2")) << log.toStdString();
    EXPECT_TRUE(log.contains("delete route table error _code2")) << log.toStdString();
    EXPECT_EQ(messageBox.shown().size(), 1);
    engine.reset();
}

TEST_F(OpenVpnCleanupTest, AMissingTunnelDeviceEndsTheAttemptBeforeOpenVpnRuns) {
    // The device cannot be made: the stand-in for `openvpn --mktun` fails.
    FakeNetlink empty;
    PlatformServices seams;
    seams.netlink = &empty;
    PlatformOverride noDevice(seams);
    Script("exit 1\n");
    OpenVpnEnvironment environment;
    QStringList boxes;
    environment.showModal = [&boxes](const EngineBox& box) { boxes.append(box.key); };
    engine = std::make_unique<OpenVpnProcess>(reports, environment);
    engine->Start(request);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(reports.Events(),
              (QStringList{"status:str_tap_installing", "status:str_tap_failed", "ended:0"}));
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(empty.Flushed().empty());
    engine.reset();
}

}  // namespace
}  // namespace rideze
