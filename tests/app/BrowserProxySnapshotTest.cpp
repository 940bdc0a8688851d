/*
 * Checks that SnapshotBrowserProxy returns the proxy setting from the fixture's browserProxy and
 * writes a line for it to state/err.log, with a separate line when no proxy is set.
 */
#include <gtest/gtest.h>

#include "core/BrowserProxySnapshot.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

class BrowserProxySnapshotTest : public test::AppFixture {
protected:
    QByteArray Log() const { return dir.Read("state/err.log"); }
};

TEST_F(BrowserProxySnapshotTest, BrowserProxySnapshotIsReturnedAndLogged) {
    browserProxy.config = BrowserProxyConfig{"http=proxy.lan:3128", ""};
    EXPECT_EQ(SnapshotBrowserProxy(), "http=proxy.lan:3128");
    EXPECT_TRUE(Log().contains("代理情况:http=proxy.lan:3128\n"));
    browserProxy.config = BrowserProxyConfig{};
    EXPECT_EQ(SnapshotBrowserProxy(), "");
    EXPECT_TRUE(Log().contains("代理情况:未使用代理\n"));
    // An unreadable configuration gives no proxy and no line.
    browserProxy.config = std::nullopt;
    // The whole log is compared, so any new line written for an unreadable configuration would
    // fail.
    const QByteArray before = Log();
    EXPECT_EQ(SnapshotBrowserProxy(), "");
    EXPECT_EQ(Log(), before);
}

}  // namespace
}  // namespace rideze
