// The login answer as the client reads it: the verdict, the account header and the server
// records, each record's row. Every record lands in bucket 0 and in at most one region; a row
// takes its address only from a strict dotted IPv4 text, its offers only with plain names, and
// its attribute text only from the fixed flag images.
#include <QSet>
#include <QStringList>

#include "FuzzEnvironment.h"
#include "FuzzSupport.h"
#include "core/Catalogue.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {

// Rows described per input: enough to reach every path, few enough to stay fast.
constexpr qsizetype kRowsPerInput = 64;

QString Dotted(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

bool PlainOfferName(const QString& name) {
    static const QStringList reserved = ReservedRowControlNames();
    if (name.isEmpty() || reserved.contains(name)) {
        return false;
    }
    for (const QChar c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'+' && c != u'-' && c != u'_' &&
            c != u'.') {
            return false;
        }
    }
    return true;
}

void CheckRow(const ServerRow& row, QStringView record) {
    // A pair's value never runs past its "|".
    for (const QString* v :
         {&row.area, &row.name, &row.ip, &row.info, &row.allow, &row.connectType}) {
        FUZZ_CHECK(!v->contains(u'|') && record.contains(*v));
    }
    if (row.address) {
        FUZZ_CHECK(Dotted(*row.address) == row.ip);
    }
    for (const ProtocolOffer& offer : row.offers) {
        FUZZ_CHECK(PlainOfferName(offer.name) && !offer.value.contains(u'#'));
    }
    FUZZ_CHECK(row.loadPercent >= 0);
    FUZZ_CHECK(row.percentText == QString::asprintf("%3d%%", row.loadPercent));
    FUZZ_CHECK(row.loadImage.size() == 8 && row.loadImage.startsWith(QLatin1String("jdt")));
    // The flag image is one quoted file name from the fixed set: no quote inside.
    FUZZ_CHECK(row.flagImage.size() > 2 && row.flagImage.startsWith(u'"') &&
               row.flagImage.endsWith(u'"') && row.flagImage.count(u'"') == 2);
    FUZZ_CHECK(row.FlagAttributes().endsWith(row.flagImage));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Environment::Get();  // the log of a long answer goes to a temporary folder
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The answer arrives as UTF-8 text.
    const QString answer = QString::fromUtf8(Bytes(data, size));

    const bool granting = IsGrantingAnswer(answer);
    const qsizetype bar = answer.indexOf(u'|');
    FUZZ_CHECK(granting == (bar >= 0 && answer.left(bar).contains(QLatin1String("yes"))));

    const AnswerParts parts = SplitAnswer(answer);
    FUZZ_CHECK(!parts.header.contains(u'_') && answer.contains(parts.serverList));
    const ServerCatalogue catalogue = ParseCatalogue(answer);
    FUZZ_CHECK(catalogue.accountType == PairValue(parts.header, u"srvtype"));
    FUZZ_CHECK(!catalogue.accountType.contains(u'|'));

    QStringList records = SplitRecords(parts.serverList);
    if (records.size() > kMaxServers) {
        records.resize(kMaxServers);
    }
    FUZZ_CHECK(catalogue.buckets[0] == records);
    qsizetype inRegions = 0;
    for (int bucket = 1; bucket < kRegionBucketCount; ++bucket) {
        for (const QString& record : catalogue.buckets[static_cast<std::size_t>(bucket)]) {
            FUZZ_CHECK(RegionBucketOfRecord(record) == bucket);
        }
        inRegions += catalogue.buckets[static_cast<std::size_t>(bucket)].size();
        FUZZ_CHECK(RegionBucketOfOption(RegionOptionName(bucket)) == bucket);
    }
    FUZZ_CHECK(inRegions <= records.size());

    for (const QStringList& bucket : catalogue.buckets) {
        const QStringList shown = bucket.mid(0, kRowsPerInput);
        const QString connected = shown.isEmpty() ? QString() : DescribeRow(shown.last()).name;
        const RegionRows region = DescribeRegion(shown, connected);
        FUZZ_CHECK(region.rows.size() == shown.size());
        QSet<std::uint32_t> addresses;
        int lastConnected = -1;
        for (qsizetype i = 0; i < region.rows.size(); ++i) {
            const ServerRow& row = region.rows[i];
            CheckRow(row, shown[i]);
            if (row.address) {
                addresses.insert(*row.address);
                // The index keeps the last row of an address.
                const auto at = region.indexByAddress.find(*row.address);
                FUZZ_CHECK(at != region.indexByAddress.end() && at->second >= i);
            }
            if (!connected.isEmpty() && row.name == connected) {
                lastConnected = static_cast<int>(i);
            }
        }
        FUZZ_CHECK(region.indexByAddress.size() == static_cast<std::size_t>(addresses.size()));
        FUZZ_CHECK(region.connectedRow == lastConnected);
    }
    return 0;
}
