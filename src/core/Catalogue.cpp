/*
 * Turns a login answer's text into the server catalogue and then into list rows. ParseCatalogue
 * splits the answer with SplitAnswer and SplitRecords, reads the account type from the header, and
 * files each record into bucket 0 and at most one region bucket. DescribeRegion then runs
 * DescribeRow on each record of a bucket, indexing row addresses and finding the connected row.
 * DescribeRow parses the record's pairs once and derives the load, flag and protocol fields from
 * them. The refresh functions reuse the login's credentials to POST to the address that answered
 * the login and hand on only a granting answer.
 */
#include "core/Catalogue.h"

#include <array>
#include <climits>
#include <cstring>
#include <iterator>

#include "core/Http.h"
#include "core/Log.h"
#include "core/Login.h"

namespace rideze {

namespace {

// Envelope characters ahead of the account header.
constexpr qsizetype kHeaderStart = 8;

struct RegionMatch {
    const char* option;
    const char16_t* text;  // nullptr for the bucket of every record
};
// Entry i is bucket i; RegionBucketOfRecord tests entries 1..7 in this order, so a record holding
// two region texts joins the earlier one.
constexpr std::array<RegionMatch, kRegionBucketCount> kRegions = {{
    {"allopt", nullptr},
    {"americaopt", u"美国"},
    {"japopt", u"日本"},
    {"hkopt", u"香港"},
    {"Taiwanopt", u"台湾"},
    {"Koreaopt", u"韩国"},
    {"Chinaopt", u"中国"},
    {"Europeopt", u"欧洲"},
}};

struct FlagMatch {
    const char16_t* text;
    const char16_t* image;
};
// Tested in this order; the first text found in the area wins.
constexpr FlagMatch kFlags[] = {
    {u"香港", u"\"hongkong.png\""},     {u"日本", u"\"jpa.png\""},
    {u"韩国", u"\"korea.png\""},        {u"美国", u"\"usa.png\""},
    {u"英国", u"\"uk.png\""},           {u"台湾", u"\"taiwan.png\""},
    {u"电信", u"\"cha.png\""},          {u"联通", u"\"unicom.png\""},
    {u"澳大利亚", u"\"澳大利亚.png\""}, {u"德国", u"\"德国.png\""},
    {u"俄罗斯", u"\"俄罗斯.png\""},     {u"法国", u"\"法国.png\""},
    {u"菲律宾", u"\"菲律宾.png\""},     {u"荷兰", u"\"荷兰.png\""},
    {u"马来西亚", u"\"马来西亚.png\""}, {u"泰国", u"\"泰国.png\""},
    {u"新加坡", u"\"新加坡.png\""},
};

// Returned when no entry of kFlags matches the area.
constexpr char16_t kUnknownFlag[] = u"\"unknown.png\"";

// Control names of a row; DescribeRow drops any protocol offer with one of these names.
const char* const kReservedNames[] = {
    "first_area",    "flag_ico", "serv_name", "serv_desc",  "serv_delay", "last_area",
    "serv_playload", "percent",  "serv_ip",   "serv_allow", "conn_type",  "area",
};

bool IsReservedName(QStringView name) {
    for (const char* reserved : kReservedNames) {
        if (name == QLatin1String(reserved)) {
            return true;
        }
    }
    return false;
}

// Protocol names are plain ASCII words ("OVPN-TCP+"); anything else as a control name could
// collide with lookups or confuse the skin's name handling.
bool IsPlausibleOfferName(QStringView name) {
    // An empty name is rejected, as is a reserved one, before its characters are checked.
    if (name.isEmpty() || IsReservedName(name)) {
        return false;
    }
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                        (u >= u'0' && u <= u'9') || u == u'+' || u == u'-' || u == u'_' ||
                        u == u'.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

AnswerParts SplitAnswer(const QString& answer) {
    AnswerParts parts;
    // Only the first "_" splits; later ones stay in the server list.
    const qsizetype underscore = answer.indexOf(u'_');
    if (underscore < 0) {
        // No "_": the header runs from character 8 to the end and the server list is still the
        // whole text.
        if (answer.size() > kHeaderStart) {
            parts.header = answer.mid(kHeaderStart);
        }
        parts.serverList = answer;
        return parts;
    }
    // Example: "12345678srvtype,free_a;b" has "_" at 20, so the header is "srvtype,free" and the
    // server list "a;b". A "_" before character 8 leaves the header empty.
    if (underscore >= kHeaderStart) {
        parts.header = answer.mid(kHeaderStart, underscore - kHeaderStart);
    }
    parts.serverList = answer.mid(underscore + 1);
    return parts;
}

QString PairValue(QStringView pairs, QStringView key) {
    qsizetype start = 0;
    const qsizetype n = pairs.size();
    // "<=" also visits the empty piece after a trailing "|", where an empty key matches.
    while (start <= n) {
        qsizetype end = pairs.indexOf(u'|', start);
        if (end < 0) {
            end = n;
        }
        const QStringView pair = pairs.mid(start, end - start);
        const qsizetype comma = pair.indexOf(u',');
        // A pair with no "," is all key; when it matches, the value is empty.
        const QStringView pairKey = comma < 0 ? pair : pair.left(comma);
        if (pairKey == key) {
            return comma < 0 ? QString() : pair.mid(comma + 1).toString();
        }
        // Example: "a,1|b,2" with key "b": the first pair ends at 3, the next starts at 4 and
        // gives "2".
        start = end + 1;
    }
    return {};
}

QString AccountTypeOf(QStringView header) {
    return PairValue(header, u"srvtype");
}

QStringList SplitRecords(const QString& serverList) {
    return serverList.split(u';', Qt::KeepEmptyParts);
}

QString RegionOptionName(int bucket) {
    if (bucket < 0 || bucket >= kRegionBucketCount) {
        return {};
    }
    return QString::fromLatin1(kRegions[static_cast<std::size_t>(bucket)].option);
}

int RegionBucketOfOption(QStringView optionName) {
    for (int i = 0; i < kRegionBucketCount; ++i) {
        if (optionName == QLatin1String(kRegions[static_cast<std::size_t>(i)].option)) {
            return i;
        }
    }
    return -1;
}

int RegionBucketOfRecord(QStringView record) {
    for (int i = 1; i < kRegionBucketCount; ++i) {
        if (record.contains(QStringView(kRegions[static_cast<std::size_t>(i)].text))) {
            return i;
        }
    }
    return 0;
}

ServerCatalogue ParseCatalogue(const QString& answer) {
    ServerCatalogue catalogue;
    const AnswerParts parts = SplitAnswer(answer);
    catalogue.accountType = AccountTypeOf(parts.header);
    QStringList records = SplitRecords(parts.serverList);
    // Extra records are cut before any bucket is filled, so every bucket sees the same first
    // kMaxServers records.
    if (records.size() > kMaxServers) {
        WriteLog(QStringLiteral("server list: %1 records; the first %2 are kept")
                     .arg(records.size())
                     .arg(kMaxServers));
        records.resize(kMaxServers);
    }
    catalogue.buckets[0].reserve(records.size());
    for (const QString& record : records) {
        // Every record, empty ones too, goes to bucket 0, so the regional buckets are subsets of
        // it.
        catalogue.buckets[0].append(record);
        if (const int bucket = RegionBucketOfRecord(record); bucket != 0) {
            catalogue.buckets[static_cast<std::size_t>(bucket)].append(record);
        }
    }
    return catalogue;
}

int LeadingNumber(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    long long value = 0;
    // Example: " 12abc" skips the blank, reads 1 then 12 and stops at 'a'.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        // Checking after each digit keeps value within long long, since it exceeds INT_MAX at most
        // tenfold.
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(value);
}

int LoadPercent(QStringView onlineUsers, QStringView maxUsers) {
    if (onlineUsers.isEmpty() || maxUsers.isEmpty()) {
        return 0;
    }
    // Both are at most INT_MAX, so online * 100 fits in long long.
    const long long online = LeadingNumber(onlineUsers);
    const long long max = LeadingNumber(maxUsers);
    if (max == 0) {
        return 0;
    }
    // Example: online "30", max "120" gives 3000 / 120 = 25.
    const long long percent = online * 100 / max;
    return percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
}

QString PercentText(int percent) {
    // Width 3 right-aligns: 7 gives "  7%", 100 gives "100%".
    return QString::asprintf("%3d%%", percent);
}

QString LoadImage(int percent) {
    // Bands are inclusive at the top: 21 is jdt0, 22 is jdt1, and anything above 81 is jdt4.
    if (percent <= 21) {
        return QStringLiteral("jdt0.gif");
    }
    if (percent <= 41) {
        return QStringLiteral("jdt1.gif");
    }
    if (percent <= 61) {
        return QStringLiteral("jdt2.gif");
    }
    if (percent <= 81) {
        return QStringLiteral("jdt3.gif");
    }
    return QStringLiteral("jdt4.gif");
}

QString FlagImage(QStringView area) {
    // Made once: every row of a large catalogue then shares one of these few texts.
    static const auto images = [] {
        std::array<QString, std::size(kFlags) + 1> all;
        for (std::size_t i = 0; i < std::size(kFlags); ++i) {
            all[i] = QString::fromUtf16(kFlags[i].image);
        }
        all.back() = QString::fromUtf16(kUnknownFlag);
        return all;
    }();
    for (std::size_t i = 0; i < std::size(kFlags); ++i) {
        // The first kFlags text contained anywhere in the area wins, so the table order settles
        // areas that hold two texts.
        if (area.contains(QStringView(kFlags[i].text))) {
            return images[i];
        }
    }
    return images.back();
}

QList<ProtocolOffer> ServerProtocols(QStringView connectType) {
    QList<ProtocolOffer> offers;
    qsizetype start = 0;
    const qsizetype n = connectType.size();
    // "<" rather than "<=": a trailing "#" adds no empty entry.
    while (start < n) {
        qsizetype end = connectType.indexOf(u'#', start);
        if (end < 0) {
            end = n;
        }
        const QStringView entry = connectType.mid(start, end - start);
        const qsizetype eq = entry.indexOf(u'=');
        // eq > 0 skips entries with no "=" (eq is -1) and with an empty name (eq is 0). Example:
        // "PPTP=1723#OVPN-UDP+=1194-1200" gives two offers.
        if (eq > 0) {
            offers.append({entry.left(eq).toString(), entry.mid(eq + 1).toString()});
        }
        start = end + 1;
    }
    return offers;
}

QStringList ReservedRowControlNames() {
    QStringList names;
    for (const char* reserved : kReservedNames) {
        names.append(QString::fromLatin1(reserved));
    }
    return names;
}

QString ServerRow::FlagAttributes() const {
    return QStringLiteral(
               "name=\"flag_ico\" float=\"false\" padding=\"10,12,0,0\" width=\"16\" "
               "height=\"12\" bkimage=") +
           flagImage;
}

ServerRow DescribeRow(QStringView record) {
    ServerRow row;
    QStringView online;
    QStringView maxUsers;
    // One pass over the record's pairs; as with PairValue, a key's first pair gives its value.
    const struct {
        const char16_t* key;
        QString* text;
        QStringView* view;
    } fields[] = {
        {u"area", &row.area, nullptr},      {u"nasname", &row.name, nullptr},
        {u"IP", &row.ip, nullptr},          {u"info", &row.info, nullptr},
        {u"allow", &row.allow, nullptr},    {u"connect_type", &row.connectType, nullptr},
        {u"onlineusers", nullptr, &online}, {u"maxusers", nullptr, &maxUsers},
    };
    constexpr std::size_t kFields = std::size(fields);
    std::array<bool, kFields> found{};
    std::size_t left = kFields;
    qsizetype start = 0;
    const qsizetype n = record.size();
    // Stops as soon as all eight keys are found; keys never found leave their field empty and the
    // counts read as 0.
    while (start <= n && left > 0) {
        qsizetype end = record.indexOf(u'|', start);
        if (end < 0) {
            end = n;
        }
        const QStringView pair = record.mid(start, end - start);
        const qsizetype comma = pair.indexOf(u',');
        const QStringView key = comma < 0 ? pair : pair.left(comma);
        const QStringView value = comma < 0 ? QStringView() : pair.mid(comma + 1);
        for (std::size_t i = 0; i < kFields; ++i) {
            // found[i] makes a key's first pair win, as in PairValue.
            if (!found[i] && key == QStringView(fields[i].key)) {
                found[i] = true;
                --left;
                if (fields[i].text != nullptr) {
                    *fields[i].text = value.toString();
                } else {
                    *fields[i].view = value;
                }
                break;
            }
        }
        start = end + 1;
    }
    for (ProtocolOffer& offer : ServerProtocols(row.connectType)) {
        // Filtering here keeps hidden labels from taking a row control's name or an unusual one.
        if (IsPlausibleOfferName(offer.name)) {
            row.offers.append(std::move(offer));
        }
    }
    row.loadPercent = LoadPercent(online, maxUsers);
    row.percentText = PercentText(row.loadPercent);
    row.loadImage = LoadImage(row.loadPercent);
    row.flagImage = FlagImage(row.area);
    row.address = ParseIpv4(row.ip);
    return row;
}

std::optional<std::uint32_t> ParseIpv4(QStringView text) {
    // Strict form only: four decimal parts, no blanks, hex, octal or short forms.
    if (text.size() < 7 || text.size() > 15) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> bytes{};
    int part = 0;
    int digits = 0;
    int value = 0;
    for (const QChar c : text) {
        if (c == u'.') {
            // A dot needs at least one digit before it and at most three dots are allowed, so
            // ".1.2.3" and "1.2.3.4.5" fail.
            if (digits == 0 || part == 3) {
                return std::nullopt;
            }
            bytes[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(value);
            digits = 0;
            value = 0;
        } else if (c >= u'0' && c <= u'9') {
            // No leading zeros: other parsers read "010" as octal, so it has no one meaning.
            if (digits == 3 || (digits == 1 && value == 0)) {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - u'0');
            ++digits;
            if (value > 255) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // Exactly three dots and digits after the last: "1.2.3." fails here.
    if (part != 3 || digits == 0) {
        return std::nullopt;
    }
    bytes[3] = static_cast<std::uint8_t>(value);
    std::uint32_t address = 0;
    std::memcpy(&address, bytes.data(), sizeof address);  // first octet first in memory
    return address;
}

void IndexRowAddress(RowIndexByAddress& index, const ServerRow& row, int rowIndex) {
    if (row.address) {
        // Assigning overwrites, so a later row with the same address replaces the earlier index.
        index[*row.address] = rowIndex;
    }
}

RegionRows DescribeRegion(const QStringList& bucket, const QString& connectedServerName) {
    RegionRows region;
    region.rows.reserve(bucket.size());
    for (const QString& record : bucket) {
        // Taken before the append, so it is the index this row will have.
        const int rowIndex = static_cast<int>(region.rows.size());
        ServerRow row = DescribeRow(record);
        IndexRowAddress(region.indexByAddress, row, rowIndex);
        // An empty name never marks a row, and a later match replaces an earlier one.
        if (!connectedServerName.isEmpty() && row.name == connectedServerName) {
            region.connectedRow = rowIndex;
        }
        region.rows.append(std::move(row));
    }
    return region;
}

CatalogueRefreshRequest CaptureCatalogueRefreshRequest(const ClientSettings& settings,
                                                       const QString& activeLoginUrl,
                                                       const HttpLimits& limits) {
    // Reuses the login's username, password and language, but sends them to the address that
    // answered the login.
    const LoginRequest login = CaptureLoginRequest(settings, limits);
    return {login.username, login.password, login.languageCode, activeLoginUrl, limits};
}

QByteArray BuildCatalogueRefreshBody(const CatalogueRefreshRequest& request) {
    return BuildCredentialFields(request.username, request.password, request.languageCode);
}

bool IsGrantingAnswer(const QString& answer) {
    const qsizetype bar = answer.indexOf(u'|');
    // Only the text before the first "|" is searched: "yes|x" grants, "no|yes" does not, and an
    // answer without "|" never does.
    return bar >= 0 && QStringView(answer).left(bar).contains(u"yes");
}

bool CatalogueRefreshWorker(const CatalogueRefreshRequest& request,
                            const std::function<void(QString answer)>& post) {
    // The worker uses its own session holder, so it shares no connection state with the window
    // thread.
    SessionHolder holder;
    QString answer;
    const int result =
        PostForm(holder, request.url, BuildCatalogueRefreshBody(request), answer, request.limits);
    // A nonzero PostForm result, a non-granting answer or an empty `post` all end here with
    // nothing handed on.
    if (result != 0 || !IsGrantingAnswer(answer) || !post) {
        return false;
    }
    post(std::move(answer));
    return true;
}

}  // namespace rideze
