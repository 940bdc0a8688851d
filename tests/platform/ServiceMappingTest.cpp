/*
 * Checks how LinuxServiceControl maps service names such as RasAuto, TapiSrv and PolicyAgent onto
 * the pieces the Linux dial-up back-end needs: pppd, charon, swanctl and the ppp and tun devices.
 * The fixture builds a Paths set in a temporary folder, each piece present unless a Pieces flag
 * spoils it. Each case gets a fresh control with a recorder that gathers its log lines. The tests
 * drive Open, QueryState, SetAutomaticStart and Start and compare states and log text. The last
 * test goes through EnsureIpsecServices under a PlatformOverride with fake message box and OS
 * info.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <optional>

#include "core/SystemServices.h"
#include "platform/Platform.h"
#include "platform/fake/FakeMisc.h"
#include "platform/linux/LinuxServices.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// A character device present on Linux systems, used for every device path a case does not spoil.
constexpr char kCharacterDevice[] = "/dev/null";

// The dial-up back-end's programs and devices in a temporary folder: each program an
// executable file, each device /dev/null (a character device), unless a case spoils it.
class ServiceMappingTest : public ::testing::Test {
public:
    // Every flag defaults to true, so {} gives a complete back-end and a designated initializer
    // such as {.charon = false} spoils just one piece.
    struct Pieces {
        bool pppd = true;
        bool charon = true;
        bool swanctlExecutable = true;
        bool devPpp = true;
        bool devTun = true;
    };

    // swanctl is always written and only its execute bit follows the flag. Programs are rewritten
    // in the same folder on each call, so one fixture can build several Paths in a loop.
    LinuxServiceControl::Paths Make(const Pieces& p) {
        LinuxServiceControl::Paths paths;
        paths.pppd = Program("pppd", p.pppd, true);
        paths.charon = Program("charon", p.charon, true);
        paths.swanctl = Program("swanctl", true, p.swanctlExecutable);
        // A plain file where a device should be does not count.
        paths.devPpp = p.devPpp ? QString::fromLatin1(kCharacterDevice) : dir.Write("ppp", "");
        // A spoiled tun device is a path that is never created, unlike the plain file written for
        // a spoiled ppp device.
        paths.devTun = p.devTun ? QString::fromLatin1(kCharacterDevice) : dir.File("no-tun");
        return paths;
    }

    // The old file is removed first so a case that drops a program never finds one left by an
    // earlier case; permissions are owner read, plus owner execute when executable is set.
    QString Program(const char* name, bool present, bool executable) {
        const QString path = dir.File(QStringLiteral("bin/") + name);
        QFile::remove(path);
        if (present) {
            dir.Write(QStringLiteral("bin/") + name, "#!/bin/sh\n");
            QFile::setPermissions(path, executable ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                   : QFileDevice::ReadOwner);
        }
        return path;
    }

    // The callback captures this, so it must not outlive the fixture; each logged line lands in
    // logged for the tests to inspect.
    LinuxServiceControl::Log Recorder() {
        return [this](const QString& line) { logged.append(line); };
    }

    test::TempDir dir;
    QStringList logged;
};

TEST_F(ServiceMappingTest, EachServiceRunsWhenWhatItStandsForIsUsable) {
    using S = ServiceState;
    // Per the table, dialup runs while pppd or a usable strongSwan is there, line while either
    // device exists, keying only with charon and an executable swanctl. Example: "swanctl not
    // executable, no pppd" leaves keying Stopped and, with pppd gone too, dialup Stopped.
    const struct {
        const char* name;
        Pieces pieces;
        S dialup;  // RasAuto, Netman
        S line;    // TapiSrv
        S keying;  // PolicyAgent, IKEEXT
    } cases[] = {
        {"everything", {}, S::Running, S::Running, S::Running},
        {"PPP only", {.charon = false}, S::Running, S::Running, S::Stopped},
        {"strongSwan only", {.pppd = false}, S::Running, S::Running, S::Running},
        {"swanctl not executable, no pppd",
         {.pppd = false, .swanctlExecutable = false},
         S::Stopped,
         S::Running,
         S::Stopped},
        {"no tunnel program", {.pppd = false, .charon = false}, S::Stopped, S::Running, S::Stopped},
        {"no PPP device (these machines)", {.devPpp = false}, S::Running, S::Running, S::Running},
        {"no device at all",
         {.devPpp = false, .devTun = false},
         S::Running,
         S::Stopped,
         S::Running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxServiceControl scm(Make(c.pieces), Recorder());
        const struct {
            const char* service;
            S state;
        } services[] = {{"RasAuto", c.dialup},     {"Netman", c.dialup}, {"TapiSrv", c.line},
                        {"PolicyAgent", c.keying}, {"IKEEXT", c.keying}, {"ikeext", c.keying}};
        for (const auto& s : services) {
            SCOPED_TRACE(s.service);
            // Open and SetAutomaticStart succeed for every known name even when its state is
            // Stopped; only QueryState and Start reflect the state.
            EXPECT_TRUE(scm.Open(s.service));
            EXPECT_EQ(scm.QueryState(s.service), s.state);
            EXPECT_TRUE(scm.SetAutomaticStart(s.service));
            // Nothing can be started: the back-end starts its programs per dial.
            EXPECT_EQ(scm.Start(s.service), s.state == S::Running);
        }
    }
}

TEST_F(ServiceMappingTest, ANameWithoutCounterpartIsNotRunning) {
    LinuxServiceControl scm(Make({}), Recorder());
    // The empty name is treated like any other unknown name.
    for (const char* name : {"RasMan", "Spooler", ""}) {
        SCOPED_TRACE(name);
        // Cleared per name, since each name must produce exactly one log line across all four
        // calls, not one per call.
        logged.clear();
        EXPECT_FALSE(scm.Open(name));
        EXPECT_EQ(scm.QueryState(name), std::nullopt);
        EXPECT_FALSE(scm.SetAutomaticStart(name));
        EXPECT_FALSE(scm.Start(name));
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged.first().contains("nothing on this system stands for it"));
    }
}

TEST_F(ServiceMappingTest, AServiceThatCannotRunSaysWhatIsMissing) {
    // The same Paths handed to the control is kept so the log line can be checked for the exact
    // charon path that is missing.
    const LinuxServiceControl::Paths paths = Make({.charon = false});
    LinuxServiceControl scm(paths, Recorder());
    EXPECT_FALSE(scm.Start("PolicyAgent"));
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged.first().contains(paths.charon));
}

// Through the caller the dialler uses: a missing strongSwan fails the IPsec services with the
// start box; present, it passes without a box.
TEST_F(ServiceMappingTest, IpsecServicesFollowStrongSwan) {
    for (const bool charon : {true, false}) {
        SCOPED_TRACE(charon);
        LinuxServiceControl scm(Make({.charon = charon}), Recorder());
        FakeMessageBox boxes;
        FakeOsInfo os;
        PlatformServices o;
        o.services = &scm;
        o.messageBox = &boxes;
        o.os = &os;
        // Installs o for this iteration so EnsureIpsecServices reaches scm, boxes and os; declared
        // last, it is destroyed first, before the objects it points at.
        PlatformOverride scope(o);
        EXPECT_EQ(EnsureIpsecServices(), charon);
        EXPECT_EQ(boxes.shown(), charon ? QStringList{} : QStringList{"服务启动失败"});
    }
}

}  // namespace
}  // namespace rideze
