/*
 * Tests UntrustedNetworkRule, which is fed network changes and readiness states and answers
 * whether to start a tunnel, and the parsing and formatting of the auto-connect settings. The rule
 * decides at most once for each move onto a network. A decision that is blocked stays pending
 * until OnReady sees a state that allows it, and a network change or a busy tunnel ends the wait.
 * The settings checks cover the start mode values, the UUID and network name allowlists, and the
 * trusted network list with its byte cap.
 */
#include "core/AutoConnect.h"

#include <gtest/gtest.h>

namespace rideze {
namespace {

// Two well-formed lowercase connection UUIDs; Ready() trusts only kHome, so kCafe counts as
// untrusted.
const QString kHome = QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-1d2e3f4a5b6c");
const QString kCafe = QStringLiteral("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");

using State = UntrustedNetworkRule::State;

// A state in which the rule may connect: enabled, logged in and nothing under way.
State Ready() {
    State s;
    s.enabled = true;
    s.loggedIn = true;
    s.trusted = {kHome};
    return s;
}

TEST(UntrustedNetworkRuleTest, ConnectsOnlyOnAnUntrustedNetworkWithNothingUnderWay) {
    struct Case {
        const char* what;
        QString network;
        State state;
        bool connect;
    };
    State off = Ready();
    off.enabled = false;
    State busy = Ready();
    busy.tunnelBusy = true;
    State upperTrusted = Ready();
    upperTrusted.trusted = {kCafe.toUpper()};
    State nothingTrusted = Ready();
    nothingTrusted.trusted.clear();
    // Trusted UUIDs match without regard to case, as the capitalised kCafe shows. An empty network
    // never connects, and with nothing trusted even kHome is untrusted.
    const Case cases[] = {
        {"untrusted network", kCafe, Ready(), true},
        {"trusted network", kHome, Ready(), false},
        {"trusted, written in capitals", kCafe, upperTrusted, false},
        {"nothing trusted", kHome, nothingTrusted, true},
        {"the user did not ask", kCafe, off, false},
        {"a tunnel is up or being made", kCafe, busy, false},
        {"no network", QString(), Ready(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UntrustedNetworkRule rule;
        EXPECT_EQ(rule.OnNetworkChanged(c.network, c.state), c.connect);
        // After the first answer, whether it connects or not, the network counts as decided, so
        // neither OnReady nor the same network reported again gives a second chance.
        EXPECT_FALSE(rule.OnReady(Ready())) << "decided once for this network";
        EXPECT_FALSE(rule.OnNetworkChanged(c.network, Ready())) << "the same network again";
    }
}

TEST(UntrustedNetworkRuleTest, WaitsForTheLoginAndForTheUserThenDecidesOnce) {
    struct Case {
        const char* what;
        State blocked;
    };
    State beforeLogin = Ready();
    beforeLogin.loggedIn = false;
    State boxOpen = Ready();
    boxOpen.userBusy = true;
    const Case cases[] = {{"before the login", beforeLogin}, {"while a box asks", boxOpen}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UntrustedNetworkRule rule;
        // A missing login or an open box holds the decision back as pending rather than refusing
        // it, and the first OnReady with a ready state then connects once.
        EXPECT_FALSE(rule.OnNetworkChanged(kCafe, c.blocked));
        EXPECT_FALSE(rule.OnReady(c.blocked)) << "still waiting";
        EXPECT_TRUE(rule.Pending());
        EXPECT_TRUE(rule.OnReady(Ready())) << "the wait is over, the network is the same";
        EXPECT_FALSE(rule.Pending());
        EXPECT_FALSE(rule.OnReady(Ready()));

        // Waiting, then the machine moves to a trusted network: nothing is owed any more.
        EXPECT_FALSE(rule.OnNetworkChanged(QString(), Ready()));
        // Losing the network and coming back while blocked makes a new pending decision. Moving on
        // to the trusted kHome cancels it, so the later ready state finds nothing owed.
        EXPECT_FALSE(rule.OnNetworkChanged(kCafe, c.blocked));
        EXPECT_FALSE(rule.OnNetworkChanged(kHome, c.blocked));
        EXPECT_FALSE(rule.OnReady(Ready()));

        // A tunnel the user made meanwhile: the wait ends in nothing.
        EXPECT_FALSE(rule.OnNetworkChanged(kCafe, c.blocked));
        // A busy tunnel when the wait ends settles kCafe, so a ready state right after it still
        // gives nothing.
        State busy = Ready();
        busy.tunnelBusy = true;
        EXPECT_FALSE(rule.OnReady(busy));
        EXPECT_FALSE(rule.OnReady(Ready())) << "that network was decided";
    }
}

TEST(UntrustedNetworkRuleTest, EachMoveToAnUntrustedNetworkIsOneChance) {
    UntrustedNetworkRule rule;
    EXPECT_TRUE(rule.OnNetworkChanged(kCafe, Ready()));
    EXPECT_FALSE(rule.OnNetworkChanged(kCafe, Ready()));
    // An empty network or a different network in between re-arms the chance for kCafe; the same
    // network reported twice in a row does not.
    EXPECT_FALSE(rule.OnNetworkChanged(QString(), Ready()));
    EXPECT_TRUE(rule.OnNetworkChanged(kCafe, Ready())) << "back on it after a gap";
    EXPECT_FALSE(rule.OnNetworkChanged(kHome, Ready()));
    EXPECT_TRUE(rule.OnNetworkChanged(kCafe, Ready()));
}

TEST(AutoConnectSettingsTest, StartConnectTakesOnlyItsThreeValues) {
    const struct {
        QByteArray stored;
        StartConnect mode;
    } cases[] = {
        {"0", StartConnect::Off},  {"1", StartConnect::LastServer}, {"2", StartConnect::Fastest},
        {"", StartConnect::Off},   {"3", StartConnect::Off},        {" 2", StartConnect::Off},
        {"2x", StartConnect::Off}, {"-1", StartConnect::Off},
    };
    // Only the exact texts 0, 1 and 2 map to a mode. Anything else, including empty text, a
    // leading space, trailing letters or -1, falls back to Off.
    for (const auto& c : cases) {
        EXPECT_EQ(StartConnectOf(c.stored), c.mode) << c.stored.constData();
    }
    // Each mode comes back unchanged through StoredStartConnect and then StartConnectOf.
    for (StartConnect mode : {StartConnect::Off, StartConnect::LastServer, StartConnect::Fastest}) {
        EXPECT_EQ(StartConnectOf(StoredStartConnect(mode)), mode);
    }
}

TEST(AutoConnectSettingsTest, UuidsAndNamesPassTheirAllowlists) {
    const struct {
        QString text;
        bool uuid;
    } uuids[] = {
        {kHome, true},
        {kHome.toUpper(), true},
        {QStringLiteral("3f1c2a9e5b7d4e219a0c1d2e3f4a5b6c"), false},
        {kHome + QStringLiteral("0"), false},
        {kHome.left(35), false},
        {QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-1d2e3f4a5b6g"), false},
        {QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c1-d2e3f4a5b6c"), false},
        {QString(), false},
    };
    // A UUID needs the 8-4-4-4-12 hex grouping with dashes in exactly those places, in either
    // case; a missing dash, an extra digit, a g or a misplaced dash fails.
    for (const auto& c : uuids) {
        EXPECT_EQ(IsConnectionUuid(c.text), c.uuid) << c.text.toStdString();
    }
    const struct {
        QString text;
        bool name;
    } names[] = {
        {QStringLiteral("Home Wi-Fi"), true},
        {QStringLiteral("咖啡馆 \U0001F375"), true},
        {QString(kMaxNetworkNameChars, u'a'), true},
        {QString(kMaxNetworkNameChars + 1, u'a'), false},
        {QString(), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("a\tb"), false},
        {QString(QChar(0xD83D)), false},
    };
    // A name may hold any Unicode, including a surrogate pair, up to kMaxNetworkNameChars. Empty
    // text, a newline, a tab and a lone high surrogate fail.
    for (const auto& c : names) {
        EXPECT_EQ(IsNetworkName(c.text), c.name) << c.text.toStdString();
    }
}

TEST(AutoConnectSettingsTest, TrustedNetworksSurviveTheFileAndRefuseWhatFailsTheChecks) {
    const QList<TrustedNetwork> networks = {
        {kHome, QStringLiteral("Home, upstairs = 2")},
        {kCafe, QStringLiteral("咖啡馆")},
    };
    // The damaged cases show each entry as a UUID, a colon and the Base64 of the name, with commas
    // between entries. A name that holds a comma and an equals sign still comes back whole.
    const QByteArray stored = FormatTrustedNetworks(networks);
    EXPECT_FALSE(stored.contains('\n'));
    EXPECT_EQ(ParseTrustedNetworks(stored), networks);
    EXPECT_EQ(TrustedUuids(networks), (QStringList{kHome, kCafe}));

    const QByteArray good = FormatTrustedNetworks({{kHome, QStringLiteral("Home")}});
    const struct {
        const char* what;
        QByteArray stored;
    } damaged[] = {
        {"no name part", kCafe.toLatin1()},
        {"bad uuid", "not-a-uuid:" + QByteArray("Cafe").toBase64()},
        {"name not Base64", kCafe.toLatin1() + ":***"},
        {"name not UTF-8", kCafe.toLatin1() + ':' + QByteArray("\xff\xfe").toBase64()},
        {"name with a line break", kCafe.toLatin1() + ':' + QByteArray("a\nb").toBase64()},
        {"empty name", kCafe.toLatin1() + ':'},
        {"the same uuid again", kHome.toUpper().toLatin1() + ':' + QByteArray("X").toBase64()},
    };
    // Each bad entry after a good one is dropped on its own and the good entry survives; a UUID
    // repeated in capitals counts as a duplicate.
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        EXPECT_EQ(ParseTrustedNetworks(good + ',' + d.stored),
                  (QList<TrustedNetwork>{{kHome, QStringLiteral("Home")}}));
    }
    // Only what the file can give back whole is written.
    QList<TrustedNetwork> many;
    for (int i = 0; i < 40; ++i) {
        many.append({QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-%1").arg(i, 12, 10, QChar(u'0')),
                     QString(20, QChar(u'n'))});
    }
    // Each entry is 36 UUID characters, a colon and 28 Base64 characters for the 20-byte name.
    // Formatting stops at the byte cap, so what parses back is a leading run of the input with no
    // cut-off entry.
    const QByteArray capped = FormatTrustedNetworks(many);
    EXPECT_LE(capped.size(), kMaxTrustedNetworksBytes);
    const QList<TrustedNetwork> back = ParseTrustedNetworks(capped);
    ASSERT_FALSE(back.isEmpty());
    EXPECT_EQ(back, many.mid(0, back.size()));
}

}  // namespace
}  // namespace rideze
