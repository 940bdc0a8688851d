#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <mutex>

#include "engines/drivers/IpsecDrivers.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

// strongSwan's pieces in a temporary folder, and the folders the client puts its IPsec files
// into.
class IpsecDriversTest : public test::AppFixture {
public:
    IpsecDriversTest() {
        pieces.charon = dir.File("sw/charon");
        pieces.swanctl = dir.File("sw/swanctl");
        pieces.pluginDir = dir.File("sw/plugins");
        files.caDir = dir.File("dialup/ca");
        files.generatedDir = dir.File("dialup/ipsec");
    }

    void InstallAll() {
        for (const QString& program : {pieces.charon, pieces.swanctl}) {
            MakeFile(program, true);
        }
        for (const char* plugin : {"eap-mschapv2", "kernel-libipsec", "vici"}) {
            MakeFile(Plugin(plugin), false);
        }
    }
    QString Plugin(const char* name) const {
        return pieces.pluginDir + QStringLiteral("/libstrongswan-%1.so").arg(name);
    }
    static void MakeFile(const QString& path, bool executable) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        QFile::setPermissions(path, executable ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                               : QFileDevice::ReadOwner);
    }

    StatusReport Recorder() {
        return [this](const QString& key) {
            std::lock_guard lock(mutex_);
            keys.append(key);
        };
    }

    IpsecPieces pieces;
    IpsecFiles files;
    QStringList keys;

private:
    std::mutex mutex_;
};

TEST_F(IpsecDriversTest, InstalledOnlyWhenEveryPieceIsUsable) {
    const struct {
        const char* name;
        std::function<void(IpsecDriversTest&)> spoil;
        QStringList packages;  // what is reported missing
    } cases[] = {
        {"everything there", [](IpsecDriversTest&) {}, {}},
        {"charon not executable",
         [](IpsecDriversTest& t) {
             QFile::setPermissions(t.pieces.charon, QFileDevice::ReadOwner);
         },
         {"strongswan-charon"}},
        {"charon is a folder",
         [](IpsecDriversTest& t) {
             QFile::remove(t.pieces.charon);
             QDir().mkpath(t.pieces.charon);
         },
         {"strongswan-charon"}},
        {"no swanctl",
         [](IpsecDriversTest& t) { QFile::remove(t.pieces.swanctl); },
         {"strongswan-swanctl"}},
        {"no EAP-MSCHAPv2",
         [](IpsecDriversTest& t) { QFile::remove(t.Plugin("eap-mschapv2")); },
         {"libcharon-extauth-plugins"}},
        {"no user-space ESP and no VICI",
         [](IpsecDriversTest& t) {
             QFile::remove(t.Plugin("kernel-libipsec"));
             QFile::remove(t.Plugin("vici"));
         },
         {"libcharon-extra-plugins", "strongswan-swanctl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.File("sw")).removeRecursively();
        InstallAll();
        c.spoil(*this);
        keys.clear();
        QStringList missing;
        for (const MissingIpsecPiece& piece : MissingIpsecPieces(pieces)) {
            missing.append(piece.package);
        }
        EXPECT_EQ(missing, c.packages);
        EXPECT_EQ(IsIpsecAdapterInstalled(pieces), c.packages.isEmpty());
        EXPECT_EQ(InstallIpsecDrivers(Recorder(), pieces), c.packages.isEmpty());
        EXPECT_EQ(keys, (QStringList{"str_tap_installing",
                                     c.packages.isEmpty() ? "str_tap_ok" : "str_tap_failed"}));
        const QByteArray log = dir.Read("state/err.log");
        for (const QString& package : c.packages) {
            EXPECT_TRUE(log.contains(package.toUtf8())) << package.toStdString();
        }
    }
}

TEST_F(IpsecDriversTest, RemovalTakesAwayOnlyWhatTheClientPlaced) {
    // Nothing placed: nothing to do.
    QDir().mkpath(files.generatedDir);
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, QStringList{"str_tap_uninstall"});

    dir.Write("dialup/ca/rideze-ipsec-ca.crt", "pem");
    dir.Write("dialup/ca/other-ca.crt", "someone else's");
    dir.Write("dialup/ipsec/conf.d/rideze.conf", "connections {}");
    dir.Write("dialup/ipsec/secrets.conf", "secrets {}");
    keys.clear();
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, (QStringList{"str_tap_uninstalling", "str_tap_uninstallok"}));
    EXPECT_FALSE(QFile::exists(dir.File("dialup/ca/rideze-ipsec-ca.crt")));
    EXPECT_TRUE(QFile::exists(dir.File("dialup/ca/other-ca.crt")));
    EXPECT_FALSE(QFileInfo::exists(files.generatedDir));

    keys.clear();
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, QStringList{"str_tap_uninstall"}) << "gone the first time";
}

TEST_F(IpsecDriversTest, ALinkedFolderIsUnlinkedNotEmptied) {
    dir.Write("elsewhere/keep.conf", "keep");
    QDir().mkpath(dir.File("dialup"));
    ASSERT_TRUE(QFile::link(dir.File("elsewhere"), files.generatedDir));
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, (QStringList{"str_tap_uninstalling", "str_tap_uninstallok"}));
    EXPECT_FALSE(QFileInfo(files.generatedDir).isSymLink());
    EXPECT_EQ(dir.Read("elsewhere/keep.conf"), "keep");
}

TEST_F(IpsecDriversTest, ARemovalThatFailsIsReportedAsFailed) {
    // The kernel's process folders refuse every removal, also to root.
    files.generatedDir = QStringLiteral("/proc/self/fdinfo");
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, (QStringList{"str_tap_uninstalling", "str_tap_uninstallfailed"}));
    EXPECT_TRUE(dir.Read("state/err.log").contains("could not remove"));
}

TEST_F(IpsecDriversTest, AFolderThatCannotBeLookedIntoIsNoSuccess) {
    // A link to itself: the CA's folder cannot be walked, as it cannot without the rights.
    ASSERT_TRUE(QFile::link(dir.File("loop"), dir.File("loop")));
    files.caDir = dir.File("loop");
    UninstallIpsecDrivers(Recorder(), files);
    EXPECT_EQ(keys, (QStringList{"str_tap_uninstalling", "str_tap_uninstallfailed"}));
    EXPECT_TRUE(dir.Read("state/err.log").contains("could not examine"));
}

TEST_F(IpsecDriversTest, FoldersThatAreNotAbsoluteAreLeftAlone) {
    dir.Write("relative/ipsec/x", "x");
    UninstallIpsecDrivers(Recorder(),
                          {QStringLiteral("relative/ca"), QStringLiteral("relative/ipsec")});
    EXPECT_EQ(keys, QStringList{"str_tap_uninstall"});
    EXPECT_TRUE(QFile::exists(dir.File("relative/ipsec/x")));
}

}  // namespace
}  // namespace rideze
