// The tunnel's name servers through systemd-resolved's bus interface: on a private bus with a
// stand-in for resolved that records the calls, never the machine's system bus.

#include <gtest/gtest.h>
#include <net/if.h>

#include <QDBusConnection>
#include <QFileInfo>
#include <memory>

#include "platform/tunnels/LinuxTunnelDns.h"
#include "support/FakeResolved.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Each test gets its own temporary folder, a private bus started with the fake resolved's policy,
// the fake registered on that bus, and a connection named "tunnel-dns".
class TunnelDnsResolvedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.Start(dir_.Path(), {test::FakeResolved::BusPolicy(dir_.Path())}))
            << bus_.Error();
        ASSERT_TRUE(resolved_.Start(bus_.Address()));
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("tunnel-dns")));
        ASSERT_TRUE(connection_->isConnected());
        Make();
        // lo's interface index as text, used by Expected to fill %1 in the call lines the fake
        // records.
        index_ = QString::number(::if_nametoindex("lo"));
    }
    // dns_ is built on *connection_, so it is reset first; the named connection is then dropped by
    // name, and resolved stops last.
    void TearDown() override {
        dns_.reset();
        connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("tunnel-dns"));
        resolved_.Stop();
    }
    // A new instance, as the service's next start would make it.
    void Make() {
        dns_ =
            std::make_unique<LinuxTunnelDns>(*connection_, dir_.File(QStringLiteral("resolv.conf")),
                                             dir_.File(QStringLiteral("state/resolv.conf.kept")));
    }
    // Fills %1 in each call with index_; if lo has index 1, "RevertLink %1" becomes "RevertLink
    // 1".
    QStringList Expected(const QStringList& calls) const {
        QStringList lines;
        for (const QString& call : calls) {
            lines.append(call.arg(index_));
        }
        return lines;
    }

    test::TempDir dir_;
    test::PrivateBus bus_;
    test::FakeResolved resolved_;
    std::unique_ptr<QDBusConnection> connection_;
    std::unique_ptr<LinuxTunnelDns> dns_;
    QString index_;
};

TEST_F(TunnelDnsResolvedTest, TheTunnelLinkGetsTheServersAndInModeOneEveryLookup) {
    struct Case {
        const char* what;
        bool routeAll;
        bool lackDefaultRoute;
        QStringList calls;
    };
    // With routeAll the domain "~." sends every look-up to the link and SetLinkDefaultRoute true
    // follows; when the fake lacks that method the list stops after SetLinkDomains and Apply still
    // succeeds; without routeAll the domain list is sent empty.
    const Case cases[] = {
        {"mode 1",
         true,
         false,
         {"SetLinkDNS %1 10.79.0.2,10.79.0.3", "SetLinkDomains %1 ~.",
          "SetLinkDefaultRoute %1 true"}},
        {"mode 1 on an older resolved",
         true,
         true,
         {"SetLinkDNS %1 10.79.0.2,10.79.0.3", "SetLinkDomains %1 ~."}},
        {"modes 0 and 2", false, false, {"SetLinkDNS %1 10.79.0.2,10.79.0.3", "SetLinkDomains %1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resolved_.LackDefaultRoute(c.lackDefaultRoute);
        // The fake's call log grows across cases, so only the calls made after this point are
        // compared.
        const qsizetype before = resolved_.Calls().size();
        QString error;
        // Apply and Restore run back to back, so each case expects its own calls followed by
        // RevertLink.
        ASSERT_TRUE(dns_->Apply(QStringLiteral("lo"),
                                {QStringLiteral("10.79.0.2"), QStringLiteral("10.79.0.3")},
                                c.routeAll, error))
            << error.toStdString();
        ASSERT_TRUE(dns_->Restore(error)) << error.toStdString();
        EXPECT_EQ(resolved_.Calls().mid(before), Expected(c.calls + QStringList{"RevertLink %1"}));
        // resolv.conf is left alone where resolved runs.
        EXPECT_FALSE(QFileInfo::exists(dir_.File(QStringLiteral("resolv.conf"))));
    }
}

TEST_F(TunnelDnsResolvedTest, ALinkAKilledRunLeftIsRevertedAtTheNextStart) {
    QString error;
    ASSERT_TRUE(dns_->Apply(QStringLiteral("lo"), {QStringLiteral("10.79.0.2")}, true, error))
        << error.toStdString();
    // A fresh instance knows nothing in memory of the earlier Apply, yet its Restore still reverts
    // the link.
    Make();
    ASSERT_TRUE(dns_->Restore(error)) << error.toStdString();
    EXPECT_EQ(resolved_.Calls().last(), Expected({"RevertLink %1"}).first());
    // Once only.
    const qsizetype calls = resolved_.Calls().size();
    // A third instance finds nothing left to revert and makes no bus call.
    Make();
    ASSERT_TRUE(dns_->Restore(error));
    EXPECT_EQ(resolved_.Calls().size(), calls);
}

TEST_F(TunnelDnsResolvedTest, NothingIsAskedForAMissingDeviceOrARefusedList) {
    QString error;
    EXPECT_FALSE(
        dns_->Apply(QStringLiteral("rz-missing0"), {QStringLiteral("10.79.0.2")}, true, error));
    EXPECT_FALSE(dns_->Apply(QStringLiteral("lo"), {QStringLiteral("10.79.0.2 ~.")}, true, error));
    ASSERT_TRUE(dns_->Restore(error));
    // Restore with nothing applied also calls nothing; on failure the recorded calls are printed
    // joined by "|".
    EXPECT_TRUE(resolved_.Calls().isEmpty()) << resolved_.Calls().join(u'|').toStdString();
}

}  // namespace
}  // namespace rideze
