#include <gtest/gtest.h>

#include <QFile>

#include "core/Log.h"
#include "core/WebLink.h"
#include "core/Workspace.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

TEST(WebLinkTest, AcceptedLinksAreNormalisedToHttpOrHttps) {
    const struct {
        const char* link;
        const char* url;
    } cases[] = {
        // The service writes its addresses without a scheme: http.
        {"www.rideze.net/member.php?mod=register&fromuid=7",
         "http://www.rideze.net/member.php?mod=register&fromuid=7"},
        {"site.example", "http://site.example"},
        {"127.0.0.1:8080/news.html", "http://127.0.0.1:8080/news.html"},
        {"news.example#top", "http://news.example#top"},
        {"  news.example/daily  ", "http://news.example/daily"},
        // A "://" further on is part of the query, not a scheme.
        {"www.x.example/r?u=http://y.example", "http://www.x.example/r?u=http://y.example"},
        {"HTTPS://WWW.Rideze.NET/a?B=C", "https://www.rideze.net/a?B=C"},
        {"http://localhost:65535/", "http://localhost:65535/"},
        {"https://10.99.0.1:1/x", "https://10.99.0.1:1/x"},
        {"https://xn--fiqs8s.example/x", "https://xn--fiqs8s.example/x"},
        {"https://a-b.example/%E4%B8%AD", "https://a-b.example/中"},
    };
    for (const auto& c : cases) {
        const std::optional<QUrl> url = ParseWebLink(QString::fromUtf8(c.link));
        ASSERT_TRUE(url.has_value()) << c.link;
        EXPECT_EQ(url->toString(), QString::fromUtf8(c.url)) << c.link;
    }
}

TEST(WebLinkTest, EverythingElseIsRefused) {
    const char* refused[] = {
        "",
        "   ",
        // Paths, with or without a leading "/", and names that are no host of the web.
        "/etc/shadow",
        "etc/shadow",
        "./x.example",
        "~/x",
        "localhost/x",
        "localhost:80",
        "-o/etc/passwd",
        // Other schemes.
        "file:///etc/shadow",
        "FILE:/etc/shadow",
        "file:/etc/shadow",
        "data:text/html,<b>x</b>",
        "javascript:alert(1)",
        "JavaScript://%0aalert(1)",
        "about:blank",
        "ftp://example.net",
        "mailto:a@b.example",
        "view-source:http://a.example",
        // A user part, which hides the real host from whoever reads the link.
        "http://user@host.example/",
        "http://user:pw@host.example/",
        "host.example@evil.example/",
        // Ports.
        "http://host.example:0/",
        "http://host.example:65536/",
        "http://host.example:/",
        "http://host.example:8o/",
        "http://host.example:80:81/",
        // No host, or not where a host goes.
        "http:///x",
        "http:/host.example",
        "http:host.example",
        "//host.example/x",
        // Hosts outside the allowlist: IPv6, numbers readers disagree on, bad labels.
        "http://[::1]/",
        "http://2130706433/",
        "http://127.1/",
        "http://0x7f.0.0.1/",
        "http://010.0.0.1/",
        "http://256.0.0.1/",
        "http://1.2.3/",
        "http://a.5/",
        "http://-a.example/",
        "http://a-.example/",
        "http://a_b.example/",
        "http://a..example/",
        "http://ex%61mple.com/",
        "http://例子.测试/",
        "http://a.example./",
        // Blanks, controls, format characters and backslashes anywhere.
        "http://a b.example/",
        "http://a.example/x y",
        "http://a.example/\tx",
        "http://a.example/x\ny",
        "http://a.example\\@evil.example/",
        "a.example\\x",
        "http://a.example/\xE2\x80\xAEtxt.exe",
    };
    for (const char* link : refused) {
        EXPECT_FALSE(ParseWebLink(QString::fromUtf8(link)).has_value()) << link;
    }
    // A host name of 254 characters is too long, one of 253 is not; a label of 64 neither.
    const QString label63(63, u'a');
    const QString name253 = label63 + u'.' + label63 + u'.' + label63 + u'.' + QString(61, u'b');
    ASSERT_EQ(name253.size(), 253);
    EXPECT_TRUE(ParseWebLink(QStringLiteral("http://") + name253).has_value());
    EXPECT_FALSE(ParseWebLink(QStringLiteral("http://") + name253 + u'b').has_value());
    EXPECT_FALSE(ParseWebLink(QStringLiteral("http://") + label63 + QStringLiteral("a.example"))
                     .has_value());
}

TEST(WebLinkTest, HostsOfLinksAndOfTheDeployment) {
    QStringList hosts;
    AddWebLinkHost(hosts, QStringLiteral("News.Example/daily"));
    AddWebLinkHost(hosts, QStringLiteral("https://news.example:8443/other"));
    AddWebLinkHost(hosts, QStringLiteral("/etc/shadow"));
    AddWebLinkHost(hosts, QStringLiteral("127.0.0.1:8080/x"));
    EXPECT_EQ(hosts, QStringList({QStringLiteral("news.example"), QStringLiteral("127.0.0.1")}));

    // Whatever form the built-in addresses take, the deployment's hosts are bare names.
    const QStringList deployment = DeploymentHosts();
    ASSERT_EQ(deployment.size(), 2);
    for (const QString& host : deployment) {
        EXPECT_FALSE(host.contains(u'/')) << host.toStdString();
        EXPECT_FALSE(host.contains(u':')) << host.toStdString();
        EXPECT_TRUE(ParseWebLink(QStringLiteral("https://") + host).has_value());
    }
}

TEST(PaneNavigationTest, PagesStayOnTheGivenHostsAndTheRestGoesToTheBrowser) {
    const QStringList hosts = {QStringLiteral("www.rideze.net"), QStringLiteral("127.0.0.1")};
    using enum PaneRequest;
    using enum PaneDecision;
    const struct {
        const char* url;
        PaneRequest request;
        bool mainFrame;
        PaneDecision decision;
    } cases[] = {
        // The window's own loads: any checked address, and the blank page.
        {"http://news.example/daily", OwnLoad, true, Show},
        {"about:blank", OwnLoad, true, Show},
        {"file:///etc/shadow", OwnLoad, true, Refuse},
        // The page moves itself: on the given hosts, whatever the port or scheme.
        {"https://www.rideze.net/windows/right.php", Navigation, true, Show},
        {"http://WWW.RIDEZE.NET:8080/x", Navigation, true, Show},
        {"http://127.0.0.1:9/x", Navigation, true, Show},
        {"about:blank", Navigation, true, Show},
        // Anywhere else: the browser.
        {"https://elsewhere.example/", Navigation, true, OpenInBrowser},
        {"http://127.0.0.2:9/x", Navigation, true, OpenInBrowser},
        {"http://rideze.net/", Navigation, true, OpenInBrowser},
        {"http://www.rideze.net.evil.example/", Navigation, true, OpenInBrowser},
        // Not web pages: nowhere, not even the browser.
        {"file:///etc/shadow", Navigation, true, Refuse},
        {"data:text/html,<script>x</script>", Navigation, true, Refuse},
        {"javascript:alert(1)", Navigation, true, Refuse},
        {"about:config", Navigation, true, Refuse},
        {"http://user@www.rideze.net/", Navigation, true, Refuse},
        // Frames a page embeds are the page's; they still never show files or data.
        {"https://ads.example/frame", Navigation, false, Show},
        {"file:///etc/shadow", Navigation, false, Refuse},
        {"data:text/html,x", Navigation, false, Refuse},
        // Reloading the page shown.
        {"http://news.example/daily", Reload, true, Show},
        // New windows never open in the client, not even for a given host.
        {"https://elsewhere.example/", NewWindow, true, OpenInBrowser},
        {"https://www.rideze.net/x", NewWindow, true, OpenInBrowser},
        {"file:///etc/shadow", NewWindow, true, Refuse},
        {"about:blank", NewWindow, true, Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            DecidePaneNavigation(QUrl(QString::fromUtf8(c.url)), c.request, c.mainFrame, hosts),
            c.decision)
            << c.url << " request " << static_cast<int>(c.request) << " main " << c.mainFrame;
    }
    // A pane given no hosts sends every page move to the browser.
    EXPECT_EQ(DecidePaneNavigation(QUrl(QStringLiteral("http://127.0.0.1/")), Navigation, true, {}),
              OpenInBrowser);
}

class WebLinkLogTest : public test::AppFixture {};

TEST_F(WebLinkLogTest, ARefusedLinkIsLoggedEscapedOnOneLine) {
    TruncateLog();
    EXPECT_FALSE(CheckWebLink(QString::fromUtf8("file:///etc/shadow\n\xE4\xB8\xAD"), u"qexDaily"));
    EXPECT_TRUE(CheckWebLink(QStringLiteral("news.example/daily"), u"qexNav"));
    QFile log(ErrLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << text.toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("qexDaily"))) << text.toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromUtf8("file:///etc/shadow\\x0a\xE4\xB8\xAD")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("news.example")));
}

}  // namespace
}  // namespace rideze
