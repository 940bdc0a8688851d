/*
 * Checks WriteHostsEntry, which points the service host name at one address in the fixture's
 * etc/hosts. Each test seeds the file through the fixture's dir, calls WriteHostsEntry, then reads
 * the file back byte for byte. Together they expect every earlier line naming the host to be
 * dropped and one new line to be appended last, with no trailing line end. Other lines keep their
 * own line ends. Input that is not an address is refused and logged, leaving the file untouched,
 * and the file is rewritten in place when its folder is read-only.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "core/Deployment.h"
#include "core/HostsFile.h"
#include "support/AppFixture.h"
#include "support/SandboxMounts.h"

namespace rideze {
namespace {

// The fixture's hosts file is "etc/hosts" in its temporary directory.
class HostsFileTest : public test::AppFixture {
protected:
    // The log the code under test writes to; the refusal test looks for "hosts" in it.
    QByteArray Log() const { return dir.Read("state/err.log"); }
};

TEST_F(HostsFileTest, HostsEntryReplacesEveryOldLineAndGoesLast) {
    const QByteArray host = deployment::kServiceHostName;
    dir.Write("etc/hosts", "127.0.0.1 localhost\n1.1.1.1 " + host + "\n::1 ip6-localhost\n" +
                               "2.2.2.2 " + host + " alias\n10.0.0.9 other");
    ASSERT_TRUE(WriteHostsEntry("203.0.113.5"));
    ASSERT_TRUE(WriteHostsEntry("203.0.113.6"));
    EXPECT_EQ(dir.Read("etc/hosts"), "127.0.0.1 localhost\n::1 ip6-localhost\n10.0.0.9 other\n" +
                                         QByteArray("203.0.113.6 ") + host);
}

TEST_F(HostsFileTest, HostsEntryCreatesAMissingFileAndKeepsCrLfContent) {
    QDir().mkpath(dir.File("etc"));
    ASSERT_TRUE(WriteHostsEntry("198.51.100.1"));
    EXPECT_EQ(dir.Read("etc/hosts"), QByteArray("198.51.100.1 ") + deployment::kServiceHostName);
    dir.Write("etc/hosts", "127.0.0.1 localhost\r\n");
    ASSERT_TRUE(WriteHostsEntry("198.51.100.2"));
    EXPECT_EQ(dir.Read("etc/hosts"),
              QByteArray("127.0.0.1 localhost\r\n198.51.100.2 ") + deployment::kServiceHostName);
}

TEST_F(HostsFileTest, HostsEntryRefusesAnythingButAnAddress) {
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

TEST_F(HostsFileTest, HostsFileThatCannotBeWrittenIsLeftAsItWas) {
    // Writing a file inside etc/hosts makes etc/hosts a directory, so the write must fail and
    // leave it as found.
    dir.Write("etc/hosts/inner", "a directory stands where the file should be");
    EXPECT_FALSE(WriteHostsEntry("1.2.3.4"));
    EXPECT_EQ(dir.Read("etc/hosts/inner"), "a directory stands where the file should be");
}

TEST_F(HostsFileTest, AHostsFileInAReadOnlyFolderIsRewrittenInPlace) {
    // The service's sandbox leaves only the file writable: nothing can be made beside it.
    const QByteArray host = deployment::kServiceHostName;
    dir.Write("etc/hosts", "127.0.0.1 localhost\n10.200.200.200 " + host +
                               " and-a-long-alias another-long-alias\n::1 ip6-localhost\n");
    const QString hosts = dir.File("etc/hosts");
    ASSERT_TRUE(test::InReadOnlyFolder(dir.File("etc"), hosts, [] {
        return WriteHostsEntry("203.0.113.7") && WriteHostsEntry("203.0.113.8");
    }));
    // Shorter than before, so a rewrite that did not cut the file would leave a tail.
    EXPECT_EQ(dir.Read("etc/hosts"),
              "127.0.0.1 localhost\n::1 ip6-localhost\n" + QByteArray("203.0.113.8 ") + host);
    // Only hosts is listed, hidden entries included, so no temporary or backup file was left
    // beside it.
    EXPECT_EQ(
        QDir(dir.File("etc")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("hosts")});
}

}  // namespace
}  // namespace rideze
