// The PPP tunnels against scripted stand-ins for pppd, pptp and xl2tpd (the kernel here has no
// PPP support, so the real programs can never make a link). Each case runs in a network
// namespace of its own, where a TUN device stands for the PPP device the fake pppd names: the
// tunnel's routes go in there, and every end of a tunnel must take them out again.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/LinuxFiles.h"
#include "platform/linux/LinuxNetlink.h"
#include "platform/tunnels/LinuxDialup.h"
#include "platform/tunnels/PppTunnel.h"
#include "platform/tunnels/TiedSpawner.h"
#include "platform/tunnels/TunnelRoutes.h"
#include "support/DialRecorder.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

constexpr unsigned kAllStates[] = {
    kDialOpenPort,        kDialPortOpened,          kDialConnectDevice,
    kDialDeviceConnected, kDialAllDevicesConnected, kDialAuthenticate,
    kDialConnected};

QByteArray ProcStat(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
}

// The line of `ip route` output for `destination` ("10.1.2.3", "0.0.0.0/1"); empty when there
// is none, and a failure when there are more.
std::string RouteLine(const std::string& table, const std::string& destination) {
    std::string found;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) {
            end = table.size();
        }
        const std::string line = table.substr(start, end - start);
        if (line.rfind(destination + " ", 0) == 0) {
            EXPECT_TRUE(found.empty()) << "two routes to " << destination << ":\n" << table;
            found = line;
        }
        start = end + 1;
    }
    return found;
}

// The word after `key` in a route's line ("dev", "via", "src"); empty when absent.
std::string Field(const std::string& line, const std::string& key) {
    const std::string padded = " " + line + " ";
    const std::size_t at = padded.find(" " + key + " ");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + key.size() + 2;
    return padded.substr(from, padded.find(' ', from) - from);
}

// A network namespace with the way out of a client machine: an uplink (one end of a veth
// pair, 192.168.77.2/24) whose gateway 192.168.77.1 is the default route, and a TUN device
// "ppp0" standing for pppd's, with the address the fake pppd reports. Named after the process,
// removed with everything in it when the object goes.
class PppNetns {
public:
    PppNetns() : name_("rideze-ppp-" + std::to_string(::getpid())) {
        test::RunCommand({"ip", "netns", "del", name_});  // a crashed run's of the same pid
        made_ = Ip({"netns", "add", name_}, false);
        const std::vector<std::vector<std::string>> commands = {
            {"link", "set", "lo", "up"},
            {"link", "add", "up0", "type", "veth", "peer", "name", "up1"},
            {"link", "set", "up1", "up"},
            {"link", "set", "up0", "up"},
            {"addr", "add", "192.168.77.2/24", "dev", "up0"},
            {"route", "add", "default", "via", "192.168.77.1"},
        };
        for (const auto& command : commands) {
            if (!made_ || !Ip(command)) {
                return;
            }
        }
        AddPppDevice("ppp0");
    }
    ~PppNetns() {
        if (made_) {
            test::RunCommand({"ip", "netns", "del", name_});
        }
    }
    PppNetns(const PppNetns&) = delete;
    PppNetns& operator=(const PppNetns&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Error() const { return error_; }

    // `ip ARGS` inside the namespace; false (and the error noted) when it failed.
    bool Ip(std::vector<std::string> args, bool inside = true) {
        if (inside) {
            args.insert(args.begin(), {"-n", name_});
        }
        args.insert(args.begin(), "ip");
        const test::CommandResult result = test::RunCommand(args);
        if (result.exitCode != 0 && error_.empty()) {
            for (const std::string& arg : args) {
                error_ += arg + " ";
            }
            error_ += "failed: " + result.output;
        }
        return result.exitCode == 0;
    }
    // A device like the one pppd makes once the link is up, with the address it reports.
    bool AddPppDevice(const std::string& name) {
        return Ip({"tuntap", "add", "dev", name, "mode", "tun"}) &&
               Ip({"addr", "add", "10.9.8.7/32", "dev", name}) && Ip({"link", "set", name, "up"});
    }
    std::string Routes() const {
        return test::IpQuery({"-n", name_, "route", "show", "table", "main"});
    }
    // The device the namespace sends `destination` through now.
    std::string DeviceFor(const std::string& destination) const {
        return Field(test::IpQuery({"-n", name_, "route", "get", destination}), "dev");
    }

private:
    std::string name_;
    bool made_ = false;
    std::string error_;
};

// A folder with the fake programs linked in, a run folder, a hosts file, and a tunnel entry;
// the test's thread works in a namespace of its own, where the tunnel's threads start too.
class PppTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::NetnsUnavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        netns_ = std::make_unique<PppNetns>();
        ASSERT_EQ(netns_->Error(), "");
        inside_ = std::make_unique<test::ScopedNetns>(netns_->Name());
        ASSERT_EQ(inside_->Error(), "");
        routesBefore_ = netns_->Routes();
        ASSERT_TRUE(QDir().mkpath(bin_));
        ASSERT_TRUE(QDir().mkpath(run_));
        ASSERT_EQ(chmod(QFile::encodeName(run_).constData(), 0700), 0);
        for (const char* program : {"pppd", "pptp", "xl2tpd"}) {
            ASSERT_TRUE(
                QFile::link(QStringLiteral(RIDEZE_FAKEPPP_DIR "/") + program, bin_ + program));
        }
        Scenario("success");
        Defaults();
    }

    // The paths and the entry every case starts from.
    void Defaults() {
        paths_ = DialPaths();
        entry_ = DialEntry();
        paths_.runDir = run_;
        paths_.devPpp = QStringLiteral("/dev/null");  // a character device, as /dev/ppp is
        paths_.hostsFile = dir_.Write("hosts",
                                      "# test hosts\n10.1.2.4  other.example.test\n"
                                      "10.1.2.3\tvpn.example.test vpn  # ours\n");
        paths_.pppd = bin_ + "pppd";
        paths_.pptp = bin_ + "pptp";
        paths_.xl2tpd = bin_ + "xl2tpd";
        paths_.programTimeoutMs = 3000;
        entry_.type = DialEntry::Type::Pptp;
        entry_.name = QStringLiteral("rideze-pptp");
        entry_.server = QStringLiteral("10.1.2.3");
        entry_.encryption = QStringLiteral("require");
        entry_.userName = QStringLiteral("alice smith");
        entry_.password = QStringLiteral("s3cret#pass word");
    }

    void TearDown() override {
        // Whatever a failed case left running is ended with its folder (and its routes go
        // with the namespace).
        tunnel_.reset();
        for (int pid : Pids()) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (comm.open(QIODevice::ReadOnly) &&
                QList<QByteArray>{"pppd\n", "pptp\n", "xl2tpd\n"}.contains(comm.readAll())) {
                kill(pid, SIGKILL);
            }
        }
        inside_.reset();
        netns_.reset();
    }

    void UseKind(bool l2tp) {
        if (l2tp) {
            UseL2tp();
        }
    }
    void UseL2tp() {
        entry_.type = DialEntry::Type::L2tp;
        entry_.name = QStringLiteral("rideze-l2tp");
        entry_.encryption = QStringLiteral("optional");
    }
    void Scenario(const char* name) { dir_.Write("bin/scenario", name); }
    // The name the fake pppd gives its device.
    void Interface(const QByteArray& name) { dir_.Write("bin/interface", name); }

    bool Start(IpsecTransportStart ipsec = nullptr, std::weak_ptr<TiedSpawner> tied = {}) {
        error_ = ~0U;
        tunnel_ = StartPppTunnelWith(entry_, paths_, recorder_.Notifier(), error_, std::move(ipsec),
                                     std::move(tied));
        return tunnel_ != nullptr;
    }

    QByteArray Recorded(const QString& name) { return dir_.Read("bin/" + name); }
    // Every process the fake programs started.
    std::vector<int> Pids() {
        std::vector<int> pids;
        for (const QByteArray& line : Recorded("pids").split('\n')) {
            if (const QList<QByteArray> words = line.split(' '); words.size() == 2) {
                pids.push_back(words[1].toInt());
            }
        }
        return pids;
    }
    void ExpectNothingLeft() {
        for (int pid : Pids()) {
            EXPECT_TRUE(test::ProcessGone(pid))
                << "process " << pid << " still runs: " << ProcStat(pid).toStdString();
        }
        EXPECT_EQ(QDir(run_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                  QStringList());
        EXPECT_EQ(netns_->Routes(), routesBefore_);
    }

    // The tunnel's routes while it is up: the server's host route the way it went before the
    // tunnel (`gateway` on the uplink), both halves of the address space through `device`
    // from the link's address.
    void ExpectTunnelRoutes(const std::string& device, const std::string& gateway) {
        const std::string routes = netns_->Routes();
        const std::string server = RouteLine(routes, "10.1.2.3");
        EXPECT_EQ(Field(server, "via"), gateway) << routes;
        EXPECT_EQ(Field(server, "dev"), "up0") << routes;
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
            const std::string line = RouteLine(routes, half);
            EXPECT_EQ(Field(line, "dev"), device) << routes;
            EXPECT_EQ(Field(line, "src"), "10.9.8.7") << routes;
            EXPECT_EQ(Field(line, "via"), "") << routes;
        }
        EXPECT_EQ(netns_->DeviceFor("10.1.2.3"), "up0");
        EXPECT_EQ(netns_->DeviceFor("8.8.8.8"), device);
        EXPECT_EQ(netns_->DeviceFor("200.1.1.1"), device);
    }

    std::unique_ptr<PppNetns> netns_;
    std::unique_ptr<test::ScopedNetns> inside_;
    std::string routesBefore_;
    test::TempDir dir_;
    const QString bin_ = dir_.File("bin/");
    const QString run_ = dir_.File("run/");
    DialPaths paths_;
    DialEntry entry_;
    test::DialRecorder recorder_;
    unsigned error_ = ~0U;
    std::unique_ptr<DialTunnel> tunnel_;
};

// Cases that run for both tunnel kinds (the parameter: L2TP).
class PppKindTest : public PppTunnelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PppTunnelTest::SetUp();
        UseKind(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, PppKindTest, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "L2tp" : "Pptp"; });

// The service's spawner stands for the service: when it goes (its thread ends, as all do
// when the service is killed), the tunnel program it started (pppd, or xl2tpd with its pppd)
// gets SIGTERM, and the link ends and cleans up as after any drop.
TEST_P(PppKindTest, TheTunnelProgramsEndWithTheThreadThatStartedThem) {
    if (!IsExecutableFile(TiedSpawner::Setpriv())) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    auto tied = std::make_shared<TiedSpawner>();
    ASSERT_TRUE(Start(nullptr, tied));
    ASSERT_EQ(recorder_.WaitFinal(), std::make_pair(unsigned{kDialConnected}, unsigned{kDialOk}));
    // Started as asked, through setpriv.
    EXPECT_TRUE(Recorded(GetParam() ? "xl2tpd.args" : "pppd.args")
                    .split('\n')
                    .contains(GetParam() ? "-D" : "nodetach"));
    ASSERT_TRUE(tunnel_->Watch(recorder_.Gone()));
    tied.reset();
    EXPECT_TRUE(recorder_.WaitGone());
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    ExpectNothingLeft();
}

TEST_P(PppKindTest, WithoutPppDeviceRefusesBeforeAnythingRunsOrIsWritten) {
    for (const QString& device : {dir_.File("no-ppp"), dir_.File("hosts")}) {
        paths_.devPpp = device;  // missing, then a plain file
        EXPECT_FALSE(Start());
        EXPECT_EQ(error_, kDialErrorPppNotSupported);
    }
    EXPECT_EQ(recorder_.Count(), 0U);
    EXPECT_TRUE(Pids().empty());
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, MissingProgramIsReported) {
    struct Case {
        bool l2tp;
        QString DialPaths::*program;
        bool present;  // there but not executable
    };
    const Case cases[] = {
        {false, &DialPaths::pppd, false}, {false, &DialPaths::pptp, false},
        {false, &DialPaths::pptp, true},  {true, &DialPaths::xl2tpd, false},
        {true, &DialPaths::pppd, false},  {true, &DialPaths::xl2tpd, true},
    };
    const QString notExecutable = dir_.Write("plain", "#!/bin/sh\n");
    for (const Case& c : cases) {
        Defaults();
        UseKind(c.l2tp);
        paths_.*c.program = c.present ? notExecutable : dir_.File("missing");
        SCOPED_TRACE((paths_.*c.program).toStdString());
        EXPECT_FALSE(Start());
        EXPECT_EQ(error_, c.l2tp ? kDialErrorL2tpMissing : kDialErrorPptpMissing);
    }
    EXPECT_TRUE(Pids().empty());
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, HostileValuesAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::pair<const char*, std::function<void(DialEntry&, DialPaths&)>>> cases = {
        {"newline in user", [](DialEntry& e, DialPaths&) { e.userName = "alice\nplugin x"; }},
        {"quote in user", [](DialEntry& e, DialPaths&) { e.userName = "al\"ice"; }},
        {"quote in password", [](DialEntry& e, DialPaths&) { e.password = "pa\"ss"; }},
        {"single quote in password", [](DialEntry& e, DialPaths&) { e.password = "pa'ss"; }},
        {"backslash in password", [](DialEntry& e, DialPaths&) { e.password = "pa\\ss"; }},
        {"newline in password", [](DialEntry& e, DialPaths&) { e.password = "pa\nss"; }},
        {"tab in password", [](DialEntry& e, DialPaths&) { e.password = "pa\tss"; }},
        {"empty user", [](DialEntry& e, DialPaths&) { e.userName.clear(); }},
        {"newline in key", [](DialEntry& e, DialPaths&) { e.preSharedKey = "k\ney"; }},
        {"command in server", [](DialEntry& e, DialPaths&) { e.server = "10.1.2.3; reboot"; }},
        {"option in server", [](DialEntry& e, DialPaths&) { e.server = "-x"; }},
        {"leading zero address", [](DialEntry& e, DialPaths&) { e.server = "10.01.2.3"; }},
        {"name in DNS", [](DialEntry& e, DialPaths&) { e.dnsAddress = "dns.example.test"; }},
        {"space in entry name", [](DialEntry& e, DialPaths&) { e.name = "rideze pptp"; }},
        {"line break after entry name", [](DialEntry& e, DialPaths&) { e.name = "rideze-pptp\n"; }},
        {"unknown method", [](DialEntry& e, DialPaths&) { e.authentication = "eap-tls"; }},
        {"unknown encryption", [](DialEntry& e, DialPaths&) { e.encryption = "maybe"; }},
        {"encryption without MS-CHAP",
         [](DialEntry& e, DialPaths&) {
             e.encryption = "require";
             e.authentication = "pap";
         }},
        {"shell in pptp path", [](DialEntry&, DialPaths& p) { p.pptp = "/usr/sbin/pptp;reboot"; }},
        {"space in run folder", [](DialEntry&, DialPaths& p) { p.runDir = "/tmp/a b"; }},
        {"line break after pppd's path",
         [](DialEntry&, DialPaths& p) { p.pppd = "/usr/sbin/pppd\n"; }},
    };
    for (const bool l2tp : {false, true}) {
        for (const auto& [name, spoil] : cases) {
            SCOPED_TRACE(std::string(name) + (l2tp ? " (l2tp)" : " (pptp)"));
            Defaults();
            UseKind(l2tp);
            spoil(entry_, paths_);
            EXPECT_FALSE(PppEntryProblem(entry_, paths_).isEmpty());
            EXPECT_FALSE(Start());
            EXPECT_EQ(error_, kDialErrorFailed);
        }
    }
    EXPECT_EQ(recorder_.Count(), 0U);
    EXPECT_TRUE(Pids().empty());
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, PptpConnectsInOrderWithTheAddressAndHangsUpClean) {
    entry_.server = QStringLiteral("vpn.example.test");  // through the hosts file
    entry_.dnsAddress = QStringLiteral("10.1.0.53");
    ASSERT_TRUE(Start());
    EXPECT_EQ(error_, kDialOk);
    EXPECT_EQ(recorder_.WaitFinal(), std::make_pair(unsigned{kDialConnected}, unsigned{kDialOk}));
    EXPECT_EQ(recorder_.States(),
              std::vector<unsigned>(std::begin(kAllStates), std::end(kAllStates)));
    EXPECT_EQ(tunnel_->Address(), QByteArray("10.9.8.7"));
    EXPECT_EQ(tunnel_->Device(), "ppp0");
    ExpectTunnelRoutes("ppp0", "192.168.77.1");
    auto* ppp = dynamic_cast<PppTunnel*>(tunnel_.get());
    ASSERT_NE(ppp, nullptr);
    EXPECT_EQ(ppp->DnsAddress(), "10.1.0.53");

    // The server went to pptp as the address the hosts file gives, as one pty word.
    EXPECT_EQ(Recorded("pptp.args"), "10.1.2.3\n--nolaunchpppd\n");
    const QList<QByteArray> args = Recorded("pppd.args").split('\n');
    EXPECT_TRUE(args.contains(QFile::encodeName(paths_.pptp) + " 10.1.2.3 --nolaunchpppd"));
    for (const char* option : {"nodetach", "noauth", "refuse-eap", "refuse-pap", "refuse-chap",
                               "refuse-mschap", "require-mppe-128", "rideze-pptp"}) {
        EXPECT_TRUE(args.contains(option)) << option;
    }
    EXPECT_FALSE(args.contains("refuse-mschap-v2"));
    EXPECT_FALSE(args.contains("usepeerdns"));
    // The credentials reached pppd through a file only its owner could read.
    EXPECT_EQ(Recorded("pppd.options.mode"), "600\n");
    EXPECT_TRUE(Recorded("pppd.options").contains("password \"s3cret#pass word\"\n"));
    EXPECT_TRUE(Recorded("pppd.options").contains("user \"alice smith\"\n"));
    for (const char* recorded : {"pppd.args", "pptp.args"}) {
        EXPECT_FALSE(Recorded(recorded).contains("s3cret")) << recorded;
    }
    // Once connected, the password is not kept on disk.
    EXPECT_FALSE(QFileInfo::exists(run_ + "ppp-pptp.options"));

    ASSERT_TRUE(tunnel_->Watch(recorder_.Gone()));
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    EXPECT_EQ(tunnel_->Device(), "");
    EXPECT_FALSE(tunnel_->Watch(recorder_.Gone()));
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    EXPECT_EQ(recorder_.Count(), std::size(kAllStates));
    ExpectNothingLeft();
}

// PPTP's link has no protection but MPPE: whatever the phonebook says, pppd must insist on it.
class PptpEncryptionTest : public PppTunnelTest,
                           public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Entries, PptpEncryptionTest, ::testing::Values("", "require", "optional"));

TEST_P(PptpEncryptionTest, PppdRequiresMppeWhateverTheEntrySays) {
    entry_.encryption = QString::fromLatin1(GetParam());
    EXPECT_TRUE(PppEntryProblem(entry_, paths_).isEmpty());
    ASSERT_TRUE(Start());
    EXPECT_EQ(recorder_.WaitFinal(), std::make_pair(unsigned{kDialConnected}, unsigned{kDialOk}));
    EXPECT_TRUE(Recorded("pppd.args").split('\n').contains("require-mppe-128"));
    // So a method MPPE cannot take its keys from is refused, "optional" or not.
    DialEntry pap = entry_;
    pap.authentication = QStringLiteral("pap");
    EXPECT_FALSE(PppEntryProblem(pap, paths_).isEmpty());
    tunnel_->HangUp();
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, L2tpConnectsInOrderWithTheAddressAndHangsUpClean) {
    UseL2tp();
    entry_.authentication = QStringLiteral("chap");
    ASSERT_TRUE(Start());
    EXPECT_EQ(recorder_.WaitFinal(), std::make_pair(unsigned{kDialConnected}, unsigned{kDialOk}));
    EXPECT_EQ(recorder_.States(),
              std::vector<unsigned>(std::begin(kAllStates), std::end(kAllStates)));
    EXPECT_EQ(tunnel_->Address(), QByteArray("10.9.8.7"));
    EXPECT_EQ(tunnel_->Device(), "ppp0");
    ExpectTunnelRoutes("ppp0", "192.168.77.1");

    EXPECT_EQ(Recorded("xl2tpd.command"), "c rideze-l2tp\n");
    const QByteArray config = Recorded("xl2tpd.conf");
    EXPECT_TRUE(config.contains("[lac rideze-l2tp]\nlns = 10.1.2.3\n"));
    EXPECT_TRUE(config.contains("pppoptfile = " + QFile::encodeName(run_) + "ppp-l2tp.options"));
    const QList<QByteArray> args = Recorded("xl2tpd.args").split('\n');
    EXPECT_TRUE(args.contains("-D"));
    EXPECT_TRUE(args.contains(QFile::encodeName(run_) + "ppp-l2tp.control"));
    // Everything for pppd is in the options file, one option a line.
    EXPECT_EQ(Recorded("pppd.options.mode"), "600\n");
    const QList<QByteArray> options = Recorded("pppd.options").split('\n');
    for (const char* line :
         {"password \"s3cret#pass word\"", "name \"alice smith\"", "noauth", "refuse-pap",
          "refuse-mschap", "refuse-mschap-v2", "logfd 2", "linkname rideze-l2tp"}) {
        EXPECT_TRUE(options.contains(line)) << line;
    }
    EXPECT_FALSE(options.contains("refuse-chap"));
    EXPECT_FALSE(options.contains("require-mppe-128"));  // "optional"
    for (const char* recorded : {"pppd.args", "xl2tpd.args", "xl2tpd.conf"}) {
        EXPECT_FALSE(Recorded(recorded).contains("s3cret")) << recorded;
    }

    ASSERT_TRUE(tunnel_->Watch(recorder_.Gone()));
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    ExpectNothingLeft();
}

struct FailureCase {
    bool l2tp;
    const char* scenario;
    unsigned error;
    unsigned lastState;  // the state the error comes with
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.scenario << (c.l2tp ? " over L2TP" : " over PPTP");
}

class PppFailureTest : public PppTunnelTest, public ::testing::WithParamInterface<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PppFailureTest,
    ::testing::Values(
        FailureCase{false, "authfail", kDialErrorAuthenticationFailure, kDialAuthenticate},
        FailureCase{true, "authfail", kDialErrorAuthenticationFailure, kDialAuthenticate},
        FailureCase{false, "noanswer", kDialErrorNoAnswer, kDialConnectDevice},
        FailureCase{true, "noanswer", kDialErrorNoAnswer, kDialConnectDevice},
        FailureCase{true, "refused", kDialErrorFailed, kDialConnectDevice},
        // pppd could not run its pty command, pptp: the package that brings it is named.
        FailureCase{false, "nopty", kDialErrorPptpMissing, kDialConnectDevice}),
    [](const auto& scenario) {
        return std::string(scenario.param.scenario) + (scenario.param.l2tp ? "L2tp" : "Pptp");
    });

TEST_P(PppFailureTest, EndsTheDialWithItsCodeAndLeavesNothing) {
    const FailureCase& c = GetParam();
    UseKind(c.l2tp);
    Scenario(c.scenario);
    ASSERT_TRUE(Start());
    EXPECT_EQ(recorder_.WaitFinal(), std::make_pair(c.lastState, c.error));
    EXPECT_FALSE(tunnel_->Address());
    EXPECT_EQ(tunnel_->Device(), "");
    EXPECT_FALSE(tunnel_->Watch(recorder_.Gone()));
    // The programs end with the dial, and the secrets go with them.
    EXPECT_TRUE(test::Eventually([this] {
        for (int pid : Pids()) {
            if (!test::ProcessGone(pid)) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_FALSE(QFileInfo::exists(run_ + (c.l2tp ? "ppp-l2tp.options" : "ppp-pptp.options")));
    const std::size_t told = recorder_.Count();
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.Count(), told);
    EXPECT_EQ(recorder_.GoneCount(), 0);
    ExpectNothingLeft();
}

TEST_P(PppKindTest, DropAfterConnectIsToldOnce) {
    Scenario("drop");
    ASSERT_TRUE(Start());
    ASSERT_EQ(recorder_.WaitFinal().first, kDialConnected);
    ASSERT_TRUE(tunnel_->Watch(recorder_.Gone()));
    dir_.Write("bin/drop", "");
    EXPECT_TRUE(recorder_.WaitGone());
    EXPECT_FALSE(tunnel_->Watch(recorder_.Gone()));
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    EXPECT_EQ(recorder_.Count(), std::size(kAllStates));
    ExpectNothingLeft();
}

// The device pppd names carries the traffic: the routes go through it while the link is up,
// and whoever ends the link, they are gone by the time the end is told.
TEST_P(PppKindTest, RoutesGoThroughTheDevicePppdNamesAndGoWithEveryEndOfTheLink) {
    ASSERT_TRUE(netns_->AddPppDevice("ppp7"));
    routesBefore_ = netns_->Routes();
    Interface("ppp7");
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the server dropped it" : "hung up");
        QFile::remove(bin_ + "drop");
        Scenario(dropped ? "drop" : "success");
        test::DialRecorder recorder;
        unsigned error = ~0U;
        tunnel_ = StartPppTunnelWith(entry_, paths_, recorder.Notifier(), error, nullptr);
        ASSERT_TRUE(tunnel_);
        ASSERT_EQ(recorder.WaitFinal(),
                  std::make_pair(unsigned{kDialConnected}, unsigned{kDialOk}));
        EXPECT_EQ(tunnel_->Device(), "ppp7");
        ExpectTunnelRoutes("ppp7", "192.168.77.1");

        std::string routesWhenTold;
        auto gone = recorder.Gone();
        ASSERT_TRUE(tunnel_->Watch([&, gone] {
            routesWhenTold = netns_->Routes();
            gone();
        }));
        if (dropped) {
            dir_.Write("bin/drop", "");
            ASSERT_TRUE(recorder.WaitGone());
            EXPECT_EQ(tunnel_->Device(), "");
        }
        tunnel_->HangUp();
        EXPECT_EQ(recorder.GoneCount(), 1);
        EXPECT_EQ(routesWhenTold, routesBefore_);
        EXPECT_EQ(tunnel_->Device(), "");
        ExpectNothingLeft();
        tunnel_.reset();
    }
}

// A host route to the server that was there before is someone else's: the tunnel's packets
// to the server take it, and it stays after the tunnel.
TEST_F(PppTunnelTest, AHostRouteToTheServerThatWasThereStays) {
    ASSERT_TRUE(netns_->Ip({"route", "add", "10.1.2.3/32", "via", "192.168.77.3", "dev", "up0"}));
    routesBefore_ = netns_->Routes();
    ASSERT_TRUE(Start());
    ASSERT_EQ(recorder_.WaitFinal().first, kDialConnected);
    ExpectTunnelRoutes("ppp0", "192.168.77.3");
    tunnel_->HangUp();
    ExpectNothingLeft();
}

// Without a device it can name and route through, the link carries nothing: the dial fails,
// and routes added before the failure go with it.
TEST_F(PppTunnelTest, ALinkWithoutAUsableDeviceFailsTheDialAndLeavesNoRoute) {
    struct Case {
        const char* what;
        QByteArray interface;
        bool withAddress;  // the link's address is on a device of the namespace
    };
    const Case cases[] = {
        {"a name outside the allowlist", "ppp0;ip route flush all", true},
        {"a name with a blank", "ppp0 up0", true},
        {"no name", "", true},
        {"a name too long for the kernel", "ppp0123456789abc", true},
        {"a device that does not exist", "ppp9", true},
        // The server's route goes in, the halves cannot take the address as their source.
        {"a device without the link's address", "ppp0", false},
    };
    for (const bool l2tp : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (l2tp ? " (l2tp)" : " (pptp)"));
            Defaults();
            UseKind(l2tp);
            Interface(c.interface);
            if (!c.withAddress) {
                ASSERT_TRUE(netns_->Ip({"addr", "del", "10.9.8.7/32", "dev", "ppp0"}));
                routesBefore_ = netns_->Routes();
            }
            test::DialRecorder recorder;
            unsigned error = ~0U;
            tunnel_ = StartPppTunnelWith(entry_, paths_, recorder.Notifier(), error, nullptr);
            ASSERT_TRUE(tunnel_);
            // The failure, whatever progress it ends: with L2TP, pppd may name its device
            // before xl2tpd's word that the tunnel is up has been read.
            EXPECT_EQ(recorder.WaitFinal().second, unsigned{kDialErrorFailed});
            EXPECT_FALSE(tunnel_->Address());
            EXPECT_EQ(tunnel_->Device(), "");
            EXPECT_FALSE(tunnel_->Watch(recorder.Gone()));
            EXPECT_EQ(netns_->Routes(), routesBefore_);
            tunnel_->HangUp();
            ExpectNothingLeft();
            if (!c.withAddress) {
                ASSERT_TRUE(netns_->Ip({"addr", "add", "10.9.8.7/32", "dev", "ppp0"}));
                routesBefore_ = netns_->Routes();
            }
        }
    }
}

// The service hands the device of its PPP tunnel to its callers while the tunnel is up.
TEST_F(PppTunnelTest, TheServiceReportsTheDeviceOfItsTunnel) {
    ASSERT_TRUE(netns_->AddPppDevice("ppp5"));
    routesBefore_ = netns_->Routes();
    Interface("ppp5");
    const QString book = dir_.Write("book.pbk",
                                    "[rideze-pptp]\nType=pptp\nPhoneNumber=vpn.example.test\n"
                                    "Encryption=require\n");
    DialParameters parameters;
    parameters.entryName = QStringLiteral("rideze-pptp");
    parameters.userName = QStringLiteral("alice");
    parameters.password = QStringLiteral("s3cret");
    {
        LinuxDialupService service(paths_);
        DialHandle handle = 0;
        ASSERT_EQ(service.Dial(book, parameters, recorder_.Notifier(), handle), kDialOk);
        ASSERT_EQ(recorder_.WaitFinal().first, kDialConnected);
        EXPECT_EQ(service.TunnelDevice(handle), "ppp5");
        EXPECT_EQ(service.TunnelAddress(handle), QByteArray("10.9.8.7"));
        EXPECT_EQ(service.TunnelDevice(handle + 1), "");
        ExpectTunnelRoutes("ppp5", "192.168.77.1");
        EXPECT_EQ(service.HangUp(handle), kDialOk);
        EXPECT_EQ(service.TunnelDevice(handle), "");
    }
    ExpectNothingLeft();
}

TEST_P(PppKindTest, HangUpEndsProgramsThatIgnoreTerminate) {
    Scenario("stubborn");
    paths_.programTimeoutMs = 500;
    ASSERT_TRUE(Start());
    ASSERT_EQ(recorder_.WaitFinal().first, kDialConnected);
    ASSERT_TRUE(tunnel_->Watch(recorder_.Gone()));
    tunnel_->HangUp();
    EXPECT_EQ(recorder_.GoneCount(), 1);
    ExpectNothingLeft();
}

TEST_P(PppKindTest, HangUpFromInsideGoneEndsCleanlyWhoeverEndedTheLink) {
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "the server dropped it" : "hung up");
        QFile::remove(bin_ + "pids");
        QFile::remove(bin_ + "drop");
        Scenario(dropped ? "drop" : "success");
        test::DialRecorder recorder;
        unsigned error = ~0U;
        auto tunnel = StartPppTunnelWith(entry_, paths_, recorder.Notifier(), error, nullptr);
        ASSERT_TRUE(tunnel);
        ASSERT_EQ(recorder.WaitFinal().first, kDialConnected);
        auto gone = recorder.Gone();
        DialTunnel* raw = tunnel.get();
        // The service's usual reaction to the end: hang the handle up, from the callback.
        ASSERT_TRUE(tunnel->Watch([raw, gone] {
            raw->HangUp();
            gone();
        }));
        if (dropped) {
            dir_.Write("bin/drop", "");
            ASSERT_TRUE(recorder.WaitGone());
        }
        tunnel->HangUp();
        EXPECT_EQ(recorder.GoneCount(), 1);
        tunnel.reset();
        ExpectNothingLeft();
    }
}

TEST_F(PppTunnelTest, HangUpWhileDiallingTellsNothingMore) {
    UseL2tp();
    // The IPsec transport never comes up in time: the hang-up cuts the dial short.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool released = false;
    entry_.preSharedKey = QStringLiteral("psk");
    ASSERT_TRUE(Start([&](const QString&, const QString&, const DialPaths&, unsigned&) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        return std::shared_ptr<void>(new int(0), [&](void* p) {
            delete static_cast<int*>(p);
            std::lock_guard inner(mutex);
            released = true;
        });
    }));
    ASSERT_TRUE(test::Eventually([this] { return recorder_.Count() == 3; }));
    std::thread hangUp([this] { tunnel_->HangUp(); });
    // The hang-up has begun once the options file is gone.
    ASSERT_TRUE(test::Eventually([this] { return !QFileInfo::exists(run_ + "ppp-l2tp.options"); }));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    hangUp.join();
    EXPECT_EQ(recorder_.Count(), 3U);
    EXPECT_TRUE(released);
    EXPECT_TRUE(Pids().empty());  // xl2tpd was never started
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, L2tpRunsInsideTheIpsecTransportWhenThereIsAKey) {
    UseL2tp();
    entry_.server = QStringLiteral("vpn");
    entry_.preSharedKey = QStringLiteral("shared key");
    struct Seen {
        QString server;
        QString key;
        bool xl2tpdRunning = true;
        bool released = false;
    };
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(
        Start([this, seen](const QString& server, const QString& key, const DialPaths&, unsigned&) {
            seen->server = server;
            seen->key = key;
            seen->xl2tpdRunning = !Pids().empty();
            return std::shared_ptr<void>(new int(0), [seen](void* p) {
                delete static_cast<int*>(p);
                seen->released = true;
            });
        }));
    ASSERT_EQ(recorder_.WaitFinal().first, kDialConnected);
    EXPECT_EQ(seen->server, "10.1.2.3");
    EXPECT_EQ(seen->key, "shared key");
    EXPECT_FALSE(seen->xl2tpdRunning);
    EXPECT_FALSE(Recorded("xl2tpd.conf").contains("shared key"));
    EXPECT_FALSE(seen->released);
    tunnel_->HangUp();
    EXPECT_TRUE(seen->released);
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, IpsecFailureFailsTheDialWithItsCode) {
    UseL2tp();
    entry_.preSharedKey = QStringLiteral("shared key");
    ASSERT_TRUE(Start([](const QString&, const QString&, const DialPaths&, unsigned& error) {
        error = kDialErrorCertificate;
        return std::shared_ptr<void>();
    }));
    EXPECT_EQ(recorder_.WaitFinal().second, kDialErrorCertificate);
    tunnel_->HangUp();
    EXPECT_TRUE(Pids().empty());
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, ServerNamesAreLookedUpInTheHostsFileOnly) {
    EXPECT_EQ(ResolveThroughHostsFile("10.0.0.1", paths_.hostsFile), "10.0.0.1");
    EXPECT_EQ(ResolveThroughHostsFile("VPN.example.test", paths_.hostsFile), "10.1.2.3");
    EXPECT_EQ(ResolveThroughHostsFile("vpn", paths_.hostsFile), "10.1.2.3");
    EXPECT_EQ(ResolveThroughHostsFile("ours", paths_.hostsFile), "");  // a comment
    EXPECT_EQ(ResolveThroughHostsFile("localhost", paths_.hostsFile), "");

    entry_.server = QStringLiteral("unknown.example.test");
    EXPECT_FALSE(Start());
    EXPECT_EQ(error_, kDialErrorNoAnswer);
    EXPECT_TRUE(Pids().empty());
    ExpectNothingLeft();
}

TEST_F(PppTunnelTest, LeftoversOfAKilledServiceAreCleanedUp) {
    // A pppd of ours still running from the run folder, and a pid file naming a process that
    // is no program of ours.
    const auto pppd = SpawnProcess({paths_.pppd, {}, {"nodetach"}, {}, -1, -1, -1});
    ASSERT_TRUE(pppd);
    const auto other = SpawnProcess({"/bin/sleep", {}, {"30"}, {}, -1, -1, -1});
    ASSERT_TRUE(other);
    dir_.Write("run/ppp-pptp.pid", QByteArray::number(pppd->Pid()) + "\n");
    dir_.Write("run/ppp-l2tp.xl2tpd.pid", QByteArray::number(other->Pid()) + "\n");
    dir_.Write("run/ppp-pptp.options", "password \"x\"\n");
    dir_.Write("run/charon.pid", "1\n");  // another tunnel's file stays
    ASSERT_TRUE(test::Eventually([this] { return Pids().size() == 1; }));
    // The routes each tunnel kind recorded, and one of someone else's through the same device.
    const int ppp = netlink::InterfaceIndex("ppp0");
    ASSERT_GT(ppp, 0);
    const auto toServer = netlink::RouteTo(inet_addr("10.1.2.3"));
    ASSERT_TRUE(toServer);
    ASSERT_TRUE(tunnelroutes::AddRecordedRoutes(run_ + "ppp-pptp.routes",
                                                tunnelroutes::HalvesThrough(ppp), 0));
    ASSERT_TRUE(tunnelroutes::AddRecordedRoutes(
        run_ + "ppp-l2tp.routes", {tunnelroutes::ServerRoute(inet_addr("10.1.2.3"), *toServer)},
        0));
    ASSERT_TRUE(netns_->Ip({"route", "add", "10.50.0.0/16", "dev", "ppp0"}));
    ASSERT_NE(RouteLine(netns_->Routes(), "128.0.0.0/1"), "");
    ASSERT_EQ(Field(RouteLine(netns_->Routes(), "10.1.2.3"), "via"), "192.168.77.1");

    CleanUpPppLeftovers(paths_);
    EXPECT_TRUE(pppd->Wait(5000).has_value());
    EXPECT_TRUE(other->IsRunning());
    other->Terminate();
    EXPECT_EQ(QDir(run_).entryList(QDir::Files), QStringList{"charon.pid"});
    QFile::remove(run_ + "charon.pid");
    EXPECT_NE(RouteLine(netns_->Routes(), "10.50.0.0/16"), "");
    ASSERT_TRUE(netns_->Ip({"route", "del", "10.50.0.0/16", "dev", "ppp0"}));
    ExpectNothingLeft();
}

}  // namespace
}  // namespace rideze
