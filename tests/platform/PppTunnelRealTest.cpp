// The PPP tunnels against the real pppd and xl2tpd, in network namespaces of the test's own.
// The kernel here has no PPP support, so no link is ever made: these cases check that the
// programs take our options and configuration, that xl2tpd builds the tunnel and the call from
// our control command, and that pppd's refusal comes back as the dial's error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/Process.h"
#include "platform/tunnels/PppTunnel.h"
#include "support/DialRecorder.h"
#include "support/Eventually.h"
#include "support/NetnsFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

bool IsCharacterDevice(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

class PppRealProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::NetnsUnavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (IsCharacterDevice("/dev/ppp")) {
            GTEST_SKIP() << "the kernel has PPP support: these cases check its absence";
        }
        for (const char* program : {"/usr/sbin/pppd", "/usr/sbin/pptp", "/usr/sbin/xl2tpd"}) {
            if (!QFileInfo(program).isExecutable()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        ASSERT_EQ(lab_.Error(), "");
        ASSERT_TRUE(QDir().mkpath(run_));
        ASSERT_EQ(chmod(QFile::encodeName(run_).constData(), 0700), 0);
        paths_.runDir = run_;
        paths_.hostsFile = dir_.Write("hosts", "");
        paths_.devPpp = QStringLiteral("/dev/null");  // past our own check, to the programs
        entry_.server = QString::fromStdString(lab_.HostAddressText(0));
        entry_.userName = QStringLiteral("alice");
        entry_.password = QStringLiteral("secret word");
    }

    // Starts the tunnel from inside the probe namespace: its thread, and the programs it
    // starts, live there.
    std::unique_ptr<DialTunnel> Start(unsigned& error) {
        test::ScopedNetns inside(lab_.ProbeNs());
        EXPECT_EQ(inside.Error(), "");
        return StartPppTunnelWith(entry_, paths_, progress_.Notifier(), error, nullptr);
    }

    void ExpectRunFolderEmpty() {
        EXPECT_EQ(QDir(run_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                  QStringList());
    }

    test::NetnsLab lab_{1};
    test::TempDir dir_;
    const QString run_ = dir_.File("run/");
    DialPaths paths_;
    DialEntry entry_;
    test::DialRecorder progress_;
};

TEST_F(PppRealProgramTest, PppdTakesThePptpOptionsAndItsRefusalIsTheDialsError) {
    entry_.type = DialEntry::Type::Pptp;
    entry_.name = QStringLiteral("rideze-pptp");
    unsigned error = ~0U;
    auto tunnel = Start(error);
    ASSERT_TRUE(tunnel);
    // An option pppd did not take would end it with status 2 (kDialErrorFailed); it got as
    // far as the kernel instead.
    EXPECT_EQ(progress_.WaitFinal().second, kDialErrorPppNotSupported);
    tunnel->HangUp();
    ExpectRunFolderEmpty();
}

TEST_F(PppRealProgramTest, Xl2tpdBuildsTheTunnelAndTheCallThenPppdsRefusalEndsTheDial) {
    // The server: an xl2tpd taking tunnels in the host namespace.
    const QString lnsConfig = dir_.Write("lns.conf",
                                         "[global]\n"
                                         "[lns default]\n"
                                         "ip range = 10.99.0.10-10.99.0.20\n"
                                         "local ip = 10.99.0.1\n"
                                         "require authentication = no\n");
    const QString lnsControl = dir_.File("lns.control");
    // The server's pppd would meet the kernel too and close the call, racing ours: in the
    // server's own mount namespace a stand-in holds the call open instead.
    const QString serverPppd = dir_.Write("server-pppd",
                                          "#!/bin/sh\n"
                                          "trap 'exit 0' TERM\n"
                                          "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
    ASSERT_EQ(chmod(QFile::encodeName(serverPppd).constData(), 0755), 0);
    const QString serverCommand =
        QStringLiteral(
            "mount --bind %1 /usr/sbin/pppd && exec /usr/sbin/xl2tpd -D -c %2 -p %3 -C %4")
            .arg(serverPppd, lnsConfig, dir_.File("lns.pid"), lnsControl);
    const auto lns =
        SpawnProcess({"/usr/sbin/ip",
                      {},
                      {"netns", "exec", QString::fromStdString(lab_.HostNs(0)), "unshare",
                       "--mount", "--propagation", "private", "/bin/sh", "-c", serverCommand},
                      {},
                      -1,
                      -1,
                      -1});
    ASSERT_TRUE(lns);
    ASSERT_TRUE(test::Eventually([&] { return QFileInfo::exists(lnsControl); }));

    entry_.type = DialEntry::Type::L2tp;
    entry_.name = QStringLiteral("rideze-l2tp");
    entry_.encryption = QStringLiteral("optional");
    unsigned error = ~0U;
    auto tunnel = Start(error);
    ASSERT_TRUE(tunnel);
    // The tunnel and the call came up (xl2tpd's own lines), then pppd met the kernel.
    EXPECT_EQ(progress_.WaitFinal(), std::make_pair(unsigned{kDialAllDevicesConnected},
                                                    unsigned{kDialErrorPppNotSupported}));
    tunnel->HangUp();
    ExpectRunFolderEmpty();

    lns->Signal(SIGTERM);
    if (!lns->Wait(10000)) {
        lns->Terminate();
        lns->Wait(-1);
    }
}

}  // namespace
}  // namespace rideze
