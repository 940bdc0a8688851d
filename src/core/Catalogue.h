#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/HttpObjects.h"
#include "core/Settings.h"

namespace rideze {

// The server catalogue carried by a successful login answer, and the window-free half of the
// server list: parsing, region buckets, the description of one list row, the address index and
// the background refresh. The main window owns these and turns rows into controls.
//
// Answer layout: 8 envelope characters, the account header up to the first "_", then the
// server records separated by ";". Header and records are "key,value" pairs joined by "|".

// ---- Answer text --------------------------------------------------------------------------

struct AnswerParts {
    QString header;      // from character 8 up to the first "_" (empty when undefined)
    QString serverList;  // after the first "_"; the whole text when it has none
};
AnswerParts SplitAnswer(const QString& answer);

// The value of `key` in a "key,value|key,value" text: the first pair whose key is exactly
// `key` (a key counts only at the start of a pair, so a value or a longer key that merely
// contains it is never taken for it). The value runs from after the pair's first "," to the
// next "|" or the end. Empty when no pair has the key.
QString PairValue(QStringView pairs, QStringView key);

// The header's "srvtype" value; "free" marks a free account.
QString AccountTypeOf(QStringView header);
inline bool IsFreeAccountType(const QString& accountType) {
    return accountType == QLatin1String("free");
}

// Every piece between ";" is a record, empty pieces included (they make empty rows).
QStringList SplitRecords(const QString& serverList);

// ---- Region buckets -----------------------------------------------------------------------

inline constexpr int kRegionBucketCount = 8;

// Region option control of bucket 0..7 ("allopt", "americaopt", …).
QString RegionOptionName(int bucket);
// Bucket of a region option control name, -1 for a name that is no region option.
int RegionBucketOfOption(QStringView optionName);
// The one further bucket (1..7) a record joins besides bucket 0, or 0 when its text names no
// region. The whole record is searched; the first match text in bucket order wins.
int RegionBucketOfRecord(QStringView record);

// The most records one answer gives; the rest are dropped (and logged once). No service has
// that many servers, and each becomes a row and a probe target.
inline constexpr int kMaxServers = 10000;

struct ServerCatalogue {
    QString accountType;
    std::array<QStringList, kRegionBucketCount> buckets;

    bool IsFreeAccount() const { return IsFreeAccountType(accountType); }
};
ServerCatalogue ParseCatalogue(const QString& answer);

// ---- Load and flag ------------------------------------------------------------------------

// Decimal text read as its leading digits ("12abc" -> 12); no digits (empty, "-3", "x") -> 0.
// Saturates instead of overflowing.
int LeadingNumber(QStringView text);
// onlineusers * 100 / maxusers (integer division); 0 when either text is empty or maxusers
// reads as 0. Can exceed 100; saturates at INT_MAX.
int LoadPercent(QStringView onlineUsers, QStringView maxUsers);
QString PercentText(int percent);  // "%3d%%"
QString LoadImage(int percent);    // "jdt0.gif" … "jdt4.gif"
// Flag image for an area text, with its own double quotes ("\"usa.png\""), or "\"unknown.png\"".
QString FlagImage(QStringView area);

// ---- Protocol offers ----------------------------------------------------------------------

struct ProtocolOffer {
    QString name;   // "PPTP", "OVPN-UDP+", …
    QString value;  // port text: "1723" or "1194-1200"
};
// "NAME=VALUE#NAME=VALUE…" in offer order (the first is the server's default). An entry
// without "=" or with an empty name is skipped.
QList<ProtocolOffer> ServerProtocols(QStringView connectType);

// ---- One list row -------------------------------------------------------------------------

// Attribute texts of the row's controls, exactly as the skin expects them.
namespace row_attributes {
inline constexpr char kRow[] = "height=\"35\" ";
inline constexpr char kBody[] = "float=\"false\" ";
inline constexpr char kFirstArea[] = "name=\"first_area\" float=\"false\" width=\"150\" ";
inline constexpr char kName[] =
    "textcolor=\"#FF666666\" font=\"2\" align=\"left\" textpadding=\"13,12,0,0\"";
inline constexpr char kDesc[] =
    "textcolor=\"#FF666666\" float=\"false\" width=\"310\" align=\"left\" "
    "textpadding=\"10,12,0,0\" font=\"2\" ";
inline constexpr char kDelay[] =
    "align=\"left\" textcolor=\"#FF666666\" textpadding=\"0,12,0,0\" width=\"95\" font=\"2\" ";
inline constexpr char kLastArea[] = "name=\"last_area\" float=\"false\" width=\"245\" ";
inline constexpr char kLoadBox[] =
    "float=\"false\" inset=\"0,2,0,2\" align=\"center\" height=\"11\" padding=\"0,12,0,0\" "
    "width=\"50\"";
inline constexpr char kLoadBar[] = "align=\"center\"";
inline constexpr char kPercent[] =
    "align=\"left\" textcolor=\"#FF666666\" textpadding=\"2,0,0,0\" textpadding=\"0,12,0,0\" "
    "font=\"2\" ";
// Row colours: applied to "serv_name", "serv_desc", "serv_delay" and "percent".
inline constexpr char kPlainColours[] = "textcolor=\"#FF666666\" font=\"2\"";
inline constexpr char kHighlightColours[] = "textcolor=\"#FF699400\" font=\"2\"";
}  // namespace row_attributes

// Names of the row's controls that the window and later lookups rely on.
QStringList ReservedRowControlNames();

// Everything the window needs to build one row. Only constants and the flag image (one of a
// fixed set of names) ever go into attribute texts; every value read from the record travels
// as a control text or name, which the toolkit never parses as markup, so a value with quotes
// cannot add attributes.
struct ServerRow {
    QString area;
    QString name;  // "nasname": "serv_name" text
    QString ip;    // "serv_ip" text
    QString info;  // "serv_desc" text
    QString allow;
    QString connectType;          // "conn_type" text
    QList<ProtocolOffer> offers;  // hidden labels named NAME with text VALUE, in order
    int loadPercent = 0;          // progress value (0..100 range of the bar; may exceed it)
    QString percentText;          // "percent" text
    QString loadImage;            // progress foreground image
    QString flagImage;            // quoted, see FlagImage
    std::optional<std::uint32_t> address;  // network byte order; none when ip is no IPv4

    // A row without an address is never probed and can never be connected.
    bool IsUsable() const { return address.has_value(); }
    // The "flag_ico" attribute list with the flag image filled in.
    QString FlagAttributes() const;
};
// Hidden labels whose name would shadow or break a row control ("area", "serv_ip", …, or a
// name with characters no protocol has) are left out of `offers`.
ServerRow DescribeRow(QStringView record);

// "a.b.c.d", four decimal numbers 0-255 without leading zeros, as the 32-bit value the socket
// calls take (network byte order in memory). nullopt for anything else.
std::optional<std::uint32_t> ParseIpv4(QStringView text);

// Address of a shown row -> its index in "serverlist"; a later row with the same address wins.
using RowIndexByAddress = std::map<std::uint32_t, int>;
// Records the row's address; a row without one gets no entry.
void IndexRowAddress(RowIndexByAddress& index, const ServerRow& row, int rowIndex);

// The rows of one region as the list shows them: one per record in bucket order, the address
// index of those rows, and the row of the connected server (the last row whose name equals a
// non-empty `connectedServerName`, -1 when none).
struct RegionRows {
    QList<ServerRow> rows;
    RowIndexByAddress indexByAddress;
    int connectedRow = -1;
};
RegionRows DescribeRegion(const QStringList& bucket, const QString& connectedServerName);

// ---- Background refresh -------------------------------------------------------------------

// Posted to the main window when a refreshed answer is ready (WM_USER + 2).
inline constexpr unsigned kCatalogueRefreshedMessage = 1026;

// What the refresh sends, captured on the window thread (the settings are not locked).
struct CatalogueRefreshRequest {
    QByteArray username;
    QByteArray password;  // in clear; only its digest is sent
    QString languageCode;
    QString url;  // the login address that answered the login (LoginResults::ActiveUrl)
    HttpLimits limits;
};
CatalogueRefreshRequest CaptureCatalogueRefreshRequest(const ClientSettings& settings,
                                                       const QString& activeLoginUrl,
                                                       const HttpLimits& limits);

// "username=U&password=MD5HEX&version=2014&locale=L": the login body without its source.
QByteArray BuildCatalogueRefreshBody(const CatalogueRefreshRequest& request);

// Whether an answer may replace the catalogue: it holds a "|" and its verdict contains "yes".
bool IsGrantingAnswer(const QString& answer);

// The worker's procedure: POSTs to request.url and, for a granting answer, hands the
// whole answer to `post`, which the window implements by posting message 1026 with the text
// captured in the posted call (so the text crosses threads by value, never shared). Anything
// else is dropped silently. Returns whether `post` was called. Blocks; run it on a worker:
//   StartWorker([post, r = CaptureCatalogueRefreshRequest(…)] { CatalogueRefreshWorker(r, post);
//   });
bool CatalogueRefreshWorker(const CatalogueRefreshRequest& request,
                            const std::function<void(QString answer)>& post);

}  // namespace rideze
