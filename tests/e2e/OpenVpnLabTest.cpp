// The OpenVPN lab other end-to-end tests build on, checked with plain openvpn as the client:
// the configuration is the one the client itself writes from the shipped template, so a lab
// that passes here serves our engine too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engines/openvpn/ClientConfig.h"
#include "platform/Process.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/OpenVpnLab.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using test::OpenVpnLab;
using test::RunCommand;

// Marks a finished connection: every wait for a working tunnel looks for this line in the client's
// log, and every check that no tunnel came up looks for its absence.
constexpr char kReady[] = "Initialization Sequence Completed";
// Default WaitFor limit of 20 seconds. Negative cases pass their own shorter limit so that they do
// not wait the full time.
constexpr int kConnectMs = 20000;

// Pairs the name passed to the lab's StopServer and StartServer with the Protocol that picks the
// port and writes client.ovpn.
struct Transport {
    const char* name;   // as ovpn-lab spells it
    Protocol protocol;  // ours
};
// The order is relied on: udp is index 0 and tcp is index 1. The login test maps "udp" to 0 and
// anything else to 1, and the stop test finds the other transport as 1 - i.
constexpr Transport kTransports[] = {{"udp", Protocol::OvpnUdp}, {"tcp", Protocol::OvpnTcp}};

// openvpn in the lab's client namespace on the configuration the client writes for
// `transport`, logging to a file. Ended (SIGTERM, then SIGKILL) and reaped when it goes.
class PlainClient {
public:
    // All setup happens here. The first failure is stored in error_ and the constructor returns
    // early, so callers must check Error() before waiting. After an early return child_ stays
    // empty, Running() is false and Stop() does nothing.
    PlainClient(const OpenVpnLab& lab, const Transport& transport, const std::string& user,
                const std::string& password) {
        QFile shipped(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        if (!shipped.open(QIODevice::ReadOnly)) {
            error_ = std::string("cannot read ") + RIDEZE_OPENVPN_TEMPLATE;
            return;
        }
        // Only OvpnUdp gets the UDP port. Every other protocol connects to the lab's TCP port.
        const int port = transport.protocol == Protocol::OvpnUdp ? lab.UdpPort() : lab.TcpPort();
        // Builds the same text the client writes, from the shipped template, the lab server's
        // address and the chosen port. A failure's message becomes error_.
        const ConfigText config = ClientConfigText(ConfigFileText(shipped.readAll()),
                                                   QString::fromStdString(lab.ServerAddress()),
                                                   QString::number(port), transport.protocol);
        if (!config.Ok()) {
            error_ = config.error.toStdString();
            return;
        }
        dir_.Write("client.ovpn", config.text);
        // Placed beside client.ovpn in the directory that --cd makes openvpn work in.
        if (!QFile::copy(QString::fromStdString(lab.CaFile()), dir_.File("ca.crt"))) {
            error_ = "cannot copy " + lab.CaFile();
            return;
        }
        // Two lines, user then password, the file form that --auth-user-pass reads.
        const QString creds =
            dir_.Write("creds", QByteArray::fromStdString(user + "\n" + password + "\n"));
        QFile::setPermissions(creds, QFile::ReadOwner | QFile::WriteOwner);

        const QString logPath = dir_.File("client.log");
        // O_TRUNC makes the log hold only this run. O_CLOEXEC keeps the descriptor out of any
        // other program this process starts.
        const int log = ::open(logPath.toLocal8Bit().constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) {
            error_ = "cannot create " + logPath.toStdString();
            return;
        }
        SpawnRequest request;
        // openvpn runs under ip netns exec, so its tunnel device and routes appear in the lab's
        // client namespace rather than on the host.
        request.program = QStandardPaths::findExecutable(QStringLiteral("ip"));
        request.arguments = {QStringLiteral("netns"),
                             QStringLiteral("exec"),
                             QString::fromStdString(lab.ClientNs()),
                             QStringLiteral("openvpn"),
                             QStringLiteral("--cd"),
                             dir_.Path(),
                             QStringLiteral("--config"),
                             QStringLiteral("client.ovpn"),
                             QStringLiteral("--auth-user-pass"),
                             QStringLiteral("creds")};
        // Both output streams go to the same file, so Said() sees openvpn's messages wherever it
        // writes them.
        request.stdoutFd = log;
        request.stderrFd = log;
        child_ = SpawnProcess(request);
        ::close(log);
        if (!child_) {
            error_ = "cannot start openvpn through ip netns exec";
        }
    }

    ~PlainClient() { Stop(); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    const std::string& Error() const { return error_; }
    // Rereads the whole file on each call, so Said() sees whatever openvpn has written so far.
    std::string Log() const { return dir_.Read("client.log").toStdString(); }
    bool Said(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // False both when the spawn failed and when openvpn has exited.
    bool Running() const { return child_ && child_->IsRunning(); }

    // Waits until the log shows `text` or openvpn has ended; whether the log shows it.
    bool WaitFor(const std::string& text, int timeoutMs = kConnectMs) const {
        // Also stops polling once openvpn has ended, so a client that died does not cost the full
        // timeout. The log is checked again afterwards because the wait's own outcome is ignored.
        test::Eventually([&] { return Said(text) || !Running(); }, timeoutMs);
        return Said(text);
    }

    // Ends openvpn (it takes the tunnel device and its routes along) and reaps it.
    void Stop() {
        if (!child_) {
            return;
        }
        // SIGTERM gives openvpn up to five seconds to end by itself. After that it is terminated
        // and waited for without a limit, so it is always reaped before child_ is released.
        child_->Signal(SIGTERM);
        if (!child_->Wait(5000)) {
            child_->Terminate();
            child_->Wait(-1);
        }
        // Clearing child_ makes later calls, including the destructor's, do nothing, and makes
        // Child() return null.
        child_.reset();
    }

    ChildProcess* Child() const { return child_.get(); }

private:
    test::TempDir dir_;
    std::shared_ptr<ChildProcess> child_;
    std::string error_;
};

// One echo request from `ns`, two seconds for the answer.
bool Pings(const std::string& ns, const std::string& address) {
    // The command as a whole gets ten seconds. Only exit code 0 counts as an answer.
    return RunCommand({"ip", "netns", "exec", ns, "fping", "-c", "1", "-t", "2000", address}, 10000)
               .exitCode == 0;
}

// Keeps the first word of each line of "ip netns list", because anything after a space is not part
// of the name.
std::vector<std::string> Namespaces() {
    std::vector<std::string> names;
    std::istringstream lines(test::IpQuery({"netns", "list"}));
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

// Needs an exact match of the whole name, so a longer name sharing the prefix does not count.
bool NamespaceExists(const std::string& name) {
    for (const std::string& ns : Namespaces()) {
        if (ns == name) {
            return true;
        }
    }
    return false;
}

// Sets an environment variable until the scope ends.
class ScopedEnv {
public:
    // Saves any earlier value so the destructor can restore it. If there was none, the destructor
    // unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name's storage must outlive this object. String literals
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

class OpenVpnLabTest : public ::testing::Test {
protected:
    // Missing namespace support, openvpn or fping skips the tests instead of failing them.
    // "started" only shows that the program could be launched.
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!RunCommand({"openvpn", "--version"}, 5000).started) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        if (!RunCommand({"fping", "-v"}, 5000).started) {
            GTEST_SKIP() << "fping is not installed";
        }
    }
};

// One lab serves both transports, one after the other.
TEST_F(OpenVpnLabTest, InsideHostAnswersOnlyThroughTheTunnel) {
    OpenVpnLab lab;
    ASSERT_EQ(lab.Error(), "");
    for (const Transport& transport : kTransports) {
        SCOPED_TRACE(transport.name);
        // Over the plain link the request arrives, but the inside host has no way back.
        EXPECT_FALSE(Pings(lab.ClientNs(), lab.InsideAddress()));

        PlainClient client(lab, transport, lab.User(), lab.Password());
        ASSERT_EQ(client.Error(), "");
        ASSERT_TRUE(client.WaitFor(kReady)) << client.Log();
        // Each transport has its own server and pool.
        const std::string pool = transport.protocol == Protocol::OvpnUdp ? "10.8.0." : "10.8.1.";
        // The address added to the tunnel device must come from this transport's pool, which shows
        // the right server answered.
        EXPECT_TRUE(client.Said("net_addr_v4_add: " + pool)) << client.Log();
        EXPECT_TRUE(Pings(lab.ClientNs(), lab.InsideAddress())) << client.Log();

        client.Stop();
        // Once the tunnel is gone the ping fails again, so the answer before came only through the
        // tunnel.
        EXPECT_FALSE(Pings(lab.ClientNs(), lab.InsideAddress()));
    }
}

TEST_F(OpenVpnLabTest, OnlyExactNamePasswordPairsLogIn) {
    OpenVpnLab lab;
    ASSERT_EQ(lab.Error(), "");
    const struct {
        const char* transport;
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"udp", "demo", "demo-password", true},
        {"tcp", "alice", "wonderland", true},
        {"udp", "demo", "wrong", false},
        {"tcp", "demo", "wrong", false},
        // Another user's password, a prefix, one character more, an unknown user.
        {"udp", "alice", "demo-password", false},
        {"udp", "demo", "demo", false},
        {"udp", "demo", "demo-password ", false},
        {"tcp", "bob", "wonderland", false},
    };
    // Each case starts a new client against the same lab.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.user + "/" + c.password);
        const Transport& transport = kTransports[std::string(c.transport) == "udp" ? 0 : 1];
        PlainClient client(lab, transport, c.user, c.password);
        ASSERT_EQ(client.Error(), "");
        // Accepted pairs must reach the ready line and never see AUTH_FAILED. Rejected pairs must
        // show AUTH_FAILED and never reach ready.
        if (c.accepted) {
            EXPECT_TRUE(client.WaitFor(kReady)) << client.Log();
            EXPECT_FALSE(client.Said("AUTH_FAILED")) << client.Log();
        } else {
            EXPECT_TRUE(client.WaitFor("AUTH_FAILED")) << client.Log();
            EXPECT_FALSE(client.Said(kReady)) << client.Log();
        }
    }
}

// When i is 0, UDP is stopped while TCP keeps serving. When i is 1, it is the other way round.
TEST_F(OpenVpnLabTest, StoppedServerServesNoneUntilStartedAgain) {
    OpenVpnLab lab;
    ASSERT_EQ(lab.Error(), "");
    for (size_t i = 0; i < 2; ++i) {
        const Transport& stopped = kTransports[i];
        const Transport& other = kTransports[1 - i];
        SCOPED_TRACE(std::string("stopped ") + stopped.name);
        ASSERT_EQ(lab.StopServer(stopped.name), "");
        // Stopping one that is already gone is no error.
        EXPECT_EQ(lab.StopServer(stopped.name), "");
        {
            // The block scope makes the destructor stop this client before the next one starts.
            PlainClient refused(lab, stopped, lab.User(), lab.Password());
            ASSERT_EQ(refused.Error(), "");
            EXPECT_FALSE(refused.WaitFor(kReady, 3000)) << refused.Log();
            // Only the TCP client is checked for a refused connection, because UDP has no
            // connection setup that could be refused.
            if (std::string(stopped.name) == "tcp") {
                EXPECT_TRUE(refused.Said("Connection refused")) << refused.Log();
            }
        }
        {
            PlainClient unaffected(lab, other, lab.User(), lab.Password());
            ASSERT_EQ(unaffected.Error(), "");
            EXPECT_TRUE(unaffected.WaitFor(kReady)) << unaffected.Log();
        }
        // After a restart the same transport must connect again and carry traffic.
        ASSERT_EQ(lab.StartServer(stopped.name), "");
        PlainClient back(lab, stopped, lab.User(), lab.Password());
        ASSERT_EQ(back.Error(), "");
        EXPECT_TRUE(back.WaitFor(kReady)) << back.Log();
        EXPECT_TRUE(Pings(lab.ClientNs(), lab.InsideAddress())) << back.Log();
    }
}

TEST_F(OpenVpnLabTest, DownLeavesNothingBehindEvenWithAClientRunning) {
    OpenVpnLab lab;
    ASSERT_EQ(lab.Error(), "");
    const std::vector<std::string> names = {lab.ClientNs(), lab.ServerNs(), lab.InsideNs()};
    for (const std::string& ns : names) {
        ASSERT_TRUE(NamespaceExists(ns)) << ns;
    }
    PlainClient client(lab, kTransports[0], lab.User(), lab.Password());
    ASSERT_EQ(client.Error(), "");
    ASSERT_TRUE(client.WaitFor(kReady)) << client.Log();

    // An empty string means Down succeeded, here while openvpn still runs inside the client
    // namespace.
    EXPECT_EQ(lab.Down(), "");
    for (const std::string& ns : names) {
        EXPECT_FALSE(NamespaceExists(ns)) << ns;
    }
    EXPECT_FALSE(std::filesystem::exists(lab.Dir())) << lab.Dir();
    // A process left in a namespace would keep it alive out of sight: the client was ended.
    EXPECT_TRUE(client.Child()->Wait(5000).has_value());
    // A second Down on a lab that is already gone also reports no error.
    EXPECT_EQ(lab.Down(), "");
}

// The suffix is read first so that the names of the namespaces the failed lab would have created
// can be checked afterwards.
TEST_F(OpenVpnLabTest, FailedUpTakesItsHalfMadeLabDown) {
    const std::string suffix = OpenVpnLab::DefaultSuffix();
    // The bad server option is set only for this lab's setup and is restored when the test ends.
    const ScopedEnv badOption("OVPN_LAB_SERVER_OPTS", "--no-such-option");
    OpenVpnLab lab(suffix);
    EXPECT_NE(lab.Error().find("no-such-option"), std::string::npos) << lab.Error();
    // None of the three namespace names built from the suffix may remain.
    for (const char* prefix : {"rzc-", "rzs-", "rzi-"}) {
        EXPECT_FALSE(NamespaceExists(prefix + suffix)) << prefix << suffix;
    }
    EXPECT_FALSE(std::filesystem::exists(lab.Dir())) << lab.Dir();
}

TEST(OpenVpnLabEnvTest, ReadsValuesAsTheShellWouldSourceThem) {
    // Each value as bash's printf %q writes it.
    const auto values = test::ParseShellAssignments(
        "PLAIN=rzs-1\nSPACE=a\\ b\nQUOTE=it\\'s\nEMPTY=''\nTAB=$'x\\ty'\nSIGNS=p\\$w\\\"d\n"
        "# comment\nnot an assignment\n");
    const std::map<std::string, std::string> expected = {{"PLAIN", "rzs-1"}, {"SPACE", "a b"},
                                                         {"QUOTE", "it's"},  {"EMPTY", ""},
                                                         {"TAB", "x\ty"},    {"SIGNS", "p$w\"d"}};
    EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace rideze
