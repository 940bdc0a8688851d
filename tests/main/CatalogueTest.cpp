/*
 * Table-driven checks of the catalogue parser and of what the server-list window is built from. A
 * login answer is split into a header and a server list, and the account type is read from the
 * header. The list is cut into records at ";", each record's "key,value" pairs are read, and every
 * record is sorted into the all-servers bucket plus at most one region bucket. A record becomes a
 * ServerRow with load percent, bar image, flag image, filtered protocol offers and a strict IPv4
 * address. Rows are then indexed by address, and a region's rows are searched for the connected
 * server. Each case streams its input into the failure message, so a failing row names itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QStringList>
#include <climits>
#include <cstdint>

#include "core/Catalogue.h"

namespace rideze {
namespace {

// Builds from UTF-8 so the non-ASCII area and name texts compare as stored.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// ---- Answer envelope and header -----------------------------------------------------------

TEST(CatalogueAnswer, SplitsHeaderAndServerList) {
    struct Case {
        const char* answer;
        const char* header;
        const char* serverList;
    };
    // By these cases the header starts at character 8, right after the eight-character envelope,
    // and runs to the first "_". The server list is whatever follows that "_". In the first case
    // the "_" sits at index 24, so the header is characters 8 to 23.
    const Case cases[] = {
        {"yes|0000srvtype,free|x,1_area,a;area,b", "srvtype,free|x,1", "area,a;area,b"},
        // No "_": header to the end, the whole text read as the server list.
        {"yes|0000srvtype,vip", "srvtype,vip", "yes|0000srvtype,vip"},
        // Shorter than 8 characters: no header.
        {"yes|0", "", "yes|0"},
        {"yes|_ab", "", "ab"},
        // "_" before character 8: no header, the list still starts after it.
        {"ye_s|0000srvtype,free", "", "s|0000srvtype,free"},
        // "_" exactly at character 8.
        {"yes|0000_rec", "", "rec"},
        {"", "", ""},
        // Only the first "_" splits; "connect_type" keeps its underscore.
        {"yes|0000h,1_connect_type,PPTP=1", "h,1", "connect_type,PPTP=1"},
    };
    for (const Case& c : cases) {
        const AnswerParts parts = SplitAnswer(S(c.answer));
        EXPECT_EQ(parts.header, S(c.header)) << c.answer;
        EXPECT_EQ(parts.serverList, S(c.serverList)) << c.answer;
    }
}

TEST(CatalogueAnswer, ReadsAccountType) {
    struct Case {
        const char* header;
        const char* type;
        bool free;
    };
    // The account type is the value of the first pair whose key is exactly "srvtype" at the start
    // of a "|"-separated pair. Only a value of exactly "free", in lower case, counts as a free
    // account.
    const Case cases[] = {
        {"srvtype,free", "free", true},
        {"uid,7|srvtype,free|days,3", "free", true},
        {"srvtype,vip", "vip", false},
        {"srvtype,freeplus", "freeplus", false},
        {"srvtype,Free", "Free", false},
        {"srvtype,", "", false},
        {"srvtype", "", false},
        {"uid,7", "", false},
        {"", "", false},
        // A key only counts at the start of a pair.
        {"note,srvtype,free|srvtype,vip", "vip", false},
        {"oldsrvtype,free|srvtype,vip", "vip", false},
    };
    for (const Case& c : cases) {
        const QString type = AccountTypeOf(S(c.header));
        EXPECT_EQ(type, S(c.type)) << c.header;
        EXPECT_EQ(IsFreeAccountType(type), c.free) << c.header;
    }
}

TEST(CatalogueRecord, PairValueMatchesKeysAtPairStartOnly) {
    struct Case {
        const char* record;
        const char* key;
        const char* value;
    };
    // PairValue finds a key only as a whole name at the start of a pair, and the value runs from
    // the first "," to the next "|". A missing key, a missing comma or empty input all give an
    // empty text.
    const Case cases[] = {
        {"area,日本|nasname,Tokyo|IP,10.0.0.1", "IP", "10.0.0.1"},
        {"area,日本|nasname,Tokyo|IP,10.0.0.1", "area", "日本"},
        {"area,日本|nasname,Tokyo|IP,10.0.0.1", "nasname", "Tokyo"},
        // A name holding the key text before the key's own pair.
        {"nasname,VIP-Tokyo|IP,10.0.0.1", "IP", "10.0.0.1"},
        {"nasname,VIP|area,日本|IP,10.0.0.1", "IP", "10.0.0.1"},
        {"info,VIP,Tokyo|IP,10.0.0.1", "IP", "10.0.0.1"},
        {"info,see area,x|area,美国", "area", "美国"},
        // A longer key that starts with the key is another key.
        {"IPv6,::1|IP,10.0.0.1", "IP", "10.0.0.1"},
        {"maxusers2,9|maxusers,100", "maxusers", "100"},
        // Values run to the next "|" and may hold ",".
        {"info,fast, cheap|IP,1.2.3.4", "info", "fast, cheap"},
        {"IP,", "IP", ""},
        {"IP,|info,x", "IP", ""},
        {"IP", "IP", ""},
        {"info,x", "IP", ""},
        {"", "IP", ""},
        {"|||", "IP", ""},
        // The first pair with the key wins.
        {"IP,1.1.1.1|IP,2.2.2.2", "IP", "1.1.1.1"},
        // Keys are case-sensitive.
        {"ip,1.1.1.1|IP,2.2.2.2", "IP", "2.2.2.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairValue(S(c.record), S(c.key)), S(c.value)) << c.record << " / " << c.key;
    }
}

TEST(CatalogueRecord, EveryPieceIsARecord) {
    struct Case {
        const char* list;
        QStringList records;
    };
    // Every ";" cuts, and empty pieces are kept: n separators give n+1 records, so even "" gives
    // one empty record.
    const Case cases[] = {
        {"a;b", {"a", "b"}}, {"a;b;", {"a", "b", ""}}, {"a;;b", {"a", "", "b"}}, {";", {"", ""}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitRecords(S(c.list)), c.records) << c.list;
    }
}

// ---- Region buckets -----------------------------------------------------------------------

TEST(CatalogueRegions, RecordJoinsFirstMatchingBucket) {
    struct Case {
        const char* record;
        int bucket;
    };
    // Bucket 0 means no region matched, and 1 to 7 are the region buckets. The regions are tried
    // in a fixed order over the whole record text, info included, and the first one found wins, so
    // a record never lands in two region buckets.
    const Case cases[] = {
        {"area,美国|nasname,LA", 1},
        {"area,日本|nasname,Tokyo", 2},
        {"area,香港|nasname,HK", 3},
        {"area,台湾|nasname,TP", 4},
        {"area,韩国|nasname,Seoul", 5},
        {"area,中国电信|nasname,SH", 6},
        {"area,欧洲|nasname,FR", 7},
        // The whole record is searched, not only the area.
        {"area,德国|info,经美国中转", 1},
        // Japan is tested before China; never two region buckets.
        {"area,日本|info,中国直连", 2},
        {"area,中国|info,日本线路", 2},
        {"area,香港|info,韩国 台湾", 3},
        {"area,德国|nasname,Berlin", 0},
        {"area,火星", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegionBucketOfRecord(S(c.record)), c.bucket) << c.record;
    }
}

TEST(CatalogueRegions, OptionNamesMapToBuckets) {
    // Option names are indexed by bucket, with "allopt" at 0 for the list of every server.
    const char* const names[] = {"allopt",    "americaopt", "japopt",   "hkopt",
                                 "Taiwanopt", "Koreaopt",   "Chinaopt", "Europeopt"};
    for (int i = 0; i < kRegionBucketCount; ++i) {
        EXPECT_EQ(RegionOptionName(i), QString::fromLatin1(names[i]));
        EXPECT_EQ(RegionBucketOfOption(QString::fromLatin1(names[i])), i);
    }
    // Option names must match exactly, case and blanks included; anything else maps to -1.
    for (const char* unknown : {"", "ALLOPT", "taiwanopt", "serverlist", "allopt "}) {
        EXPECT_EQ(RegionBucketOfOption(QString::fromLatin1(unknown)), -1) << unknown;
    }
    // Indices outside 0 to kRegionBucketCount-1 give a null text rather than a name.
    EXPECT_EQ(RegionOptionName(-1), QString());
    EXPECT_EQ(RegionOptionName(kRegionBucketCount), QString());
}

// All kMaxServers+5 records are Japanese, so bucket 0 and bucket 2 both fill up.
TEST(CatalogueRegions, AnAnswerOfTooManyServersKeepsTheFirstTenThousand) {
    QString list;
    for (int i = 0; i < kMaxServers + 5; ++i) {
        list += QStringLiteral("area,日本|nasname,N%1;").arg(i);
    }
    // The "_" after the header makes the loop's text the whole server list.
    const ServerCatalogue catalogue = ParseCatalogue(S("yes|0000srvtype,vip|uid,1_") + list);
    ASSERT_EQ(catalogue.buckets[0].size(), kMaxServers);
    // The last record kept is number kMaxServers-1, so the surplus is cut from the end and the
    // earlier records survive in text order.
    EXPECT_EQ(PairValue(catalogue.buckets[0].last(), u"nasname"),
              QStringLiteral("N%1").arg(kMaxServers - 1));
    EXPECT_EQ(catalogue.buckets[2].size(), kMaxServers);
}

TEST(CatalogueRegions, ParseFillsBucketsInTextOrder) {
    // Five records, counting the empty one made by ";;". Record B names two regions but joins only
    // the first one tried.
    const QString answer =
        S("yes|0000srvtype,free|uid,1_"
          "area,美国|nasname,A;area,日本|info,中国|nasname,B;area,德国|nasname,C;;"
          "area,美国|nasname,D");
    const ServerCatalogue catalogue = ParseCatalogue(answer);
    EXPECT_TRUE(catalogue.IsFreeAccount());
    const QStringList all = catalogue.buckets[0];
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(PairValue(all[0], u"nasname"), QStringLiteral("A"));
    // The empty record is still a row of the full list, at its place in the text.
    EXPECT_EQ(all[3], QString());
    // Region buckets keep text order: A and D, the first and fifth records.
    EXPECT_EQ(catalogue.buckets[1], (QStringList{all[0], all[4]}));
    EXPECT_EQ(catalogue.buckets[2], QStringList{all[1]});
    for (int i = 3; i < kRegionBucketCount; ++i) {
        EXPECT_TRUE(catalogue.buckets[static_cast<std::size_t>(i)].isEmpty()) << i;
    }
}

TEST(CatalogueRegions, OddAnswersStillGiveRecords) {
    struct Case {
        const char* answer;
        const char* accountType;
        qsizetype records;
    };
    // Odd answers never give zero records, because splitting always yields at least one piece.
    // Without "_" the header runs to the end, so the type's value stops at no "|" and takes in
    // ";area,日本".
    const Case cases[] = {
        {"", "", 1},
        {"_", "", 1},
        {"yes|0000_;", "", 2},
        {"yes|0000srvtype,vip_;;", "vip", 3},
        // Without "_" the header runs to the end and the envelope starts the first record.
        {"yes|0000srvtype,vip;area,日本", "vip;area,日本", 2},
        {"no", "", 1},
    };
    for (const Case& c : cases) {
        const ServerCatalogue catalogue = ParseCatalogue(S(c.answer));
        EXPECT_EQ(catalogue.accountType, S(c.accountType)) << c.answer;
        EXPECT_EQ(catalogue.buckets[0].size(), c.records) << c.answer;
    }
}

// ---- Load, percent text, images -----------------------------------------------------------

TEST(CatalogueLoad, PercentTextAndImage) {
    struct Case {
        const char* online;
        const char* max;
        int percent;
        const char* text;
        const char* image;
    };
    // The percent is online*100/max with integer truncation: 43*100/200 gives 21. The bar image is
    // jdt0 up to 21, jdt1 for 22 to 41, jdt2 for 42 to 61, jdt3 for 62 to 81 and jdt4 from 82 up.
    // The text right-aligns the number in three characters before "%", so 5 gives "  5%" and wider
    // numbers are not padded. A zero, negative or unreadable count gives 0. Counts too big for int
    // saturate, so a huge count over 1 gives INT_MAX, while two equal huge counts still give 100.
    const Case cases[] = {
        {"43", "200", 21, " 21%", "jdt0.gif"},
        {"44", "200", 22, " 22%", "jdt1.gif"},
        {"41", "100", 41, " 41%", "jdt1.gif"},
        {"42", "100", 42, " 42%", "jdt2.gif"},
        {"61", "100", 61, " 61%", "jdt2.gif"},
        {"62", "100", 62, " 62%", "jdt3.gif"},
        {"81", "100", 81, " 81%", "jdt3.gif"},
        {"82", "100", 82, " 82%", "jdt4.gif"},
        {"100", "100", 100, "100%", "jdt4.gif"},
        {"300", "200", 150, "150%", "jdt4.gif"},
        {"5000", "10", 50000, "50000%", "jdt4.gif"},
        {"1", "3", 33, " 33%", "jdt1.gif"},
        {"5", "100", 5, "  5%", "jdt0.gif"},
        {"0", "100", 0, "  0%", "jdt0.gif"},
        // Bad input: maxusers 0, empty, non-numeric and negative counts read as 0.
        {"10", "0", 0, "  0%", "jdt0.gif"},
        {"", "100", 0, "  0%", "jdt0.gif"},
        {"10", "", 0, "  0%", "jdt0.gif"},
        {"abc", "100", 0, "  0%", "jdt0.gif"},
        {"50", "abc", 0, "  0%", "jdt0.gif"},
        {"-50", "100", 0, "  0%", "jdt0.gif"},
        {"50", "-100", 0, "  0%", "jdt0.gif"},
        // Leading digits only.
        {"50users", "100x", 50, " 50%", "jdt2.gif"},
        {"12.9", "100", 12, " 12%", "jdt0.gif"},
        // Huge counts saturate instead of overflowing.
        {"99999999999999999999", "1", INT_MAX, "2147483647%", "jdt4.gif"},
        {"99999999999999999999", "99999999999999999999", 100, "100%", "jdt4.gif"},
    };
    for (const Case& c : cases) {
        const int p = LoadPercent(S(c.online), S(c.max));
        EXPECT_EQ(p, c.percent) << c.online << "/" << c.max;
        EXPECT_EQ(PercentText(p), S(c.text)) << c.online << "/" << c.max;
        EXPECT_EQ(LoadImage(p), S(c.image)) << c.online << "/" << c.max;
    }
}

// ---- Flags --------------------------------------------------------------------------------

TEST(CatalogueFlags, AreaPicksFirstFlagInTableOrder) {
    struct Case {
        const char* area;
        const char* image;
    };
    // The result keeps its surrounding double quotes. A fixed table is walked in order and its
    // first entry found anywhere in the area wins: "韩国日本" gives jpa.png because Japan stands
    // before Korea in the table. Anything unmatched gives unknown.png, an area holding quote marks
    // included.
    const Case cases[] = {
        {"香港", "\"hongkong.png\""},
        {"日本", "\"jpa.png\""},
        {"韩国", "\"korea.png\""},
        {"美国", "\"usa.png\""},
        {"英国", "\"uk.png\""},
        {"台湾", "\"taiwan.png\""},
        {"电信", "\"cha.png\""},
        {"联通", "\"unicom.png\""},
        {"澳大利亚", "\"澳大利亚.png\""},
        {"德国", "\"德国.png\""},
        {"俄罗斯", "\"俄罗斯.png\""},
        {"法国", "\"法国.png\""},
        {"菲律宾", "\"菲律宾.png\""},
        {"荷兰", "\"荷兰.png\""},
        {"马来西亚", "\"马来西亚.png\""},
        {"泰国", "\"泰国.png\""},
        {"新加坡", "\"新加坡.png\""},
        // Anywhere in the area text; earlier table entries win whatever the text order.
        {"中国香港", "\"hongkong.png\""},
        {"韩国日本", "\"jpa.png\""},
        {"美国电信", "\"usa.png\""},
        {"中国电信", "\"cha.png\""},
        {"联通台湾", "\"taiwan.png\""},
        // None of them.
        {"中国", "\"unknown.png\""},
        {"欧洲", "\"unknown.png\""},
        {"Japan", "\"unknown.png\""},
        {"", "\"unknown.png\""},
        {"\" bkimage=\"x.png", "\"unknown.png\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FlagImage(S(c.area)), S(c.image)) << c.area;
    }
}

// ---- Protocol offers ----------------------------------------------------------------------

TEST(CatalogueProtocols, SplitsOffersInOrder) {
    using Offers = QList<ProtocolOffer>;
    struct Case {
        const char* connectType;
        std::vector<std::pair<const char*, const char*>> offers;
    };
    // Entries are cut at "#" and each one at its first "=", so a value may itself hold "=". Empty
    // entries, entries with an empty name and entries without "=" are dropped, and order is kept.
    const Case cases[] = {
        {"PPTP=1723#OVPN-UDP=1194-1200#OVPN-TCP+=443",
         {{"PPTP", "1723"}, {"OVPN-UDP", "1194-1200"}, {"OVPN-TCP+", "443"}}},
        {"L2TP=1701", {{"L2TP", "1701"}}},
        {"IPSEC=", {{"IPSEC", ""}}},
        {"", {}},
        {"#", {}},
        {"PPTP=1723#", {{"PPTP", "1723"}}},
        {"PPTP=1723##L2TP=1701", {{"PPTP", "1723"}, {"L2TP", "1701"}}},
        // Entries without a name or without "=" are skipped.
        {"=1723#PPTP", {}},
        {"PPTP#L2TP=1701", {{"L2TP", "1701"}}},
        {"A=1=2", {{"A", "1=2"}}},
    };
    for (const Case& c : cases) {
        const Offers offers = ServerProtocols(S(c.connectType));
        // ASSERT stops the case before the loop could index past the end of a short result.
        ASSERT_EQ(offers.size(), static_cast<qsizetype>(c.offers.size())) << c.connectType;
        for (std::size_t i = 0; i < c.offers.size(); ++i) {
            EXPECT_EQ(offers[static_cast<qsizetype>(i)].name, S(c.offers[i].first));
            EXPECT_EQ(offers[static_cast<qsizetype>(i)].value, S(c.offers[i].second));
        }
    }
}

// ---- Rows ---------------------------------------------------------------------------------

TEST(CatalogueRows, DescribesAWellFormedRecord) {
    const ServerRow row =
        DescribeRow(S("area,日本|nasname,Tokyo 1|IP,10.1.2.3|info,游戏线路|allow,1|onlineusers,43|"
                      "maxusers,200|connect_type,PPTP=1723#OVPN-UDP=1194-1200"));
    EXPECT_EQ(row.area, S("日本"));
    EXPECT_EQ(row.name, S("Tokyo 1"));
    EXPECT_EQ(row.ip, S("10.1.2.3"));
    EXPECT_EQ(row.info, S("游戏线路"));
    EXPECT_EQ(row.allow, S("1"));
    EXPECT_EQ(row.connectType, S("PPTP=1723#OVPN-UDP=1194-1200"));
    ASSERT_EQ(row.offers.size(), 2);
    EXPECT_EQ(row.offers[1].name, S("OVPN-UDP"));
    // 43 of 200 users: 4300/200 = 21, hence " 21%" and the jdt0 bar.
    EXPECT_EQ(row.loadPercent, 21);
    EXPECT_EQ(row.percentText, S(" 21%"));
    EXPECT_EQ(row.loadImage, S("jdt0.gif"));
    EXPECT_EQ(row.flagImage, S("\"jpa.png\""));
    // FlagAttributes puts fixed layout attributes before bkimage, whose quotes come from flagImage
    // itself.
    EXPECT_EQ(row.FlagAttributes(),
              S("name=\"flag_ico\" float=\"false\" padding=\"10,12,0,0\" width=\"16\" "
                "height=\"12\" bkimage=\"jpa.png\""));
    // A row is usable only with a strict IPv4 address. The address is kept in network byte order,
    // the same value inet_pton writes into s_addr.
    ASSERT_TRUE(row.IsUsable());
    in_addr expected{};
    ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &expected), 1);
    EXPECT_EQ(*row.address, expected.s_addr);
}

TEST(CatalogueRows, EmptyRecordGivesEmptyUnusableRow) {
    // Records without readable values fall back to the defaults: empty texts, the unknown flag, 0%
    // and the first bar image. With no address a row is never usable.
    for (const char* record : {"", "|", "nothing here", "IP,|nasname,"}) {
        const ServerRow row = DescribeRow(S(record));
        EXPECT_TRUE(row.name.isEmpty()) << record;
        EXPECT_TRUE(row.info.isEmpty()) << record;
        EXPECT_TRUE(row.ip.isEmpty()) << record;
        EXPECT_TRUE(row.offers.isEmpty()) << record;
        EXPECT_EQ(row.flagImage, S("\"unknown.png\"")) << record;
        EXPECT_EQ(row.loadPercent, 0) << record;
        EXPECT_EQ(row.percentText, S("  0%")) << record;
        EXPECT_EQ(row.loadImage, S("jdt0.gif")) << record;
        EXPECT_FALSE(row.IsUsable()) << record;
    }
}

TEST(CatalogueRows, AttributeTextsAreTheSkinsOwn) {
    // Trailing blanks belong to the texts.
    EXPECT_STREQ(row_attributes::kRow, "height=\"35\" ");
    EXPECT_STREQ(row_attributes::kBody, "float=\"false\" ");
    EXPECT_STREQ(row_attributes::kFirstArea, "name=\"first_area\" float=\"false\" width=\"150\" ");
    EXPECT_STREQ(row_attributes::kName,
                 "textcolor=\"#FF666666\" font=\"2\" align=\"left\" textpadding=\"13,12,0,0\"");
    EXPECT_STREQ(row_attributes::kDesc,
                 "textcolor=\"#FF666666\" float=\"false\" width=\"310\" align=\"left\" "
                 "textpadding=\"10,12,0,0\" font=\"2\" ");
    EXPECT_STREQ(row_attributes::kDelay,
                 "align=\"left\" textcolor=\"#FF666666\" textpadding=\"0,12,0,0\" width=\"95\" "
                 "font=\"2\" ");
    EXPECT_STREQ(row_attributes::kLastArea, "name=\"last_area\" float=\"false\" width=\"245\" ");
    EXPECT_STREQ(row_attributes::kLoadBox,
                 "float=\"false\" inset=\"0,2,0,2\" align=\"center\" height=\"11\" "
                 "padding=\"0,12,0,0\" width=\"50\"");
    EXPECT_STREQ(row_attributes::kLoadBar, "align=\"center\"");
    EXPECT_STREQ(row_attributes::kPercent,
                 "align=\"left\" textcolor=\"#FF666666\" textpadding=\"2,0,0,0\" "
                 "textpadding=\"0,12,0,0\" font=\"2\" ");
    EXPECT_STREQ(row_attributes::kPlainColours, "textcolor=\"#FF666666\" font=\"2\"");
    EXPECT_STREQ(row_attributes::kHighlightColours, "textcolor=\"#FF699400\" font=\"2\"");
}

TEST(CatalogueRows, RecordValuesCannotInjectAttributes) {
    // A value holding double quotes and text shaped like attributes, spliced into every field the
    // row reads.
    const QString attack = S("x\" textcolor=\"#FFFF0000\" visible=\"false");
    const QString record = S("area,日本") + attack + S("|nasname,") + attack + S("|info,") +
                           attack + S("|IP,") + attack + S("|connect_type,PPTP") + attack +
                           S("=1#L2TP=1") + attack;
    const ServerRow row = DescribeRow(record);
    // Values stay plain texts for control texts; the flag is still one of the fixed images.
    EXPECT_EQ(row.name, attack);
    EXPECT_EQ(row.info, attack);
    EXPECT_EQ(row.flagImage, S("\"jpa.png\""));
    // Six attributes with two quote marks each make 12, so no quote from the record reaches the
    // flag's attribute text.
    EXPECT_EQ(row.FlagAttributes().count(u'"'), 12);
    // The IP value is not a strict dotted IPv4 text, so the row cannot be used.
    EXPECT_FALSE(row.IsUsable());
    // An offer name that is no plausible protocol name never becomes a control name.
    ASSERT_EQ(row.offers.size(), 1);
    // The PPTP entry is cut at the "=" inside the quoted text, which leaves a name holding a quote
    // and blanks. That offer is dropped, so L2TP becomes the first offer kept.
    EXPECT_EQ(row.offers[0].name, S("L2TP"));
    // "#" ends the value; the rest ("FFFF0000\" visible") is no protocol name either.
    EXPECT_EQ(row.offers[0].value, S("1x\" textcolor=\""));
}

TEST(CatalogueRows, OfferNamesNeverShadowRowControls) {
    QString connectType;
    // Every reserved control name is offered as a protocol; none may become an offer, or its value
    // would overwrite a row control of the same name.
    for (const QString& reserved : ReservedRowControlNames()) {
        connectType += reserved + S("=1#");
    }
    // Names with a blank, non-ASCII letters or "<" are dropped too; PPTP and OVPN-TCP+ pass, "+"
    // included.
    connectType += S("PPTP=1723#OVPN-TCP+=443#bad name=1#名字=2#a<b=3");
    const ServerRow row = DescribeRow(S("connect_type,") + connectType);
    ASSERT_EQ(row.offers.size(), 2);
    EXPECT_EQ(row.offers[0].name, S("PPTP"));
    EXPECT_EQ(row.offers[1].name, S("OVPN-TCP+"));
    // The full offer list is still kept as the "conn_type" text.
    EXPECT_EQ(row.connectType, connectType);
    // At least these row control names are reserved; ReservedRowControlNames may hold more.
    for (const char* name : {"area", "serv_ip", "serv_name", "percent", "conn_type"}) {
        EXPECT_TRUE(ReservedRowControlNames().contains(S(name))) << name;
    }
}

// ---- Addresses ----------------------------------------------------------------------------

TEST(CatalogueAddresses, ParsesOnlyStrictDottedIpv4) {
    // Each accepted text must give the same 32-bit value as inet_pton.
    for (const char* good :
         {"0.0.0.0", "1.2.3.4", "10.0.0.1", "192.168.100.200", "255.255.255.255", "127.0.0.1"}) {
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, good, &expected), 1) << good;
        const auto address = ParseIpv4(S(good));
        ASSERT_TRUE(address.has_value()) << good;
        EXPECT_EQ(*address, expected.s_addr) << good;
    }
    // Rejected: blanks, leading zeros, hex, too few or too many parts, octets over 255, suffixes,
    // host names, IPv6 and a full-width digit.
    for (const char* bad :
         {"",         "1.2.3",      "1.2.3.4.5",  "256.1.1.1",    "1.2.3.256", " 1.2.3.4",
          "1.2.3.4 ", "0x1.2.3.4",  "1..2.3",     ".1.2.3",       "1.2.3.",    "1.2.3.4/24",
          "01.2.3.4", "1.2.3.0004", "1000.1.1.1", "host.example", "1",         "::1",
          "１.2.3.4", "timeout"}) {
        EXPECT_FALSE(ParseIpv4(S(bad)).has_value()) << bad;
    }
}

TEST(CatalogueAddresses, IndexKeepsLaterRowAndSkipsUnusable) {
    const QStringList records = {S("IP,10.0.0.1|nasname,a"), S("IP,10.0.0.2|nasname,b"),
                                 S("IP,10.0.0.1|nasname,c"), S("IP,not-an-ip|nasname,d"),
                                 S("nasname,e")};
    RowIndexByAddress index;
    for (int i = 0; i < records.size(); ++i) {
        // The row index is the record's position; a later row with the same address overwrites the
        // earlier entry.
        IndexRowAddress(index, DescribeRow(records[i]), i);
    }
    ASSERT_EQ(index.size(), 2U);
    // Row 2 replaced row 0 for the shared address, and the unusable rows made no entries.
    EXPECT_EQ(index.at(*ParseIpv4(u"10.0.0.1")), 2);
    EXPECT_EQ(index.at(*ParseIpv4(u"10.0.0.2")), 1);
}

TEST(CatalogueAddresses, RegionRowsFindTheConnectedServer) {
    // Rows 1 and 3 share the name B; row 3's address is bad, and row 2 is empty.
    const QStringList bucket = {S("nasname,A|IP,10.0.0.1"), S("nasname,B|IP,10.0.0.2"), S(""),
                                S("nasname,B|IP,bad"), S("nasname,C|IP,10.0.0.1")};
    struct Case {
        const char* connected;
        int row;
    };
    // The connected row is found by exact, case-sensitive name, and the later row with that name
    // wins even when its address is bad. An empty name matches nothing, although row 2's name is
    // empty.
    const Case cases[] = {{"", -1}, {"A", 0}, {"B", 3}, {"C", 4}, {"a", -1}, {"Z", -1}};
    for (const Case& c : cases) {
        const RegionRows region = DescribeRegion(bucket, S(c.connected));
        // One row per record, the empty record included, so row positions match the bucket.
        ASSERT_EQ(region.rows.size(), bucket.size());
        EXPECT_EQ(region.connectedRow, c.row) << c.connected;
        EXPECT_EQ(region.rows[2].name, QString());
        // 10.0.0.1 twice: the later row; the bad address and the empty row get no entry.
        ASSERT_EQ(region.indexByAddress.size(), 2U);
        EXPECT_EQ(region.indexByAddress.at(*ParseIpv4(u"10.0.0.1")), 4);
        EXPECT_EQ(region.indexByAddress.at(*ParseIpv4(u"10.0.0.2")), 1);
    }
    // An empty bucket gives no rows, no index and -1, even for a name that is given.
    const RegionRows empty = DescribeRegion({}, S("A"));
    EXPECT_TRUE(empty.rows.isEmpty());
    EXPECT_TRUE(empty.indexByAddress.empty());
    EXPECT_EQ(empty.connectedRow, -1);
}

// ---- Volume -------------------------------------------------------------------------------

TEST(CatalogueVolume, TenThousandRecords) {
    constexpr int kRecords = 10000;
    QString answer = S("yes|0000srvtype,vip_");
    // 160 characters per record leaves room for the text built below, so appending does not keep
    // reallocating.
    answer.reserve(kRecords * 160);
    // Eight areas in turn: "中国" fills a region bucket while "火星" matches none, so each of the
    // seven region buckets gets 10000/8 = 1250 records.
    const char* const areas[] = {"美国", "日本", "香港", "台湾", "韩国", "中国", "欧洲", "火星"};
    for (int i = 0; i < kRecords; ++i) {
        if (i > 0) {
            answer += u';';
        }
        // The address 10.(i/256%256).(i%256).1 is unique for every i below 65536, so all 10000
        // rows go into the index.
        answer += S("area,") + S(areas[i % 8]) + S("|nasname,node") + QString::number(i) +
                  S("|IP,10.") + QString::number(i / 256 % 256) + u'.' + QString::number(i % 256) +
                  S(".1|info,x|allow,1|onlineusers,") + QString::number(i % 300) +
                  S("|maxusers,200|connect_type,PPTP=1723");
    }
    const ServerCatalogue catalogue = ParseCatalogue(answer);
    ASSERT_EQ(catalogue.buckets[0].size(), kRecords);
    for (int b = 1; b < kRegionBucketCount; ++b) {
        EXPECT_EQ(catalogue.buckets[static_cast<std::size_t>(b)].size(), kRecords / 8) << b;
    }
    RowIndexByAddress index;
    int row = 0;
    for (const QString& record : catalogue.buckets[0]) {
        IndexRowAddress(index, DescribeRow(record), row++);
    }
    EXPECT_EQ(index.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(DescribeRow(catalogue.buckets[0].last()).name, S("node9999"));
}

}  // namespace
}  // namespace rideze
