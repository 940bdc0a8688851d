// The shipped template, turned into client.ovpn for every variant, must be accepted by the
// real openvpn. It has no option check of its own, so each configuration is started in a
// fresh network namespace against 127.0.0.1, where nothing answers: the option errors come
// before any connection attempt, and the attempt's log line shows the options were taken.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <sstream>
#include <string>
#include <vector>

#include "engines/openvpn/ClientConfig.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using test::CommandResult;
using test::RunCommand;

// A namespace holding only its loopback device, removed when the scope ends.
class LoopbackNamespace {
public:
    LoopbackNamespace() : name_("rideze-ovpncheck-" + std::to_string(::getpid())) {
        RunCommand({"ip", "netns", "del", name_});  // left over by a run that died
        const CommandResult add = RunCommand({"ip", "netns", "add", name_});
        if (add.exitCode != 0) {
            error_ = "ip netns add: " + add.output;
            return;
        }
        added_ = true;
        const CommandResult up = RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"});
        if (up.exitCode != 0) {
            error_ = "loopback up: " + up.output;
        }
    }
    ~LoopbackNamespace() {
        if (added_) {
            RunCommand({"ip", "netns", "del", name_});
        }
    }
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Error() const { return error_; }

private:
    std::string name_;
    std::string error_;
    bool added_ = false;
};

// Option lines openvpn complained about, except the one the template tells it to ignore.
std::vector<std::string> OptionComplaints(const std::string& output) {
    std::vector<std::string> complaints;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const bool unknown = line.find("Unrecognized option") != std::string::npos;
        if ((unknown && line.find("use-obfs") == std::string::npos) ||
            line.find("Options error") != std::string::npos ||
            line.find("fatal error") != std::string::npos) {
            complaints.push_back(line);
        }
    }
    return complaints;
}

class OpenVpnConfigNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!RunCommand({"openvpn", "--version"}, 5000).started) {
            GTEST_SKIP() << "openvpn is not installed";
        }
        QFile shipped(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << RIDEZE_OPENVPN_TEMPLATE;
        dir.Write("openvpn/template.ovpn", shipped.readAll());
        // A CA of the run's own, so that openvpn gets past loading it; nothing is signed.
        const CommandResult ca = RunCommand(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (OvpnDir() + "ca.key").toStdString(), "-out",
             (OvpnDir() + "ca.crt").toStdString(), "-days", "1", "-subj", "/CN=rideze-test-ca"});
        ASSERT_EQ(ca.exitCode, 0) << ca.output;
        const QString creds = dir.Write("openvpn/creds", "user\npassword\n");
        QFile::setPermissions(creds, QFile::ReadOwner | QFile::WriteOwner);
    }

    QString OvpnDir() const { return dir.Path() + "openvpn/"; }

    // Runs openvpn on client.ovpn in `ns` for three seconds; the credentials come from a file
    // instead of the management socket the client uses.
    CommandResult RunClientConfig(const LoopbackNamespace& ns) const {
        return RunCommand(
            {"ip", "netns", "exec", ns.Name(), "openvpn", "--cd", OvpnDir().toStdString(),
             "--config", "client.ovpn", "--verb", "4", "--auth-user-pass", "creds"},
            3000);
    }

    test::TempDir dir;
};

TEST_F(OpenVpnConfigNetnsTest, EveryVariantIsAccepted) {
    LoopbackNamespace ns;
    ASSERT_EQ(ns.Error(), "");
    const struct {
        Protocol protocol;
        int proxyMode;
        const char* attempt;  // the log line of the connection attempt
    } cases[] = {
        {Protocol::OvpnUdp, kProxyNone, "UDPv4 link remote: [AF_INET]127.0.0.1:1194"},
        {Protocol::OvpnTcp, kProxyNone,
         "Attempting to establish TCP connection with [AF_INET]127.0.0.1:1194"},
        {Protocol::OvpnUdpPlus, kProxyNone, "UDPv4 link remote: [AF_INET]127.0.0.1:1194"},
        {Protocol::OvpnTcpPlus, kProxyNone,
         "Attempting to establish TCP connection with [AF_INET]127.0.0.1:1194"},
        // The request's proxy reaches client.ovpn: TCP goes to the proxy.
        {Protocol::OvpnTcp, kProxyManual,
         "Attempting to establish TCP connection with [AF_INET]127.0.0.1:3128"},
        {Protocol::OvpnTcpPlus, kProxyManual,
         "Attempting to establish TCP connection with [AF_INET]127.0.0.1:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ProtocolName(c.protocol).toStdString() + " proxy mode " +
                     std::to_string(c.proxyMode));
        ConnectionRequest request;
        request.address = QStringLiteral("127.0.0.1");
        request.port = QStringLiteral("1194");
        request.protocol = c.protocol;
        if (c.proxyMode == kProxyManual) {
            request.proxyHost = QStringLiteral("127.0.0.1");
            request.proxyPort = QStringLiteral("3128");
        }
        const ConfigOutcome config = WriteClientConfig(OvpnDir(), OvpnDir(), request);
        ASSERT_TRUE(config.Ok()) << config.message.toStdString();

        const CommandResult run = RunClientConfig(ns);
        ASSERT_TRUE(run.started) << run.output;
        EXPECT_EQ(OptionComplaints(run.output), std::vector<std::string>{}) << run.output;
        EXPECT_NE(run.output.find(c.attempt), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace rideze
