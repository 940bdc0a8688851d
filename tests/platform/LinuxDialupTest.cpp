// The Linux dial-up service in front of its tunnels: what it reads from a phonebook, what it
// refuses, the credentials it merges, one tunnel at a time. Tunnels are stand-ins here; the
// real IKEv2 tunnel runs in tests/e2e.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/tunnels/Ikev2TunnelCharon.h"
#include "platform/tunnels/LinuxDialup.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// A tunnel that is "up" at once, with a fixed address and device; counts its hang-ups in
// `hangUps`.
class StandInTunnel final : public DialTunnel {
public:
    // Holds a reference to the counter, so the counter must outlive the tunnel; the fixture's
    // Starts owns it for the whole test.
    explicit StandInTunnel(int& hangUps) : hangUps_(hangUps) {}
    // Takes the watcher out under the lock and calls it only after the lock is released, so a
    // watcher that calls back into this tunnel does not deadlock on the non-recursive mutex;
    // clearing it means a second HangUp still counts but calls nothing.
    void HangUp() override {
        std::function<void()> told;
        {
            std::lock_guard lock(mutex_);
            ++hangUps_;
            told = std::move(gone_);
            gone_ = nullptr;
        }
        if (told) {
            told();
        }
    }
    std::optional<QByteArray> Address() override { return QByteArray("10.18.0.7"); }
    QString Device() override { return QStringLiteral("ppp3"); }
    // Replaces any earlier watcher and always reports success.
    bool Watch(std::function<void()> gone) override {
        std::lock_guard lock(mutex_);
        gone_ = std::move(gone);
        return true;
    }

private:
    int& hangUps_;
    std::mutex mutex_;
    std::function<void()> gone_;
};

// Records what the service handed to the tunnel starts.
struct Starts {
    std::vector<DialEntry> ikev2;
    std::vector<DialEntry> ppp;
    // One-shot: a start that fails resets this to kDialOk, so only the next start fails and the
    // one after it succeeds.
    unsigned failWith = kDialOk;  // the next start fails with this
    int hangUps = 0;

    // Returns a start function that records every entry it is given into `into`; it captures this
    // and `into` by reference, so this Starts must outlive the service that calls it.
    DialTunnelStart Start(std::vector<DialEntry>& into) {
        return [this, &into](const DialEntry& entry, const DialPaths&, DialNotifier,
                             unsigned& error) -> std::unique_ptr<DialTunnel> {
            into.push_back(entry);
            if (failWith != kDialOk) {
                error = failWith;
                failWith = kDialOk;
                return nullptr;
            }
            return std::make_unique<StandInTunnel>(hangUps);
        };
    }
};

class LinuxDialupTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so starts_ exists before service_ takes its two
    // start functions, and service_ is destroyed before starts_; the first function feeds ikev2,
    // the second ppp.
    LinuxDialupTest()
        : service_(DialPaths{}, starts_.Start(starts_.ikev2), starts_.Start(starts_.ppp)) {}

    // Every call writes the same file name, so a later book replaces an earlier one in this test's
    // folder.
    QString Book(const QByteArray& text) { return dir_.Write(QStringLiteral("book.pbk"), text); }

    static DialParameters Parameters(const char* entry = "rideze-ikev2") {
        DialParameters parameters;
        parameters.entryName = QString::fromLatin1(entry);
        parameters.userName = QStringLiteral("demo");
        parameters.password = QStringLiteral("demo-password");
        return parameters;
    }

    // The progress callback ignores both numbers it gets; these tests look only at the returned
    // code and the handle.
    unsigned Dial(const QString& book, const DialParameters& parameters, DialHandle& handle) {
        return service_.Dial(
            book, parameters, [](unsigned, unsigned) {}, handle);
    }

    test::TempDir dir_;
    Starts starts_;
    LinuxDialupService service_;
};

// Written with CRLF line ends and mixed-case values, while most other books here use bare LF and
// lower case, so both forms get read.
const QByteArray kIkev2Book =
    "[rideze-ikev2]\r\nType=IKEv2\r\nPhoneNumber=vpn.rideze.net\r\n"
    "Authentication=EAP-MSCHAPv2\r\n";

TEST_F(LinuxDialupTest, IkeEntryIsReadWithTheDialsServerAndCredentials) {
    DialParameters parameters = Parameters();
    // A server given with the dial replaces the entry's PhoneNumber, and with no ServerIdentity in
    // the entry the identity falls back to that same server.
    parameters.phoneNumber = QStringLiteral("10.87.0.1");
    DialHandle handle = 0;
    ASSERT_EQ(Dial(Book(kIkev2Book), parameters, handle), kDialOk);
    EXPECT_NE(handle, 0u);
    ASSERT_EQ(starts_.ikev2.size(), 1u);
    EXPECT_TRUE(starts_.ppp.empty());
    const DialEntry& entry = starts_.ikev2[0];
    EXPECT_EQ(entry.type, DialEntry::Type::Ikev2);
    EXPECT_EQ(entry.name, QStringLiteral("rideze-ikev2"));
    EXPECT_EQ(entry.server, QStringLiteral("10.87.0.1"));
    EXPECT_EQ(entry.serverIdentity, QStringLiteral("10.87.0.1"));
    // The entry's method arrives lower-cased.
    EXPECT_EQ(entry.authentication, QStringLiteral("eap-mschapv2"));
    EXPECT_EQ(entry.userName, QStringLiteral("demo"));
    EXPECT_EQ(entry.password, QStringLiteral("demo-password"));
    EXPECT_TRUE(entry.preSharedKey.isEmpty());
}

// The identity is quoted in the book and expected without the quotes; the server comes from
// PhoneNumber because the dial sets none.
TEST_F(LinuxDialupTest, EntryServerAndIdentityAreUsedWhenTheDialGivesNone) {
    DialHandle handle = 0;
    ASSERT_EQ(Dial(Book(kIkev2Book + "ServerIdentity=\"gw.rideze.net\"\r\n"), Parameters(), handle),
              kDialOk);
    ASSERT_EQ(starts_.ikev2.size(), 1u);
    EXPECT_EQ(starts_.ikev2[0].server, QStringLiteral("vpn.rideze.net"));
    EXPECT_EQ(starts_.ikev2[0].serverIdentity, QStringLiteral("gw.rideze.net"));
}

TEST_F(LinuxDialupTest, PppTypesGoToThePppTunnel) {
    const QByteArray book =
        "[rideze-pptp]\nType=PPTP\nPhoneNumber=10.0.0.1\nEncryption=optional\n"
        "[rideze-l2tp]\nType=l2tp\nPhoneNumber=10.0.0.2\nIpDnsAddress=10.0.0.53\n";
    const QString path = Book(book);
    DialHandle handle = 0;
    ASSERT_EQ(Dial(path, Parameters("rideze-pptp"), handle), kDialOk);
    // Hung up before the next dial because the service holds only one tunnel at a time.
    ASSERT_EQ(service_.HangUp(handle), kDialOk);
    ASSERT_EQ(Dial(path, Parameters("rideze-l2tp"), handle), kDialOk);
    ASSERT_EQ(starts_.ppp.size(), 2u);
    EXPECT_TRUE(starts_.ikev2.empty());
    EXPECT_EQ(starts_.ppp[0].type, DialEntry::Type::Pptp);
    EXPECT_EQ(starts_.ppp[0].encryption, QStringLiteral("optional"));
    EXPECT_EQ(starts_.ppp[1].type, DialEntry::Type::L2tp);
    // An entry with no Encryption line gets require, while the PPTP entry's own optional is kept
    // as written.
    EXPECT_EQ(starts_.ppp[1].encryption, QStringLiteral("require"));
    EXPECT_EQ(starts_.ppp[1].dnsAddress, QStringLiteral("10.0.0.53"));
}

struct RefusedCase {
    const char* name;
    QByteArray book;
    std::function<void(DialParameters&)> change;
    unsigned error;
};

// The code shows where the refusal came from: a missing or mistyped entry name gives
// CannotFindPhonebookEntry, a bad entry value or dial-supplied server gives CannotLoadPhonebook,
// and bad credentials give AuthenticationFailure; a 257-character password is already too long.
TEST_F(LinuxDialupTest, RefusesValuesOutsideTheAllowlists) {
    const auto none = [](DialParameters&) {};
    const std::vector<RefusedCase> cases = {
        {"unknown type", "[rideze-ikev2]\nType=sstp\nPhoneNumber=10.0.0.1\n", none,
         kDialErrorCannotLoadPhonebook},
        {"no type", "[rideze-ikev2]\nPhoneNumber=10.0.0.1\n", none, kDialErrorCannotLoadPhonebook},
        {"no entry", "[other]\nType=ikev2\n", none, kDialErrorCannotFindPhonebookEntry},
        {"entry name with a path", kIkev2Book,
         [](DialParameters& p) { p.entryName = QStringLiteral("../rideze-ikev2"); },
         kDialErrorCannotFindPhonebookEntry},
        {"entry name with a final line break", kIkev2Book,
         [](DialParameters& p) { p.entryName = QStringLiteral("rideze-ikev2\n"); },
         kDialErrorCannotFindPhonebookEntry},
        {"address with leading zero", kIkev2Book,
         [](DialParameters& p) { p.phoneNumber = QStringLiteral("10.0.0.01"); },
         kDialErrorCannotLoadPhonebook},
        {"server with a blank", kIkev2Book,
         [](DialParameters& p) { p.phoneNumber = QStringLiteral("vpn rideze.net"); },
         kDialErrorCannotLoadPhonebook},
        {"server with an option", kIkev2Book,
         [](DialParameters& p) { p.phoneNumber = QStringLiteral("-oProxyCommand=x"); },
         kDialErrorCannotLoadPhonebook},
        {"no server at all", "[rideze-ikev2]\nType=ikev2\n", none, kDialErrorCannotLoadPhonebook},
        {"short DNS address", kIkev2Book + "IpDnsAddress=10.0.0\n", none,
         kDialErrorCannotLoadPhonebook},
        {"identity with a quote", kIkev2Book + "ServerIdentity=a\"b\n", none,
         kDialErrorCannotLoadPhonebook},
        {"PPP method for IKEv2",
         "[rideze-ikev2]\nType=ikev2\nPhoneNumber=10.0.0.1\n"
         "Authentication=mschapv2\n",
         none, kDialErrorCannotLoadPhonebook},
        {"unknown encryption", kIkev2Book + "Encryption=maybe\n", none,
         kDialErrorCannotLoadPhonebook},
        {"user with a quote", kIkev2Book,
         [](DialParameters& p) { p.userName = QStringLiteral("de\"mo"); },
         kDialErrorAuthenticationFailure},
        {"user with a backslash", kIkev2Book,
         [](DialParameters& p) { p.userName = QStringLiteral("DOMAIN\\demo"); },
         kDialErrorAuthenticationFailure},
        {"password with a line break", kIkev2Book,
         [](DialParameters& p) { p.password = QStringLiteral("pass\nword"); },
         kDialErrorAuthenticationFailure},
        {"password too long", kIkev2Book,
         [](DialParameters& p) { p.password = QString(257, QLatin1Char('x')); },
         kDialErrorAuthenticationFailure},
        {"no password", kIkev2Book, [](DialParameters& p) { p.password.clear(); },
         kDialErrorAuthenticationFailure},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the valid parameters and changes one thing, so the listed value
        // alone causes the refusal.
        DialParameters parameters = Parameters();
        c.change(parameters);
        DialHandle handle = 0;
        EXPECT_EQ(Dial(Book(c.book), parameters, handle), c.error);
        // A refused dial leaves the handle at zero.
        EXPECT_EQ(handle, 0u);
    }
    // No case got as far as a tunnel start: every value is checked before either start function
    // runs.
    EXPECT_TRUE(starts_.ikev2.empty());
    EXPECT_TRUE(starts_.ppp.empty());
}

TEST_F(LinuxDialupTest, MissingPhonebookCannotBeLoaded) {
    DialHandle handle = 0;
    // File gives a path inside the folder without creating it, so the phonebook is absent.
    EXPECT_EQ(Dial(dir_.File(QStringLiteral("none.pbk")), Parameters(), handle),
              kDialErrorCannotLoadPhonebook);
}

TEST_F(LinuxDialupTest, StoredCredentialsFillWhatTheDialLeavesOut) {
    const QString book = Book(kIkev2Book + "[rideze-l2tp]\nType=l2tp\nPhoneNumber=10.0.0.2\n");
    // The mask picks which stored field counts: here the user name and password, below the
    // pre-shared key, which travels in the password field.
    DialCredentials user;
    user.mask = kCredentialUserName;
    user.userName = QStringLiteral("stored");
    user.password = QStringLiteral("stored-password");
    // Entry names compare case-insensitively.
    ASSERT_EQ(service_.SetCredentials(book, QStringLiteral("RIDEZE-IKEV2"), user, false), kDialOk);
    DialCredentials key;
    key.mask = kCredentialPreSharedKey;
    key.password = QStringLiteral("the key");
    ASSERT_EQ(service_.SetCredentials(book, QStringLiteral("rideze-l2tp"), key, false), kDialOk);

    // With no user name or password in the dial, both must come from what was stored for the
    // entry.
    DialParameters empty = Parameters();
    empty.userName.clear();
    empty.password.clear();
    DialHandle handle = 0;
    ASSERT_EQ(Dial(book, empty, handle), kDialOk);
    ASSERT_EQ(service_.HangUp(handle), kDialOk);
    // The dial's own values win.
    ASSERT_EQ(Dial(book, Parameters(), handle), kDialOk);
    ASSERT_EQ(service_.HangUp(handle), kDialOk);
    ASSERT_EQ(Dial(book, Parameters("rideze-l2tp"), handle), kDialOk);
    ASSERT_EQ(service_.HangUp(handle), kDialOk);

    ASSERT_EQ(starts_.ikev2.size(), 2u);
    EXPECT_EQ(starts_.ikev2[0].userName, QStringLiteral("stored"));
    EXPECT_EQ(starts_.ikev2[0].password, QStringLiteral("stored-password"));
    // The key was stored for the L2TP entry only, so the IKEv2 entry gets none.
    EXPECT_TRUE(starts_.ikev2[0].preSharedKey.isEmpty());
    EXPECT_EQ(starts_.ikev2[1].userName, QStringLiteral("demo"));
    ASSERT_EQ(starts_.ppp.size(), 1u);
    EXPECT_EQ(starts_.ppp[0].preSharedKey, QStringLiteral("the key"));

    // Another phonebook's entry of the same name has none; cleared credentials are gone.
    const QString other = dir_.Write(QStringLiteral("other.pbk"), kIkev2Book);
    // Credentials are keyed by phonebook path as well as entry name, so the same entry in
    // other.pbk finds nothing and the empty password is refused.
    EXPECT_EQ(Dial(other, empty, handle), kDialErrorAuthenticationFailure);
    // The final true clears what was stored for the entry, after which the same empty dial fails
    // the same way.
    ASSERT_EQ(service_.SetCredentials(book, QStringLiteral("rideze-ikev2"), user, true), kDialOk);
    EXPECT_EQ(Dial(book, empty, handle), kDialErrorAuthenticationFailure);
}

// Storing goes through the same allowlist: a tab in the password is refused with the dial's
// authentication code.
TEST_F(LinuxDialupTest, CredentialsOutsideTheAllowlistAreNotStored) {
    DialCredentials bad;
    bad.mask = kCredentialUserName;
    bad.userName = QStringLiteral("demo");
    bad.password = QStringLiteral("tab\there");
    EXPECT_EQ(service_.SetCredentials(Book(kIkev2Book), QStringLiteral("rideze-ikev2"), bad, false),
              kDialErrorAuthenticationFailure);
}

TEST_F(LinuxDialupTest, OneTunnelAtATimeUntilItIsHungUp) {
    const QString book = Book(kIkev2Book);
    DialHandle first = 0;
    ASSERT_EQ(Dial(book, Parameters(), first), kDialOk);
    DialHandle second = 0;
    // A second dial while a tunnel is up is refused without touching its handle.
    EXPECT_EQ(Dial(book, Parameters(), second), kDialErrorPortNotAvailable);
    EXPECT_EQ(second, 0u);

    EXPECT_EQ(service_.TunnelAddress(first), QByteArray("10.18.0.7"));
    EXPECT_EQ(service_.TunnelDevice(first), QStringLiteral("ppp3"));
    // first + 1 was never handed out, so it names no tunnel.
    EXPECT_EQ(service_.TunnelDevice(first + 1), QString());
    int gone = 0;
    EXPECT_TRUE(service_.WatchDisconnection(first, [&gone] { ++gone; }));
    EXPECT_EQ(service_.HangUp(first + 1), kDialErrorInvalidHandle);
    EXPECT_EQ(service_.HangUp(first), kDialOk);
    EXPECT_EQ(starts_.hangUps, 1);
    EXPECT_EQ(gone, 1);
    // The old handle is dead; a new dial gets a new one.
    EXPECT_EQ(service_.HangUp(first), kDialErrorInvalidHandle);
    EXPECT_FALSE(service_.TunnelAddress(first).has_value());
    EXPECT_EQ(service_.TunnelDevice(first), QString());
    EXPECT_FALSE(service_.WatchDisconnection(first, [] {}));
    ASSERT_EQ(Dial(book, Parameters(), second), kDialOk);
    EXPECT_NE(second, first);
}

TEST_F(LinuxDialupTest, TunnelThatCannotStartHoldsNothing) {
    const QString book = Book(kIkev2Book);
    // The next start fails with this code, which Dial passes back unchanged.
    starts_.failWith = kDialErrorStrongswanMissing;
    DialHandle handle = 0;
    EXPECT_EQ(Dial(book, Parameters(), handle), kDialErrorStrongswanMissing);
    EXPECT_EQ(handle, 0u);
    // Succeeds without PortNotAvailable because the failed start left no tunnel held, and failWith
    // was reset.
    EXPECT_EQ(Dial(book, Parameters(), handle), kDialOk);
}

TEST(LinuxDialupErrorTextTest, EveryCodeHasItsOwnText) {
    // Built from paths alone, without start functions; only ErrorText is used.
    LinuxDialupService service(DialPaths{});
    const unsigned codes[] = {kDialOk,
                              kDialErrorInvalidHandle,
                              kDialErrorCannotFindPhonebookEntry,
                              kDialErrorCannotLoadPhonebook,
                              kDialErrorPortNotAvailable,
                              kDialErrorRemoteDisconnection,
                              kDialErrorAuthenticationFailure,
                              kDialErrorNoAnswer,
                              kDialErrorPppNotSupported,
                              kDialErrorStrongswanMissing,
                              kDialErrorPptpMissing,
                              kDialErrorL2tpMissing,
                              kDialErrorCharonRunning,
                              kDialErrorKernelEspMissing,
                              kDialErrorCertificate,
                              kDialErrorFailed};
    QSet<QString> texts;
    for (const unsigned code : codes) {
        const QString text = service.ErrorText(code);
        EXPECT_FALSE(text.isEmpty()) << code;
        texts.insert(text);
    }
    // The set drops duplicates, so its size equals the number of codes only when every text
    // differs.
    EXPECT_EQ(texts.size(), static_cast<qsizetype>(std::size(codes)));
    const QString ppp = service.ErrorText(kDialErrorPppNotSupported);
    EXPECT_TRUE(ppp.contains(QStringLiteral("/dev/ppp"))) << ppp.toStdString();
    EXPECT_TRUE(ppp.contains(QStringLiteral("kernel"))) << ppp.toStdString();
    // A code outside the list gives empty text.
    EXPECT_TRUE(service.ErrorText(12345).isEmpty());
}

// A missing program's text names the Debian packages that bring it, and only those: the user
// is told what to install, not something else.
TEST(LinuxDialupErrorTextTest, AMissingProgramNamesThePackagesToInstall) {
    // Every package any message may name; each case checks all of them, both that its own appear
    // and that the rest do not.
    const QStringList all = {QStringLiteral("strongswan-charon"),
                             QStringLiteral("strongswan-swanctl"),
                             QStringLiteral("libcharon-extra-plugins"),
                             QStringLiteral("libstrongswan-standard-plugins"),
                             QStringLiteral("ppp"),
                             QStringLiteral("pptp-linux"),
                             QStringLiteral("xl2tpd")};
    struct Case {
        unsigned code;
        QStringList packages;
    };
    const Case cases[] = {
        {kDialErrorStrongswanMissing,
         {"strongswan-charon", "strongswan-swanctl", "libcharon-extra-plugins",
          "libstrongswan-standard-plugins"}},
        {kDialErrorPptpMissing, {"ppp", "pptp-linux"}},
        {kDialErrorL2tpMissing, {"ppp", "xl2tpd"}},
        // Nothing to install: another charon is in the way, or the kernel lacks ESP.
        {kDialErrorCharonRunning, {}},
        {kDialErrorKernelEspMissing, {}},
    };
    LinuxDialupService service(DialPaths{});
    // A package is named as a whole word ("ppp" inside "pptp-linux" or "/dev/ppp" is none).
    const auto names = [](const QString& text, const QString& package) {
        // The package is escaped so its dots and dashes match literally; a period may follow it,
        // as at the end of a sentence.
        return QRegularExpression(QStringLiteral("(^|[\\s,])") +
                                  QRegularExpression::escape(package) +
                                  QStringLiteral("([\\s,.]|$)"))
            .match(text)
            .hasMatch();
    };
    for (const Case& c : cases) {
        const QString text = service.ErrorText(c.code);
        SCOPED_TRACE(text.toStdString());
        for (const QString& package : all) {
            EXPECT_EQ(names(text, package), c.packages.contains(package)) << package.toStdString();
        }
    }
    const QString running = service.ErrorText(kDialErrorCharonRunning);
    EXPECT_TRUE(running.contains(QStringLiteral("/run/charon.pid"))) << running.toStdString();
    EXPECT_TRUE(service.ErrorText(kDialErrorKernelEspMissing).contains(QStringLiteral("ESP")));
}

TEST(Ikev2NameTest, AddressesAndHostNames) {
    struct Case {
        const char* text;
        bool address;
        bool name;
    };
    // Strings of digits and dots are never host names here, even when they are not valid
    // addresses; a host-name label may not start or end with a dash, be empty, or hold an
    // underscore or semicolon.
    const Case cases[] = {
        {"10.87.0.1", true, false},
        {"255.255.255.255", true, false},
        {"10.87.0.01", false, false},
        {"10.87.0", false, false},
        {"10.87.0.256", false, false},
        {" 10.87.0.1", false, false},
        {"vpn.rideze.net", false, true},
        {"a-b.c9", false, true},
        {"-a.net", false, false},
        {"a-.net", false, false},
        {"a..net", false, false},
        {"a_b.net", false, false},
        {"", false, false},
        {"vpn.rideze.net;x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dialcheck::IsDottedIpv4(QString::fromLatin1(c.text)), c.address);
        EXPECT_EQ(dialcheck::IsHostName(QString::fromLatin1(c.text)), c.name);
    }
}

// The names a tunnel program may give its device before it reaches a route: what the kernel
// takes as a name, from a small alphabet, nothing that could be read as more than one word.
TEST(Ikev2NameTest, InterfaceNames) {
    struct Case {
        QString text;
        bool allowed;
    };
    // The accepted names here use only ASCII letters, digits, dash, underscore and dot; . and ..
    // alone are refused while ... passes, and anything outside ASCII fails, even a full-width
    // digit.
    const Case cases[] = {
        {"ppp0", true},
        {"ipsec0", true},
        {"p", true},
        {"ppp-l2tp_1.2", true},
        {"...", true},
        {"abcdefghijklmno", true},  // 15 characters, the kernel's most
        {"abcdefghijklmnop", false},
        {"", false},
        {".", false},
        {"..", false},
        {"ppp0;reboot", false},
        {"ppp 0", false},
        {"ppp0\n", false},
        {"eth0:1", false},
        {"ppp/0", false},
        {"../ppp0", false},
        {"ppp0$(x)", false},
        {QStringLiteral("ppp\u00e90"), false},
        {QString::fromUtf8("ppp\xef\xbc\x90"), false},  // a full-width digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(dialcheck::IsInterfaceName(c.text), c.allowed);
    }
}

TEST(Ikev2NameTest, HostsFileLookUp) {
    test::TempDir dir;
    // Comment lines and text after # are skipped, fields split on tabs or runs of blanks, and only
    // a canonical dotted IPv4 address is used; the upper-case name on the first usable line must
    // match case-insensitively, or the later line would win instead, and lines with IPv6 or a
    // leading zero are passed over.
    const QString hosts = dir.Write(QStringLiteral("hosts"),
                                    "# the service\n127.0.0.1 localhost\n"
                                    "10.0.0.09 bad.rideze.net\n"
                                    "::1 vpn.rideze.net\n"
                                    "10.87.0.1\tgw  VPN.rideze.net # comment vpn2.rideze.net\n"
                                    "10.87.0.2 vpn.rideze.net\n");
    EXPECT_EQ(dialcheck::LookUpHostsFile(hosts, QStringLiteral("vpn.rideze.net")),
              QStringLiteral("10.87.0.1"));
    EXPECT_EQ(dialcheck::LookUpHostsFile(hosts, QStringLiteral("bad.rideze.net")), std::nullopt);
    EXPECT_EQ(dialcheck::LookUpHostsFile(hosts, QStringLiteral("vpn2.rideze.net")), std::nullopt);
    // A missing hosts file gives nothing rather than an error.
    EXPECT_EQ(dialcheck::LookUpHostsFile(dir.File(QStringLiteral("none")),
                                         QStringLiteral("vpn.rideze.net")),
              std::nullopt);
}

// What a tunnel program wrote as the server's name servers: only canonical dotted IPv4 lines
// get through, once each, at most three; a file of anything else gives none.
TEST(Ikev2NameTest, NameServersOfATunnelProgramsFile) {
    struct Case {
        const char* text;
        QStringList servers;
    };
    // Lines are trimmed of blanks and CR; a line holding anything beyond the address, like a
    // command or a nameserver keyword, is dropped whole, while later lines still count.
    const Case cases[] = {
        {"10.89.0.2\n\n\n", {"10.89.0.2"}},
        {"10.89.0.2\n10.89.0.3\n", {"10.89.0.2", "10.89.0.3"}},
        {"", {}},
        {"\n\n\n", {}},
        {"10.89.0.2\n10.89.0.2\n", {"10.89.0.2"}},
        {"1.1.1.1\n2.2.2.2\n3.3.3.3\n4.4.4.4\n", {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
        {"fd00::1\n10.89.0.02\n10.89.0\n300.1.1.1\n", {}},
        {"10.89.0.2; rm -rf /\n$(reboot)\nnameserver 10.89.0.4\n10.89.0.5\n", {"10.89.0.5"}},
        {" 10.89.0.2 \r\n", {"10.89.0.2"}},
        {"\x01\xff"
         "10.89.0.2\n",
         {}},
    };
    // The leading bytes sit in their own literal because \xff followed by 10 would read as one
    // longer hex escape; they share a line with the address, so that line is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dialcheck::NameServers(QByteArray(c.text)), c.servers);
    }
}

}  // namespace
}  // namespace rideze
