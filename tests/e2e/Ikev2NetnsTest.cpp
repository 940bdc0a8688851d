// The Linux dial-up service's IKEv2 tunnel against the strongSwan server of the IKEv2 lab:
// the test thread works inside the lab's client namespace, so the service's charon and
// routes live there, and the namespace is compared before and after each connection.
// The tunnel's routes are in the main table (two halves through charon's device, the server
// on its old way), so the route modes' own routes there keep precedence; charon adds none.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/Ikev2TunnelCharon.h"
#include "platform/linux/IpsecTransport.h"
#include "platform/linux/LinuxDialup.h"
#include "platform/linux/LinuxIcmpEcho.h"
#include "support/DialRecorder.h"
#include "support/EventsUntil.h"
#include "support/Ikev2Lab.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

using test::Ikev2Lab;
using test::IpQuery;
using test::ScopedNetns;

constexpr char kEntry[] = "rideze-ikev2";
// Generous bounds on events that normally come within seconds; they only stop a hung test.
constexpr int kConnectMs = 30000;
constexpr int kDropMs = 60000;

// Addresses, routes of every table and rules of a namespace.
std::string Snapshot(const std::string& ns) {
    return IpQuery({"-n", ns, "-4", "addr"}) + "\n--\n" +
           IpQuery({"-n", ns, "route", "show", "table", "all"}) + "\n--\n" +
           IpQuery({"-n", ns, "rule"});
}

// The lines of `ip route` output that start with words[0] and contain the others.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& words) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (!words.empty() && line.rfind(words[0] + " ", 0) == 0 &&
            std::all_of(words.begin(), words.end(), [&](const std::string& word) {
                return (" " + line + " ").find(" " + word + " ") != std::string::npos;
            })) {
            found.push_back(line);
        }
        start = end + 1;
    }
    return found;
}

// The word after `key` in `ip route get` output ("dev", "via"); empty when absent.
std::string Field(const std::string& text, const std::string& key) {
    const std::size_t at = (" " + text).find(" " + key + " ");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + key.size() + 1;
    const std::size_t end = text.find_first_of(" \n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Whether `pid` runs (a zombie whose parent is gone does not).
bool Alive(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 1 || !stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool InPool(const QByteArray& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.constData(), &parsed) != 1) {
        return false;
    }
    return (ntohl(parsed.s_addr) & 0xffffff00u) == ((10u << 24) | (18u << 16));
}

class Ikev2NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = test::NetnsUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (!QFileInfo(QStringLiteral("/usr/lib/ipsec/charon")).isExecutable()) {
            GTEST_SKIP() << "strongSwan's charon is not installed";
        }
        lab_ = std::make_unique<Ikev2Lab>();
        ASSERT_EQ(lab_->Error(), "");
        netns_ = std::make_unique<ScopedNetns>(lab_->ClientNs());
        ASSERT_EQ(netns_->Error(), "");

        ASSERT_TRUE(QDir().mkpath(dir_.File(QStringLiteral("run"))));
        QFile::setPermissions(dir_.File(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(QDir().mkpath(dir_.File(QStringLiteral("ca"))));
        ASSERT_TRUE(QFile::copy(QString::fromStdString(lab_->CaFile()),
                                dir_.File(QStringLiteral("ca/lab.pem"))));
        paths_.runDir = dir_.File(QStringLiteral("run"));
        paths_.caDir = dir_.File(QStringLiteral("ca"));
        paths_.hostsFile =
            dir_.Write(QStringLiteral("hosts"),
                       QByteArray::fromStdString("127.0.0.1 localhost\n" + lab_->ServerAddress() +
                                                 " " + lab_->ServerName() + "\n"));
        phonebook_ = dir_.Write(QStringLiteral("phonebook.pbk"),
                                QByteArray("[") + kEntry + "]\nType=ikev2\nPhoneNumber=" +
                                    QByteArray::fromStdString(lab_->ServerName()) +
                                    "\nAuthentication=eap-mschapv2\n");
        before_ = Snapshot(lab_->ClientNs());
    }

    void TearDown() override {
        netns_.reset();
        lab_.reset();
    }

    DialParameters Parameters(const std::string& password) const {
        DialParameters parameters;
        parameters.entryName = QString::fromLatin1(kEntry);
        parameters.phoneNumber = QString::fromStdString(lab_->ServerName());
        parameters.userName = QString::fromStdString(lab_->User());
        parameters.password = QString::fromStdString(password);
        return parameters;
    }

    // Dials and waits for the end of the dial; the handle stays for the test to hang up.
    unsigned DialAndWait(LinuxDialupService& service, test::DialRecorder& recorder,
                         const std::string& password, DialHandle& handle) {
        const unsigned started =
            service.Dial(phonebook_, Parameters(password), recorder.Notifier(), handle);
        if (started != kDialOk) {
            return started;
        }
        if (!recorder.WaitFinished(kConnectMs)) {
            ADD_FAILURE() << "the dial did not finish";
            return kDialErrorFailed;
        }
        return recorder.Error();
    }

    // Some echo requests to the inside host; true when one was answered.
    bool PingInside() {
        LinuxIcmpEcho echo;
        const std::unique_ptr<IcmpHandle> handle = echo.Open();
        if (!handle) {
            return false;
        }
        in_addr inside{};
        inet_pton(AF_INET, lab_->InsideAddress().c_str(), &inside);
        for (int i = 0; i < 5; ++i) {
            if (handle->SendEcho(inside.s_addr, QByteArray("rideze"), 1000).status == kIpSuccess) {
                return true;
            }
        }
        return false;
    }

    // After a tunnel: the namespace as it was (the service's charon keeps only its bare
    // device: no address, no route, no IPv6) and the password in none of the service's files.
    void ExpectNothingLeft() {
        EXPECT_EQ(Snapshot(lab_->ClientNs()), before_);
        const QByteArray password = QByteArray::fromStdString(lab_->Password());
        QDirIterator files(paths_.runDir, QDir::Files | QDir::System | QDir::Hidden,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(password)) {
                ADD_FAILURE() << "the password is in " << path.toStdString();
            }
        }
    }

    // After the service: its charon has ended and taken its device and folder with it.
    void ExpectServiceGone(pid_t charon) {
        EXPECT_FALSE(Alive(charon)) << "charon " << charon << " runs on";
        EXPECT_EQ(IpQuery({"-n", lab_->ClientNs(), "-o", "link", "show"}).find(" ipsec"),
                  std::string::npos);
        EXPECT_FALSE(QFileInfo::exists(paths_.runDir + QStringLiteral("/ikev2")));
        EXPECT_EQ(Snapshot(lab_->ClientNs()), before_);
    }

    pid_t CharonPid() const {
        QFile pidFile(paths_.runDir + QStringLiteral("/ikev2/charon.pid"));
        return pidFile.open(QIODevice::ReadOnly)
                   ? static_cast<pid_t>(pidFile.readAll().trimmed().toInt())
                   : 0;
    }

    std::unique_ptr<Ikev2Lab> lab_;
    std::unique_ptr<ScopedNetns> netns_;
    test::TempDir dir_;
    DialPaths paths_;
    QString phonebook_;
    std::string before_;
};

TEST_F(Ikev2NetnsTest, ConnectsReachesTheInsideHostAndHangsUpCleanly) {
    struct {
        std::string serverDevice;
        std::string rules;
    } before;
    before.serverDevice =
        Field(IpQuery({"-n", lab_->ClientNs(), "route", "get", lab_->ServerAddress()}), "dev");
    ASSERT_FALSE(before.serverDevice.empty());
    before.rules = IpQuery({"-n", lab_->ClientNs(), "rule"});
    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
    EXPECT_EQ(recorder.States(),
              (std::vector<unsigned>{kDialConnectDevice, kDialAuthenticate, kDialConnected}));

    const std::optional<QByteArray> address = service.TunnelAddress(handle);
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(InPool(*address)) << address->constData();
    EXPECT_TRUE(PingInside());
    // The lab's pool hands out the inside host as name server.
    EXPECT_EQ(service.TunnelDns(handle),
              QStringList{QString::fromStdString(lab_->InsideAddress())});

    // The routes: both halves of the address space through charon's device from the tunnel's
    // address, the server's packets on the way they took before, no rule or table of charon.
    const std::string ns = lab_->ClientNs();
    const std::string vip = address->toStdString();
    const std::string main = IpQuery({"-n", ns, "route", "show", "table", "main"});
    EXPECT_EQ(LinesWith(main, {"0.0.0.0/1", "dev", "ipsec0", "src", vip}).size(), 1u) << main;
    EXPECT_EQ(LinesWith(main, {"128.0.0.0/1", "dev", "ipsec0", "src", vip}).size(), 1u) << main;
    const std::string server = lab_->ServerAddress();
    EXPECT_EQ(LinesWith(main, {server, "dev", before.serverDevice}).size(), 1u) << main;
    EXPECT_EQ(Field(IpQuery({"-n", ns, "route", "get", server}), "dev"), before.serverDevice);
    EXPECT_EQ(Field(IpQuery({"-n", ns, "route", "get", "8.8.8.8"}), "dev"), "ipsec0");
    EXPECT_EQ(IpQuery({"-n", ns, "rule"}), before.rules);
    EXPECT_EQ(IpQuery({"-n", ns, "route", "show", "table", "all"}).find(" table 220 "),
              std::string::npos);

    // One tunnel at a time.
    test::DialRecorder second;
    DialHandle secondHandle = 0;
    EXPECT_EQ(
        service.Dial(phonebook_, Parameters(lab_->Password()), second.Notifier(), secondHandle),
        kDialErrorPortNotAvailable);

    ASSERT_TRUE(service.WatchDisconnection(handle, recorder.Gone()));
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    // Told exactly once, before HangUp returned.
    EXPECT_EQ(recorder.GoneCount(), 1);
    EXPECT_FALSE(service.TunnelAddress(handle).has_value());
    EXPECT_TRUE(service.TunnelDns(handle).isEmpty());
    EXPECT_EQ(service.HangUp(handle), kDialErrorInvalidHandle);
    ExpectNothingLeft();
    EXPECT_FALSE(QFileInfo::exists(paths_.runDir + QStringLiteral("/ikev2/tunnel-dns")));
    EXPECT_EQ(recorder.GoneCount(), 1);
}

TEST_F(Ikev2NetnsTest, HangUpDuringTheDialEndsItAndNothingIsToldAfterwards) {
    LinuxDialupService service(paths_);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<unsigned> states;
    DialHandle handle = 0;
    ASSERT_EQ(service.Dial(
                  phonebook_, Parameters(lab_->Password()),
                  [&](unsigned state, unsigned) {
                      std::lock_guard lock(mutex);
                      states.push_back(state);
                      changed.notify_all();
                  },
                  handle),
              kDialOk);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kConnectMs), [&] {
            return std::find(states.begin(), states.end(), kDialAuthenticate) != states.end();
        }));
    }
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    std::vector<unsigned> told;
    {
        std::lock_guard lock(mutex);
        told = states;
    }
    ExpectNothingLeft();

    // A whole new connection later, the first dial has still said nothing more.
    test::DialRecorder recorder;
    DialHandle next = 0;
    ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), next), kDialOk);
    EXPECT_EQ(service.HangUp(next), kDialOk);
    std::lock_guard lock(mutex);
    EXPECT_EQ(states, told);
}

TEST_F(Ikev2NetnsTest, StoredCredentialsAreUsedWhenTheDialHasNone) {
    LinuxDialupService service(paths_);
    DialCredentials stored;
    stored.mask = kCredentialUserName;
    stored.userName = QString::fromStdString(lab_->User());
    stored.password = QString::fromStdString(lab_->Password());
    ASSERT_EQ(service.SetCredentials(phonebook_, QString::fromLatin1(kEntry), stored, false),
              kDialOk);
    DialParameters parameters = Parameters("");
    parameters.userName.clear();
    test::DialRecorder recorder;
    DialHandle handle = 0;
    ASSERT_EQ(service.Dial(phonebook_, parameters, recorder.Notifier(), handle), kDialOk);
    ASSERT_TRUE(recorder.WaitFinished(kConnectMs));
    EXPECT_EQ(recorder.Error(), kDialOk);
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    ExpectNothingLeft();
}

TEST_F(Ikev2NetnsTest, WrongPasswordIsAnAuthenticationFailureAndLeavesNothing) {
    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    EXPECT_EQ(DialAndWait(service, recorder, "not-the-password", handle),
              kDialErrorAuthenticationFailure);
    EXPECT_FALSE(service.TunnelAddress(handle).has_value());
    EXPECT_FALSE(service.WatchDisconnection(handle, recorder.Gone()));
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    ExpectNothingLeft();
    EXPECT_EQ(recorder.GoneCount(), 0);
}

TEST_F(Ikev2NetnsTest, ServerOfAnotherAuthorityIsACertificateError) {
    // The client trusts only an authority that did not sign the server's certificate.
    test::TempDir other;
    const RunResult made = RunProgram(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), other.File(QStringLiteral("ca.key")), QStringLiteral("-out"),
         dir_.File(QStringLiteral("ca/lab.pem.new")), QStringLiteral("-days"), QStringLiteral("1"),
         QStringLiteral("-subj"), QStringLiteral("/CN=another CA")},
        20000);
    ASSERT_EQ(made.exitCode, 0) << made.output.constData();
    ASSERT_TRUE(QFile::remove(dir_.File(QStringLiteral("ca/lab.pem"))));
    ASSERT_TRUE(QFile::rename(dir_.File(QStringLiteral("ca/lab.pem.new")),
                              dir_.File(QStringLiteral("ca/other.pem"))));

    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    EXPECT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialErrorCertificate);
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    ExpectNothingLeft();
}

TEST_F(Ikev2NetnsTest, ServerThatDoesNotAnswerIsNoAnswerWithinABound) {
    ASSERT_EQ(lab_->StopServer(), "");
    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialErrorNoAnswer);
    // Far above the retransmits' few seconds: a bound, not a measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    ExpectNothingLeft();
}

TEST_F(Ikev2NetnsTest, ServerKilledWhileConnectedEndsTheConnection) {
    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
    ASSERT_TRUE(service.WatchDisconnection(handle, recorder.Gone()));
    ASSERT_EQ(lab_->StopServer(), "");
    ASSERT_TRUE(recorder.WaitGone(kDropMs));
    EXPECT_FALSE(service.TunnelAddress(handle).has_value());
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    EXPECT_EQ(recorder.GoneCount(), 1);
    ExpectNothingLeft();
}

TEST_F(Ikev2NetnsTest, CharonKilledWhileConnectedEndsTheConnectionAndLeavesNothing) {
    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
    ASSERT_TRUE(service.WatchDisconnection(handle, recorder.Gone()));
    QFile pidFile(paths_.runDir + QStringLiteral("/ikev2/charon.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(recorder.WaitGone(kDropMs));
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    EXPECT_EQ(recorder.GoneCount(), 1);
    ExpectNothingLeft();

    // The next dial starts a new charon.
    test::DialRecorder again;
    DialHandle next = 0;
    ASSERT_EQ(DialAndWait(service, again, lab_->Password(), next), kDialOk);
    EXPECT_NE(CharonPid(), pid);
    EXPECT_TRUE(PingInside());
    EXPECT_EQ(service.HangUp(next), kDialOk);
    ExpectNothingLeft();
}

// The service's own process killed while connected: its successor's clean-up ends the charon
// left behind and removes the routes it added and its secrets.
TEST_F(Ikev2NetnsTest, CleanUpAfterAKilledServiceRestoresTheNamespace) {
    SpawnRequest request;
    request.program = QStringLiteral(RIDEZE_IKEV2_DIAL);
    request.arguments = {paths_.runDir,
                         paths_.caDir,
                         paths_.hostsFile,
                         phonebook_,
                         QString::fromLatin1(kEntry),
                         QString::fromStdString(lab_->ServerName()),
                         QString::fromStdString(lab_->User())};
    PipeFds input;
    PipeFds output;
    ASSERT_TRUE(MakePipe(input));
    ASSERT_TRUE(MakePipe(output));
    request.stdinFd = input.readFd;
    request.stdoutFd = output.writeFd;
    const std::shared_ptr<ChildProcess> dialer = SpawnProcess(request);
    CloseFd(input.readFd);
    CloseFd(output.writeFd);
    ASSERT_NE(dialer, nullptr);
    const std::string password = lab_->Password() + "\n";
    ASSERT_EQ(::write(input.writeFd, password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    std::string said;
    char buffer[256];
    while (said.find("connected ") == std::string::npos) {
        const ssize_t n = ::read(output.readFd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        said.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(said.find("connected 10.18.0."), std::string::npos) << said;
    EXPECT_NE(Snapshot(lab_->ClientNs()), before_);

    dialer->Terminate();
    dialer->Wait(-1);
    CloseFd(input.writeFd);
    CloseFd(output.readFd);
    // Its charon ended with it; the routes the tunnel added stay until the clean-up.
    const pid_t charon = CharonPid();
    ASSERT_GT(charon, 1);
    EXPECT_TRUE(test::EventsUntil([&] { return !Alive(charon); }, 10000));

    CleanUpIkev2Leftovers(paths_);
    ExpectServiceGone(charon);
}

// A route to the server that was there before the tunnel is the user's: used, never removed.
TEST_F(Ikev2NetnsTest, ARouteToTheServerThatWasThereBeforeStays) {
    const std::string ns = lab_->ClientNs();
    const std::string server = lab_->ServerAddress();
    const std::string device = Field(IpQuery({"-n", ns, "route", "get", server}), "dev");
    ASSERT_FALSE(device.empty());
    IpQuery({"-n", ns, "route", "add", server + "/32", "dev", device});
    ASSERT_EQ(LinesWith(IpQuery({"-n", ns, "route"}), {server, "dev", device}).size(), 1u);
    before_ = Snapshot(ns);

    LinuxDialupService service(paths_);
    test::DialRecorder recorder;
    DialHandle handle = 0;
    ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
    EXPECT_TRUE(PingInside());
    EXPECT_EQ(service.HangUp(handle), kDialOk);
    ExpectNothingLeft();
}

TEST_F(Ikev2NetnsTest, FiftyConnectionsLeaveTheNamespaceAsItWas) {
    pid_t charon = 0;
    {
        LinuxDialupService service(paths_);
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            test::DialRecorder recorder;
            DialHandle handle = 0;
            ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
            ASSERT_TRUE(service.TunnelAddress(handle).has_value());
            ASSERT_EQ(service.HangUp(handle), kDialOk);
            ASSERT_EQ(Snapshot(lab_->ClientNs()), before_);
            // One charon serves every tunnel of the service.
            if (i == 0) {
                charon = CharonPid();
                ASSERT_GT(charon, 1);
            }
            ASSERT_EQ(CharonPid(), charon);
        }
        ExpectNothingLeft();
    }
    ExpectServiceGone(charon);
}

// L2TP's IPsec needs transport mode, which user-space ESP lacks: on a kernel without ESP the
// start says so instead of bringing up something else.
TEST(IpsecTransportTest, FailsHonestlyWithoutKernelEspAndLeavesNothing) {
    const std::string reason = test::NetnsUnavailableReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (ikev2::KernelTakesEsp()) {
        GTEST_SKIP() << "this kernel takes ESP states; the lab has no IKEv1 server to try";
    }
    test::TempDir dir;
    DialPaths paths;
    paths.runDir = dir.Path() + QStringLiteral("run");
    unsigned error = kDialOk;
    EXPECT_EQ(StartIpsecTransport(QStringLiteral("10.87.0.1"), QStringLiteral("key"), paths, error),
              nullptr);
    EXPECT_EQ(error, kDialErrorProgramMissing);
    EXPECT_EQ(
        StartIpsecTransport(QStringLiteral("10.87.0.01"), QStringLiteral("key"), paths, error),
        nullptr);
    EXPECT_EQ(error, kDialErrorFailed);
    EXPECT_FALSE(QFileInfo::exists(paths.runDir + QStringLiteral("/ipsec-transport")));
}

}  // namespace
}  // namespace rideze
