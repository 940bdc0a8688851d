// What status says of a tunnel's time and traffic: the JSON for programs, the lines for people,
// in the machine's time zone with its offset.

#include <time.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>
#include <optional>

#include "CliApp.h"

namespace rideze::cli {
namespace {

// Sets TZ for one test and puts the old one back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
        : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ")) {
        qputenv("TZ", zone);
        // tzset makes the C library reread TZ at once; without it the conversions could keep the
        // zone they loaded before.
        tzset();
    }
    ~TimeZone() {
        // had_ tells an unset TZ from an empty one, so the variable is removed again rather than
        // left set to an empty value.
        if (had_) {
            qputenv("TZ", old_);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_;
    QByteArray old_;
};

// 2027-01-15T08:00:00Z.
constexpr qint64 kSinceMs = 1800000000000;

// kSinceMs is 08:00 UTC, so Shanghai (+8) gives 16:00, New York in January (-5) gives 03:00, and
// Kolkata (+5:30) gives 13:30, which checks an offset with minutes.
TEST(StatusDetailsTest, TheConnectionTimeCarriesTheLocalOffset) {
    const struct {
        const char* zone;
        const char* text;
    } cases[] = {
        {"Asia/Shanghai", "2027-01-15T16:00:00+08:00"},
        {"America/New_York", "2027-01-15T03:00:00-05:00"},
        {"Asia/Kolkata", "2027-01-15T13:30:00+05:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The guard lives inside the loop, so TZ is put back after each case, before the next zone
        // is set.
        const TimeZone zone(c.zone);
        EXPECT_EQ(TimeWithOffset(kSinceMs).toStdString(), c.text);
        QJsonObject json;
        QStringList lines;
        // With no traffic details, only the connection time is described: one line and no byte
        // keys.
        DescribeTunnelDetails(kSinceMs, std::nullopt, json, lines);
        EXPECT_EQ(json.value(QStringLiteral("connected_since")).toString().toStdString(), c.text);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(QLatin1String(c.text))) << lines[0].toStdString();
        EXPECT_FALSE(json.contains(QStringLiteral("bytes_received")));
    }
}

TEST(StatusDetailsTest, TrafficShowsTotalsAndOnlyTheRatesTheServiceKnows) {
    const TimeZone zone("UTC");
    struct Case {
        const char* what;
        TunnelDetails details;
        qint64 jsonReceived;
        QJsonValue jsonRate;
        const char* receivedLine;  // the end of the line
    };
    // 1536 bytes divided by 1024 gives "1.5 KB", and 2048 per second gives "2.0 KB/s".
    const Case cases[] = {
        {"one reading: no rate",
         {kSinceMs, 1536, 300, std::nullopt, std::nullopt},
         1536,
         QJsonValue(QJsonValue::Null),
         "1.5 KB"},
        {"a watched reading",
         {kSinceMs, 1536, 300, 2048, 0},
         1536,
         QJsonValue(qint64{2048}),
         "1.5 KB (2.0 KB/s)"},
        {"a count past what JSON holds exactly stops at its largest",
         {kSinceMs, ~quint64{0}, 0, std::nullopt, std::nullopt},
         (qint64{1} << 53) - 1,
         QJsonValue(QJsonValue::Null),
         "16.0 EB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject json;
        QStringList lines;
        // A connection time of 0 leaves connected_since out, so the two lines are the received and
        // sent traffic.
        DescribeTunnelDetails(0, c.details, json, lines);
        EXPECT_FALSE(json.contains(QStringLiteral("connected_since")));
        EXPECT_EQ(json.value(QStringLiteral("bytes_received")).toInteger(), c.jsonReceived);
        EXPECT_EQ(json.value(QStringLiteral("bytes_sent")).toInteger(),
                  static_cast<qint64>(c.details.sent));
        // A missing key would read as Undefined, so comparing with Null checks that an unknown
        // rate is written as an explicit null.
        EXPECT_EQ(json.value(QStringLiteral("rate_received")), c.jsonRate);
        ASSERT_TRUE(json.contains(QStringLiteral("rate_sent")));
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[0].endsWith(QLatin1String(c.receivedLine))) << lines[0].toStdString();
        EXPECT_FALSE(lines[1].isEmpty());
    }
}

}  // namespace
}  // namespace rideze::cli
