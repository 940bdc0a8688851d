/*
 * Tests the text checks of core/Allowlists: which strings pass as a dotted IPv4 address, a
 * canonical one or a port number, and how a list of DNS entries is cut down. ChooseDnsServers is
 * driven directly and compared on both the kept entries and the dropped ones with their reasons.
 * UsableDnsServers is driven through a callback that gathers one log line for each entry left out.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/Allowlists.h"

namespace rideze {

// Defined in the namespace of DroppedDnsServer so gtest finds it by argument lookup and prints a
// failing vector as each entry quoted, followed by its reason as a number.
void PrintTo(const DroppedDnsServer& d, std::ostream* out) {
    *out << '"' << d.entry.toStdString() << "\" " << static_cast<int>(d.reason);
}

namespace {

TEST(AllowlistsTest, DottedIpv4) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.01"}) {
        EXPECT_TRUE(IsDottedIpv4(good)) << good;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.4 ", "1.2.3.4\nevil", "a.b.c.d", "1..2.3", "1.2.3.4/8",
                            "0x1.2.3.4", "1234.1.1.1", "+1.2.3.4"}) {
        EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
    }
}

// One check for every port: the server's from the catalogue, the proxy's from the settings
// window or the browser, each on its way into OpenVPN's configuration.
TEST(AllowlistsTest, PortNumber) {
    // Only plain ASCII decimal from 1 to 65535 passes: no sign, blank, leading zero, exponent, hex
    // or trailing text.
    const struct {
        const char* text;
        bool port;
    } cases[] = {
        {"1", true},       {"80", true},     {"1194", true},   {"65535", true},   {"", false},
        {"0", false},      {"65536", false}, {"99999", false}, {"123456", false}, {"-1", false},
        {"+80", false},    {"80 ", false},   {" 80", false},   {"8o", false},     {"1e3", false},
        {"1194\n", false}, {"80 x", false},  {"080", false},   {"00080", false},  {"0x50", false},
        {"１２３", false},  // digits of another script
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPortNumber(QString::fromUtf8(c.text)), c.port) << '"' << c.text << '"';
    }
}

TEST(AllowlistsTest, CanonicalIpv4) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "10.0.0.1", "255.255.255.255"}) {
        EXPECT_TRUE(IsCanonicalIpv4(good)) << good;
    }
    // Any part with a leading zero, fewer than four parts, a hex part or a part above 255 fails.
    for (const char* bad : {"10.0.0.01", "010.0.0.1", "1.00.1.1", "10.1", "127.1", "1.2.3",
                            " 1.2.3.4", "0x7f.0.0.1", "1.2.3.256"}) {
        EXPECT_FALSE(IsCanonicalIpv4(bad)) << bad;
    }
}

// The settings' "defaultdns" split at ",": what the root service would take of it.
TEST(AllowlistsTest, DnsServersKeepTheUsersGoodAddressesOnceUpToThree) {
    using R = DnsDropReason;
    // Entries are trimmed, and empty ones are skipped without a reason. An entry that is not a
    // canonical address is dropped as NotAnAddress, a repeat of a kept address after trimming as
    // Repeated, and anything past three kept as OverLimit. A dropped entry keeps its untrimmed
    // text. In the last case, a repeat after three are kept is still Repeated, so the repeat check
    // comes before the limit.
    const struct {
        const char* name;
        QStringList entries;
        QStringList kept;
        std::vector<DroppedDnsServer> dropped;
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"empty entries are no servers", {"", "  ", "1.1.1.1", ""}, {"1.1.1.1"}, {}},
        {"blanks around an entry are trimmed",
         {" 1.1.1.1", "8.8.8.8 ", "\t9.9.9.9"},
         {"1.1.1.1", "8.8.8.8", "9.9.9.9"},
         {}},
        {"not dotted IPv4",
         {"010.0.0.1", "10.1", "0x7f.0.0.1", "1.2.3.256", "1.2.3.4:53", "1.2. 3.4", "::1",
          "dns.example", "\uff11.1.1.1", "1.1.1.1\nnameserver 6.6.6.6", "4.4.4.4"},
         {"4.4.4.4"},
         {{"010.0.0.1", R::NotAnAddress},
          {"10.1", R::NotAnAddress},
          {"0x7f.0.0.1", R::NotAnAddress},
          {"1.2.3.256", R::NotAnAddress},
          {"1.2.3.4:53", R::NotAnAddress},
          {"1.2. 3.4", R::NotAnAddress},
          {"::1", R::NotAnAddress},
          {"dns.example", R::NotAnAddress},
          {"\uff11.1.1.1", R::NotAnAddress},
          {"1.1.1.1\nnameserver 6.6.6.6", R::NotAnAddress}}},
        {"a repeat, also with blanks, is left out",
         {"1.1.1.1", "8.8.8.8", " 1.1.1.1"},
         {"1.1.1.1", "8.8.8.8"},
         {{" 1.1.1.1", R::Repeated}}},
        {"the first three in the user's order",
         {"4.4.4.4", "3.3.3.3", "2.2.2.2", "1.1.1.1", "5.5.5.5"},
         {"4.4.4.4", "3.3.3.3", "2.2.2.2"},
         {{"1.1.1.1", R::OverLimit}, {"5.5.5.5", R::OverLimit}}},
        {"bad entries and repeats take no place",
         {"x", "1.1.1.1", "1.1.1.1", "y", "2.2.2.2", "3.3.3.3", "1.1.1.1"},
         {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
         {{"x", R::NotAnAddress},
          {"1.1.1.1", R::Repeated},
          {"y", R::NotAnAddress},
          {"1.1.1.1", R::Repeated}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DnsServerChoice choice = ChooseDnsServers(c.entries);
        EXPECT_EQ(choice.kept, c.kept);
        EXPECT_EQ(choice.dropped, c.dropped);
    }
}

// The callback gets one line per dropped entry in input order. A line feed inside an entry is
// written as "\x0a", so the line stays single.
TEST(AllowlistsTest, EachDroppedDnsServerIsLoggedOnOneLineWithItsTextQuoted) {
    QStringList lines;
    const QStringList kept = UsableDnsServers(
        {"1.1.1.1", "1.1.1.1\nnameserver 6.6.6.6", "1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"},
        [&lines](const QString& line) { lines.append(line); });
    EXPECT_EQ(kept, (QStringList{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
    EXPECT_EQ(lines, (QStringList{
                         "DNS server \"1.1.1.1\\x0anameserver 6.6.6.6\" left out: not a dotted "
                         "IPv4 address",
                         "DNS server \"1.1.1.1\" left out: named before",
                         "DNS server \"4.4.4.4\" left out: a tunnel takes at most 3",
                     }));
}

}  // namespace
}  // namespace rideze
