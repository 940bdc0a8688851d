/*
 * Tests the pure rules behind the server list. SortedRowOrder turns rows and latency figures into
 * a display order, keeping rows without a figure last and ties in catalogue order. ServerListOrder
 * keeps a key and direction that header clicks toggle, applies them to rows, and maps shown
 * positions and rows both ways. AllowRefused, AccountMayUse and PickFastest decide which server a
 * fastest pick may name, and IsLatencyFresh ages a measurement against the present time.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <vector>

#include "core/Catalogue.h"
#include "core/ServerOrder.h"

namespace rideze {
namespace {

// A row as the catalogue describes it: a name, a load and what the fastest rule reads.
ServerRow Row(const char* name, int load = 0, const char* ip = "10.0.0.1",
              const char* offers = "OVPN-UDP=1194", const char* allow = "1") {
    // The record has no area or onlineusers: the load is written straight into loadPercent after
    // DescribeRow parses the rest.
    ServerRow row = DescribeRow(QStringLiteral("nasname,%1|IP,%2|allow,%3|connect_type,%4")
                                    .arg(QString::fromUtf8(name), QString::fromLatin1(ip),
                                         QString::fromLatin1(allow), QString::fromLatin1(offers)));
    row.loadPercent = load;
    return row;
}

QStringList Names(const QList<ServerRow>& rows, const std::vector<int>& order) {
    QStringList names;
    // `order` holds row indices by shown position, so this returns names as they would appear on
    // screen.
    for (const int i : order) {
        names.append(rows[i].name);
    }
    return names;
}

QStringList Split(const char* names) {
    // Names here are plain ASCII with no "_" convention, so Latin-1 and a split on spaces are
    // enough.
    return QString::fromLatin1(names).split(u' ', Qt::SkipEmptyParts);
}

// ---- The order -----------------------------------------------------------------------------

TEST(ServerOrder, SortsByLatencyOrLoadWithRowsWithoutAFigureLast) {
    // Five rows: loads, and latency figures (0: timed out or never measured).
    const QList<ServerRow> rows = {Row("a", 50), Row("b", 10), Row("c", 50), Row("d", 90),
                                   Row("e", 10)};
    struct Case {
        const char* what;
        LatencyFigures latency;
        ServerSortKey key;
        bool descending;
        const char* expected;
    };
    // Worked cases: latency a30 b10 c20 d40 e5 ascending gives e b c a d. With a and c timed out,
    // e b d come first, then a c in catalogue order in both directions. Short figures {30, 10}
    // leave c d e unmeasured and last. Loads a50 b10 c50 d90 e10 reversed give d, then a c, then b
    // e: the direction applies to values, never to the order within a tie.
    const Case cases[] = {
        {"catalogue order", {30, 10, 20, 0, 5}, ServerSortKey::Catalogue, false, "a b c d e"},
        {"latency", {30, 10, 20, 40, 5}, ServerSortKey::Latency, false, "e b c a d"},
        {"latency reversed", {30, 10, 20, 40, 5}, ServerSortKey::Latency, true, "d a c b e"},
        {"timeouts last", {0, 10, 0, 40, 5}, ServerSortKey::Latency, false, "e b d a c"},
        {"timeouts last reversed", {0, 10, 0, 40, 5}, ServerSortKey::Latency, true, "d b e a c"},
        {"unmeasured rows (short figures) last",
         {30, 10},
         ServerSortKey::Latency,
         false,
         "b a c d e"},
        {"nothing measured keeps the catalogue", {}, ServerSortKey::Latency, true, "a b c d e"},
        {"latency ties keep the catalogue",
         {20, 10, 20, 10, 20},
         ServerSortKey::Latency,
         false,
         "b d a c e"},
        {"latency ties reversed keep the catalogue",
         {20, 10, 20, 10, 20},
         ServerSortKey::Latency,
         true,
         "a c e b d"},
        {"load, ties in catalogue order", {}, ServerSortKey::Load, false, "b e a c d"},
        {"load reversed, ties in catalogue order", {}, ServerSortKey::Load, true, "d a c b e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(rows, SortedRowOrder(rows, c.latency, c.key, c.descending)),
                  Split(c.expected))
            << c.what;
    }
}

TEST(ServerOrder, ListOrderMapsBothWaysAndTogglesTheDirection) {
    ServerListOrder order;
    const QList<ServerRow> rows = {Row("a", 30), Row("b", 10), Row("c", 20)};
    // Apply reports whether any row moved. The first Apply places rows in catalogue order;
    // repeating it moves nothing.
    EXPECT_TRUE(order.Apply(rows, {}));
    EXPECT_FALSE(order.Apply(rows, {})) << "nothing moved";
    EXPECT_EQ(order.RowAt(2), 2);

    order.Toggle(ServerSortKey::Load);
    EXPECT_EQ(order.Key(), ServerSortKey::Load);
    EXPECT_FALSE(order.Descending());
    // Loads a30 b10 c20 ascending show b c a. RowAt(shown) gives the row at that position: 0 holds
    // b (row 1). ShownAt(row) gives where a row is shown: a (row 0) is at 2.
    EXPECT_TRUE(order.Apply(rows, {}));
    // Shown: b c a.
    EXPECT_EQ(order.RowAt(0), 1);
    EXPECT_EQ(order.RowAt(2), 0);
    EXPECT_EQ(order.ShownAt(0), 2);
    EXPECT_EQ(order.ShownAt(1), 0);
    for (const int outside : {-1, 3}) {
        EXPECT_EQ(order.RowAt(outside), -1);
        EXPECT_EQ(order.ShownAt(outside), -1);
    }

    // Toggling the same key flips the direction; toggling a different key starts it ascending.
    order.Toggle(ServerSortKey::Load);  // the same header again
    EXPECT_TRUE(order.Descending());
    order.Toggle(ServerSortKey::Load);
    EXPECT_FALSE(order.Descending());
    order.Toggle(ServerSortKey::Load);
    order.Toggle(ServerSortKey::Latency);  // another header: ascending
    EXPECT_EQ(order.Key(), ServerSortKey::Latency);
    EXPECT_FALSE(order.Descending());
    // Toggle makes latency descending, and Set then puts latency back to ascending.
    order.Toggle(ServerSortKey::Latency);
    order.Set(ServerSortKey::Latency);
    EXPECT_FALSE(order.Descending());

    // A new, shorter list leaves no index of the old one behind.
    EXPECT_TRUE(order.Apply({Row("x")}, {}));
    EXPECT_EQ(order.Count(), 1);
    EXPECT_EQ(order.ShownAt(2), -1);
}

// ---- The fastest server --------------------------------------------------------------------

TEST(FastestServer, AllowRefusedReadsTheValueAsANumber) {
    // Only a value reading as -1 refuses. Leading whitespace, leading zeros and trailing text
    // still read as -1. "-10", "-0", "+1", "- 1", "-", "x-1" and the empty string do not, so they
    // allow.
    const struct {
        const char* allow;
        bool refused;
    } cases[] = {
        {"-1", true},   {" -1", true}, {"\t-01", true}, {"-1x", true}, {"1", false},   {"", false},
        {"-10", false}, {"-0", false}, {"- 1", false},  {"+1", false}, {"x-1", false}, {"-", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AllowRefused(QString::fromLatin1(c.allow)), c.refused) << c.allow;
    }
}

TEST(FastestServer, AccountMayUseOnlyReachableAllowedServersWithAProtocolItMayUse) {
    // The second argument of AccountMayUse is true for a free account. Both account kinds need an
    // allowed row with a dotted address other than loopback. Paid rows need a protocol with an
    // engine; a free account needs PPTP or L2TP, even as one of several offered.
    const struct {
        const char* what;
        ServerRow row;
        bool paid;
        bool free;
    } cases[] = {
        {"OpenVPN server", Row("s"), true, false},
        {"dial-up server", Row("s", 0, "10.0.0.1", "PPTP=1723"), true, true},
        {"L2TP among others", Row("s", 0, "10.0.0.1", "OVPN-UDP=1194#L2TP=1701"), true, true},
        {"refused to everyone", Row("s", 0, "10.0.0.1", "PPTP=1723", "-1"), false, false},
        {"no address", Row("s", 0, "", "PPTP=1723"), false, false},
        {"not an address", Row("s", 0, "host.example", "PPTP=1723"), false, false},
        {"loopback", Row("s", 0, "127.0.0.1", "PPTP=1723"), false, false},
        {"no protocol offered", Row("s", 0, "10.0.0.1", ""), false, false},
        {"only protocols without an engine", Row("s", 0, "10.0.0.1", "SSH=22#SSH+=2222"), false,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountMayUse(c.row, false), c.paid) << c.what;
        EXPECT_EQ(AccountMayUse(c.row, true), c.free) << c.what << " (free account)";
    }
}

TEST(FastestServer, PicksTheLowestFigureAmongUsableServers) {
    // The refused row always has the best figure, 1, yet is never picked. A free account skips
    // openvpn (20) and picks pptp (30). A 25/25 tie goes to the earlier row. A figure of 0 is
    // never a candidate.
    const QList<ServerRow> rows = {
        Row("refused", 0, "10.0.0.1", "PPTP=1723", "-1"),
        Row("openvpn", 0, "10.0.0.2"),
        Row("pptp", 0, "10.0.0.3", "PPTP=1723"),
        Row("pptp too", 0, "10.0.0.4", "PPTP=1723"),
        Row("no answer", 0, "10.0.0.5"),
    };
    const struct {
        const char* what;
        LatencyFigures latency;
        bool free;
        int expected;
    } cases[] = {
        {"a refused server is never picked", {1, 20, 30, 40, 0}, false, 1},
        {"a free account skips what it may not use", {1, 20, 30, 40, 0}, true, 2},
        {"the earlier row wins a tie", {0, 30, 25, 25, 0}, false, 2},
        {"rows without a figure are never picked", {0, 0, 0, 40, 0}, false, 3},
        {"nothing answered", {50, 0, 0, 0, 0}, false, -1},
        {"nothing measured", {}, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PickFastest(rows, c.latency, c.free), c.expected) << c.what;
    }
}

TEST(FastestServer, AFigureIsFreshForAFewMinutes) {
    // IsLatencyFresh(measured, now) is true when the measurement is no later than now and younger
    // than kLatencyFreshSeconds. Reaching the limit, never measuring, or a measurement after now
    // all make it stale.
    const std::int64_t now = 100000;
    EXPECT_TRUE(IsLatencyFresh(now, now));
    EXPECT_TRUE(IsLatencyFresh(now - kLatencyFreshSeconds + 1, now));
    EXPECT_FALSE(IsLatencyFresh(now - kLatencyFreshSeconds, now));
    EXPECT_FALSE(IsLatencyFresh(std::nullopt, now)) << "never measured";
    EXPECT_FALSE(IsLatencyFresh(now + 5, now)) << "a clock that went back";
}

}  // namespace
}  // namespace rideze
