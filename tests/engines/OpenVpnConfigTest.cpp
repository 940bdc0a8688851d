// client.ovpn generation and the template's proxy line: exact bytes from the text functions,
// and the file functions' refusals and atomic writes on a temporary OpenVPN directory.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <string>

#include "core/Settings.h"
#include "core/Workspace.h"
#include "engines/openvpn/ClientConfig.h"
#include "support/AppFixture.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

constexpr Protocol kUdp = Protocol::OvpnUdp;
constexpr Protocol kTcp = Protocol::OvpnTcp;
constexpr Protocol kUdpPlus = Protocol::OvpnUdpPlus;
constexpr Protocol kTcpPlus = Protocol::OvpnTcpPlus;

QByteArray Generated(const QByteArray& templateText, Protocol protocol,
                     const QString& address = QStringLiteral("10.0.0.1"),
                     const QString& port = QStringLiteral("1194")) {
    const ConfigText out = ClientConfigText(templateText, address, port, protocol);
    EXPECT_TRUE(out.Ok()) << out.error.toStdString();
    return out.text;
}

// ---- Variants -------------------------------------------------------------------------------

TEST(ClientConfigText, VariantsEditTheirLines) {
    // A template with every option line the variants edit, one per line, plus the three
    // placeholders; each expected text ends in one more line end than the template, which the
    // generator appends.
    const QByteArray tmpl =
        "proto {proto_name}\nremote {ip} {port}\nexplicit-exit-notify 2\nuse-obfs 1\n"
        "ping 10\nping-exit 60\nhand-window 30\nconnect-retry 5\nconnect-retry-max 3\n";
    // The cases show the variant rules. UDP comments out both connect-retry lines. TCP drops the
    // explicit-exit-notify line and comments out ping, ping-exit and hand-window. The plain
    // variants turn use-obfs 1 into 0, and the plus variants keep it.
    const struct {
        Protocol protocol;
        const char* expected;
    } cases[] = {
        {kUdp,
         "proto udp\nremote 10.0.0.1 1194\nexplicit-exit-notify 2\nuse-obfs 0\nping 10\n"
         "ping-exit 60\nhand-window 30\n;connect-retry 5\n;connect-retry-max 3\n\n"},
        {kTcp,
         "proto tcp-client\nremote 10.0.0.1 1194\nuse-obfs 0\n;ping 10\n;ping-exit 60\n"
         ";hand-window 30\nconnect-retry 5\nconnect-retry-max 3\n\n"},
        {kUdpPlus,
         "proto udp\nremote 10.0.0.1 1194\nexplicit-exit-notify 2\nuse-obfs 1\nping 10\n"
         "ping-exit 60\nhand-window 30\n;connect-retry 5\n;connect-retry-max 3\n\n"},
        {kTcpPlus,
         "proto tcp-client\nremote 10.0.0.1 1194\nuse-obfs 1\n;ping 10\n;ping-exit 60\n"
         ";hand-window 30\nconnect-retry 5\nconnect-retry-max 3\n\n"},
    };
    // Naming the protocol in the trace lets a failing comparison say which of the four variants
    // broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(ProtocolName(c.protocol).toStdString());
        EXPECT_EQ(Generated(tmpl, c.protocol), QByteArray(c.expected));
    }
}

// The edits follow the literal strings, wherever they stand; these cases pin that down.
TEST(ClientConfigText, LiteralEditRules) {
    // Each edit acts on the first match of its literal string, not on whole lines. For TCP, the
    // first "ping" is the start of "ping-exit 60", so that line gets two semicolons and "ping 10"
    // stays active. Exit-notify removal runs from the name to the byte after the first later '2',
    // here the one in "port 25". The UDP obfs edit turns "mtu 1500" into "mtu 0500".
    const struct {
        const char* name;
        Protocol protocol;
        const char* tmpl;
        const char* expected;
    } cases[] = {
        {"ping-exit before ping is hit twice", kTcp, "ping-exit 60\nping 10\n",
         ";;ping-exit 60\nping 10\n\n"},
        {"ping-restart takes the ping comment", kTcp, "ping-restart 60\nping 10\nping-exit 9\n",
         ";ping-restart 60\nping 10\n;ping-exit 9\n\n"},
        {"ping inside a longer word", kTcpPlus, "mapping 1\nping 5\n", "map;ping 1\nping 5\n\n"},
        {"connect-retry-max first is hit twice", kUdpPlus, "connect-retry-max 3\nconnect-retry 5\n",
         ";;connect-retry-max 3\nconnect-retry 5\n\n"},
        {"missing names are skipped", kTcp, "hand-window 30\n", ";hand-window 30\n\n"},
        {"udp keeps the tcp-only lines", kUdp, "ping 1\nhand-window 2\n",
         "ping 1\nhand-window 2\n\n"},
        {"exit notify removed up to the byte after the first 2", kTcp,
         "explicit-exit-notify 1\nport 25\nverb 3\n", "\nverb 3\n\n"},
        {"exit notify as the last line without line end", kTcpPlus,
         "verb 3\nexplicit-exit-notify 2", "verb 3\n\n"},
        {"exit notify without a 2 stays", kTcp, "explicit-exit-notify\n",
         "explicit-exit-notify\n\n"},
        {"obfs changes the first 1 after it", kUdp, "use-obfs 2\nmtu 1500\n",
         "use-obfs 2\nmtu 0500\n\n"},
        {"obfs without a 1 stays", kTcp, "use-obfs 2\n", "use-obfs 2\n\n"},
        {"only the first placeholder is filled", kUdp, "{ip} {ip} {port} {port}\n",
         "10.0.0.1 {ip} 1194 {port}\n\n"},
        {"no port placeholder leaves the port out", kTcp, "remote {ip}\nproto {proto_name}\n",
         "remote 10.0.0.1\nproto tcp-client\n\n"},
        {"empty template gives one line end", kUdp, "", "\n"},
    };
    // The trace text is the case's name, so a failure points at the rule it pins down.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Generated(c.tmpl, c.protocol), QByteArray(c.expected));
    }
}

// A CR LF pair becomes LF, but a lone CR stays. Output ends at the first NUL byte. The explicit
// lengths keep the NUL inside the QByteArray; in the first call the tenth byte is the literal's
// own closing NUL, dropped by the same rule.
TEST(ClientConfigText, FileTextStopsAtNulAndReadsCrLf) {
    EXPECT_EQ(ConfigFileText(QByteArray("a\r\nb\rc\n\r\n", 10)), QByteArray("a\nb\rc\n\n"));
    EXPECT_EQ(ConfigFileText(QByteArray("verb 3\n\0ping 1\n", 15)), QByteArray("verb 3\n"));
}

// ---- Refusals -------------------------------------------------------------------------------

struct BadValue {
    // The name labels the case in traces; address and port are the raw strings handed to the
    // function under test.
    const char* name;
    const char* address;
    const char* port;
};

// The server address must be four decimal numbers from 0 to 255 with no leading zero, blank or
// line break. The port must be a plain decimal from 1 to 65535, with no sign, exponent, leading
// zero or second word. The text, proxy and file tests all share this table.
const BadValue kBadEndpoints[] = {
    {"address with a line break", "10.0.0.1\nup /bin/sh", "1194"},
    {"address ending in a line break", "10.0.0.1\n", "1194"},
    {"address with a blank", "10.0.0.1 ", "1194"},
    {"address with a second word", "10.0.0.1 10.0.0.2", "1194"},
    {"host name", "vpn.example.com", "1194"},
    {"empty address", "", "1194"},
    {"address out of range", "10.0.0.256", "1194"},
    {"octal-looking address", "010.0.0.1", "1194"},
    {"port 0", "10.0.0.1", "0"},
    {"port 65536", "10.0.0.1", "65536"},
    {"port with a second word", "10.0.0.1", "80 x"},
    {"port with a command", "10.0.0.1", "1194 up /bin/sh"},
    {"port in exponent form", "10.0.0.1", "1e3"},
    {"port with a line break", "10.0.0.1", "1194\n"},
    {"port with a leading zero", "10.0.0.1", "080"},
    {"negative port", "10.0.0.1", "-1"},
    {"empty port", "10.0.0.1", ""},
};

// Every bad endpoint must give a refusal with empty text, so no partial config can be used.
TEST(ClientConfigText, RefusesUncleanServerValues) {
    for (const BadValue& c : kBadEndpoints) {
        SCOPED_TRACE(c.name);
        // The template holds both placeholders, so a value is refused even though the text would
        // otherwise be well formed.
        const ConfigText out = ClientConfigText(
            "remote {ip} {port}\n", QString::fromUtf8(c.address), QString::fromUtf8(c.port), kUdp);
        EXPECT_FALSE(out.Ok());
        EXPECT_TRUE(out.text.isEmpty());
        // The message is one line, whatever the value held.
        EXPECT_FALSE(out.error.contains(u'\n'));
    }
}

TEST(ClientConfigText, AcceptsEdgeValuesAndRefusesOtherProtocols) {
    EXPECT_EQ(Generated("{ip}:{port}", kUdp, "0.0.0.0", "1"), QByteArray("0.0.0.0:1\n"));
    EXPECT_EQ(Generated("{ip}:{port}", kTcp, "255.255.255.255", "65535"),
              QByteArray("255.255.255.255:65535\n"));
    // Non-OpenVPN protocols are refused even with a valid endpoint and a template with no
    // placeholders.
    for (const Protocol protocol :
         {Protocol::Pptp, Protocol::L2tp, Protocol::Ipsec, Protocol::Ssh, Protocol::None}) {
        EXPECT_FALSE(ClientConfigText("x", "10.0.0.1", "1194", protocol).Ok())
            << ProtocolName(protocol).toStdString();
    }
}

// ---- Proxy line -----------------------------------------------------------------------------

const QByteArray kProxyTemplate =
    QByteArray("client\n") + kProxyMarkerLine + "\nca ca.crt\nverb 3\n";

// Wraps TemplateTextWithProxy and reports any status other than kOk as a test failure; the empty
// defaults suit the none and system modes.
QByteArray WithProxy(const QByteArray& text, int mode, const QString& server = {},
                     const QString& port = {}, const QByteArray& browser = {}) {
    const ProxyTemplateText out = TemplateTextWithProxy(text, mode, server, port, browser);
    EXPECT_EQ(out.status, ProxyTemplateText::Status::kOk) << out.error.toStdString();
    return out.text;
}

// Manual mode uses server and port and ignores the browser value. System mode ignores those and
// reads the browser value: the http= entry wherever it stands in a per-scheme list, or a plain
// host:port. None, and the unknown mode 7, write no line.
TEST(TemplateProxy, ModesWriteOneLineAfterTheMarker) {
    const QByteArray marker = kProxyMarkerLine;
    const struct {
        const char* name;
        int mode;
        const char* server;
        const char* port;
        const char* browser;
        const char* line;  // the line after the marker, empty for none
    } cases[] = {
        {"manual", kProxyManual, "192.168.1.9", "3128", "http=10.9.9.9:1",
         "http-proxy 192.168.1.9 3128"},
        {"system, per-scheme list", kProxySystem, "1.1.1.1", "1",
         "http=10.1.2.3:8080;https=10.4.5.6:8443", "http-proxy 10.1.2.3 8080"},
        {"system, http entry last", kProxySystem, "", "", "https=10.4.5.6:8443;http=10.1.2.3:80",
         "http-proxy 10.1.2.3 80"},
        {"system, plain value", kProxySystem, "", "", "10.7.7.7:3128", "http-proxy 10.7.7.7 3128"},
        {"system without a browser proxy", kProxySystem, "", "", "", ""},
        {"none", kProxyNone, "192.168.1.9", "3128", "10.7.7.7:3128", ""},
        {"unknown mode acts as none", 7, "192.168.1.9", "3128", "10.7.7.7:3128", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker is followed by "\n" plus the proxy line only when the case has one; otherwise
        // the marker runs straight into the template's next line.
        const QByteArray expected = "client\n" + marker +
                                    (*c.line ? "\n" + QByteArray(c.line) : "") +
                                    "\nca ca.crt\nverb 3\n";
        // From a template without a proxy and from one carrying another proxy.
        EXPECT_EQ(WithProxy(kProxyTemplate, c.mode, c.server, c.port, c.browser), expected);
        // The template already carries a manual proxy line, so the expected text can only match if
        // the old line after the marker is replaced and not kept next to the new one.
        const QByteArray carrying = WithProxy(kProxyTemplate, kProxyManual, "10.0.0.7", "8000");
        EXPECT_EQ(WithProxy(carrying, c.mode, c.server, c.port, c.browser), expected);
    }
}

// Unlike the server address, a proxy may be a host name, whether set in manual mode or read from
// the browser's http= entry.
TEST(TemplateProxy, AcceptsProxyHostNames) {
    const QByteArray marker = kProxyMarkerLine;
    EXPECT_EQ(WithProxy(kProxyTemplate, kProxyManual, "proxy-1", "3128"),
              "client\n" + marker + "\nhttp-proxy proxy-1 3128\nca ca.crt\nverb 3\n");
    EXPECT_EQ(WithProxy(kProxyTemplate, kProxySystem, {}, {}, "http=proxy.lan:8080"),
              "client\n" + marker + "\nhttp-proxy proxy.lan 8080\nca ca.crt\nverb 3\n");
}

// The returned server and port are those written into the line, taken here from the http= entry
// and not the https= one.
TEST(TemplateProxy, ReportsWhatItWrote) {
    const ProxyTemplateText out = TemplateTextWithProxy(kProxyTemplate, kProxySystem, {}, {},
                                                        "http=10.1.2.3:8080;https=10.4.5.6:1");
    EXPECT_EQ(out.server, "10.1.2.3");
    EXPECT_EQ(out.port, "8080");
}

// With the marker as the last line, the proxy line goes after a new "\n" and no trailing line end
// is added. Mode none then removes it and gives back the template byte for byte.
TEST(TemplateProxy, MarkerAsTheLastLineWithoutLineEnd) {
    const QByteArray tmpl = QByteArray("verb 3\n") + kProxyMarkerLine;
    const QByteArray with = WithProxy(tmpl, kProxyManual, "10.0.0.1", "80");
    EXPECT_EQ(with, tmpl + "\nhttp-proxy 10.0.0.1 80");
    EXPECT_EQ(WithProxy(with, kProxyNone), tmpl);
}

// Without the marker line the template is left alone, even if it already has an http-proxy line;
// the status is kMarkerMissing and the text is empty.
TEST(TemplateProxy, MissingMarkerChangesNothing) {
    const ProxyTemplateText out = TemplateTextWithProxy("client\nhttp-proxy 1.2.3.4 80\n",
                                                        kProxyManual, "10.0.0.1", "80", {});
    EXPECT_EQ(out.status, ProxyTemplateText::Status::kMarkerMissing);
    EXPECT_TRUE(out.text.isEmpty());
}

// Proxy values are refused with kRefused, a non-empty error and no server reported.
TEST(TemplateProxy, RefusesUncleanProxyValues) {
    for (const BadValue& c : kBadEndpoints) {
        SCOPED_TRACE(c.name);
        // This is the one table entry a proxy may hold.
        if (std::string(c.name) == "host name") {
            continue;  // a proxy may be named
        }
        const ProxyTemplateText out =
            TemplateTextWithProxy(kProxyTemplate, kProxyManual, QString::fromUtf8(c.address),
                                  QString::fromUtf8(c.port), {});
        EXPECT_EQ(out.status, ProxyTemplateText::Status::kRefused);
        EXPECT_FALSE(out.error.isEmpty());
        EXPECT_TRUE(out.server.isEmpty());
    }
    // These host names are refused: a leading or trailing hyphen, an empty label, an underscore, a
    // blank, the three-number dotted form, a trailing dot, and a non-ASCII letter.
    for (const char* host : {"-proxy", "proxy-", "a..b", "proxy_1", "pro xy", "1.2.3", "a.", "é"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(
            TemplateTextWithProxy(kProxyTemplate, kProxyManual, QString::fromUtf8(host), "3128", {})
                .status,
            ProxyTemplateText::Status::kRefused);
    }
    // These browser values are refused: one without a port, an http= entry with a second word
    // (even beside a valid https= entry), a line break, and port 0.
    for (const char* browser : {"10.1.1.1", "http=10.1.1.1:80 x;https=a:1",
                                "http=10.1.1.1:80\nup /bin/sh", "10.1.1.1:0"}) {
        SCOPED_TRACE(browser);
        const ProxyTemplateText out =
            TemplateTextWithProxy(kProxyTemplate, kProxySystem, {}, {}, browser);
        EXPECT_EQ(out.status, ProxyTemplateText::Status::kRefused);
    }
}

// ---- Files ----------------------------------------------------------------------------------

class OpenVpnFiles : public ::testing::Test {
protected:
    // The path ends in a slash, so file names are simply appended to it.
    QString OvpnDir() const { return dir.Path() + "openvpn/"; }
    QString WriteTemplate(const QByteArray& text) const {
        return dir.Write("openvpn/template.ovpn", text);
    }
    QByteArray Client() const { return dir.Read("openvpn/client.ovpn"); }
    bool ClientExists() const { return QFileInfo::exists(OvpnDir() + "client.ovpn"); }

    // Google Test builds a new fixture for each test, so each test starts from its own temporary
    // directory.
    test::TempDir dir;
};

// Fills in only the server fields; the proxy fields keep their defaults, which the run-directory
// test treats as no proxy.
ConnectionRequest Request(const QString& address, const QString& port, Protocol protocol) {
    ConnectionRequest r;
    r.address = address;
    r.port = port;
    r.protocol = protocol;
    return r;
}

// The CR LF template comes out with LF endings. The old 5000-byte file is readable by anyone;
// afterwards client.ovpn holds exactly the new text, with none of the old bytes left at its end,
// and has mode 0600.
TEST_F(OpenVpnFiles, WritesClientConfigAndReplacesAnOldOne) {
    WriteTemplate("remote {ip} {port}\r\nproto {proto_name}\r\n");
    // An old one anyone may read: the new file replaces it rather than being written into it.
    const QString old = dir.Write("openvpn/client.ovpn", QByteArray(5000, 'x'));
    ASSERT_TRUE(QFile::setPermissions(old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                               QFile::WriteUser | QFile::ReadGroup |
                                               QFile::ReadOther));
    // The first directory holds template.ovpn and the second receives client.ovpn; here both are
    // the same.
    const ConfigOutcome out =
        WriteClientConfig(OvpnDir(), OvpnDir(), Request("10.0.0.1", "443", kTcp));
    ASSERT_TRUE(out.Ok()) << out.message.toStdString();
    EXPECT_EQ(Client(), "remote 10.0.0.1 443\nproto tcp-client\n\n");
    EXPECT_EQ(dir.Mode("openvpn/client.ovpn"), 0600);
    // The temporary file it was written through is gone.
    EXPECT_EQ(QDir(OvpnDir()).entryList(QDir::Files | QDir::Hidden),
              QStringList({"client.ovpn", "template.ovpn"}));
}

// No bad endpoint leaves a client.ovpn behind, and each refusal carries a message.
TEST_F(OpenVpnFiles, RefusedValuesWriteNothing) {
    WriteTemplate("remote {ip} {port}\n");
    for (const BadValue& c : kBadEndpoints) {
        SCOPED_TRACE(c.name);
        const ConfigOutcome out = WriteClientConfig(
            OvpnDir(), OvpnDir(),
            Request(QString::fromUtf8(c.address), QString::fromUtf8(c.port), kUdp));
        EXPECT_EQ(out.status, ConfigStatus::kRefused);
        EXPECT_FALSE(out.message.isEmpty());
        EXPECT_FALSE(ClientExists());
    }
    // A configuration from an earlier attempt is not touched either.
    dir.Write("openvpn/client.ovpn", "old\n");
    // A refusal leaves an existing client.ovpn exactly as it was.
    EXPECT_FALSE(
        WriteClientConfig(OvpnDir(), OvpnDir(), Request("10.0.0.1", "1194 up /bin/sh", kTcp)).Ok());
    EXPECT_EQ(Client(), "old\n");
}

// Nothing is written and the template is not created; the status names the missing template, not a
// refusal.
TEST_F(OpenVpnFiles, MissingTemplate) {
    const ConfigOutcome out =
        WriteClientConfig(OvpnDir(), OvpnDir(), Request("10.0.0.1", "1194", kUdp));
    EXPECT_EQ(out.status, ConfigStatus::kTemplateMissing);
    EXPECT_FALSE(ClientExists());
    EXPECT_FALSE(QFileInfo::exists(OvpnDir() + "template.ovpn"));
}

// Each filler line is 40 bytes, so the loop stops at 150 lines, exactly 6000 bytes. The marker and
// the edited lines therefore sit at offset 6000 and beyond.
TEST_F(OpenVpnFiles, LongTemplateIsKeptWhole) {
    // Options far past the first 4096 bytes still reach client.ovpn, a proxy line included.
    QByteArray filler;
    while (filler.size() < 6000) {
        filler += "# filler line to make the template long\n";
    }
    const QByteArray tmpl =
        filler + kProxyMarkerLine + "\nremote {ip} {port}\nuse-obfs 1\nhand-window 30\n" + filler;
    WriteTemplate(tmpl);

    ASSERT_TRUE(WriteClientConfig(OvpnDir(), OvpnDir(), Request("10.0.0.1", "1194", kTcp)).Ok());
    // For TCP, use-obfs becomes 0 and hand-window is commented out; the 6000 bytes of filler on
    // both sides pass through unchanged.
    EXPECT_EQ(Client(), filler + kProxyMarkerLine +
                            "\nremote 10.0.0.1 1194\nuse-obfs 0\n;hand-window 30\n" + filler +
                            "\n");

    ConnectionRequest proxied = Request("10.0.0.1", "1194", kTcp);
    proxied.proxyHost = QStringLiteral("10.2.2.2");
    proxied.proxyPort = QStringLiteral("3128");
    // Proxy fields on the request put the http-proxy line right after the marker, as
    // TemplateTextWithProxy does in manual mode.
    ASSERT_TRUE(WriteClientConfig(OvpnDir(), OvpnDir(), proxied).Ok());
    EXPECT_EQ(Client(), filler + kProxyMarkerLine +
                            "\nhttp-proxy 10.2.2.2 3128\nremote 10.0.0.1 1194\nuse-obfs 0\n"
                            ";hand-window 30\n" +
                            filler + "\n");
    // The proxy goes only into client.ovpn; template.ovpn on disk keeps its original bytes.
    EXPECT_EQ(dir.Read("openvpn/template.ovpn"), tmpl);
}

// The template is read from openvpn/ and the result is written to run/; the cases list which
// request proxies are written and which are refused.
TEST_F(OpenVpnFiles, TheRequestsProxyGoesIntoTheClientConfigOfTheRunDirectoryOnly) {
    const QByteArray tmpl = QByteArray("client\n") + kProxyMarkerLine + "\nremote {ip} {port}\n";
    WriteTemplate(tmpl);
    const QString runDir = dir.Path() + "run/";
    ASSERT_TRUE(QDir().mkpath(runDir));
    struct Case {
        const char* what;
        const char* host;
        const char* port;
        bool written;
        const char* proxyLine;
    };
    const Case cases[] = {
        {"no proxy", "", "", true, ""},
        {"a host label", "proxy", "3128", true, "\nhttp-proxy proxy 3128"},
        {"an address", "10.2.2.2", "8080", true, "\nhttp-proxy 10.2.2.2 8080"},
        {"a second word", "proxy 8080\nup /bin/sh", "3128", false, nullptr},
        {"a port without a host", "", "3128", false, nullptr},
        {"a port out of range", "proxy", "70000", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old file is removed first, so the existence check reflects only this call.
        QFile::remove(runDir + "client.ovpn");
        ConnectionRequest request = Request("10.0.0.1", "1194", kUdp);
        request.proxyHost = QString::fromUtf8(c.host);
        request.proxyPort = QString::fromUtf8(c.port);
        const ConfigOutcome out = WriteClientConfig(OvpnDir(), runDir, request);
        // ASSERT stops the test at the first case whose outcome differs, before its file is read.
        ASSERT_EQ(out.Ok(), c.written) << out.message.toStdString();
        EXPECT_EQ(QFileInfo::exists(runDir + "client.ovpn"), c.written);
        if (c.written) {
            EXPECT_EQ(dir.Read("run/client.ovpn"), QByteArray("client\n") + kProxyMarkerLine +
                                                       c.proxyLine + "\nremote 10.0.0.1 1194\n\n");
            // It holds the server and the proxy: for its owner's eyes only.
            EXPECT_EQ(QFile::permissions(runDir + "client.ovpn"),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        }
        // The template itself never changes.
        EXPECT_EQ(dir.Read("openvpn/template.ovpn"), tmpl);
    }
}

// A proxy needs the marker line. Without it the status is kRefused, not kTemplateMissing, and no
// file is written.
TEST_F(OpenVpnFiles, AProxyNeedsTheMarkerLine) {
    WriteTemplate("client\nremote {ip} {port}\n");
    ConnectionRequest proxied = Request("10.0.0.1", "1194", kTcp);
    proxied.proxyHost = QStringLiteral("proxy");
    proxied.proxyPort = QStringLiteral("3128");
    EXPECT_EQ(WriteClientConfig(OvpnDir(), OvpnDir(), proxied).status, ConfigStatus::kRefused);
    EXPECT_FALSE(ClientExists());
    // Without a proxy such a template is used as it is.
    ASSERT_TRUE(WriteClientConfig(OvpnDir(), OvpnDir(), Request("10.0.0.1", "1194", kTcp)).Ok());
    EXPECT_EQ(Client(), "client\nremote 10.0.0.1 1194\n\n");
}

// ---- The shipped template -------------------------------------------------------------------

QByteArray ShippedTemplate() {
    // The path comes from the RIDEZE_OPENVPN_TEMPLATE macro; the text goes through ConfigFileText
    // before any check.
    QFile f(QStringLiteral(RIDEZE_OPENVPN_TEMPLATE));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << RIDEZE_OPENVPN_TEMPLATE;
    return ConfigFileText(f.readAll());
}

// The edits are literal, so a word in the wrong place of the template would hit the wrong
// line; each variant must change exactly the option lines it is meant to.
TEST(ShippedTemplate, EachVariantEditsTheIntendedLines) {
    // Each placeholder appears once, so the only-first-filled rule leaves none behind. The marker
    // is present, and no http-proxy line follows it, so the shipped template carries no proxy.
    const QByteArray tmpl = ShippedTemplate();
    ASSERT_FALSE(tmpl.isEmpty());
    EXPECT_EQ(tmpl.count("{ip}"), 1);
    EXPECT_EQ(tmpl.count("{port}"), 1);
    EXPECT_EQ(tmpl.count("{proto_name}"), 1);
    const qsizetype marker = tmpl.indexOf(kProxyMarkerLine);
    ASSERT_GE(marker, 0);
    // sizeof counts the array's closing NUL, so subtracting one gives the marker's length and the
    // search starts just after it.
    EXPECT_EQ(tmpl.indexOf("http-proxy", marker + qsizetype(sizeof kProxyMarkerLine) - 1), -1);

    const struct {
        Protocol protocol;
        QList<QByteArray> lines;   // lines the variant must hold
        QList<QByteArray> absent;  // lines it must not hold
    } cases[] = {
        {kUdp,
         {"proto udp", "remote 10.0.0.1 1194", "dev rideze0", "explicit-exit-notify 2",
          "use-obfs 0", "ping 10", "ping-exit 60", "hand-window 30", ";connect-retry 5",
          ";connect-retry-max 3"},
         {"use-obfs 1"}},
        {kTcp,
         {"proto tcp-client", "use-obfs 0", ";ping 10", ";ping-exit 60", ";hand-window 30",
          "connect-retry 5", "connect-retry-max 3"},
         {"explicit-exit-notify 2", "use-obfs 1"}},
        {kUdpPlus,
         {"proto udp", "explicit-exit-notify 2", "use-obfs 1", "ping 10", ";connect-retry 5",
          ";connect-retry-max 3"},
         {"use-obfs 0"}},
        {kTcpPlus,
         {"proto tcp-client", "use-obfs 1", ";ping 10", ";ping-exit 60", ";hand-window 30",
          "connect-retry 5", "connect-retry-max 3"},
         {"explicit-exit-notify 2", "use-obfs 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ProtocolName(c.protocol).toStdString());
        const QByteArray out = Generated(tmpl, c.protocol);
        // Splitting on '\n' makes the checks compare whole lines, so a match inside a longer line
        // does not count.
        const QList<QByteArray> lines = out.split('\n');
        for (const QByteArray& line : c.lines) {
            EXPECT_TRUE(lines.contains(line)) << line.toStdString();
        }
        for (const QByteArray& line : c.absent) {
            EXPECT_FALSE(lines.contains(line)) << line.toStdString();
        }
        // Every other line is the template's own: the edits touch nothing else.
        EXPECT_EQ(out.count(';') - tmpl.count(';'),
                  c.protocol == kUdp || c.protocol == kUdpPlus ? 2 : 3);
    }
}

}  // namespace
}  // namespace rideze
