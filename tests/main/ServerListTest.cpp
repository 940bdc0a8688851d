// The server list the window shows and the command line reads: which rows a region shows,
// their order, the latency each row shows, and the fastest server.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Catalogue.h"
#include "core/ServerList.h"
#include "platform/IcmpEcho.h"

namespace rideze {
namespace {

// Qt string literals are read as Latin-1 unless converted, so every area, name and option goes
// through UTF-8 here to keep the Chinese area names and server names intact.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

std::uint32_t Ip(const char* dotted) {
    // inet_addr gives the address in network byte order, the same form PlanProbe lists and
    // EchoResult carries, so the expectations compare equal without conversion.
    return inet_addr(dotted);
}

// One catalogue record. The defaults give an allowed OpenVPN UDP server with 10 users online, so
// most cases only spell out area, name and address.
struct Server {
    const char* area;
    const char* name;
    const char* ip;
    const char* offers = "OVPN-UDP=1194";
    const char* allow = "1";
    const char* online = "10";  // of 100
};

// Builds the text ParseCatalogue reads: a header carrying the account type in srvtype, then one
// '|'-separated record of comma pairs per server, records joined by ';'. maxusers is always 100,
// so onlineusers reads as the load in percent: "50" gives a 50 % load.
ServerCatalogue Catalogue(const QList<Server>& servers, const char* type = "vip") {
    QStringList records;
    for (const Server& s : servers) {
        records.append(
            S("area,%1|nasname,%2|IP,%3|allow,%4|onlineusers,%5|maxusers,100|"
              "connect_type,%6")
                .arg(S(s.area), S(s.name), S(s.ip), S(s.allow), S(s.online), S(s.offers)));
    }
    return ParseCatalogue(S("yes|0000srvtype,%1|days,30_").arg(S(type)) + records.join(u';'));
}

// Names separated by spaces; "_" stands for a space inside a name.
QStringList Split(const char* names) {
    // SkipEmptyParts turns "" into an empty list, which the cases use for a region or fastest pick
    // with no rows.
    QStringList split = S(names).split(u' ', Qt::SkipEmptyParts);
    for (QString& name : split) {
        name.replace(u'_', u' ');
    }
    return split;
}

EchoResult Answer(const char* ip, std::uint32_t ms) {
    // A successful echo from the address, taking `ms` milliseconds.
    return {Ip(ip), kIpSuccess, ms};
}

EchoResult Silence(const char* ip) {
    // A timed-out echo: its time of 0 is no figure, so the row shows the time-out text.
    return {Ip(ip), kIpReqTimedOut, 0};
}

// Holds one ServerList per test. The list's constructor takes the text shown for a time-out,
// "timeout" here, which the latency expectations compare against.
class ServerListTest : public ::testing::Test {
protected:
    // Names in catalogue order.
    QStringList Names() const {
        QStringList names;
        // Rows() is in catalogue order. Its indices are the row numbers that LatencyText, Figure,
        // ConnectedRow and ApplyResult's answer use.
        for (const ServerRow& row : list.Rows()) {
            names.append(row.name);
        }
        return names;
    }
    // Names as shown.
    QStringList ShownNames() const {
        QStringList names;
        // ShownRow maps a display position to its row, so this reads the list the way the window
        // shows it after the last ApplyOrder.
        for (int shown = 0; shown < list.Count(); ++shown) {
            names.append(list.ShownRow(shown)->name);
        }
        return names;
    }
    // The first row of that name, or -1. Cases with repeated names therefore read their rows by
    // index instead.
    int RowNamed(const char* name) const { return static_cast<int>(Names().indexOf(S(name))); }
    // A click on the latency header until it sorts the wanted way; the rows then move.
    void SortByLatency(bool descending) {
        // SortBy acts like a header click: the first click on a key sorts ascending and a second
        // click on the same key reverses it. At most two clicks reach either direction. ApplyOrder
        // is still needed, because SortBy only sets the order and the rows move only when it is
        // applied.
        list.SortBy(ServerSortKey::Latency);
        if (list.Order().Descending() != descending) {
            list.SortBy(ServerSortKey::Latency);
        }
        list.ApplyOrder();
    }

    // Each test starts from an empty list.
    ServerList list{[] { return QStringLiteral("timeout"); }};
};

// ---- Which rows --------------------------------------------------------------------------

// Area decides the region; the rest what a fastest list leaves out.
const QList<Server> kMixed = {
    {"美国", "LA", "10.1.0.1"},
    {"日本", "Tokyo", "10.1.0.2", "PPTP=1723"},
    {"美国", "Refused", "10.1.0.3", "PPTP=1723", "-1"},
    {"日本", "Local", "127.0.0.1", "PPTP=1723"},
    {"美国", "SSH only", "10.1.0.4", "SSH=22"},
    {"日本", "Osaka", "10.1.0.5", "OVPN-TCP=443#L2TP=1701"},
    {"美国", "No address", "", "PPTP=1723"},
};

TEST_F(ServerListTest, ARegionShowsItsRowsAndTheFastestListWhatTheAccountMayUse) {
    // The area decides a region's rows unfiltered. The fastest list keeps only what the account
    // may use. A paid account loses Refused (allow -1), Local (loopback), SSH only and No address.
    // A free account also loses LA, which offers OpenVPN alone.
    const struct {
        const char* option;
        const char* account;
        const char* names;
    } cases[] = {
        {"allopt", "vip", "LA Tokyo Refused Local SSH_only Osaka No_address"},
        {"americaopt", "vip", "LA Refused SSH_only No_address"},
        {"japopt", "free", "Tokyo Local Osaka"},  // a region never filters
        {"Europeopt", "vip", ""},
        {"fastestopt", "vip", "LA Tokyo Osaka"},
        {"fastestopt", "free", "Tokyo Osaka"},  // dial-up protocols only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.account);
        // The third argument is the connected server's name; empty means none.
        ASSERT_TRUE(list.Show(Catalogue(kMixed, c.account), S(c.option), {}));
        EXPECT_EQ(Names(), Split(c.names));
        // With no figures yet, the shown order equals the catalogue order.
        EXPECT_EQ(ShownNames(), Names()) << "nothing measured: catalogue order";
        EXPECT_EQ(list.Region(), S(c.option));
        EXPECT_EQ(list.IsFastest(), S(c.option) == QLatin1String("fastestopt"));
        for (int row = 0; row < list.Count(); ++row) {
            EXPECT_EQ(list.LatencyText(row), QString()) << "not probed yet";
            EXPECT_EQ(list.Figure(row), 0u);
        }
    }
}

TEST_F(ServerListTest, AnUnknownOptionChangesNothing) {
    ASSERT_TRUE(list.Show(Catalogue(kMixed), QStringLiteral("japopt"), {}));
    // A rejected option must leave the generation, the region and the rows as they were.
    const std::uint64_t generation = list.Generation();
    EXPECT_FALSE(list.Show(Catalogue(kMixed), QStringLiteral("marsopt"), {}));
    EXPECT_EQ(list.Generation(), generation);
    EXPECT_EQ(list.Region(), QStringLiteral("japopt"));
    EXPECT_EQ(Names(), Split("Tokyo Local Osaka"));
}

TEST_F(ServerListTest, TheConnectedServerIsTheLastRowOfItsName) {
    // "Twin" is at rows 0 and 2, so the connected row is 2. A name that matches no row, or an
    // empty name, gives -1.
    const QList<Server> servers = {
        {"美国", "Twin", "10.2.0.1"},
        {"美国", "Other", "10.2.0.2"},
        {"美国", "Twin", "10.2.0.3"},
    };
    const struct {
        const char* connected;
        int row;
    } cases[] = {{"Twin", 2}, {"Other", 1}, {"Gone", -1}, {"", -1}};
    for (const auto& c : cases) {
        // Each case shows the list again, so ConnectedRow is taken fresh from that case's name.
        list.Show(Catalogue(servers), QStringLiteral("allopt"), S(c.connected));
        EXPECT_EQ(list.ConnectedRow(), c.row) << c.connected;
    }
}

TEST_F(ServerListTest, KeysFollowTheirServerThroughSortsButNotIntoAnotherList) {
    const QList<Server> servers = {
        {"美国", "A", "10.3.0.1", "OVPN-UDP=1194", "1", "50"},
        {"美国", "B", "10.3.0.2", "OVPN-UDP=1194", "1", "10"},
        {"美国", "C", "10.3.0.3", "OVPN-UDP=1194", "1", "30"},
    };
    list.Show(Catalogue(servers), QStringLiteral("allopt"), {});
    // KeyOf takes a shown position. Before any sort that is also the catalogue row, so position 0
    // is A.
    const std::uint64_t keyOfA = list.KeyOf(0);
    ASSERT_NE(keyOfA, 0u);
    // A position outside the list gives key 0, and key 0 maps to no shown row, so 0 acts as "no
    // key".
    EXPECT_EQ(list.KeyOf(-1), 0u);
    EXPECT_EQ(list.KeyOf(3), 0u);
    EXPECT_EQ(list.ShownOfKey(0), -1);

    // The loads are A 50, B 10 and C 30, so an ascending load sort shows B C A and moves A's key
    // to position 2.
    list.SortBy(ServerSortKey::Load);
    EXPECT_TRUE(list.ApplyOrder());
    EXPECT_EQ(ShownNames(), Split("B C A"));
    EXPECT_EQ(list.ShownOfKey(keyOfA), 2);
    EXPECT_EQ(list.KeyOf(2), keyOfA);

    // The same servers shown again are another list: an old key names none of its rows.
    list.Show(Catalogue(servers), QStringLiteral("allopt"), {});
    EXPECT_EQ(list.ShownOfKey(keyOfA), -1);
    // After Clear, ShownRow past the end returns nullptr instead of a row.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.ShownRow(0), nullptr);
    EXPECT_EQ(list.Region(), QStringLiteral("allopt")) << "a new catalogue keeps the region";
}

// ---- Latency -----------------------------------------------------------------------------

TEST_F(ServerListTest, EachRowShowsItsMeasuredPenalisedOrMissingDelay) {
    // The names with FREE in capitals and both Chinese-script free names carry a 100 ms penalty.
    // "free lower case" carries none, so the match depends on case. Loopback and the unparsable
    // address are never probed.
    const QList<Server> servers = {
        {"美国", "Paid", "10.4.0.1"},
        {"美国", "US FREE", "10.4.0.2"},
        {"美国", "免费线路", "10.4.0.3"},
        {"美国", "免費線路", "10.4.0.4"},
        {"美国", "free lower case", "10.4.0.5"},
        {"美国", "Silent", "10.4.0.6"},
        {"美国", "Loopback", "127.0.0.1"},
        {"美国", "Nowhere", "not-an-ip"},
        {"美国", "Never answered yet", "10.4.0.7"},
    };
    list.Show(Catalogue(servers), QStringLiteral("allopt"), {});
    const ServerList::ProbePlan plan = list.PlanProbe();
    EXPECT_TRUE(plan.unprobedRows);
    EXPECT_EQ(plan.addresses, (std::vector<std::uint32_t>{
                                  Ip("10.4.0.1"), Ip("10.4.0.2"), Ip("10.4.0.3"), Ip("10.4.0.4"),
                                  Ip("10.4.0.5"), Ip("10.4.0.6"), Ip("10.4.0.7")}));
    for (const EchoResult& result :
         {Answer("10.4.0.1", 40), Answer("10.4.0.2", 40), Answer("10.4.0.3", 30),
          Answer("10.4.0.4", 1), Answer("10.4.0.5", 20), Silence("10.4.0.6"),
          Answer("10.4.0.6", 0) /* an answer of 0 ms reads as none */}) {
        // Each result names rows it changed. 1000 is the measuring time, in the unit that
        // kLatencyFreshSeconds uses.
        EXPECT_FALSE(list.ApplyResult(result, 1000).empty());
    }
    // figure is what sorting and picking read, with the penalty added. remembered is the measured
    // delay kept in Delays() per address, without it. For example, the second Chinese-script
    // server measures 1 ms and shows 101ms, while 1 is remembered.
    const struct {
        const char* name;
        const char* text;
        std::uint32_t figure;
        std::uint32_t remembered;
    } expected[] = {
        {"Paid", "40ms", 40, 40},
        {"US FREE", "140ms", 140, 40},  // the penalty is shown, the measured delay kept
        {"免费线路", "130ms", 130, 30},
        {"免費線路", "101ms", 101, 1},
        {"free lower case", "20ms", 20, 20},
        {"Silent", "timeout", 0, 0},
        {"Loopback", "timeout", 0, 0},  // never sent an echo
        {"Nowhere", "timeout", 0, 0},
        {"Never answered yet", "", 0, 0},
    };
    for (const auto& e : expected) {
        const int row = RowNamed(e.name);
        ASSERT_GE(row, 0) << e.name;
        EXPECT_EQ(list.LatencyText(row), S(e.text)) << e.name;
        EXPECT_EQ(list.Figure(row), e.figure) << e.name;
        // Rows whose IP does not parse have no address, so 0 stands in for the lookup.
        const std::optional<std::uint32_t>& address = list.Rows()[row].address;
        EXPECT_EQ(address ? list.Delays().Lookup(*address) : 0, e.remembered) << e.name;
    }
}

TEST_F(ServerListTest, AResultGoesToEveryRowOfItsAddressOrNowhere) {
    // "All" lists a server of two regions twice; a region may list one twice too.
    const QList<Server> servers = {
        {"美国", "First", "10.5.0.1"},
        {"美国", "Again", "10.5.0.1"},
        {"日本", "Japan", "10.5.0.2"},
        {"日本", "Japan FREE", "10.5.0.2"},
    };
    list.Show(Catalogue(servers), QStringLiteral("allopt"), {});
    EXPECT_EQ(list.PlanProbe().addresses,
              (std::vector<std::uint32_t>{Ip("10.5.0.1"), Ip("10.5.0.2")}))
        << "each address once";
    // ApplyResult returns the row indices it changed, here both rows of 10.5.0.1.
    EXPECT_EQ(list.ApplyResult(Answer("10.5.0.1", 7), 1000), (std::vector<int>{0, 1}));
    EXPECT_EQ(list.LatencyText(0), QStringLiteral("7ms"));
    EXPECT_EQ(list.LatencyText(1), QStringLiteral("7ms"));
    EXPECT_EQ(list.ApplyResult(Answer("10.5.0.2", 9), 1000), (std::vector<int>{2, 3}));
    EXPECT_EQ(list.LatencyText(2), QStringLiteral("9ms"));
    EXPECT_EQ(list.LatencyText(3), QStringLiteral("109ms")) << "with a free server's penalty";

    list.Show(Catalogue(servers), QStringLiteral("japopt"), {});
    EXPECT_EQ(list.ApplyResult(Answer("10.5.0.2", 5), 1000), (std::vector<int>{0, 1}));
    EXPECT_EQ(list.LatencyText(0), QStringLiteral("5ms"));
    EXPECT_EQ(list.LatencyText(1), QStringLiteral("105ms"));

    // A result of a list shown before reaches no row and is not remembered.
    EXPECT_TRUE(list.ApplyResult(Answer("10.5.0.1", 3), 1000).empty());
    EXPECT_EQ(list.Delays().Lookup(Ip("10.5.0.1")), 7u);
    EXPECT_EQ(list.Figure(0), 5u);

    // Shown without being remembered: the command line's way to give every row its result.
    list.ShowResult(0, Answer("10.5.0.2", 9));
    EXPECT_EQ(list.LatencyText(0), QStringLiteral("9ms"));
    EXPECT_EQ(list.Delays().Lookup(Ip("10.5.0.2")), 5u);
    list.ShowResult(5, Answer("10.5.0.2", 9));  // outside the list: nothing
}

TEST_F(ServerListTest, WhileATunnelIsUpRowsShowTheRememberedDelaysAsMeasured) {
    const QList<Server> servers = {
        {"美国", "A", "10.6.0.1"},
        {"美国", "B FREE", "10.6.0.2"},
        {"美国", "C", "10.6.0.3"},
        {"美国", "D", "host.example"},
    };
    // A and B are measured, C times out, and D has a host name, so it has no address to measure.
    list.Show(Catalogue(servers), QStringLiteral("allopt"), {});
    list.ApplyResult(Answer("10.6.0.1", 12), 1000);
    list.ApplyResult(Answer("10.6.0.2", 40), 1000);
    list.ApplyResult(Silence("10.6.0.3"), 1000);
    EXPECT_EQ(list.LatencyText(1), QStringLiteral("140ms"));

    // Rows show their remembered delays without the free penalty: B FREE shows its measured 40
    // instead of 140. A silent row, and a row without an address, show the time-out text with
    // figure 0.
    list.ShowRememberedDelays();
    const struct {
        const char* text;
        std::uint32_t figure;
    } expected[] = {{"12ms", 12}, {"40ms", 40}, {"timeout", 0}, {"timeout", 0}};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(list.LatencyText(row), S(expected[row].text)) << row;
        EXPECT_EQ(list.Figure(row), expected[row].figure) << row;
    }
}

TEST_F(ServerListTest, FreshFiguresNeedAResultForEveryRowWithinTheLimit) {
    const QList<Server> servers = {
        {"美国", "A", "10.7.0.1"},
        {"美国", "B FREE", "10.7.0.2"},
        {"美国", "C", "10.7.0.3"},
    };
    // The same catalogue is shown again for each case below, so every case starts from empty
    // fastest-list rows.
    const ServerCatalogue catalogue = Catalogue(servers);
    list.Show(catalogue, QStringLiteral("allopt"), {});
    list.ApplyResult(Answer("10.7.0.1", 30), 1000);
    list.ApplyResult(Answer("10.7.0.2", 10), 1000);
    // The oldest result is at 1000 and the newest at 1100. A time-out counts as a result for
    // freshness.
    list.ApplyResult(Silence("10.7.0.3"), 1100);  // a time-out is a result too

    // At 1100 all results are fresh. At 1000 + kLatencyFreshSeconds the oldest is exactly at the
    // limit, and the limit is exclusive, so it is stale. At 1050 C's result lies in the future,
    // which counts as stale too.
    const struct {
        const char* what;
        std::int64_t now;
        bool fresh;
    } cases[] = {
        {"all current", 1100, true},
        {"the oldest at the limit", 1000 + kLatencyFreshSeconds, false},
        {"a clock that went back", 1050, false},
    };
    for (const auto& c : cases) {
        list.Show(catalogue, QStringLiteral("fastestopt"), {});
        // When all results are fresh, the rows take them: A 30 ms, B 10 + 100 = 110, C a time-out.
        // Otherwise no row gets anything.
        EXPECT_EQ(list.TakeFreshFigures(c.now), c.fresh) << c.what;
        EXPECT_EQ(list.LatencyText(0), c.fresh ? QStringLiteral("30ms") : QString()) << c.what;
        EXPECT_EQ(list.Figure(1), c.fresh ? 110u : 0u) << c.what;
        EXPECT_EQ(list.LatencyText(2), c.fresh ? QStringLiteral("timeout") : QString()) << c.what;
    }

    // One row never measured: nothing is taken.
    QList<Server> more = servers;
    // D has no result, so one row without a figure blocks every row from taking one.
    more.append({"美国", "D", "10.7.0.4"});
    list.Show(Catalogue(more), QStringLiteral("allopt"), {});
    EXPECT_FALSE(list.TakeFreshFigures(1100));
    EXPECT_EQ(list.LatencyText(0), QString());
}

// ---- Order and the fastest server ----------------------------------------------------------

// Loads 50, 20, 80, 20 %; "B FREE" shows 100 ms more than it measures.
const QList<Server> kFour = {
    {"美国", "A", "10.8.0.1", "OVPN-UDP=1194", "1", "50"},
    {"美国", "B FREE", "10.8.0.2", "PPTP=1723", "1", "20"},
    {"美国", "C", "10.8.0.3", "OVPN-UDP=1194", "1", "80"},
    {"美国", "D", "10.8.0.4", "L2TP=1701", "1", "20"},
};

// One set of echo results with the shown orders and fastest picks they must produce. Splitting
// turns "" into no pick.
struct Measured {
    const char* what;
    std::vector<EchoResult> results;
    const char* ascending;   // shown names, by latency
    const char* descending;  // shown names, by latency reversed
    const char* fastest;     // for a paid account; "" for none
    const char* fastestFree;
};

TEST_F(ServerListTest, RowsSortByTheShownFigureAndTheFastestIsTheLowestTheAccountMayUse) {
    // Figures with the penalty: A 30, B 5 + 100 = 105, C 10, D 20. A free account may only use the
    // dial-up rows B and D, so it picks D (20) over B (105). In the tie case A, B (10 + 100) and C
    // all show 110. Ascending keeps them in catalogue order, and descending puts D (120) first and
    // then the tie, still in catalogue order.
    const Measured cases[] = {
        {"distinct figures",
         {Answer("10.8.0.1", 30), Answer("10.8.0.2", 5), Answer("10.8.0.3", 10),
          Answer("10.8.0.4", 20)},
         "C D A B_FREE",
         "B_FREE A D C",
         "C",
         "D"},
        {"ties keep the catalogue order, the penalty included",
         {Answer("10.8.0.1", 110), Answer("10.8.0.2", 10), Answer("10.8.0.3", 110),
          Answer("10.8.0.4", 120)},
         "A B_FREE C D",
         "D A B_FREE C",
         "A",
         "B_FREE"},
        {"time-outs last both ways",
         {Silence("10.8.0.1"), Answer("10.8.0.2", 1), Silence("10.8.0.3"), Answer("10.8.0.4", 50)},
         "D B_FREE A C",
         "B_FREE D A C",
         "D",
         "D"},
        {"nobody answered",
         {Silence("10.8.0.1"), Silence("10.8.0.2")},
         "A B_FREE C D",
         "A B_FREE C D",
         "",
         ""},
    };
    for (const Measured& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* account : {"vip", "free"}) {
            const bool free = QLatin1String(account) == QLatin1String("free");
            // Each account gets its own list from the same records, with every result stamped
            // 1000.
            list.Show(Catalogue(kFour, account), QStringLiteral("allopt"), {});
            for (const EchoResult& result : c.results) {
                list.ApplyResult(result, 1000);
            }
            // PickFastest returns a row index, or -1 when no usable row has a figure.
            const int row = list.PickFastest();
            EXPECT_EQ(row < 0 ? QStringList{} : QStringList{list.Rows()[row].name},
                      Split(free ? c.fastestFree : c.fastest))
                << account;
        }
        // The sort runs on the free account's list, which was shown last. Account type does not
        // change figures, so the shown orders are the same for both.
        SortByLatency(false);
        EXPECT_EQ(ShownNames(), Split(c.ascending));
        SortByLatency(true);
        EXPECT_EQ(ShownNames(), Split(c.descending));
    }
}

TEST_F(ServerListTest, TheFastestListSortsByLatencyAndAnEmptyOneHasNoPick) {
    // The load key set before Show does not survive: a fastest list always sorts by latency,
    // ascending.
    list.SortBy(ServerSortKey::Load);
    list.Show(Catalogue(kFour), QStringLiteral("fastestopt"), {});
    EXPECT_EQ(list.Order().Key(), ServerSortKey::Latency);
    EXPECT_FALSE(list.Order().Descending());
    // Only C is measured (4 ms), so it leads the shown list and rows without a figure follow.
    list.ApplyResult(Answer("10.8.0.3", 4), 1000);
    list.ApplyOrder();
    EXPECT_EQ(ShownNames().first(), QStringLiteral("C"));
    EXPECT_EQ(list.PickFastest(), RowNamed("C"));

    // Nothing the account may use: no rows, no pick.
    list.Show(Catalogue({{"美国", "SSH only", "10.8.0.9", "SSH=22"}}), QStringLiteral("fastestopt"),
              {});
    // The single SSH-only server is unusable, so the fastest list has no rows, no pick and nothing
    // to probe.
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.PickFastest(), -1);
    EXPECT_TRUE(list.PlanProbe().addresses.empty());
}

}  // namespace
}  // namespace rideze
