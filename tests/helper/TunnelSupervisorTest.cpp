// The tunnel's lifecycle in the service without a bus: what goes in force, in which order, and
// what is undone after each kind of end. Engines, the packet filter and the name servers are
// fakes that write to one journal.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/FailureReason.h"
#include "engines/bus/HelperBus.h"
#include "helper/TunnelPolicy.h"
#include "helper/TunnelSupervisor.h"
#include "platform/fake/FakeAppRoutes.h"
#include "platform/fake/FakeFirewall.h"
#include "platform/fake/FakeTunnelDns.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using helperbus::TunnelState;

class Journal {
public:
    void Add(const QString& entry) { entries_.append(entry); }
    QStringList Take() { return std::exchange(entries_, {}); }

private:
    QStringList entries_;
};

QString Describe(const FirewallPolicy& policy) {
    QString text = policy.blockOutsideTunnel ? QStringLiteral("kill") : QStringLiteral("open");
    if (policy.blockIpv6) {
        text += QStringLiteral(" no-ipv6");
    }
    for (const std::string& device : policy.tunnelDevices) {
        text += QStringLiteral(" via ") + QString::fromStdString(device);
    }
    return text;
}

class JournalFirewall final : public FakeFirewall {
public:
    explicit JournalFirewall(Journal& journal) : journal_(journal) {}
    bool Apply(const FirewallPolicy& policy, std::string& error) override {
        journal_.Add(QStringLiteral("filter ") + Describe(policy));
        return FakeFirewall::Apply(policy, error);
    }

private:
    Journal& journal_;
};

class JournalDns final : public FakeTunnelDns {
public:
    explicit JournalDns(Journal& journal) : journal_(journal) {}
    bool Apply(const QString& device, const QStringList& servers, bool routeAll,
               QString& error) override {
        journal_.Add(QStringLiteral("dns %1 %2").arg(device, servers.join(u',')));
        return FakeTunnelDns::Apply(device, servers, routeAll, error);
    }
    bool Restore(QString& error) override {
        journal_.Add(QStringLiteral("dns restore"));
        return FakeTunnelDns::Restore(error);
    }

private:
    Journal& journal_;
};

class JournalEngine final : public TunnelEngine {
public:
    explicit JournalEngine(Journal& journal) : journal_(journal) {}
    void Start(const ConnectionRequest& request) override {
        journal_.Add(QStringLiteral("engine start ") + ProtocolName(request.protocol));
    }
    void Stop() override { journal_.Add(QStringLiteral("engine stop")); }
    void Abort() override { journal_.Add(QStringLiteral("engine abort")); }
    bool NetworkChanged() override {
        journal_.Add(QStringLiteral("engine network changed"));
        return restarts;
    }
    bool restarts = false;  // whether it makes its connection again from the new network

private:
    Journal& journal_;
};

class JournalObserver final : public TunnelObserver {
public:
    explicit JournalObserver(Journal& journal) : journal_(journal) {}
    void StateChanged(TunnelState state, uint ownerUid) override {
        journal_.Add(QStringLiteral("state %1 %2").arg(static_cast<int>(state)).arg(ownerUid));
    }
    void StatusText(const QString&, const QString&) override {}
    void Connected(const QString& owner, const QString& address) override {
        journal_.Add(QStringLiteral("to %1: connected %2").arg(owner, address));
    }
    void ConnectFailed(const QString& owner, const QString& message) override {
        journal_.Add(QStringLiteral("to %1: failed %2").arg(owner, message));
    }
    void Disconnected(const QString& owner, bool dropped) override {
        journal_.Add(QStringLiteral("to %1: ended %2").arg(owner).arg(dropped));
    }
    void FailureReason(const QString& owner, const QString& key) override {
        journal_.Add(QStringLiteral("to %1: reason %2").arg(owner, key));
    }
    void Reconnecting(const QString& owner, const QString& key) override {
        journal_.Add(QStringLiteral("to %1: reconnecting %2").arg(owner, key));
    }
    void Flush() override {}
    void TunnelEnded() override { journal_.Add(QStringLiteral("ended")); }
    void KillSwitchReleased() override { journal_.Add(QStringLiteral("kill switch released")); }

private:
    Journal& journal_;
};

class TunnelSupervisorTest : public ::testing::Test {
protected:
    TunnelSupervisorTest() {
        SupervisorSeams seams;
        seams.firewall = &firewall;
        seams.tunnelDns = &dns;
        seams.engineFor = [this](EngineKind kind) -> TunnelEngine* {
            return kind == EngineKind::None ? nullptr : &engine;
        };
        seams.hasHostRoute = [this](std::uint32_t server) { return hostRoutes.count(server) > 0; };
        seams.defaultGateway = [this](const QString&) { return gateway; };
        seams.homeRoutesFollow = [this] { journal.Add(QStringLiteral("home routes follow")); };
        seams.replaceHostRoute = [this](std::uint32_t server, const netlink::Gateway& through,
                                        std::string&) {
            journal.Add(QStringLiteral("host route %1 via %2").arg(server).arg(through.address));
            return true;
        };
        // The kernel's routes: every address goes through the tunnel's device unless listed.
        seams.routesThrough = [this](std::uint32_t address, const QString& device) {
            return !device.isEmpty() && bypassed.count(address) == 0;
        };
        seams.homeProbe = [] { return Ipv4Of(QStringLiteral("1.0.1.1")); };
        seams.watchRoutes = [this](bool on) {
            journal.Add(on ? QStringLiteral("watch routes") : QStringLiteral("unwatch routes"));
        };
        seams.appRoutes = &appRoutes;
        supervisor = std::make_unique<TunnelSupervisor>(
            observer, std::move(seams), std::make_shared<RouteTables>(), dir.Path(), "rideze0");
    }

    // An attempt of `protocol` in route mode 1, by ":1.7" of user 1000.
    TunnelSupervisor::StartResult Start(Protocol protocol, bool killSwitch,
                                        QStringList userDns = {}, int routeMode = kRouteGlobal) {
        helperbus::ConnectArguments arguments;
        arguments.address = QStringLiteral("10.77.0.1");
        arguments.port = 1194;
        arguments.protocol = WireValue(protocol);
        arguments.routeMode = routeMode;
        arguments.options = killSwitch ? helperbus::kConnectBlockOutside : 0;
        arguments.dnsServers = std::move(userDns);
        QString error;
        return supervisor->Start(arguments, QStringLiteral(":1.7"), 1000, error);
    }

    // A new service starts with no filter of its predecessor's.
    void ClearFilter() {
        std::string ignored;
        firewall.Remove(ignored);
    }

    test::TempDir dir;
    Journal journal;
    JournalFirewall firewall{journal};
    JournalDns dns{journal};
    JournalEngine engine{journal};
    JournalObserver observer{journal};
    FakeAppRoutes appRoutes;
    std::set<std::uint32_t> bypassed;
    std::set<std::uint32_t> hostRoutes;  // the main table's host routes
    std::optional<netlink::Gateway> gateway = netlink::Gateway{0x0101a8c0, 2};  // 192.168.1.1
    std::unique_ptr<TunnelSupervisor> supervisor;
};

std::uint32_t Address(const char* dotted) {
    return *Ipv4Of(QString::fromLatin1(dotted));
}

TEST_F(TunnelSupervisorTest, TheFilterComesBeforeTheEngineAndTheNameServersAfterTheTunnel) {
    ASSERT_EQ(Start(Protocol::Pptp, true), TunnelSupervisor::StartResult::Started);
    EXPECT_EQ(journal.Take(), (QStringList{"filter kill", "engine start PPTP", "state 1 1000"}));

    supervisor->OnTunnelDns({QStringLiteral("10.9.0.1")});
    supervisor->OnConnected("10.9.0.7", QStringLiteral("ppp3"));
    // The reported device, and only it, passes; the server's name servers go on it.
    EXPECT_EQ(journal.Take(),
              (QStringList{"filter kill no-ipv6 via ppp3", "watch routes", "dns ppp3 10.9.0.1",
                           "state 2 1000", "to :1.7: connected 10.9.0.7"}));
    EXPECT_EQ(supervisor->Current().device, QStringLiteral("ppp3"));

    // The user's disconnect: the engine ends the tunnel (its end of a tunnel that was up reads
    // as a drop); then everything comes off, and the owner learns of an end it asked for.
    EXPECT_EQ(supervisor->Stop(1000), TunnelSupervisor::StopResult::Done);
    EXPECT_EQ(journal.Take(), (QStringList{"state 3 1000", "engine stop"}));
    supervisor->OnDisconnected(true);
    EXPECT_EQ(journal.Take(),
              (QStringList{"dns restore", "ended", "kill switch released", "unwatch routes",
                           "filter open", "state 0 0", "to :1.7: ended 0"}));
    EXPECT_FALSE(firewall.InForce());
    EXPECT_FALSE(dns.Applied());
}

TEST_F(TunnelSupervisorTest, WhenTheOwnerLeavesTheTunnelEndsAtOnceAndItsKillSwitchHolds) {
    ASSERT_EQ(Start(Protocol::OvpnUdp, true, {QStringLiteral("9.9.9.9")}),
              TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
    journal.Take();

    supervisor->OwnerGone(QStringLiteral(":1.99"));  // somebody else
    EXPECT_EQ(journal.Take(), QStringList{});
    supervisor->OwnerGone(QStringLiteral(":1.7"));
    EXPECT_EQ(journal.Take(), QStringList{"engine abort"});
    supervisor->OnDisconnected(true);
    // The kill switch fails closed: it holds, without the tunnel's device, until its owner
    // comes back to lift it.
    EXPECT_EQ(journal.Take(), (QStringList{"dns restore", "ended", "unwatch routes", "filter kill",
                                           "state 0 0", "to :1.7: ended 1"}));
    ASSERT_TRUE(firewall.InForce());
    EXPECT_TRUE(firewall.InForce()->tunnelDevices.empty());
    EXPECT_TRUE(supervisor->KillSwitchHeld());
    EXPECT_EQ(supervisor->KillSwitchUid(), 1000U);
}

// What lifts a kill switch that holds without a tunnel, and what leaves it. Each row starts
// from the owner's (uid 1000) tunnel that dropped with its kill switch in force.
TEST_F(TunnelSupervisorTest, AKillSwitchHoldsUntilItsOwnerOrRootLiftsIt) {
    const auto connect = [this](uint uid, bool killSwitch) {
        helperbus::ConnectArguments arguments;
        arguments.address = QStringLiteral("10.77.0.2");
        arguments.port = 443;
        arguments.protocol = WireValue(Protocol::OvpnTcp);
        arguments.routeMode = kRouteGlobal;
        arguments.options = killSwitch ? helperbus::kConnectBlockOutside : 0;
        QString error;
        return supervisor->Start(arguments, QStringLiteral(":1.8"), uid, error);
    };
    struct Case {
        const char* trigger;
        std::function<void()> act;
        bool holds;
        uint holder;  // whose kill switch holds afterwards
    };
    const std::vector<Case> cases = {
        {"the owner's program leaves", [] {}, true, 1000},
        {"another user's disconnect",
         [this] { EXPECT_EQ(supervisor->Stop(1001), TunnelSupervisor::StopResult::Done); }, true,
         1000},
        {"another user's connect is refused",
         [&] {
             EXPECT_EQ(connect(1001, false), TunnelSupervisor::StartResult::OthersKillSwitch);
             EXPECT_EQ(connect(1001, true), TunnelSupervisor::StartResult::OthersKillSwitch);
             EXPECT_EQ(supervisor->Current().state, TunnelState::Idle);
         },
         true, 1000},
        {"the service stops",
         [this] {
             bool done = false;
             supervisor->Shutdown([&done] { done = true; });
             EXPECT_TRUE(done);
         },
         true, 1000},
        {"the owner's disconnect", [this] { supervisor->Stop(1000); }, false, 0},
        {"root's disconnect", [this] { supervisor->Stop(0); }, false, 0},
        {"the owner connects without it",
         [&] { EXPECT_EQ(connect(1000, false), TunnelSupervisor::StartResult::Started); }, false,
         0},
        {"root connects with its own",
         [&] { EXPECT_EQ(connect(0, true), TunnelSupervisor::StartResult::Started); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        supervisor = nullptr;
        ClearFilter();
        QFile::remove(dir.File("helper-state.json"));
        SupervisorSeams seams;
        seams.firewall = &firewall;
        seams.tunnelDns = &dns;
        seams.engineFor = [this](EngineKind kind) -> TunnelEngine* {
            return kind == EngineKind::None ? nullptr : &engine;
        };
        supervisor = std::make_unique<TunnelSupervisor>(
            observer, std::move(seams), std::make_shared<RouteTables>(), dir.Path(), "rideze0");
        ASSERT_EQ(Start(Protocol::OvpnUdp, true), TunnelSupervisor::StartResult::Started);
        supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
        supervisor->OwnerGone(QStringLiteral(":1.7"));
        supervisor->OnDisconnected(true);
        ASSERT_TRUE(supervisor->KillSwitchHeld());

        c.act();
        EXPECT_EQ(supervisor->KillSwitchHeld(), c.holds);
        EXPECT_EQ(firewall.InForce().has_value() && firewall.InForce()->blockOutsideTunnel,
                  c.holds);
        // The state file records exactly what holds, for a successor.
        const QJsonObject state = QJsonDocument::fromJson(dir.Read("helper-state.json")).object();
        EXPECT_EQ(state.contains(QStringLiteral("killSwitch")), c.holds);
        if (c.holds) {
            EXPECT_EQ(supervisor->KillSwitchUid(), c.holder);
            EXPECT_EQ(state.value(QStringLiteral("killSwitch"))
                          .toObject()
                          .value(QStringLiteral("ownerUid"))
                          .toInt(),
                      static_cast<int>(c.holder));
        }
    }
}

// The package's removal, with no service: the filter and the kill switch's record go, a
// tunnel's record stays for the next start (and stays root's alone).
TEST_F(TunnelSupervisorTest, TheRemovalLiftsALeftKillSwitchAndKeepsATunnelsRecord) {
    // A record of nothing but the kill switch goes whole.
    ASSERT_EQ(Start(Protocol::OvpnUdp, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnDisconnected(true);
    const QByteArray killSwitchOnly = dir.Read("helper-state.json");
    supervisor = nullptr;
    ASSERT_TRUE(firewall.InForce());
    QString error;
    ASSERT_TRUE(TunnelSupervisor::LiftLeftKillSwitch(dir.Path(), firewall, error))
        << error.toStdString();
    EXPECT_FALSE(firewall.InForce());
    EXPECT_FALSE(QFile::exists(dir.File("helper-state.json")));

    // A service killed with its tunnel up: the tunnel's record stays, root's alone.
    QJsonObject state = QJsonDocument::fromJson(killSwitchOnly).object();
    state[QStringLiteral("server")] = QStringLiteral("10.77.0.1");
    dir.Write("helper-state.json", QJsonDocument(state).toJson());
    std::string ignored;
    ASSERT_TRUE(firewall.Apply(StrictestKillSwitch(), ignored));
    ASSERT_TRUE(TunnelSupervisor::LiftLeftKillSwitch(dir.Path(), firewall, error))
        << error.toStdString();
    EXPECT_FALSE(firewall.InForce());
    state = QJsonDocument::fromJson(dir.Read("helper-state.json")).object();
    EXPECT_FALSE(state.contains(QStringLiteral("killSwitch")));
    EXPECT_EQ(state.value(QStringLiteral("server")).toString(), QStringLiteral("10.77.0.1"));
    EXPECT_EQ(QFile::permissions(dir.File("helper-state.json")) & 0x0077, 0);
}

// A successor puts the recorded kill switch back before it cleans anything up; a record it
// cannot read blocks everything but the tunnels until root lifts it.
TEST_F(TunnelSupervisorTest, ARecordedKillSwitchHoldsAgainFirstThingAtTheNextStart) {
    ASSERT_EQ(Start(Protocol::OvpnUdp, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
    const FirewallPolicy held = *firewall.InForce();
    // The service is killed: its successor starts with a filter that is not its own, or none.
    supervisor = nullptr;
    ClearFilter();
    journal.Take();

    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> spoil;
        uint holder;
        bool strictest;
    };
    const QByteArray recorded = dir.Read("helper-state.json");
    const std::vector<Case> cases = {
        {"as written", [](QJsonObject&) {}, 1000, false},
        {"a port out of range",
         [](QJsonObject& killSwitch) {
             killSwitch[QStringLiteral("udpPorts")] = QJsonArray{70000};
         },
         1000, true},
        {"a server that is no address",
         [](QJsonObject& killSwitch) {
             killSwitch[QStringLiteral("server")] = QStringLiteral("10.77.0.1; flush ruleset");
         },
         1000, true},
        {"no owner", [](QJsonObject& killSwitch) { killSwitch.remove(QStringLiteral("ownerUid")); },
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject state = QJsonDocument::fromJson(recorded).object();
        QJsonObject killSwitch = state.value(QStringLiteral("killSwitch")).toObject();
        c.spoil(killSwitch);
        state[QStringLiteral("killSwitch")] = killSwitch;
        dir.Write("helper-state.json", QJsonDocument(state).toJson());
        ClearFilter();
        SupervisorSeams seams;
        seams.firewall = &firewall;
        seams.tunnelDns = &dns;
        seams.cleanDevice = [this](std::string&) {
            journal.Add(QStringLiteral("clean device"));
            return true;
        };
        supervisor = std::make_unique<TunnelSupervisor>(
            observer, std::move(seams), std::make_shared<RouteTables>(), dir.Path(), "rideze0");
        supervisor->Recover();
        const QStringList steps = journal.Take();
        ASSERT_GE(steps.size(), 2) << steps.join(u'|').toStdString();
        EXPECT_EQ(steps[0], QStringLiteral("filter kill")) << steps.join(u'|').toStdString();
        EXPECT_TRUE(steps.contains(QStringLiteral("clean device")));
        ASSERT_TRUE(firewall.InForce());
        if (c.strictest) {
            EXPECT_EQ(*firewall.InForce(), StrictestKillSwitch());
        } else {
            FirewallPolicy expected = held;
            expected.tunnelDevices.clear();
            expected.blockIpv6 = false;
            EXPECT_EQ(*firewall.InForce(), expected);
        }
        EXPECT_EQ(supervisor->KillSwitchUid(), c.holder);
        // Only its owner (or root) lifts it; the tunnel's record is gone, the kill switch's not.
        const QJsonObject after = QJsonDocument::fromJson(dir.Read("helper-state.json")).object();
        EXPECT_FALSE(after.contains(QStringLiteral("server")));
        EXPECT_TRUE(after.contains(QStringLiteral("killSwitch")));
        supervisor->Stop(1001);
        EXPECT_TRUE(supervisor->KillSwitchHeld());
        supervisor->Stop(c.holder);
        EXPECT_FALSE(firewall.InForce());
        EXPECT_FALSE(QFile::exists(dir.File("helper-state.json")));
        supervisor = nullptr;
        journal.Take();
    }
}

TEST_F(TunnelSupervisorTest, AfterADropTheKillSwitchHoldsWithoutTheTunnelsDeviceUntilItsHolder) {
    ASSERT_EQ(Start(Protocol::Ipsec, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.10.0.2", QStringLiteral("ipsec0"));
    journal.Take();
    supervisor->OnDisconnected(true);
    EXPECT_EQ(journal.Take(), (QStringList{"ended", "unwatch routes", "filter kill", "state 0 0",
                                           "to :1.7: ended 1"}));
    ASSERT_TRUE(firewall.InForce());
    EXPECT_TRUE(firewall.InForce()->tunnelDevices.empty());

    // Another user's disconnect lifts nothing; the holder's does.
    EXPECT_EQ(supervisor->Stop(1001), TunnelSupervisor::StopResult::Done);
    EXPECT_TRUE(firewall.InForce());
    EXPECT_EQ(supervisor->Stop(1000), TunnelSupervisor::StopResult::Done);
    EXPECT_EQ(journal.Take(), (QStringList{"kill switch released", "filter open"}));
    EXPECT_FALSE(firewall.InForce());
}

TEST_F(TunnelSupervisorTest, RefusalsStartNothing) {
    // A filter that cannot be put in place: no attempt, no kill switch left behind.
    firewall.Fail("nft is missing");
    EXPECT_EQ(Start(Protocol::OvpnTcp, true), TunnelSupervisor::StartResult::KillSwitchFailed);
    // The refused filter changed nothing, so there is nothing to take back.
    EXPECT_EQ(journal.Take(), QStringList{"filter kill"});
    EXPECT_EQ(supervisor->Current().state, TunnelState::Idle);
    firewall.Fail("");

    // No engine for the protocol.
    EXPECT_EQ(Start(Protocol::Ssh, false), TunnelSupervisor::StartResult::NoEngine);
    EXPECT_EQ(journal.Take(), QStringList{});

    // One tunnel at a time; only its owner's user (or root) ends it.
    ASSERT_EQ(Start(Protocol::L2tp, false), TunnelSupervisor::StartResult::Started);
    journal.Take();
    EXPECT_EQ(Start(Protocol::Pptp, false), TunnelSupervisor::StartResult::Busy);
    EXPECT_EQ(supervisor->Stop(1001), TunnelSupervisor::StopResult::NotOwner);
    EXPECT_EQ(journal.Take(), QStringList{});
    EXPECT_EQ(supervisor->Stop(0), TunnelSupervisor::StopResult::Done);
    EXPECT_EQ(journal.Take(), QStringList{"engine stop"});
}

TEST_F(TunnelSupervisorTest, ADeviceNameThatIsNoNameReachesNeitherTheFilterNorTheNameServers) {
    ASSERT_EQ(Start(Protocol::L2tp, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnTunnelDns({QStringLiteral("10.9.0.1")});
    journal.Take();
    supervisor->OnConnected("10.9.0.7", QStringLiteral("ppp0; drop"));
    // Without a device the tunnel's routes cannot be shown to go through it either.
    EXPECT_EQ(journal.Take(), (QStringList{"filter kill no-ipv6", "watch routes",
                                           "to :1.7: reason str_fail_bypass", "engine abort"}));
    EXPECT_FALSE(dns.Applied());
}

TEST_F(TunnelSupervisorTest, AnAttemptCountsOnlyWhenTheKernelRoutesTheModesTrafficThroughIt) {
    struct Case {
        const char* name;
        int routeMode;
        const char* bypassed;  // the one address the kernel routes elsewhere
        bool connects;
    };
    const Case cases[] = {
        {"all: a foreign address goes around", kRouteGlobal, kForeignProbeHigh, false},
        {"all: a home address goes around", kRouteGlobal, "1.0.1.1", false},
        {"abroad: a foreign address goes around", kRouteAbroad, kForeignProbeLow, false},
        {"abroad: home addresses go around by design", kRouteAbroad, "1.0.1.1", true},
        {"home list: a home address goes around", kRouteSpecified, "1.0.1.1", false},
        {"home list: foreign ones go around by design", kRouteSpecified, kForeignProbeLow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bypassed = {Address(c.bypassed)};
        ASSERT_EQ(Start(Protocol::OvpnUdp, false, {QStringLiteral("9.9.9.9")}, c.routeMode),
                  TunnelSupervisor::StartResult::Started);
        journal.Take();
        supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
        if (c.connects) {
            EXPECT_EQ(supervisor->Current().state, TunnelState::Connected);
            EXPECT_TRUE(journal.Take().contains(QStringLiteral("to :1.7: connected 10.8.0.6")));
            supervisor->Stop(1000);
            supervisor->OnDisconnected(true);
        } else {
            // Refused before anyone hears "connected"; its name servers never went in force.
            const QStringList seen = journal.Take();
            EXPECT_EQ(seen.mid(seen.size() - 2),
                      (QStringList{"to :1.7: reason str_fail_bypass", "engine abort"}));
            EXPECT_FALSE(seen.join(u'|').contains(QStringLiteral("connected")));
            EXPECT_FALSE(seen.join(u'|').contains(QStringLiteral("dns")));
            // What the engine says meanwhile changes nothing.
            supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
            supervisor->RoutesChanged();
            EXPECT_EQ(journal.Take(), QStringList{});
            supervisor->OnDisconnected(true);
            const QStringList end = journal.Take();
            EXPECT_EQ(end.mid(end.size() - 2), (QStringList{"state 0 0", "to :1.7: failed "}));
        }
        EXPECT_EQ(supervisor->Current().state, TunnelState::Idle);
        EXPECT_FALSE(dns.Applied());
        journal.Take();
    }
}

TEST_F(TunnelSupervisorTest, RoutesThatGoAroundATunnelThatIsUpMakeItReconnectingUntilTheyReturn) {
    ASSERT_EQ(Start(Protocol::Pptp, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.9.0.7", QStringLiteral("ppp3"));
    journal.Take();

    // A change elsewhere that leaves the tunnel's routes alone: nothing happens.
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(), QStringList{});

    // The routes go around: reconnecting, and the kill switch keeps holding with the device.
    bypassed = {Address(kForeignProbeLow)};
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(),
              (QStringList{"state 4 1000", "to :1.7: reconnecting str_reconnect_bypass"}));
    ASSERT_TRUE(firewall.InForce());
    EXPECT_EQ(firewall.InForce()->tunnelDevices, std::vector<std::string>{"ppp3"});
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(), QStringList{});

    // Back: connected again, without touching the filter or the name servers.
    bypassed.clear();
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(), (QStringList{"state 2 1000", "to :1.7: connected 10.9.0.7"}));

    // Gone for good: after the wait the tunnel ends, as lost.
    bypassed = {Address(kForeignProbeHigh)};
    supervisor->RoutesChanged();
    journal.Take();
    supervisor->RouteWaitOver();
    EXPECT_EQ(journal.Take(), QStringList{"engine abort"});
    supervisor->OnDisconnected(true);
    EXPECT_EQ(journal.Take(), (QStringList{"ended", "unwatch routes", "filter kill", "state 0 0",
                                           "to :1.7: ended 1"}));
}

TEST_F(TunnelSupervisorTest, TheEnginesOwnRestartIsReconnectingUntilItReportsTheTunnelAgain) {
    ASSERT_EQ(Start(Protocol::OvpnUdp, false, {QStringLiteral("9.9.9.9")}),
              TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.8.0.6", QStringLiteral("rideze0"));
    journal.Take();

    supervisor->OnReconnecting(QString::fromLatin1(kReconnectServerSilent));
    EXPECT_EQ(journal.Take(),
              (QStringList{"state 4 1000", "to :1.7: reconnecting str_reconnect_silent"}));
    // openvpn takes its routes down and puts them back: only its report counts.
    bypassed = {Address(kForeignProbeLow)};
    supervisor->RoutesChanged();
    bypassed.clear();
    supervisor->RoutesChanged();
    supervisor->RouteWaitOver();
    EXPECT_EQ(journal.Take(), QStringList{});

    supervisor->OnConnected("10.8.0.10", QStringLiteral("rideze0"));
    EXPECT_EQ(journal.Take(), (QStringList{"state 2 1000", "to :1.7: connected 10.8.0.10"}));
    EXPECT_TRUE(dns.Applied());

    // The user ends it while it is being made again.
    supervisor->OnReconnecting(QString::fromLatin1(kReconnectBroken));
    journal.Take();
    EXPECT_EQ(supervisor->Stop(1000), TunnelSupervisor::StopResult::Done);
    EXPECT_EQ(journal.Take(), (QStringList{"state 3 1000", "engine stop"}));
    supervisor->OnDisconnected(true);
    EXPECT_EQ(journal.Take(), (QStringList{"dns restore", "ended", "unwatch routes", "filter open",
                                           "state 0 0", "to :1.7: ended 0"}));
}

// Another network while the tunnel is up: the routes around the tunnel follow the default
// route, once per move, whatever state the tunnel is in until it ends. An engine that makes
// its connection again from there has its tunnel reconnecting until it reports it up.
TEST_F(TunnelSupervisorTest, TheRoutesAroundTheTunnelFollowTheDefaultRouteToAnotherNetwork) {
    const std::uint32_t server = Address("10.77.0.1");
    const netlink::Gateway wifi{0x0101a8c0, 2};   // 192.168.1.1 on device 2
    const netlink::Gateway cable{0x01010a0a, 3};  // 10.10.1.1 on device 3
    const QString toServer = QStringLiteral("host route %1 via %2").arg(server);
    const QStringList reconnecting = {"state 4 1000",
                                      "to :1.7: reconnecting str_reconnect_network"};
    struct Case {
        const char* what;
        Protocol protocol;
        int routeMode;
        bool serverRouteBefore;  // a route to the server the user had before the tunnel
        bool restarts;           // the engine makes its connection again
        QStringList onMove;      // the routes' and the engine's part of a move
    };
    const std::vector<Case> cases = {
        // openvpn puts its own route to the server back when it restarts.
        {"openvpn, mode 0",
         Protocol::OvpnUdp,
         kRouteAbroad,
         false,
         true,
         {"home routes follow", "engine network changed"}},
        {"pptp, mode 0",
         Protocol::Pptp,
         kRouteAbroad,
         false,
         false,
         {"home routes follow", toServer.arg(cable.address), "engine network changed"}},
        {"l2tp, mode 1",
         Protocol::L2tp,
         kRouteGlobal,
         false,
         false,
         {toServer.arg(cable.address), "engine network changed"}},
        {"ikev2, mode 2, the user's own route to the server",
         Protocol::Ipsec,
         kRouteSpecified,
         true,
         false,
         {"engine network changed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gateway = wifi;
        engine.restarts = c.restarts;
        hostRoutes.clear();
        if (c.serverRouteBefore) {
            hostRoutes.insert(server);
        }
        ASSERT_EQ(Start(c.protocol, false, {}, c.routeMode),
                  TunnelSupervisor::StartResult::Started);
        hostRoutes.insert(server);  // the engine's route to the server
        supervisor->OnConnected("10.9.0.7", QStringLiteral("tun7"));
        journal.Take();

        // The same way out: nothing moves.
        supervisor->RoutesChanged();
        EXPECT_EQ(journal.Take(), QStringList{});
        // The old way out went, with the routes through its link, and the new one is not there
        // yet: the routes wait for it.
        gateway.reset();
        hostRoutes.erase(server);
        supervisor->RoutesChanged();
        EXPECT_EQ(journal.Take(), QStringList{});
        // The new one: not looked for among changes that cannot move it (a route list's), then
        // followed once, however many changes of the routes come after it.
        gateway = cable;
        supervisor->RoutesChanged(false);
        EXPECT_EQ(journal.Take(), QStringList{});
        supervisor->RoutesChanged();
        EXPECT_EQ(journal.Take(), c.onMove + (c.restarts ? reconnecting : QStringList{}));
        supervisor->RoutesChanged();
        EXPECT_EQ(journal.Take(), QStringList{});
        if (c.restarts) {
            // The engine's own word on it changes nothing; its tunnel up again is connected.
            supervisor->OnReconnecting(QString::fromLatin1(kReconnectBroken));
            bypassed = {Address(kForeignProbeLow)};
            supervisor->RoutesChanged();
            bypassed.clear();
            EXPECT_EQ(journal.Take(), QStringList{});
            supervisor->OnConnected("10.9.0.8", QStringLiteral("tun7"));
            EXPECT_EQ(journal.Take(), (QStringList{"state 2 1000", "to :1.7: connected 10.9.0.8"}));
        }
        // Back on the first network while the engine makes the tunnel again.
        supervisor->OnReconnecting(QString::fromLatin1(kReconnectBroken));
        journal.Take();
        gateway = wifi;
        supervisor->RoutesChanged();
        QStringList back = c.onMove;
        back.replaceInStrings(QString::number(cable.address), QString::number(wifi.address));
        EXPECT_EQ(journal.Take(), back);

        EXPECT_EQ(supervisor->Stop(1000), TunnelSupervisor::StopResult::Done);
        supervisor->OnDisconnected(true);
        journal.Take();
        // Once the tunnel has ended, a move is none of its business.
        gateway = cable;
        supervisor->RoutesChanged();
        EXPECT_EQ(journal.Take(), QStringList{});
    }

    // A way out that could not be read at the start is taken as the one the tunnel began on:
    // nothing moves when it is first seen, and a move after that is followed.
    engine.restarts = false;
    gateway.reset();
    ASSERT_EQ(Start(Protocol::Pptp, false, {}, kRouteAbroad),
              TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.9.0.7", QStringLiteral("ppp0"));
    journal.Take();
    gateway = wifi;
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(), QStringList{});
    gateway = cable;
    supervisor->RoutesChanged();
    EXPECT_EQ(journal.Take(), (QStringList{"home routes follow", "engine network changed"}));
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

AppGroup Group(const char* path, AppWay way) {
    const std::string name = path;
    return AppGroup{name, AppGroupLevel(name), way};
}

// Programs' groups follow the tunnel: kept from the attempt on, in force once its device is
// known, moved with the way out, and gone with the tunnel; only its owner's user or root may
// add one.
TEST_F(TunnelSupervisorTest, ProgramsGroupsAreRoutedOnlyWhileTheirOwnersTunnelHasADevice) {
    const AppGroup browser = Group("user.slice/u.scope", AppWay::Bypass);
    QString error;
    EXPECT_EQ(supervisor->RouteGroup(browser, 1000, error),
              TunnelSupervisor::GroupResult::NoTunnel);

    ASSERT_EQ(Start(Protocol::OvpnUdp, false), TunnelSupervisor::StartResult::Started);
    EXPECT_EQ(supervisor->RouteGroup(browser, 1001, error),
              TunnelSupervisor::GroupResult::NotOwner);
    // Kept while the attempt has no device yet; nothing is put in force.
    EXPECT_EQ(supervisor->RouteGroup(browser, 1000, error), TunnelSupervisor::GroupResult::Added);
    EXPECT_TRUE(appRoutes.applied.empty());

    supervisor->OnConnected("10.9.0.7", QStringLiteral("tun7"));
    ASSERT_EQ(appRoutes.applied.size(), 1u);
    EXPECT_EQ(appRoutes.inForce.groups, std::vector<AppGroup>{browser});
    EXPECT_EQ(appRoutes.inForce.tunnelDevice, "tun7");
    EXPECT_EQ(appRoutes.inForce.gateway, gateway->address);
    EXPECT_EQ(appRoutes.inForce.gatewayOif, gateway->oif);

    // Root adds one that goes through; the same group named again takes its new way.
    const AppGroup terminal = Group("user.slice/t.scope", AppWay::Through);
    EXPECT_EQ(supervisor->RouteGroup(terminal, 0, error), TunnelSupervisor::GroupResult::Added);
    AppGroup browserThrough = browser;
    browserThrough.way = AppWay::Through;
    EXPECT_EQ(supervisor->RouteGroup(browserThrough, 1000, error),
              TunnelSupervisor::GroupResult::Added);
    EXPECT_EQ(appRoutes.inForce.groups, (std::vector<AppGroup>{browserThrough, terminal}));

    // Another network: the way around the tunnel follows; a group whose programs all ended
    // meanwhile is gone from the rules.
    appRoutes.gone.insert(terminal.path);
    gateway = netlink::Gateway{0x01010a0a, 3};
    supervisor->RoutesChanged();
    EXPECT_EQ(appRoutes.inForce.gateway, 0x01010a0au);
    EXPECT_EQ(appRoutes.inForce.gatewayOif, 3);
    EXPECT_EQ(appRoutes.inForce.groups, std::vector<AppGroup>{browserThrough});
    EXPECT_EQ(supervisor->AppGroups(), std::vector<AppGroup>{browserThrough});

    const int removalsBefore = appRoutes.removals;
    supervisor->Stop(1000);
    supervisor->OnDisconnected(false);
    EXPECT_EQ(appRoutes.removals, removalsBefore + 1);
    EXPECT_TRUE(appRoutes.inForce.groups.empty());
    EXPECT_TRUE(supervisor->AppGroups().empty());

    // The next tunnel starts with none.
    ASSERT_EQ(Start(Protocol::OvpnUdp, false), TunnelSupervisor::StartResult::Started);
    const std::size_t appliedBefore = appRoutes.applied.size();
    supervisor->OnConnected("10.9.0.8", QStringLiteral("tun7"));
    EXPECT_EQ(appRoutes.applied.size(), appliedBefore);
}

TEST_F(TunnelSupervisorTest, TheKillSwitchPassesTheGroupsAndBlocksWhatGoesAroundForThem) {
    ASSERT_EQ(Start(Protocol::OvpnUdp, true), TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.9.0.7", QStringLiteral("tun7"));
    QString error;
    ASSERT_EQ(supervisor->RouteGroup(Group("a.scope", AppWay::Through), 1000, error),
              TunnelSupervisor::GroupResult::Added);
    // Everything else goes around the tunnel now, and the kill switch still stops it.
    ASSERT_TRUE(firewall.InForce());
    EXPECT_EQ(firewall.InForce()->passMarks, std::vector<std::uint32_t>{kAppThroughMark});
    EXPECT_EQ(firewall.InForce()->blockMark, kAppRestMark);

    ASSERT_EQ(supervisor->RouteGroup(Group("b.scope", AppWay::Bypass), 1000, error),
              TunnelSupervisor::GroupResult::Added);
    EXPECT_EQ(firewall.InForce()->passMarks,
              (std::vector<std::uint32_t>{kAppBypassMark, kAppThroughMark}));
    EXPECT_EQ(firewall.InForce()->tunnelDevices, std::vector<std::string>{"tun7"});

    // After a drop the kill switch holds without the tunnel, and without the programs.
    supervisor->OnDisconnected(true);
    ASSERT_TRUE(firewall.InForce());
    EXPECT_TRUE(firewall.InForce()->passMarks.empty());
    EXPECT_EQ(firewall.InForce()->blockMark, 0u);
    EXPECT_TRUE(firewall.InForce()->tunnelDevices.empty());
}

TEST_F(TunnelSupervisorTest, AGroupTheKernelRefusesIsNotKeptAndWhatHeldBeforeHoldsAgain) {
    ASSERT_EQ(Start(Protocol::OvpnUdp, false), TunnelSupervisor::StartResult::Started);
    supervisor->OnConnected("10.9.0.7", QStringLiteral("tun7"));
    QString error;
    const AppGroup first = Group("a.scope", AppWay::Bypass);
    ASSERT_EQ(supervisor->RouteGroup(first, 1000, error), TunnelSupervisor::GroupResult::Added);

    appRoutes.refusal = "nftables refused the rule set";
    EXPECT_EQ(supervisor->RouteGroup(Group("b.scope", AppWay::Bypass), 1000, error),
              TunnelSupervisor::GroupResult::Failed);
    EXPECT_EQ(error.toStdString(), "nftables refused the rule set");
    EXPECT_EQ(supervisor->AppGroups(), std::vector<AppGroup>{first});

    // Once the kernel takes rules again, the next change puts the whole policy back.
    appRoutes.refusal.clear();
    ASSERT_EQ(supervisor->RouteGroup(Group("c.scope", AppWay::Bypass), 1000, error),
              TunnelSupervisor::GroupResult::Added);
    EXPECT_EQ(appRoutes.inForce.groups,
              (std::vector<AppGroup>{first, Group("c.scope", AppWay::Bypass)}));
}

TEST_F(TunnelSupervisorTest, TheStartRemovesProgramsRoutesAKilledRunLeft) {
    supervisor->Recover();
    EXPECT_EQ(appRoutes.removals, 1);
}

}  // namespace
}  // namespace rideze
