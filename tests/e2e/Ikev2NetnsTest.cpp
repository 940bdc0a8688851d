// The Linux dial-up service's IKEv2 tunnel against the strongSwan server of the IKEv2 lab:
// the test thread works inside the lab's client namespace, so the service's charon and
// routes live there, and the namespace is compared before and after each connection.
// The tunnel's routes are in the main table (two halves through charon's device, the server
// on its old way), so the route modes' own routes there keep precedence; charon adds none.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/tunnels/Ikev2TunnelCharon.h"
#include "platform/tunnels/IpsecTransport.h"
#include "platform/tunnels/LinuxDialup.h"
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

// charon's own pid file, whose path is fixed.
const QString kSystemPidFile = QStringLiteral("/run/charon.pid");

pid_t PidIn(const QString& file) {
    QFile pidFile(file);
    return pidFile.open(QIODevice::ReadOnly)
               ? static_cast<pid_t>(pidFile.read(64).trimmed().toInt())
               : 0;
}

// A /run of the calling thread's own (an empty tmpfs) until the scope ends: the thread moves
// into a mount namespace of its own, and the threads and programs it starts meanwhile see the
// same. Nothing reaches the machine's mounts, also when the test dies. The lab's namespaces in
// /run/netns are out of sight meanwhile: no `ip -n` inside the scope.
class ScopedPrivateRun {
public:
    ScopedPrivateRun() : saved_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (saved_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755,size=1m") != 0) {
            error_ = std::string("mount: ") + std::strerror(errno);
        }
    }
    ~ScopedPrivateRun() {
        if (entered_) {
            ::setns(saved_, CLONE_NEWNS);
        }
        if (saved_ >= 0) {
            ::close(saved_);
        }
    }
    ScopedPrivateRun(const ScopedPrivateRun&) = delete;
    ScopedPrivateRun& operator=(const ScopedPrivateRun&) = delete;

    const std::string& Error() const { return error_; }

    bool MakeReadOnly() {
        return ::mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    int saved_;
    bool entered_ = false;
    std::string error_;
};

// Where a /proc link points ("mnt:[4026531841]"); empty when it cannot be read.
std::string LinkOf(const QString& path) {
    char target[256] = {};
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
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
        const std::string other = test::OtherCharonRunning();
        if (!other.empty()) {
            GTEST_SKIP() << other;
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

    // After the service: its charon has ended and taken its device, folder and charon's own
    // pid file (where /run is writable) with it.
    void ExpectServiceGone(pid_t charon) {
        EXPECT_FALSE(Alive(charon)) << "charon " << charon << " runs on";
        EXPECT_NE(PidIn(kSystemPidFile), charon);
        EXPECT_EQ(IpQuery({"-n", lab_->ClientNs(), "-o", "link", "show"}).find(" ipsec"),
                  std::string::npos);
        EXPECT_FALSE(QFileInfo::exists(paths_.runDir + QStringLiteral("/ikev2")));
        EXPECT_EQ(Snapshot(lab_->ClientNs()), before_);
    }

    // The service's record of its charon.
    pid_t CharonPid() const { return PidIn(paths_.runDir + QStringLiteral("/ikev2/charon.pid")); }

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
    // The service names the device its routes go through: charon's TUN device.
    EXPECT_EQ(service.TunnelDevice(handle), QStringLiteral("ipsec0"));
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
    EXPECT_TRUE(service.TunnelDevice(handle).isEmpty());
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
    EXPECT_TRUE(service.TunnelDevice(handle).isEmpty());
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

// The service's charon runs where the service runs (the service's unit allows no mount
// namespace of charon's own): the strongswan.conf its environment names puts its socket and log
// in the service's folder, where the service also records its pid (0600).
TEST_F(Ikev2NetnsTest, CharonRunsInTheServicesMountNamespaceWithItsFilesInItsFolder) {
    const QString folder = paths_.runDir + QStringLiteral("/ikev2");
    pid_t charon = 0;
    {
        LinuxDialupService service(paths_);
        test::DialRecorder recorder;
        DialHandle handle = 0;
        ASSERT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), kDialOk);
        charon = CharonPid();
        ASSERT_TRUE(Alive(charon));
        QFile comm(QStringLiteral("/proc/%1/comm").arg(charon));
        ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
        EXPECT_EQ(comm.readAll().trimmed(), QByteArray("charon"));

        const std::string ours = LinkOf(QStringLiteral("/proc/self/ns/mnt"));
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(LinkOf(QStringLiteral("/proc/%1/ns/mnt").arg(charon)), ours);

        QFile environ(QStringLiteral("/proc/%1/environ").arg(charon));
        ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
        EXPECT_TRUE(environ.readAll().split('\0').contains(QFile::encodeName(
            QStringLiteral("STRONGSWAN_CONF=") + folder + QStringLiteral("/strongswan.conf"))));
        const QFileInfo socket(folder + QStringLiteral("/charon.vici"));
        EXPECT_TRUE(socket.exists() && !socket.isFile() && !socket.isDir());
        EXPECT_GT(QFileInfo(folder + QStringLiteral("/charon.log")).size(), 0);
        EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/charon.pid")),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // charon's own pid file: ours while it runs, where /run is writable.
        const pid_t system = PidIn(kSystemPidFile);
        EXPECT_TRUE(system == 0 || system == charon) << system;

        EXPECT_TRUE(PingInside());
        EXPECT_EQ(service.HangUp(handle), kDialOk);
        ExpectNothingLeft();
    }
    ExpectServiceGone(charon);
}

// charon's own pid file has a fixed path in /run. One that names a running process (another
// charon) stops ours at its start, and the dial says so with its own code; so does a /run that
// charon cannot write; one that names a process that has ended is charon's to replace, and its
// own goes with it. Each in a /run of the test's own: the machine's stays as it is.
TEST_F(Ikev2NetnsTest, CharonsOwnPidFileDecidesWhetherItStarts) {
    SpawnRequest request;
    request.program = QStringLiteral("/bin/true");
    const std::shared_ptr<ChildProcess> ended = SpawnProcess(request);
    ASSERT_NE(ended, nullptr);
    ended->Wait(-1);
    struct Case {
        const char* what;
        pid_t named;  // in the pid file; 0: none
        bool readOnly;
        unsigned error;
    };
    const Case cases[] = {
        {"another charon runs", ::getpid(), false, kDialErrorCharonRunning},
        {"/run is read-only", 0, true, kDialErrorFailed},
        {"the pid file's charon has ended", ended->Pid(), false, kDialOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // On a thread of its own, whose private /run goes with it: threads the dial starts
        // share that thread's mount namespace, so it could not be left again while any runs.
        std::thread([&] {
            ScopedPrivateRun run;
            ASSERT_EQ(run.Error(), "");
            if (c.named != 0) {
                QFile pidFile(kSystemPidFile);
                const QByteArray text = QByteArray::number(c.named) + '\n';
                ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly) &&
                            pidFile.write(text) == text.size());
            }
            if (c.readOnly) {
                ASSERT_TRUE(run.MakeReadOnly());
            }
            {
                LinuxDialupService service(paths_);
                test::DialRecorder recorder;
                DialHandle handle = 0;
                EXPECT_EQ(DialAndWait(service, recorder, lab_->Password(), handle), c.error);
                if (c.error == kDialOk) {
                    EXPECT_EQ(PidIn(kSystemPidFile), CharonPid());
                    EXPECT_TRUE(PingInside());
                }
                EXPECT_EQ(service.HangUp(handle), kDialOk);
            }
            // Another charon's file is not ours to touch; our charon's goes with it.
            if (c.error == kDialErrorCharonRunning) {
                EXPECT_EQ(PidIn(kSystemPidFile), c.named);
            } else {
                EXPECT_FALSE(QFileInfo::exists(kSystemPidFile));
            }
        }).join();
        ExpectNothingLeft();
    }
}

// An L2TP dial with IPsec runs a charon of its own; the one the IKEv2 tunnels keep ends before
// it starts (two charons cannot run at once where charon's pid file can be written), and the
// next IKEv2 dial starts its charon anew.
TEST_F(Ikev2NetnsTest, AnL2tpDialWithIpsecEndsTheKeptCharonFirst) {
    // The PPP programs are never reached: the dial ends with its IPsec (no ESP in this
    // kernel, or no IKEv1 server in the lab).
    paths_.devPpp = QStringLiteral("/dev/null");
    paths_.pppd = QStringLiteral("/bin/true");
    paths_.xl2tpd = QStringLiteral("/bin/true");
    const QString entry = QStringLiteral("rideze-l2tp");
    const QString l2tp = dir_.Write(QStringLiteral("l2tp.pbk"),
                                    "[" + entry.toLatin1() + "]\nType=l2tp\nPhoneNumber=" +
                                        QByteArray::fromStdString(lab_->ServerName()) + "\n");
    LinuxDialupService service(paths_);
    test::DialRecorder first;
    DialHandle handle = 0;
    ASSERT_EQ(DialAndWait(service, first, lab_->Password(), handle), kDialOk);
    const pid_t kept = CharonPid();
    ASSERT_EQ(service.HangUp(handle), kDialOk);
    ASSERT_TRUE(Alive(kept));

    DialCredentials key;
    key.mask = kCredentialPreSharedKey;
    key.password = QStringLiteral("lab-key");
    ASSERT_EQ(service.SetCredentials(l2tp, entry, key, false), kDialOk);
    DialParameters parameters = Parameters(lab_->Password());
    parameters.entryName = entry;
    test::DialRecorder recorder;
    DialHandle l2tpHandle = 0;
    ASSERT_EQ(service.Dial(l2tp, parameters, recorder.Notifier(), l2tpHandle), kDialOk);
    ASSERT_TRUE(recorder.WaitFinished(kConnectMs));
    EXPECT_NE(recorder.Error(), kDialOk);
    EXPECT_NE(recorder.Error(), kDialErrorCharonRunning);
    if (!ikev2::KernelTakesEsp()) {
        EXPECT_EQ(recorder.Error(), kDialErrorKernelEspMissing);
    }
    EXPECT_EQ(service.HangUp(l2tpHandle), kDialOk);
    EXPECT_FALSE(Alive(kept));
    EXPECT_FALSE(QFileInfo::exists(paths_.runDir + QStringLiteral("/ikev2")));
    EXPECT_FALSE(QFileInfo::exists(paths_.runDir + QStringLiteral("/ipsec-transport")));
    ExpectNothingLeft();

    test::DialRecorder again;
    DialHandle next = 0;
    ASSERT_EQ(DialAndWait(service, again, lab_->Password(), next), kDialOk);
    EXPECT_NE(CharonPid(), kept);
    EXPECT_TRUE(PingInside());
    EXPECT_EQ(service.HangUp(next), kDialOk);
    ExpectNothingLeft();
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
    EXPECT_EQ(error, kDialErrorKernelEspMissing);
    EXPECT_EQ(
        StartIpsecTransport(QStringLiteral("10.87.0.01"), QStringLiteral("key"), paths, error),
        nullptr);
    EXPECT_EQ(error, kDialErrorFailed);
    EXPECT_FALSE(QFileInfo::exists(paths.runDir + QStringLiteral("/ipsec-transport")));
}

}  // namespace
}  // namespace rideze
