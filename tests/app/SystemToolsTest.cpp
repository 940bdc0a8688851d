/*
 * Covers the helpers in SystemTools: the echo probe's averaging, address and port checks, the
 * hosts-file entry, service start-up, the IPsec registry policy, the browser proxy snapshot, text
 * conversions and file moves. Each test sets up a fixture fake (icmp, registry, services,
 * browserProxy) or files under the test directory. It then calls one function and checks the
 * result and any change to files or err.log. A separate test fixes how ShellOpenTarget adds a
 * scheme.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include "core/Deployment.h"
#include "core/SystemTools.h"
#include "core/Workspace.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

class SystemToolsTest : public test::AppFixture {
protected:
    // Reads the err.log these helpers write to in the test directory.
    QByteArray Log() const { return dir.Read("err.log"); }
};

// When all five echoes answer, the largest time is dropped and the rest averaged; otherwise every
// answered time is averaged with integer division. 10,20,30,40,100 drops 100 for 100/4=25.
// 10,20,30,100 give 160/4=40, and 1 and 2 give 3/2=1.
TEST_F(SystemToolsTest, EchoProbeAveragesAsSpecified) {
    const struct {
        const char* name;
        QList<int> replies;  // negative: lost
        std::uint32_t status;
        std::uint32_t ms;
    } cases[] = {
        {"five answers drop the largest", {10, 20, 30, 40, 100}, 0, 25},
        {"four answers keep every one", {10, 20, -1, 30, 100}, 0, 40},
        {"one answer", {-1, -1, -1, 7, -1}, 0, 7},
        {"integer division", {1, 2, -1, -1, -1}, 0, 1},
        {"none answered", {-1, -1, -1, -1, -1}, 11010, 0},
    };
    // The probed address must come back in the result unchanged, whatever the outcome.
    const std::uint32_t address = inet_addr("192.0.2.7");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icmp.Script(c.replies);
        const int before = icmp.sent();
        const EchoResult r = EchoProbe(address, QByteArray(32, 'a'));
        // Exactly five echoes go out per call, even when every one is lost.
        EXPECT_EQ(icmp.sent() - before, 5);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.address, address);
        EXPECT_EQ(r.roundTripMs, c.ms);
    }
}

// If the ICMP handle cannot be opened, the result carries status 11010, the same as when no echo
// is answered.
TEST_F(SystemToolsTest, EchoProbeWithoutAnIcmpHandleTimesOut) {
    icmp.FailOpen(true);
    const EchoResult r = EchoProbe(inet_addr("192.0.2.1"), QByteArray(32, 'a'));
    EXPECT_EQ(r.status, 11010U);
}

// IsDottedIpv4 needs exactly four decimal parts, each 0 to 255, with no sign, space, hex, prefix
// length or trailing text; a leading zero as in "01" is accepted. IsPortNumber takes 1 to 65535 in
// plain digits only.
TEST_F(SystemToolsTest, AddressAndPortChecks) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.01"}) {
        EXPECT_TRUE(IsDottedIpv4(good)) << good;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.4 ", "1.2.3.4\nevil", "a.b.c.d", "1..2.3", "1.2.3.4/8",
                            "0x1.2.3.4", "1234.1.1.1", "+1.2.3.4"}) {
        EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
    }
    for (const char* good : {"1", "80", "65535"}) {
        EXPECT_TRUE(IsPortNumber(good)) << good;
    }
    for (const char* bad : {"", "0", "65536", "-1", "80 ", "8o", "123456", "1194\n"}) {
        EXPECT_FALSE(IsPortNumber(bad)) << bad;
    }
}

// Every line naming the service host is removed, with or without aliases, and one new line goes
// last without a trailing newline. The second write therefore replaces the first.
TEST_F(SystemToolsTest, HostsEntryReplacesEveryOldLineAndGoesLast) {
    const QByteArray host = deployment::kServiceHostName;
    dir.Write("etc/hosts", "127.0.0.1 localhost\n1.1.1.1 " + host + "\n::1 ip6-localhost\n" +
                               "2.2.2.2 " + host + " alias\n10.0.0.9 other");
    ASSERT_TRUE(WriteHostsEntry("203.0.113.5"));
    ASSERT_TRUE(WriteHostsEntry("203.0.113.6"));
    // Other lines keep their order, and the old last line, which lacked a newline, gains one
    // before the entry.
    EXPECT_EQ(dir.Read("etc/hosts"), "127.0.0.1 localhost\n::1 ip6-localhost\n10.0.0.9 other\n" +
                                         QByteArray("203.0.113.6 ") + host);
}

// A missing hosts file is created holding only the entry. Existing CRLF line ends are left as they
// are, and the entry follows them.
TEST_F(SystemToolsTest, HostsEntryCreatesAMissingFileAndKeepsCrLfContent) {
    QDir().mkpath(dir.File("etc"));
    ASSERT_TRUE(WriteHostsEntry("198.51.100.1"));
    EXPECT_EQ(dir.Read("etc/hosts"), QByteArray("198.51.100.1 ") + deployment::kServiceHostName);
    dir.Write("etc/hosts", "127.0.0.1 localhost\r\n");
    ASSERT_TRUE(WriteHostsEntry("198.51.100.2"));
    EXPECT_EQ(dir.Read("etc/hosts"),
              QByteArray("127.0.0.1 localhost\r\n198.51.100.2 ") + deployment::kServiceHostName);
}

// Each value must pass the address check first, so text with a newline, a host name or a second
// field never reaches the file. The file stays byte-identical and the refusal is logged.
TEST_F(SystemToolsTest, HostsEntryRefusesAnythingButAnAddress) {
    const QByteArray before = "127.0.0.1 localhost\n";
    dir.Write("etc/hosts", before);
    for (const char* bad :
         {"", "1.2.3.4\n6.6.6.6 bank.example", "evil.example", "1.2.3.4 x", "999.1.1.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(WriteHostsEntry(bad));
        EXPECT_EQ(dir.Read("etc/hosts"), before);
    }
    EXPECT_TRUE(Log().contains("hosts"));
}

// A directory standing at the hosts path makes the write fail, and nothing inside it is touched.
TEST_F(SystemToolsTest, HostsFileThatCannotBeWrittenIsLeftAsItWas) {
    dir.Write("etc/hosts/inner", "a directory stands where the file should be");
    EXPECT_FALSE(WriteHostsEntry("1.2.3.4"));
    EXPECT_EQ(dir.Read("etc/hosts/inner"), "a directory stands where the file should be");
}

// Each behaviour of the fake service fixes how far the start-up sequence gets and whether a
// message box appears.
TEST_F(SystemToolsTest, ServiceStartFollowsTheServiceManager) {
    using B = FakeServiceControl::Behaviour;
    const ServicePolling fast{5, 200};
    const struct {
        B behaviour;
        bool result;
        QStringList calls;
        QStringList boxes;
    } cases[] = {
        {B::AlreadyRunning, true, {"open S", "query S"}, {}},
        {B::StartsNormally,
         true,
         {"open S", "query S", "auto S", "start S", "query S", "query S", "query S"},
         {}},
        {B::CannotOpen, false, {"open S"}, {}},
        {B::QueryFails, false, {"open S", "query S"}, {"查询状态失败"}},
        {B::ConfigFails, false, {"open S", "query S", "auto S"}, {"设置服务自动失败"}},
        {B::StartFails, false, {"open S", "query S", "auto S", "start S"}, {"服务启动失败"}},
        {B::QueryFailsLater, false, {"open S", "query S", "auto S", "start S", "query S"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls.join(", ").toStdString());
        FakeServiceControl scm;
        FakeMessageBox boxes;
        PlatformServices o;
        o.services = &scm;
        o.messageBox = &boxes;
        PlatformOverride scope(o);
        scm.Set("S", c.behaviour);
        EXPECT_EQ(EnsureServiceRunning("S", fast), c.result);
        EXPECT_EQ(scm.calls(), c.calls);
        EXPECT_EQ(boxes.shown(), c.boxes);
    }
}

// A service that never reaches running makes the call give up after the 150 ms bound, having
// polled more than three times.
TEST_F(SystemToolsTest, ServiceThatNeverRunsGivesUpAfterTheBound) {
    services.Set("S", FakeServiceControl::Behaviour::NeverRunning);
    const auto start = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(EnsureServiceRunning("S", ServicePolling{10, 150}));
    const auto took = QDateTime::currentMSecsSinceEpoch() - start;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_GT(services.calls().count("query S"), 3);
}

// The same version gate and early stop as in the service tests: IKEEXT is asked for only from
// major version 6 up, and a failing PolicyAgent ends the call first.
TEST_F(SystemToolsTest, IpsecServicesDependOnTheSystemVersion) {
    const struct {
        std::optional<int> major;
        bool ikeextAsked;
    } cases[] = {{10, true}, {6, true}, {5, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        FakeServiceControl scm;
        PlatformServices o;
        o.services = &scm;
        PlatformOverride scope(o);
        os.major = c.major;
        EXPECT_TRUE(EnsureIpsecServices());
        EXPECT_EQ(scm.calls().contains("open IKEEXT"), c.ikeextAsked);
    }
    services.Set("PolicyAgent", FakeServiceControl::Behaviour::StartFails);
    EXPECT_FALSE(EnsureIpsecServices());
    EXPECT_FALSE(services.calls().contains("open IKEEXT"));
}

// A key that cannot be opened reads as forbidden, while an absent value reads as allowed. Only the
// first stored byte decides: 256 has first byte 0 and reads allowed, 257 has 1 and reads
// forbidden.
TEST_F(SystemToolsTest, IpsecPolicyReadsTheFirstByteOnly) {
    const QString key = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
    EXPECT_FALSE(ReadIpsecPolicy()) << "a key that cannot be opened reads as forbidden";
    registry.CreateKey(key);
    EXPECT_TRUE(ReadIpsecPolicy()) << "absent value reads as allowed";
    const struct {
        RegValue value;
        bool allowed;
    } cases[] = {
        {RegValue::FromDword(0), true},     {RegValue::FromDword(1), false},
        {RegValue::FromDword(256), true},   {RegValue::FromDword(257), false},
        {RegValue::FromString("1"), false},
    };
    for (const auto& c : cases) {
        registry.SetValue(key, "ProhibitIpSec", c.value);
        EXPECT_EQ(ReadIpsecPolicy(), c.allowed) << c.value.data.toHex().toStdString();
    }
    // WriteIpsecPolicy stores the flag from SetIpsecAllowed as DWORD 1 for forbidden and 0 for
    // allowed.
    SetIpsecAllowed(false);
    WriteIpsecPolicy();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 1U);
    SetIpsecAllowed(true);
    WriteIpsecPolicy();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 0U);
    // With a failing registry, reads give forbidden and writes return without reporting anything.
    registry.SetBroken(true);
    EXPECT_FALSE(ReadIpsecPolicy());
    WriteIpsecPolicy();  // silent
}

// SnapshotBrowserProxy keeps the proxy text for BrowserProxy() and logs it. An empty config logs
// the no-proxy line instead.
TEST_F(SystemToolsTest, BrowserProxySnapshotIsKeptAndLogged) {
    browserProxy.config = BrowserProxyConfig{"http=proxy.lan:3128", ""};
    SnapshotBrowserProxy();
    EXPECT_EQ(BrowserProxy(), "http=proxy.lan:3128");
    EXPECT_TRUE(Log().contains("代理情况:http=proxy.lan:3128\n"));
    browserProxy.config = BrowserProxyConfig{};
    SnapshotBrowserProxy();
    EXPECT_TRUE(Log().contains("代理情况:未使用代理\n"));
    // Settings that cannot be read at all leave the log byte-identical.
    browserProxy.config = std::nullopt;
    const QByteArray before = Log();
    SnapshotBrowserProxy();
    EXPECT_EQ(Log(), before);
}

// CurrentTimeText is the Unix time in seconds as decimal text, allowed up to 2 s past the reading
// taken just before. Both code pages give the same UTF-8 bytes, and an invalid byte decodes to
// U+FFFD.
TEST_F(SystemToolsTest, SmallConversionsAndFiles) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 text = CurrentTimeText().toLongLong();
    EXPECT_GE(text, now);
    EXPECT_LE(text, now + 2);
    EXPECT_EQ(AnsiToWide("\xE4\xB8\xAD"), "中");
    EXPECT_EQ(WideToMultiByte("中", kCodePageUtf8), "\xE4\xB8\xAD");
    EXPECT_EQ(WideToMultiByte("中", kCodePageAnsi), "\xE4\xB8\xAD");
    EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xFF"), QStringLiteral("中\uFFFD"));

    // FileReadable is false both for a missing path and for a directory.
    const QString a = dir.Write("a.txt", "A");
    EXPECT_TRUE(FileReadable(a));
    EXPECT_FALSE(FileReadable(dir.File("none.txt")));
    EXPECT_FALSE(FileReadable(dir.Path()));
    const QString b = dir.Write("b.txt", "B");
    // MoveFileFailed returns true on failure. An existing destination is kept, and once the source
    // has been moved away a further move fails.
    EXPECT_TRUE(MoveFileFailed(a, b)) << "an existing destination is never replaced";
    EXPECT_EQ(dir.Read("b.txt"), "B");
    EXPECT_FALSE(MoveFileFailed(a, dir.File("c.txt")));
    EXPECT_EQ(dir.Read("c.txt"), "A");
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_TRUE(MoveFileFailed(a, dir.File("d.txt"))) << "the source is gone";
}

}  // namespace
}  // namespace rideze

namespace rideze {
namespace {

TEST(ShellOpenTargetTest, AddressesWithoutASchemeGoToTheBrowser) {
    const struct {
        const char* given;
        const char* handed;
    } cases[] = {
        {"www.rideze.net/member.php?mod=register", "http://www.rideze.net/member.php?mod=register"},
        {"127.0.0.1:8080/news.html", "http://127.0.0.1:8080/news.html"},
        {"https://www.rideze.net/a", "https://www.rideze.net/a"},
        {"http://x/y", "http://x/y"},
        {"/etc/hosts", "/etc/hosts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellOpenTarget(QString::fromLatin1(c.given)), QString::fromLatin1(c.handed));
    }
}

}  // namespace
}  // namespace rideze
