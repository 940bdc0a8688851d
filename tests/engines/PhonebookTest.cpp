// The dialler's private phonebook: a fresh copy of the template before every attempt, with
// the dialled entry's phone number and, when asked, the local DNS server.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <optional>

#include "core/Deployment.h"
#include "engines/dialup/Phonebook.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

// The shipped entries plus a DNS server of the template's own in the PPTP entry.
constexpr char kTemplate[] =
    "[rideze-pptp]\nType=pptp\nIpDnsAddress=10.9.9.9\nPhoneNumber=\n"
    "[rideze-l2tp]\nType=l2tp\nPhoneNumber=\n"
    "[rideze-ikev2]\nType=ikev2\nServerIdentity=vpn.rideze.net\nPhoneNumber=\n";

// The server address given to every Create call. It is dotted IPv4, so it passes the address check
// that refuses names, out-of-range octets and empty text.
constexpr char kServer[] = "10.77.0.1";

// Each test gets a template written to config/template.dll, an existing run/ folder and a private
// phonebook path of run/rideze.dll. The two callbacks record each modal box as "kind|key" and each
// hosts-file write, so tests assert on these lists instead of on a real window or hosts file.
class PhonebookTest : public test::AppFixture {
protected:
    PhonebookTest() {
        dir.Write("config/template.dll", kTemplate);
        QDir().mkpath(dir.File("run"));
        environment.phonebookPath = dir.File("run/rideze.dll");
        environment.showModal = [this](const EngineBox& box) {
            boxes.append(box.kind + u'|' + box.key);
        };
        // Reports every hosts write as a success, so the IPsec path can go on to kReady.
        environment.writeHostsEntry = [this](const QString& address) {
            hostsCalls.append(address);
            return true;
        };
    }

    // entryName is CreatePhonebook's out-parameter. Tests preset or clear it to see whether a
    // given path writes it.
    PhonebookStatus Create(Protocol protocol, const QString& address, bool useDns = false) {
        return CreatePhonebook(protocol, address, useDns, entryName, environment);
    }

    // A value of the private phonebook, nullopt when absent.
    std::optional<QString> Value(const QString& section, const char* key) const {
        QString out;
        const QString missing = QStringLiteral("<absent>");
        // A sentinel default tells an absent key from an empty one. The template holds
        // "PhoneNumber=" in every entry, so an untouched number reads as an empty QString, not
        // nullopt.
        platform::profile().ReadString(section, QString::fromLatin1(key), missing, out, 1024,
                                       environment.phonebookPath);
        return out == missing ? std::nullopt : std::optional<QString>(out);
    }

    PhonebookEnvironment environment;
    QString entryName;
    QStringList boxes;
    QStringList hostsCalls;
};

TEST_F(PhonebookTest, TheEntryOfTheProtocolGetsTheNumberToDial) {
    const QString host = QString::fromLatin1(deployment::kServiceHostName);
    struct Case {
        Protocol protocol;
        const char* entry;
        QString phoneNumber;
        QStringList hostsCalls;
    };
    const Case cases[] = {
        {Protocol::Pptp, "rideze-pptp", kServer, {}},
        {Protocol::L2tp, "rideze-l2tp", kServer, {}},
        // IKEv2 dials the service's name, whatever server was chosen; the hosts file maps it.
        {Protocol::Ipsec, "rideze-ikev2", host, {kServer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The fixture lives across loop iterations, so both lists are cleared per case. A stale
        // entryName would otherwise hide a Create that never set it.
        hostsCalls.clear();
        entryName.clear();
        ASSERT_EQ(Create(c.protocol, kServer), PhonebookStatus::kReady);
        EXPECT_EQ(entryName, c.entry);
        EXPECT_EQ(Value(c.entry, "PhoneNumber"), c.phoneNumber);
        // Only the IPsec case writes the hosts file, once, with the chosen server's address.
        EXPECT_EQ(hostsCalls, c.hostsCalls);
        // Only the dialled entry changes.
        for (const char* other : {"rideze-pptp", "rideze-l2tp", "rideze-ikev2"}) {
            if (QString::fromLatin1(other) != c.entry) {
                // The other entries keep the template's empty value, so the read gives QString()
                // rather than nullopt.
                EXPECT_EQ(Value(other, "PhoneNumber"), QString()) << other;
            }
        }
    }
}

TEST_F(PhonebookTest, TheLocalDnsServerOnlyWhenAskedOtherwiseTheTemplates) {
    ASSERT_EQ(Create(Protocol::Pptp, kServer, true), PhonebookStatus::kReady);
    EXPECT_EQ(Value("rideze-pptp", "IpDnsAddress"), QStringLiteral("127.0.0.1"));
    // The next attempt starts from the template again.
    ASSERT_EQ(Create(Protocol::Pptp, kServer, false), PhonebookStatus::kReady);
    // Without the flag the template's value comes back, so nothing of the previous attempt
    // survives.
    EXPECT_EQ(Value("rideze-pptp", "IpDnsAddress"), QStringLiteral("10.9.9.9"));
    ASSERT_EQ(Create(Protocol::L2tp, kServer, false), PhonebookStatus::kReady);
    // The L2TP entry has no IpDnsAddress in the template, and none is added when DNS is not asked
    // for.
    EXPECT_EQ(Value("rideze-l2tp", "IpDnsAddress"), std::nullopt);
}

TEST_F(PhonebookTest, TheCopyReplacesAnEarlierPhonebookWholeAndIsPrivate) {
    // This stale phonebook has a wrong Type, a number, the loopback DNS server and a section the
    // template lacks. Each one must be gone after the copy.
    dir.Write("run/rideze.dll",
              "[rideze-pptp]\nType=l2tp\nPhoneNumber=10.1.1.1\nIpDnsAddress=127.0.0.1\n"
              "[left-over]\nPhoneNumber=10.2.2.2\n");
    // Group and other read bits are set so the final mode check shows the copy resets the mode,
    // not just keeps it.
    QFile::setPermissions(environment.phonebookPath,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    ASSERT_EQ(Create(Protocol::L2tp, kServer), PhonebookStatus::kReady);
    EXPECT_EQ(Value("rideze-pptp", "Type"), QStringLiteral("pptp"));
    EXPECT_EQ(Value("rideze-pptp", "PhoneNumber"), QString());
    EXPECT_EQ(Value("rideze-pptp", "IpDnsAddress"), QStringLiteral("10.9.9.9"));
    // The whole file is replaced rather than merged, so the extra section disappears.
    EXPECT_EQ(Value("left-over", "PhoneNumber"), std::nullopt);
    // Octal 0600 means owner read and write only.
    EXPECT_EQ(dir.Mode("run/rideze.dll"), 0600);
}

TEST_F(PhonebookTest, APhonebookThatCannotBeReplacedIsLoggedAndNotDialled) {
    // Root writes over a read-only file; a folder in the phonebook's place stops any copy.
    QDir().mkpath(dir.File("run/rideze.dll"));
    EXPECT_EQ(Create(Protocol::Pptp, kServer), PhonebookStatus::kCopyFailed);
    EXPECT_TRUE(QString::fromUtf8(dir.Read("state/err.log"))
                    .contains(QStringLiteral("创建配置文件") + environment.phonebookPath +
                              QStringLiteral("失败")))
        << dir.Read("state/err.log").toStdString();
    // This failure goes to the error log only. No box is shown and no entry name is handed back.
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(entryName.isEmpty());
}

TEST_F(PhonebookTest, AMissingTemplateShowsItsBoxAndLeavesThePhonebookAlone) {
    QFile::remove(dir.File("config/template.dll"));
    // The preset value proves a missing template leaves the out-parameter untouched.
    entryName = QStringLiteral("unchanged");
    EXPECT_EQ(Create(Protocol::Pptp, kServer), PhonebookStatus::kTemplateMissing);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("ok|template.dll not exist")});
    EXPECT_FALSE(QFile::exists(environment.phonebookPath));
    EXPECT_EQ(entryName, QStringLiteral("unchanged"));
}

TEST_F(PhonebookTest, OnlyADottedAddressAndADialUpProtocolReachThePhonebook) {
    struct Case {
        Protocol protocol;
        QString address;
    };
    // The cases are an octet past 255, a host name, an address carrying a newline and a section
    // header, an empty address, and two protocols that have no dial-up entry.
    const Case cases[] = {
        {Protocol::Pptp, QStringLiteral("10.0.0.256")},
        {Protocol::Pptp, QStringLiteral("vpn.example.net")},
        {Protocol::Ipsec, QStringLiteral("10.0.0.1\n[rideze-pptp]")},
        {Protocol::L2tp, QString()},
        {Protocol::OvpnUdp, QString::fromLatin1(kServer)},  // OpenVPN has no entry
        {Protocol::None, QString::fromLatin1(kServer)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString() + " " + ProtocolName(c.protocol).toStdString());
        EXPECT_EQ(Create(c.protocol, c.address), PhonebookStatus::kRefused);
    }
    // Refusal comes before any side effect: no hosts write and no file, even for the IPsec case.
    EXPECT_TRUE(hostsCalls.isEmpty());
    EXPECT_FALSE(QFile::exists(environment.phonebookPath));
    EXPECT_TRUE(entryName.isEmpty());
}

TEST_F(PhonebookTest, TheShippedTemplateHoldsTheThreeEntriesTheServiceReads) {
    QFile shipped(QStringLiteral(RIDEZE_DIALUP_TEMPLATE));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    dir.Write("config/template.dll", shipped.readAll());
    // The default places: the application directory's config/.
    environment.phonebookPath.clear();
    ASSERT_EQ(Create(Protocol::Ipsec, kServer), PhonebookStatus::kReady);
    environment.phonebookPath = DefaultPhonebook();
    EXPECT_EQ(environment.phonebookPath, dir.File("config/rideze.dll"));
    struct Entry {
        const char* name;
        const char* type;
        const char* authentication;
    };
    for (const Entry& e :
         {Entry{"rideze-pptp", "pptp", "mschapv2"}, Entry{"rideze-l2tp", "l2tp", "mschapv2"},
          Entry{"rideze-ikev2", "ikev2", "eap-mschapv2"}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Value(e.name, "Type"), QString::fromLatin1(e.type));
        EXPECT_EQ(Value(e.name, "Authentication"), QString::fromLatin1(e.authentication));
        EXPECT_EQ(Value(e.name, "Encryption"), QStringLiteral("require"));
    }
    EXPECT_EQ(Value("rideze-ikev2", "ServerIdentity"),
              QString::fromLatin1(deployment::kServiceHostName));
    // After an IPsec create the entry's number is the service host name, not kServer, matching the
    // first test.
    EXPECT_EQ(Value("rideze-ikev2", "PhoneNumber"),
              QString::fromLatin1(deployment::kServiceHostName));
}

}  // namespace
}  // namespace rideze
