// The tunnel's name servers through resolv.conf: on files of the test's own, never the
// machine's /etc/resolv.conf.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "platform/tunnels/LinuxTunnelDns.h"
#include "support/SandboxMounts.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Mixes a comment, a search line, IPv4 and IPv6 servers and options, so the restore and the
// route-mode tests see each kind of line.
constexpr char kOriginal[] =
    "# written by the network manager\nsearch home.example\nnameserver 192.168.1.1\n"
    "nameserver fd00::1\noptions edns0";  // no final line break: bytes come back as they were

// The bus connection is passed as std::nullopt, so LinuxTunnelDns works on the resolv.conf path
// given to it rather than through resolved.
class TunnelDnsFileTest : public ::testing::Test {
protected:
    void SetUp() override { Make(); }

    // A new instance, as the service's next start would make it.
    void Make() { dns_ = std::make_unique<LinuxTunnelDns>(std::nullopt, ResolvConf(), Kept()); }
    QString ResolvConf() const { return dir_.File(QStringLiteral("etc/resolv.conf")); }
    QString Kept() const { return dir_.File(QStringLiteral("state/resolv.conf.kept")); }
    QByteArray Current() const { return dir_.Read(QStringLiteral("etc/resolv.conf")); }
    // lstat examines the link itself rather than the file it points to.
    bool IsLink(const QString& path) const {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // Success and an empty error must go together: a failure always carries a message and a
    // success leaves error empty.
    bool Apply(const QStringList& servers, bool routeAll) {
        QString error;
        const bool applied = dns_->Apply(QStringLiteral("rideze0"), servers, routeAll, error);
        EXPECT_EQ(applied, error.isEmpty()) << error.toStdString();
        return applied;
    }
    // The error must stay empty; the return value is checked by the caller.
    bool Restore() {
        QString error;
        const bool restored = dns_->Restore(error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return restored;
    }

    test::TempDir dir_;
    std::unique_ptr<LinuxTunnelDns> dns_;
};

TEST_F(TunnelDnsFileTest, TheOriginalComesBackByteForByteWithItsMode) {
    dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
    // 0640 differs from the 0644 Apply writes, so the mode check after Restore shows the original
    // mode coming back.
    ASSERT_EQ(::chmod(QFile::encodeName(ResolvConf()).constData(), 0640), 0);

    ASSERT_TRUE(Apply({QStringLiteral("10.79.0.2")}, true));
    EXPECT_TRUE(Current().contains("nameserver 10.79.0.2\n"));
    // Every look-up goes to the tunnel: nothing of the home network's servers is left.
    EXPECT_FALSE(Current().contains("192.168.1.1"));
    // The written file is 0644 whatever the original mode was.
    EXPECT_EQ(dir_.Mode(QStringLiteral("etc/resolv.conf")), 0644);
    // Applied again (a reconnect): the original kept at first stays the one put back.
    ASSERT_TRUE(Apply({QStringLiteral("10.79.0.3"), QStringLiteral("10.79.0.4")}, true));
    EXPECT_TRUE(Current().contains("nameserver 10.79.0.3\nnameserver 10.79.0.4\n"));
    EXPECT_FALSE(Current().contains("10.79.0.2"));

    ASSERT_TRUE(Restore());
    EXPECT_EQ(Current(), QByteArray(kOriginal));
    EXPECT_EQ(dir_.Mode(QStringLiteral("etc/resolv.conf")), 0640);
    EXPECT_FALSE(QFileInfo::exists(Kept()));
    // Nothing applied any more: a second restore changes nothing.
    ASSERT_TRUE(Restore());
    EXPECT_EQ(Current(), QByteArray(kOriginal));
}

// The lambda returns false at its first failing step, so one ASSERT covers Apply, the written
// content and Restore inside the read-only folder.
TEST_F(TunnelDnsFileTest, InAReadOnlyFolderTheFileIsRewrittenInPlaceAndComesBack) {
    // The service's sandbox: only resolv.conf itself is writable, not the folder around it;
    // the kept original lies in the service's own state folder.
    dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
    ASSERT_EQ(::chmod(QFile::encodeName(ResolvConf()).constData(), 0640), 0);
    QDir().mkpath(dir_.File(QStringLiteral("state")));
    QByteArray during;
    ASSERT_TRUE(test::InReadOnlyFolder(dir_.File(QStringLiteral("etc")), ResolvConf(), [&] {
        Make();
        QString error;
        if (!dns_->Apply(QStringLiteral("rideze0"), {QStringLiteral("10.79.0.2")}, true, error)) {
            return false;
        }
        QFile file(ResolvConf());
        // The content is read inside the sandbox to show the rewrite took effect there.
        if (!file.open(QIODevice::ReadOnly) || !file.readAll().contains("nameserver 10.79.0.2\n")) {
            return false;
        }
        return dns_->Restore(error);
    }));
    EXPECT_EQ(Current(), QByteArray(kOriginal));
    EXPECT_EQ(dir_.Mode(QStringLiteral("etc/resolv.conf")), 0640);
    // After restoring, the folder holds resolv.conf alone: no temporary or kept file lies beside
    // it.
    EXPECT_EQ(QDir(dir_.File(QStringLiteral("etc")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("resolv.conf")});

    // A link there is another program's: never written through.
    QFile::remove(ResolvConf());
    dir_.Write(QStringLiteral("run/resolv.conf"), kOriginal);
    ASSERT_TRUE(QFile::link(dir_.File(QStringLiteral("run/resolv.conf")), ResolvConf()));
    // With resolv.conf now a link into run, Apply is expected to fail inside the read-only folder,
    // and the link's target keeps its bytes.
    EXPECT_FALSE(test::InReadOnlyFolder(dir_.File(QStringLiteral("etc")), ResolvConf(), [&] {
        Make();
        QString error;
        return dns_->Apply(QStringLiteral("rideze0"), {QStringLiteral("10.79.0.2")}, true, error);
    }));
    // The target is compared byte for byte with kOriginal to show nothing was written through the
    // link.
    EXPECT_EQ(dir_.Read(QStringLiteral("run/resolv.conf")), QByteArray(kOriginal));
}

TEST_F(TunnelDnsFileTest, OutsideRouteModeOneTheHomeServersFollowTheTunnels) {
    dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
    // Outside route mode one the tunnel's server comes first and the home IPv4 server follows it,
    // while fd00::1 is dropped.
    ASSERT_TRUE(Apply({QStringLiteral("10.79.0.2")}, false));
    // The IPv6 server is no dotted IPv4 address and is not taken over.
    EXPECT_TRUE(Current().endsWith("nameserver 10.79.0.2\nnameserver 192.168.1.1\n"))
        << Current().toStdString();
    EXPECT_FALSE(Current().contains("fd00"));
    ASSERT_TRUE(Restore());
    EXPECT_EQ(Current(), QByteArray(kOriginal));
}

TEST_F(TunnelDnsFileTest, ASymlinkedOriginalComesBackAsTheSameLinkAndItsTargetIsUntouched) {
    dir_.Write(QStringLiteral("run/stub.conf"), "nameserver 192.168.7.7\n");
    ASSERT_TRUE(QDir().mkpath(dir_.File(QStringLiteral("etc"))));
    // A relative link, so reading it from any other folder than etc would miss run/stub.conf.
    ASSERT_EQ(::symlink("../run/stub.conf", QFile::encodeName(ResolvConf()).constData()), 0);

    ASSERT_TRUE(Apply({QStringLiteral("10.79.0.2")}, false));
    // Apply replaces the link with a regular file rather than writing into its target.
    EXPECT_FALSE(IsLink(ResolvConf()));
    // The relative link is read from resolv.conf's folder, not from where it is kept.
    EXPECT_TRUE(Current().endsWith("nameserver 10.79.0.2\nnameserver 192.168.7.7\n"))
        << Current().toStdString();
    EXPECT_EQ(dir_.Read(QStringLiteral("run/stub.conf")), "nameserver 192.168.7.7\n");

    ASSERT_TRUE(Restore());
    ASSERT_TRUE(IsLink(ResolvConf()));
    EXPECT_EQ(QFile::symLinkTarget(ResolvConf()), dir_.File(QStringLiteral("run/stub.conf")));
    // readlink does not add a terminator; the zeroed buffer and the size minus one keep target a C
    // string for EXPECT_STREQ.
    char target[256] = {};
    ASSERT_GT(::readlink(QFile::encodeName(ResolvConf()).constData(), target, sizeof target - 1),
              0);
    // The link's text comes back as written, relative, not resolved to an absolute path.
    EXPECT_STREQ(target, "../run/stub.conf");
    EXPECT_EQ(dir_.Read(QStringLiteral("run/stub.conf")), "nameserver 192.168.7.7\n");
}

TEST_F(TunnelDnsFileTest, AKeptOriginalFoundAtStartIsPutBack) {
    struct Case {
        const char* what;
        bool exists;
    };
    // One case has a resolv.conf before Apply, the other has only the etc folder and no file.
    for (const Case c : {Case{"a file", true}, Case{"no file at all", false}}) {
        SCOPED_TRACE(c.what);
        QFile::remove(ResolvConf());
        if (c.exists) {
            dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
        } else {
            QDir().mkpath(dir_.File(QStringLiteral("etc")));
        }
        ASSERT_TRUE(Apply({QStringLiteral("10.79.0.2")}, true));
        // The service is killed: its next start knows only the files.
        Make();
        ASSERT_TRUE(Restore());
        if (c.exists) {
            EXPECT_EQ(Current(), QByteArray(kOriginal));
        } else {
            // When no resolv.conf existed before, Restore removes the one Apply wrote instead of
            // leaving it.
            EXPECT_FALSE(QFileInfo::exists(ResolvConf()));
        }
        // The kept original is gone from the state folder in both cases.
        EXPECT_TRUE(QDir(dir_.File(QStringLiteral("state"))).isEmpty());
    }
}

TEST_F(TunnelDnsFileTest, AResolvConfAnotherProgramWroteMeanwhileStays) {
    dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
    ASSERT_TRUE(Apply({QStringLiteral("10.79.0.2")}, true));
    // Overwrites the applied file as another program would between Apply and Restore.
    dir_.Write(QStringLiteral("etc/resolv.conf"), "nameserver 192.168.9.9\n");
    ASSERT_TRUE(Restore());
    // Restore keeps that newer content instead of putting the original back, and still drops the
    // kept copy.
    EXPECT_EQ(Current(), "nameserver 192.168.9.9\n");
    EXPECT_FALSE(QFileInfo::exists(Kept()));
}

TEST_F(TunnelDnsFileTest, ARefusedListChangesNothing) {
    dir_.Write(QStringLiteral("etc/resolv.conf"), kOriginal);
    // Refused: an empty list, four servers, an embedded line break that would add a nameserver
    // line, a leading zero, a trailing space, three parts, an IPv6 address, a host name and a
    // duplicate.
    const QStringList refused[] = {
        {},
        {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3"),
         QStringLiteral("10.0.0.4")},
        {QStringLiteral("10.0.0.1\nnameserver 6.6.6.6")},
        {QStringLiteral("010.0.0.1")},
        {QStringLiteral("10.0.0.1 ")},
        {QStringLiteral("10.0.0")},
        {QStringLiteral("fd00::1")},
        {QStringLiteral("ns.example")},
        {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")},
    };
    // Each list must fail with a message and leave resolv.conf and the state folder untouched, so
    // the check runs before any file is changed.
    for (const QStringList& servers : refused) {
        SCOPED_TRACE(servers.join(u'|').toStdString());
        QString error;
        EXPECT_FALSE(dns_->Apply(QStringLiteral("rideze0"), servers, true, error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(Current(), QByteArray(kOriginal));
        EXPECT_FALSE(QFileInfo::exists(Kept()));
    }
}

}  // namespace
}  // namespace rideze
