// rideze-cli's commands against the real account service and rideze-helper on a private bus:
// the helper runs in the OpenVPN lab's client namespace, the account service lists the lab's
// server, and the commands run as the program runs them (login, the service's probes, the
// connection controller over the service's engine).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CliApp.h"
#include "CliArgs.h"
#include "TunnelFixture.h"
#include "core/AttemptRecord.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "engines/bus/HelperBus.h"
#include "engines/drivers/TapAdapter.h"
#include "engines/remote/RemoteEngines.h"
#include "support/AccountServiceProcess.h"
#include "support/EngineRecorder.h"
#include "support/EventsUntil.h"
#include "support/NamespaceState.h"
#include "support/NetnsFixture.h"
#include "support/OpenVpnLab.h"
#include "support/PrivateBus.h"

namespace rideze::cli {
namespace {

using test::EventsUntil;
using test::RunCommand;

constexpr char kServerName[] = "Lab-01";

class CliTunnelTest : public test::TunnelFixture {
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
        ASSERT_EQ(RunCommand({"ip", "netns", "exec", lab_->ClientNs(), openvpn.toStdString(),
                              "--mktun", "--dev", kTunnelDevice, "--dev-type", "tun"})
                      .exitCode,
                  0);
        StartService(lab_->ClientNs(), openvpn);

        // The account service lists the lab's server under the lab's account.
        QJsonObject addresses;
        addresses["site"] = "{self}";
        addresses["login"] = QJsonArray{"{self}/windows/login.php"};
        addresses["version"] = QJsonArray{"{self}/windows/version.ini"};
        addresses["download"] = "{self}/windows/soft";
        QJsonObject user;
        user["name"] = QString::fromStdString(lab_->User());
        user["password"] = QString::fromStdString(lab_->Password());
        user["type"] = "vip";
        user["expires"] = "2099-12-31";
        QJsonObject server;
        server["area"] = QStringLiteral("美国");
        server["name"] = kServerName;
        server["address"] = QString::fromStdString(lab_->ServerAddress());
        server["description"] = "lab";
        server["allow"] = 1;
        server["online"] = 30;
        server["max"] = 200;
        server["protocols"] = QJsonArray{QStringLiteral("OVPN-UDP=%1").arg(lab_->UdpPort()),
                                         QStringLiteral("OVPN-TCP=%1").arg(lab_->TcpPort())};
        QJsonObject data;
        data["addresses"] = addresses;
        data["users"] = QJsonArray{user};
        QJsonArray servers{server};
        ListServers(server, servers);
        data["servers"] = servers;
        dir.Write("account.json", QJsonDocument(data).toJson());
        ASSERT_TRUE(account_.Start(RIDEZE_ACCOUNT_BIN, dir.File("account.json"), {},
                                   dir.File("account.log")))
            << account_.Error();
        loginUrl_ = QStringLiteral("http://127.0.0.1:%1/windows/login.php").arg(account_.Port());
        const QString& loginUrl = loginUrl_;
        dir.Write("config/version.ini", "[URL]\nloginURL=" + EncodeUrlValue(loginUrl).toUtf8() +
                                            "\nversionURL=" + EncodeUrlValue(loginUrl).toUtf8() +
                                            "\n");

        environment_.bus = [this] { return *client_; };
        environment_.out = [this](const QString& line) { out_.append(line); };
        environment_.err = [this](const QString& line) { err_.append(line); };
        environment_.settings.username = QByteArray::fromStdString(lab_->User());
        environment_.settings.password = QByteArray::fromStdString(lab_->Password());
        environment_.stateFile = dir.File("user-run/cli-tunnel.json");
        environment_.now = [] { return qint64{1800000000}; };
        environment_.settled = [this](int code) { settled_ = code; };
        state_ = std::make_unique<test::NamespaceState>(lab_->ClientNs(),
                                                        std::vector<std::string>{kTunnelDevice});
    }

    // What the account service lists besides the lab's server `lab`.
    virtual void ListServers(const QJsonObject& lab, QJsonArray& servers) {
        static_cast<void>(lab);
        static_cast<void>(servers);
    }

    void TearDown() override {
        connect_.reset();
        StopService();
        state_.reset();
        lab_.reset();
    }

    // Runs a command to its end; its exit code, or -1 when it did not end in time.
    int Run(const QStringList& args, int timeoutMs = 30000) {
        out_.clear();
        err_.clear();
        const ParseResult parsed = ParseArguments(args);
        EXPECT_TRUE(parsed.arguments.has_value()) << parsed.error.toStdString();
        if (!parsed.arguments) {
            return -1;
        }
        CliRunner runner(environment_);
        std::optional<int> code;
        runner.Run(*parsed.arguments, [&](int exitCode) { code = exitCode; });
        if (!EventsUntil([&] { return code.has_value(); }, timeoutMs)) {
            return -1;
        }
        return *code;
    }

    QJsonObject RunJson(const QStringList& args, int expectedCode) {
        EXPECT_EQ(Run(QStringList{QStringLiteral("--json")} + args), expectedCode) << Output();
        EXPECT_EQ(out_.size(), 1) << Output();
        return QJsonDocument::fromJson(out_.value(0).toUtf8()).object();
    }

    // Starts a connect that holds the tunnel in this process; its answer in `settled_`, its
    // end in `connectDone_`.
    void Start(const QStringList& args) {
        out_.clear();
        err_.clear();
        settled_.reset();
        connectDone_.reset();
        const ParseResult parsed = ParseArguments(QStringList{QStringLiteral("connect")} + args);
        ASSERT_TRUE(parsed.arguments.has_value()) << parsed.error.toStdString();
        connect_ = std::make_unique<CliRunner>(environment_);
        connect_->Run(*parsed.arguments, [this](int code) { connectDone_ = code; });
    }

    // The service's packet filter table in the client namespace; empty when there is none.
    std::string FilterTable() const {
        return RunCommand({"ip", "netns", "exec", lab_->ClientNs(), "nft", "list", "table", "inet",
                           "rideze"})
            .standardOutput;
    }

    std::string Output() const {
        return (out_ + err_).join(QLatin1Char('\n')).toStdString() + "\n" +
               dir.Read("helper.log").toStdString();
    }

    std::unique_ptr<test::OpenVpnLab> lab_;
    std::unique_ptr<test::NamespaceState> state_;
    test::AccountServiceProcess account_;
    CliEnvironment environment_;
    QStringList out_;
    QStringList err_;
    std::optional<int> settled_;
    std::optional<int> connectDone_;
    std::unique_ptr<CliRunner> connect_;
    QString loginUrl_;
};

TEST_F(CliTunnelTest, StatusServersConnectAndDisconnect) {
    const std::string before = state_->Snapshot();
    QJsonObject status = RunJson({"status"}, kExitNotConnected);
    EXPECT_EQ(status["state"].toString(), "idle");
    EXPECT_EQ(Run({"disconnect"}), kExitNotConnected);

    // The list as the window has it, latency measured by the service's probes.
    const QJsonObject servers = RunJson({"servers"}, kExitOk);
    const QJsonArray list = servers["servers"].toArray();
    ASSERT_EQ(list.size(), 1) << Output();
    const QJsonObject row = list[0].toObject();
    EXPECT_EQ(row["name"].toString(), kServerName);
    EXPECT_EQ(row["region"].toString(), QStringLiteral("美国"));
    EXPECT_EQ(row["load"].toInt(), 15);
    EXPECT_EQ(row["protocols"].toArray(), (QJsonArray{"OVPN-UDP", "OVPN-TCP"}));
    EXPECT_TRUE(row["latency_ms"].isDouble()) << Output();
    EXPECT_EQ(Run({"servers", "japan", "--no-probe"}), kExitNoServer);

    // The automatic walk starts with the server's first offer, which connects, inside the kill
    // switch the user's settings ask for.
    environment_.settings.SetBlockOutside(true);
    Start({QString::fromLatin1(kServerName), "--route-mode", "global"});
    ASSERT_TRUE(EventsUntil([&] { return settled_.has_value(); }, 60000)) << Output();
    ASSERT_EQ(*settled_, kExitOk) << Output();
    EXPECT_TRUE(out_.contains(Lang(QStringLiteral("str_connecting")))) << Output();
    const std::string address = state_->AddressOf(kTunnelDevice);
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(out_.last().contains(QString::fromStdString(address))) << Output();
    // For a person the protocol is its label, and the parts are joined as the language does.
    EXPECT_EQ(out_.last(),
              WithName(Lang(QStringLiteral("str_connect_ok")),
                       JoinList({QString::fromLatin1(kServerName), Lang(QStringLiteral("OVPN-UDP")),
                                 Lang(QStringLiteral("global_lab"))})) +
                  u' ' + QString::fromStdString(address))
        << Output();

    status = RunJson({"status"}, kExitOk);
    EXPECT_EQ(status["state"].toString(), "connected");
    EXPECT_EQ(status["server"].toString(), kServerName);
    EXPECT_EQ(status["protocol"].toString(), "OVPN-UDP");
    EXPECT_EQ(status["route_mode"].toString(), "global");
    EXPECT_EQ(status["address"].toString().toStdString(), address);
    EXPECT_EQ(status["since"].toInteger(), 1800000000);
    // The tunnel device's counters, one reading (no rate): an echo through the tunnel moves
    // both by at least its packet (84 bytes of IPv4).
    ASSERT_TRUE(status["bytes_sent"].isDouble()) << Output();
    EXPECT_TRUE(status["rate_sent"].isNull());
    EXPECT_TRUE(status["rate_received"].isNull());
    EXPECT_FALSE(status["connected_since"].toString().isEmpty());
    const qint64 sentBefore = status["bytes_sent"].toInteger();
    const qint64 receivedBefore = status["bytes_received"].toInteger();
    ASSERT_TRUE(state_->PingsSoon(lab_->InsideAddress()));
    const QJsonObject after = RunJson({"status"}, kExitOk);
    EXPECT_GE(after["bytes_sent"].toInteger(), sentBefore + 84);
    EXPECT_GE(after["bytes_received"].toInteger(), receivedBefore + 84);
    ASSERT_EQ(Lang(QStringLiteral("OVPN-UDP")), QStringLiteral("OpenVPN UDP"));
    ASSERT_EQ(Run({"status"}), kExitOk) << Output();
    const QString said = out_.join(u'\n');
    EXPECT_TRUE(said.contains(
        JoinDetail(Lang(QStringLiteral("cli_head_protocol")), Lang(QStringLiteral("OVPN-UDP")))))
        << Output();
    EXPECT_TRUE(said.contains(
        JoinDetail(Lang(QStringLiteral("cli_head_server")), QString::fromLatin1(kServerName))))
        << Output();
    EXPECT_FALSE(said.contains(QStringLiteral("OVPN-UDP"))) << "the code stays in the JSON";
    EXPECT_EQ(status["server_address"].toString().toStdString(), lab_->ServerAddress());
    // Without the connect command's note (a tunnel the window started), or with one of another
    // tunnel, what the service tells: the server's address, the protocol and the route mode.
    const QByteArray note = dir.Read("user-run/cli-tunnel.json");
    ASSERT_TRUE(note.contains("\"OVPN-UDP\"")) << note.toStdString();
    for (const QByteArray& other :
         {QByteArray(), QByteArray(note).replace("OVPN-UDP", "OVPN-TCP")}) {
        QFile::remove(environment_.stateFile);
        if (!other.isEmpty()) {
            dir.Write("user-run/cli-tunnel.json", other);
        }
        status = RunJson({"status"}, kExitOk);
        EXPECT_EQ(status["server"].toString().toStdString(), lab_->ServerAddress());
        EXPECT_EQ(status["protocol"].toString(), "OVPN-UDP");
        EXPECT_EQ(status["route_mode"].toString(), "global");
        EXPECT_FALSE(status.contains("since"));
    }
    dir.Write("user-run/cli-tunnel.json", note);
    EXPECT_EQ(Run({"status"}), kExitOk);
    EXPECT_TRUE(out_.join(u'\n').contains(QString::fromLatin1(kServerName) + " (" +
                                          QString::fromStdString(lab_->ServerAddress()) + ")"))
        << Output();
    EXPECT_NE(FilterTable().find("policy drop"), std::string::npos) << FilterTable();
    // A second connect while the tunnel is up is refused.
    EXPECT_EQ(Run({"connect"}), kExitConnectFailed);

    ASSERT_EQ(Run({"disconnect"}), kExitOk) << Output();
    ASSERT_TRUE(EventsUntil([&] { return connectDone_.has_value(); })) << Output();
    EXPECT_EQ(*connectDone_, kExitOk);
    EXPECT_FALSE(QFile::exists(environment_.stateFile));
    EXPECT_TRUE(state_->Becomes(before));
    EXPECT_TRUE(EventsUntil([&] { return FilterTable().empty(); })) << FilterTable();
    EXPECT_EQ(Run({"status"}), kExitNotConnected);
}

// diagnostics while a tunnel is up: the service's real State and the attempt's steps are in
// the archive, the lab account's name and password are not.
TEST_F(CliTunnelTest, DiagnosticsHoldTheServicesStateAndTheAttemptButNoSecret) {
    Start({QString::fromLatin1(kServerName), "--route-mode", "global"});
    ASSERT_TRUE(EventsUntil([&] { return settled_.has_value(); }, 60000)) << Output();
    ASSERT_EQ(*settled_, kExitOk) << Output();

    const QString archive = dir.File("diagnostics.tar.gz");
    ASSERT_EQ(Run({"diagnostics", archive}), kExitOk) << Output();
    const std::string path = archive.toStdString();
    const auto member = [&path](const char* name) {
        return RunCommand({"tar", "-xzOf", path, std::string("rideze-diagnostics/") + name})
            .standardOutput;
    };
    const std::string state = member("service-state.txt");
    EXPECT_NE(state.find("state: connected\n"), std::string::npos) << state;
    EXPECT_NE(state.find("protocol: OVPN-UDP\n"), std::string::npos) << state;
    const std::optional<QList<AttemptStep>> steps =
        AttemptRecord::Parse(QByteArray::fromStdString(member("attempt.log")));
    ASSERT_TRUE(steps.has_value());
    QStringList kinds;
    for (const AttemptStep& step : *steps) {
        kinds << AttemptKindName(step.kind) + QLatin1Char(' ') + step.key;
    }
    EXPECT_TRUE(kinds.contains(QStringLiteral("protocol OVPN-UDP")))
        << kinds.join(u',').toStdString();
    EXPECT_EQ(kinds.value(kinds.size() - 1), QStringLiteral("connected "));
    const std::string listing = RunCommand({"tar", "-tzf", path}).standardOutput;
    for (const std::string& name :
         {std::string("err.log"), std::string("attempt.log"), std::string("versions.txt"),
          std::string("service-state.txt")}) {
        EXPECT_NE(listing.find("rideze-diagnostics/" + name), std::string::npos) << listing;
        const std::string text = member(name.c_str());
        EXPECT_EQ(text.find(lab_->User()), std::string::npos) << name;
        EXPECT_EQ(text.find(lab_->Password()), std::string::npos) << name;
    }

    ASSERT_EQ(Run({"disconnect"}), kExitOk) << Output();
    ASSERT_TRUE(EventsUntil([&] { return connectDone_.has_value(); })) << Output();
}

// A kill switch whose program went holds without a tunnel: the status says so, and the
// disconnect lifts it.
TEST_F(CliTunnelTest, AKillSwitchLeftBehindShowsInTheStatusAndTheDisconnectLiftsIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin")})
            .isEmpty()) {
        GTEST_SKIP() << "nft is not installed";
    }
    // A caller that asks for the kill switch and leaves the bus at once (its attempt ends).
    const test::CommandResult started = test::CallHelperAs(
        bus_.Address(), 0,
        {"net.rideze.Helper1.Connect", "string:" + lab_->ServerAddress(),
         "uint16:" + std::to_string(lab_->UdpPort()),
         "int32:" + std::to_string(WireValue(Protocol::OvpnUdp)), "int32:1",
         "array:byte:100,101,109,111", "array:byte:120", "string:", "uint16:0", "string:eng",
         "uint32:" + std::to_string(helperbus::kConnectBlockOutside), "array:string:"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    // Its attempt ends once the service hears it left.
    ASSERT_TRUE(EventsUntil(
        [&] {
            return Run({"--json", "status"}) == kExitNotConnected &&
                   QJsonDocument::fromJson(out_.value(0).toUtf8())["kill_switch"].toBool();
        },
        20000))
        << Output();
    EXPECT_NE(FilterTable().find("policy drop"), std::string::npos) << FilterTable();
    EXPECT_EQ(Run({"status"}), kExitNotConnected);
    EXPECT_TRUE(out_.join(u'\n').contains(Lang(QStringLiteral("cli_head_kill_switch"))))
        << Output();

    EXPECT_EQ(Run({"disconnect"}), kExitOk) << Output();
    EXPECT_EQ(out_, QStringList{Lang(QStringLiteral("cli_kill_switch_lifted"))}) << Output();
    EXPECT_TRUE(EventsUntil([&] { return FilterTable().empty(); })) << FilterTable();
    EXPECT_FALSE(RunJson({"status"}, kExitNotConnected)["kill_switch"].toBool());
    EXPECT_EQ(Run({"disconnect"}), kExitNotConnected);
}

// The window program's engine, on a connection of its own, follows a tunnel of its user that
// the command line started: one already up when it comes, one that comes later; and the
// window ends it.
TEST_F(CliTunnelTest, TheWindowFollowsTheCommandLinesTunnelAndEndsIt) {
    struct Window {
        Window(const QString& address, const QString& connectionName)
            : name(connectionName), bus(QDBusConnection::connectToBus(address, connectionName)) {
            RemoteEnvironment environment;
            environment.bus = [this] { return bus; };
            // What the window shows of it: the address and what it was asked with.
            environment.foreignTunnelUp = [this](const QByteArray& tunnelAddress,
                                                 const TunnelAsked& asked) {
                events.append("up:" + QString::fromLatin1(tunnelAddress) + u' ' +
                              ProtocolName(asked.protocol) + u' ' +
                              QString::number(asked.routeMode) + u' ' + asked.server);
            };
            environment.foreignTunnelGone = [this](bool) { events.append(QStringLiteral("gone")); };
            engine = std::make_unique<RemoteTunnelEngine>(reports, std::move(environment));
            engine->Prepare();
        }
        ~Window() {
            engine.reset();
            QDBusConnection::disconnectFromBus(name);
        }
        QString name;
        QDBusConnection bus;
        test::EngineRecorder reports;
        std::unique_ptr<RemoteTunnelEngine> engine;
        QStringList events;
    };

    Window early(bus_.Address(), QStringLiteral("window-early"));
    Start({QString::fromLatin1(kServerName), "--protocol", "OVPN-TCP", "--route-mode", "global"});
    ASSERT_TRUE(EventsUntil([&] { return settled_.has_value(); }, 60000)) << Output();
    ASSERT_EQ(*settled_, kExitOk) << Output();
    const QString up = "up:" + QString::fromStdString(state_->AddressOf(kTunnelDevice)) +
                       " OVPN-TCP 1 " + QString::fromStdString(lab_->ServerAddress());
    ASSERT_TRUE(EventsUntil([&] { return !early.events.isEmpty(); })) << Output();
    EXPECT_EQ(early.events, QStringList{up});
    EXPECT_TRUE(early.engine->FollowingForeignTunnel());

    Window late(bus_.Address(), QStringLiteral("window-late"));
    ASSERT_TRUE(EventsUntil([&] { return !late.events.isEmpty(); })) << Output();
    EXPECT_EQ(late.events, QStringList{up});

    // The window's disconnect ends the command line's tunnel, which both windows see.
    late.engine->EndForeignTunnel();
    ASSERT_TRUE(EventsUntil([&] { return connectDone_.has_value(); })) << Output();
    EXPECT_EQ(*connectDone_, kExitOk);
    ASSERT_TRUE(EventsUntil([&] { return early.events.size() == 2 && late.events.size() == 2; }))
        << early.events.join(' ').toStdString() << " / " << late.events.join(' ').toStdString();
    EXPECT_EQ(early.events.last(), "gone");
    EXPECT_EQ(late.events.last(), "gone");
    EXPECT_FALSE(late.engine->FollowingForeignTunnel());
    EXPECT_EQ(Run({"status"}), kExitNotConnected);
}

// The service killed under the command line's tunnel: the command says so and ends; the
// service's next start cleans up.
TEST_F(CliTunnelTest, TheCommandSaysWhenTheServiceLeavesUnderItsTunnel) {
    const std::string before = state_->Snapshot();
    Start({QString::fromLatin1(kServerName)});
    ASSERT_TRUE(EventsUntil([&] { return settled_.has_value(); }, 60000)) << Output();
    ASSERT_EQ(*settled_, kExitOk) << Output();
    out_.clear();
    helper_->Kill();
    ASSERT_TRUE(EventsUntil([&] { return connectDone_.has_value(); })) << Output();
    EXPECT_EQ(*connectDone_, kExitOk);
    EXPECT_EQ(out_, QStringList{Lang(QStringLiteral("str_service_gone"))}) << Output();
    EXPECT_FALSE(QFile::exists(environment_.stateFile));

    StartHelper();
    EXPECT_TRUE(state_->Becomes(before));
    EXPECT_EQ(Run({"status"}), kExitNotConnected) << Output();
}

TEST_F(CliTunnelTest, AConnectTheVpnServerRefusesSaysWhy) {
    // The account service takes the login; the lab's UDP server refuses it.
    const std::string script = lab_->Dir() + "/refuse-auth";
    std::ofstream(script) << "#!/bin/sh\nexit 1\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    ASSERT_EQ(lab_->RestartServerWith("udp", "auth-user-pass-verify " + script + " via-file\n"),
              "");
    const QString text = Lang(QStringLiteral("str_fail_password"));
    ASSERT_FALSE(text.isEmpty());

    const QStringList args{"connect", kServerName, "--protocol", "OVPN-UDP"};
    EXPECT_EQ(Run(args, 60000), kExitConnectFailed) << Output();
    EXPECT_TRUE(err_.contains(text)) << Output();

    const QJsonObject failed = RunJson(args, kExitConnectFailed);
    EXPECT_EQ(failed["reason"].toString(), "str_fail_password") << Output();
    EXPECT_EQ(failed["error"].toString(), text) << Output();
    EXPECT_EQ(failed["exit_code"].toInt(), kExitConnectFailed);
}

TEST_F(CliTunnelTest, RefusedAccountsAndUnreachableServicesHaveTheirCodes) {
    // A manual protocol the server does not offer, and a server that is not listed.
    EXPECT_EQ(Run({"connect", kServerName, "--protocol", "IPSEC"}), kExitConnectFailed);
    EXPECT_EQ(Run({"connect", "Nowhere"}), kExitNoServer);

    environment_.settings.password = "not-the-password";
    const QJsonObject refused = RunJson({"login"}, kExitNotLoggedIn);
    EXPECT_EQ(refused["exit_code"].toInt(), kExitNotLoggedIn);
    EXPECT_EQ(Run({"servers"}), kExitNotLoggedIn);
    // No password and no terminal to ask on.
    environment_.settings.password.clear();
    EXPECT_EQ(Run({"connect"}), kExitNotLoggedIn);
    environment_.settings.password = QByteArray::fromStdString(lab_->Password());
    EXPECT_EQ(Run({"login"}), kExitOk) << Output();

    // Another user on the command line is not sent the settings' password: with no terminal
    // to ask on, nothing is sent.
    const QString user = QString::fromStdString(lab_->User());
    EXPECT_EQ(Run({"login", "--user", user + QStringLiteral("-other")}), kExitNotLoggedIn);
    EXPECT_TRUE(err_.join(u' ').contains(QStringLiteral("rideze-cli login"))) << Output();
    // A script's login: the user on the command line, the password read from standard input.
    environment_.settings.username.clear();
    environment_.settings.password.clear();
    environment_.password = QByteArrayLiteral("not-the-password");
    EXPECT_EQ(Run({"login", "--user", user, "--password-stdin"}), kExitNotLoggedIn);
    EXPECT_TRUE(err_.join(u' ').contains(
        TextOr(Lang(QStringLiteral("cli_login_refused")), QStringLiteral("Login refused: #"))
            .section(u'#', 0, 0)))
        << Output();
    environment_.password = QByteArray::fromStdString(lab_->Password());
    EXPECT_EQ(Run({"login", "--user", user, "--password-stdin"}), kExitOk) << Output();
    EXPECT_EQ(environment_.settings.username, user.toUtf8());
    environment_.password.reset();
    environment_.settings.password = QByteArray::fromStdString(lab_->Password());

    // The service gone from the bus.
    helper_.reset();
    EXPECT_EQ(Run({"status"}), kExitServiceDenied);
    EXPECT_EQ(Run({"connect"}), kExitServiceDenied);
    EXPECT_FALSE(err_.isEmpty());
}

// Before the lab's server the account service lists one that never answers (an address no
// host of the lab has) and the lab's own host under another name, refused to every account:
// it answers as quickly, and comes first, so only the account rule keeps it from being picked.
class CliFastestTest : public CliTunnelTest {
protected:
    void ListServers(const QJsonObject& lab, QJsonArray& servers) override {
        QJsonObject silent = lab;
        silent["name"] = "Silent";
        silent["address"] = "192.0.2.1";
        QJsonObject refused = lab;
        refused["name"] = "Refused";
        refused["allow"] = -1;
        servers = QJsonArray{silent, refused, lab};
        if (labRefused) {
            servers = QJsonArray{silent, refused};
        }
    }
    bool labRefused = false;
};

TEST_F(CliFastestTest, ConnectFastestProbesAndConnectsToTheQuickestServerTheAccountMayUse) {
    Start({"--fastest"});
    ASSERT_TRUE(EventsUntil([&] { return settled_.has_value(); }, 60000)) << Output();
    ASSERT_EQ(*settled_, kExitOk) << Output();
    ASSERT_FALSE(out_.isEmpty());
    // The name, then its latency in the language's brackets: "Fastest server: lab [12 ms]".
    const QString fastest = FillPlaceholder(Lang(QStringLiteral("cli_fastest_server")),
                                            QString::fromLatin1(kServerName));
    EXPECT_TRUE(out_.first().startsWith(fastest + QStringLiteral(" [")) &&
                out_.first().endsWith(QStringLiteral(" ms]")))
        << Output();
    const QJsonObject status = RunJson({"status"}, kExitOk);
    EXPECT_EQ(status["server"].toString(), kServerName);
    ASSERT_EQ(Run({"disconnect"}), kExitOk) << Output();
    ASSERT_TRUE(EventsUntil([&] { return connectDone_.has_value(); })) << Output();
}

class CliFastestNoAnswerTest : public CliFastestTest {
protected:
    CliFastestNoAnswerTest() { labRefused = true; }
};

TEST_F(CliFastestNoAnswerTest, ConnectFastestWithoutAnAnswerHasItsExitCode) {
    const std::string before = state_->Snapshot();
    const QJsonObject failed = RunJson({"connect", "--fastest"}, kExitNoAnswer);
    EXPECT_EQ(failed["exit_code"].toInt(), kExitNoAnswer);
    EXPECT_EQ(failed["error"].toString(), Lang(QStringLiteral("cli_no_server_answered")));
    EXPECT_TRUE(state_->Becomes(before));
}

TEST_F(CliTunnelTest, TheProgramHoldsItsTunnelInTheBackgroundUntilDisconnect) {
    const std::string before = state_->Snapshot();
    // The user's files where the program looks for them: the settings with the remembered
    // password, and the login address the window used last.
    dir.Write("xdg-config/rideze/config.ini",
              "[Setting]\nusername=" + QByteArray::fromStdString(lab_->User()) + "\npassword=" +
                  EncodeStoredPassword(QByteArray::fromStdString(lab_->Password())) +
                  "\nrember_pw=1\nlanguage=eng\n");
    dir.Write("xdg-state/rideze/version.ini",
              "[URL]\nloginURL=" + EncodeUrlValue(loginUrl_).toUtf8() + "\n");
    auto cli = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env",
                                         "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.Address().toStdString(),
                                         "XDG_CONFIG_HOME=" + dir.File("xdg-config").toStdString(),
                                         "XDG_STATE_HOME=" + dir.File("xdg-state").toStdString(),
                                         "XDG_RUNTIME_DIR=" + dir.File("xdg-run").toStdString(),
                                         RIDEZE_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, 90000);
    };
    auto json = [](const test::CommandResult& result) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(result.standardOutput)).object();
    };

    const test::CommandResult connected =
        cli({"--json", "connect", kServerName, "--protocol", "OVPN-TCP"});
    ASSERT_EQ(connected.exitCode, kExitOk) << connected.output << Output();
    const std::string address = state_->AddressOf(kTunnelDevice);
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(json(connected)["state"].toString(), "connected") << connected.output;
    EXPECT_EQ(json(connected)["address"].toString().toStdString(), address);

    // The command has returned; the tunnel stays with the copy that holds it.
    const test::CommandResult status = cli({"--json", "status"});
    ASSERT_EQ(status.exitCode, kExitOk) << status.output;
    EXPECT_EQ(json(status)["server"].toString(), kServerName);
    EXPECT_EQ(json(status)["protocol"].toString(), "OVPN-TCP");
    EXPECT_EQ(json(status)["address"].toString().toStdString(), address);
    EXPECT_EQ(cli({"connect"}).exitCode, kExitConnectFailed);

    const test::CommandResult disconnected = cli({"disconnect"});
    EXPECT_EQ(disconnected.exitCode, kExitOk) << disconnected.output;
    EXPECT_EQ(cli({"status"}).exitCode, kExitNotConnected);
    EXPECT_TRUE(state_->Becomes(before));
    // Usage errors are told apart from everything else.
    EXPECT_EQ(cli({"connect", "--route-mode", "sideways"}).exitCode, kExitUsage);
}

}  // namespace
}  // namespace rideze::cli
