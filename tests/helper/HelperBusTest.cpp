// The root service's interface is one file, data/helper/net.rideze.Helper1.xml: the running
// service exports exactly what it says, every member name the callers use is in it, and the
// typed calls the window program and the command line share read the service's answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QXmlStreamReader>
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engines/bus/HelperBus.h"
#include "engines/remote/HelperCalls.h"
#include "support/AppFixture.h"
#include "support/EventsUntil.h"
#include "support/NetnsFixture.h"
#include "support/PrivateBus.h"

namespace rideze {
namespace {

using test::EventsUntil;
using test::RunCommand;

// One interface of an introspection document: its members' names, and each member with its
// arguments on one line ("method State(out i, out s tunnelAddress, out u ownerUid)"), sorted.
// Annotations and comments do not count.
struct Interface {
    // Names of the interface's methods; a name declared twice collapses to one here.
    std::set<std::string> methods;
    // Names of the interface's signals.
    std::set<std::string> signalNames;
    // One line per method, signal or property, with its arguments; sorted once reading ends.
    std::vector<std::string> members;
};

// The interface `name` of `xml`; nullopt with `error` when the document is not well-formed
// or has no such interface.
std::optional<Interface> ReadInterface(const QByteArray& xml, const QString& name,
                                       std::string& error) {
    // A single pass over the XML stream, keeping the member being read in kind, member and
    // arguments.
    QXmlStreamReader reader(xml);
    std::optional<Interface> found;
    bool inside = false;
    QString kind;  // the member being read: method, signal or property
    QString member;
    QStringList arguments;
    while (!reader.atEnd()) {
        reader.readNext();
        const QString element = reader.name().toString();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.isStartElement() && element == QLatin1String("interface")) {
            // Each interface start element decides whether the elements that follow are read.
            // Another interface with the same name emplaces a fresh, empty Interface.
            inside = attributes.value(QLatin1String("name")) == name;
            if (inside) {
                found.emplace();
            }
        } else if (reader.isEndElement() && element == QLatin1String("interface")) {
            inside = false;
        } else if (!inside) {
            // Elements outside the wanted interface are skipped.
            continue;
        } else if (reader.isStartElement() &&
                   (element == QLatin1String("method") || element == QLatin1String("signal") ||
                    element == QLatin1String("property"))) {
            kind = element;
            member = attributes.value(QLatin1String("name")).toString();
            arguments.clear();
            if (kind == QLatin1String("method")) {
                found->methods.insert(member.toStdString());
            } else if (kind == QLatin1String("signal")) {
                found->signalNames.insert(member.toStdString());
            } else {
                // A property has no arg children, so its type and access become its one argument.
                // Properties land only in members, which lets the names test catch them by size.
                arguments << attributes.value(QLatin1String("type")).toString() + QLatin1Char(' ') +
                                 attributes.value(QLatin1String("access")).toString();
            }
        } else if (reader.isStartElement() && element == QLatin1String("arg")) {
            // A signal's arguments go out, a method's come in, unless they say otherwise.
            QString direction = attributes.value(QLatin1String("direction")).toString();
            // Signal arguments without a direction default to out; method arguments default to in.
            if (direction.isEmpty()) {
                direction =
                    kind == QLatin1String("signal") ? QStringLiteral("out") : QStringLiteral("in");
            }
            // trimmed() drops the trailing space of an unnamed argument. A method arg of type "i"
            // with no name becomes "in i".
            arguments << (direction + QLatin1Char(' ') +
                          attributes.value(QLatin1String("type")).toString() + QLatin1Char(' ') +
                          attributes.value(QLatin1String("name")).toString())
                             .trimmed();
        } else if (reader.isEndElement() && element == kind) {
            // Annotations and other children never match kind, so only the member's own end
            // element lands here. This gives a line such as "method State(out i, out s
            // tunnelAddress, out u ownerUid)".
            found->members.push_back((kind + QLatin1Char(' ') + member + QLatin1Char('(') +
                                      arguments.join(QLatin1String(", ")) + QLatin1Char(')'))
                                         .toStdString());
            // Clearing kind keeps a later end element of the same name from pushing the member
            // again.
            kind.clear();
        }
    }
    // Checked after the loop so both malformed XML and a document that ends early are reported,
    // with the line reached.
    if (reader.hasError()) {
        error = "not well-formed: " + reader.errorString().toStdString() + " at line " +
                std::to_string(reader.lineNumber());
        return std::nullopt;
    }
    if (!found) {
        error = "no interface " + name.toStdString();
        return std::nullopt;
    }
    // Sorting makes the comparison independent of declaration order and gives set_difference the
    // sorted input it needs.
    std::sort(found->members.begin(), found->members.end());
    return found;
}

// A file that cannot be opened yields an empty array. ReadInterface then returns nullopt with its
// error rather than an Interface.
QByteArray InterfaceFile() {
    QFile file(QStringLiteral(RIDEZE_HELPER_INTERFACE));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// N is deduced from the array reference, so the callers' name tables are passed without a separate
// count.
template <std::size_t N>
std::set<std::string> Names(const char* const (&names)[N]) {
    return std::set<std::string>(std::begin(names), std::end(names));
}

TEST(HelperBusNamesTest, TheInterfaceFileHasEveryMemberTheCallersNameAndNoOther) {
    std::string error;
    const std::optional<Interface> file =
        ReadInterface(InterfaceFile(), QString::fromLatin1(helperbus::kInterface), error);
    ASSERT_TRUE(file) << RIDEZE_HELPER_INTERFACE << ": " << error;
    // The callers' tables must match the file in both directions: no name missing and none extra.
    EXPECT_EQ(Names(helperbus::kMethods), file->methods);
    EXPECT_EQ(Names(helperbus::kSignals), file->signalNames);
    // members keeps every declaration, while the two sets collapse duplicates and omit properties.
    // Any difference in size points to one of those.
    EXPECT_EQ(file->members.size(), file->methods.size() + file->signalNames.size())
        << "a member named twice, or a property";
}

// State's answers as the bus delivers them: the reading takes only what the service sends.
TEST(HelperStateTest, AnAnswerIsReadOnlyWhenItIsOneTheServiceGives) {
    // The call is only a template for createReply and createErrorReply; nothing is sent on a bus.
    const QDBusMessage call = HelperCall(helperbus::kMethodState);
    struct Case {
        const char* what;
        QList<QVariant> values;
        std::optional<helperbus::TunnelState> state;  // nullopt: not readable
    };
    const QString server = QStringLiteral("192.0.2.7");
    const int ovpnTcp = WireValue(Protocol::OvpnTcp);
    const int none = WireValue(Protocol::None);
    // Seven values are the current reply: state, address, owner, kill switch, protocol, route mode
    // and server. Four values are the older reply without the request.
    const Case cases[] = {
        // What the service sends now: the request to the owner, nothing of it to others.
        {"connected, with its request",
         {2, QStringLiteral("10.8.0.6"), 1000u, false, ovpnTcp, 1, server},
         helperbus::TunnelState::Connected},
        {"connecting, with its request",
         {1, QString(), 1000u, true, ovpnTcp, 2, server},
         helperbus::TunnelState::Connecting},
        {"another user's, told nothing",
         {2, QString(), 0u, false, none, -1, QString()},
         helperbus::TunnelState::Connected},
        {"idle, told nothing",
         {0, QString(), 0u, true, none, -1, QString()},
         helperbus::TunnelState::Idle},
        {"a request while idle", {0, QString(), 0u, false, ovpnTcp, 1, server}, std::nullopt},
        {"a protocol without an engine", {2, QString(), 0u, false, 7, 1, server}, std::nullopt},
        {"a protocol past the table", {2, QString(), 0u, false, 42, 1, server}, std::nullopt},
        {"a negative protocol", {2, QString(), 0u, false, -1, -1, QString()}, std::nullopt},
        {"a route mode past the last", {2, QString(), 0u, false, ovpnTcp, 3, server}, std::nullopt},
        {"no route mode with a protocol",
         {2, QString(), 0u, false, ovpnTcp, -1, server},
         std::nullopt},
        {"a server that is a name",
         {2, QString(), 0u, false, ovpnTcp, 1, QStringLiteral("vpn.example")},
         std::nullopt},
        {"a server with a path",
         {2, QString(), 0u, false, ovpnTcp, 1, QStringLiteral("192.0.2.7/../x")},
         std::nullopt},
        {"no server with a protocol",
         {2, QString(), 0u, false, ovpnTcp, 1, QString()},
         std::nullopt},
        {"a server without a protocol", {2, QString(), 0u, false, none, -1, server}, std::nullopt},
        {"a route mode without a protocol",
         {2, QString(), 0u, false, none, 1, QString()},
         std::nullopt},
        {"the protocol as unsigned", {2, QString(), 0u, false, 3u, 1, server}, std::nullopt},
        {"the server as bytes",
         {2, QString(), 0u, false, ovpnTcp, 1, server.toLatin1()},
         std::nullopt},
        {"six values", {2, QString(), 0u, false, ovpnTcp, 1}, std::nullopt},
        {"eight values", {2, QString(), 0u, false, ovpnTcp, 1, server, 0}, std::nullopt},
        // A service from before the request was told: four values, nothing of the request.
        {"idle", {0, QString(), 0u, false}, helperbus::TunnelState::Idle},
        {"idle with the kill switch", {0, QString(), 0u, true}, helperbus::TunnelState::Idle},
        {"connecting", {1, QString(), 1000u, true}, helperbus::TunnelState::Connecting},
        {"connected",
         {2, QStringLiteral("10.8.0.6"), 1000u, false},
         helperbus::TunnelState::Connected},
        {"another user's, as the service tells it",
         {2, QString(), 0u, false},
         helperbus::TunnelState::Connected},
        {"disconnecting",
         {3, QStringLiteral("10.8.0.6"), 0u, false},
         helperbus::TunnelState::Disconnecting},
        {"reconnecting",
         {4, QStringLiteral("10.8.0.6"), 1000u, true},
         helperbus::TunnelState::Reconnecting},
        {"a state past the last", {5, QString(), 0u, false}, std::nullopt},
        {"a negative state", {-1, QString(), 0u, false}, std::nullopt},
        {"an address that is not dotted IPv4",
         {2, QStringLiteral("10.8.0"), 0u, false},
         std::nullopt},
        {"the state as unsigned", {2u, QString(), 0u, false}, std::nullopt},
        {"the owner as signed", {2, QString(), 0, false}, std::nullopt},
        {"the address as bytes", {2, QByteArray("10.8.0.6"), 0u, false}, std::nullopt},
        {"the kill switch as a number", {0, QString(), 0u, 1}, std::nullopt},
        {"an argument short", {2, QString(), 0u}, std::nullopt},
        {"an argument too many", {2, QString(), 0u, false, 0u}, std::nullopt},
        {"no arguments", {}, std::nullopt},
    };
    // Each case runs through HelperStateOf exactly as a bus reply would.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HelperStateReply reply = HelperStateOf(call.createReply(c.values));
        // Unreadable values are not a failure; they only leave tunnel empty. Failed() is kept for
        // error replies.
        EXPECT_FALSE(reply.Failed());
        ASSERT_EQ(reply.tunnel.has_value(), c.state.has_value());
        if (c.state) {
            EXPECT_EQ(reply.tunnel->state, *c.state);
            EXPECT_EQ(reply.tunnel->tunnelAddress, c.values[1].toString());
            EXPECT_EQ(reply.tunnel->ownerUid, c.values[2].toUInt());
            EXPECT_EQ(reply.tunnel->killSwitch, c.values[3].toBool());
            TunnelAsked asked;
            // The expected request is the default TunnelAsked for four-value replies and for
            // protocol None. Otherwise it is OvpnTcp with the case's route mode and server.
            if (c.values.size() == 7 && c.values[4].toInt() != none) {
                asked = {Protocol::OvpnTcp, c.values[5].toInt(), server, {}};
            }
            EXPECT_EQ(reply.tunnel->asked, asked);
        }
    }

    // A refusal keeps the service's own error name, which the callers tell apart.
    const HelperStateReply refused = HelperStateOf(call.createErrorReply(
        QString::fromLatin1(helperbus::kErrorNotOwner), QStringLiteral("not yours")));
    EXPECT_TRUE(refused.Failed());
    EXPECT_FALSE(refused.tunnel);
    EXPECT_EQ(refused.error.name(), QLatin1String(helperbus::kErrorNotOwner));
    EXPECT_EQ(refused.error.message(), QStringLiteral("not yours"));
}

TEST(TunnelDetailsTest, DetailsAreReadOnlyInTheShapeAndRangesTheServiceSends) {
    // A millisecond timestamp that fits only in a 64-bit signed value.
    const qlonglong since = 1800000000000;
    // The sentinel the service sends for a rate not yet measured; it reads back as nullopt.
    const qlonglong unknown = helperbus::kRateUnknown;
    struct Case {
        const char* what;
        QList<QVariant> values;
        std::optional<TunnelDetails> details;  // nullopt: not readable
    };
    // Each field must arrive with its exact D-Bus type: signed 64-bit time and rates, unsigned
    // 64-bit counters. A time below zero or a rate below the sentinel is refused.
    const Case cases[] = {
        {"a watched reading",
         {since, qulonglong{5000}, qulonglong{300}, qlonglong{1000}, qlonglong{0}},
         TunnelDetails{since, 5000, 300, 1000, 0}},
        {"rates not known yet",
         {since, qulonglong{5000}, qulonglong{300}, unknown, unknown},
         TunnelDetails{since, 5000, 300, std::nullopt, std::nullopt}},
        {"a tunnel still being made",
         {qlonglong{0}, qulonglong{0}, qulonglong{0}, unknown, unknown},
         TunnelDetails{0, 0, 0, std::nullopt, std::nullopt}},
        {"the largest counters",
         {since, ~qulonglong{0}, ~qulonglong{0}, unknown, unknown},
         TunnelDetails{since, ~quint64{0}, ~quint64{0}, std::nullopt, std::nullopt}},
        {"a time before the epoch",
         {qlonglong{-5}, qulonglong{0}, qulonglong{0}, unknown, unknown},
         std::nullopt},
        {"a rate below unknown",
         {since, qulonglong{0}, qulonglong{0}, qlonglong{-2}, unknown},
         std::nullopt},
        {"the counters as signed",
         {since, qlonglong{5000}, qulonglong{300}, unknown, unknown},
         std::nullopt},
        {"the rates as unsigned",
         {since, qulonglong{5000}, qulonglong{300}, qulonglong{1}, unknown},
         std::nullopt},
        {"the time as 32 bits",
         {int{1}, qulonglong{5000}, qulonglong{300}, unknown, unknown},
         std::nullopt},
        {"a value short", {since, qulonglong{5000}, qulonglong{300}, unknown}, std::nullopt},
        {"a value too many",
         {since, qulonglong{5000}, qulonglong{300}, unknown, unknown, unknown},
         std::nullopt},
        {"no values", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads the raw argument list directly, with no message around it.
        const std::optional<TunnelDetails> got = TunnelDetailsOf(c.values);
        ASSERT_EQ(got.has_value(), c.details.has_value());
        if (got) {
            EXPECT_EQ(got->connectedSinceMs, c.details->connectedSinceMs);
            EXPECT_EQ(got->received, c.details->received);
            EXPECT_EQ(got->sent, c.details->sent);
            EXPECT_EQ(got->receivedPerSecond, c.details->receivedPerSecond);
            EXPECT_EQ(got->sentPerSecond, c.details->sentPerSecond);
        }
    }
}

// rideze-helper on a private bus, in a network namespace of the test's own (its start looks
// for a packet filter a predecessor left).
class HelperBusTest : public test::AppFixture {
protected:
    void SetUp() override {
        // Any reason the namespace cannot be made skips the test instead of failing it.
        const std::string why = test::NetnsUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // The name includes the process id, so concurrent runs do not collide. A leftover of the
        // same name is deleted first, and that result is ignored.
        ns_ = "rideze-bus-" + std::to_string(::getpid());
        RunCommand({"ip", "netns", "del", ns_});
        ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}).exitCode, 0);
        // Set only after the add succeeds, so TearDown deletes only a namespace this test made.
        made_ = true;
        ASSERT_TRUE(bus_.Start(dir.File("bus"))) << bus_.Error();
        test::HelperProcess::Options options;
        options.busAddress = bus_.Address();
        options.appDir = dir.Path();
        options.runDir = dir.File("run");
        options.netns = ns_;
        // Authorization is set to deny, so only callers the service accepts without asking get
        // through.
        options.authorization = QStringLiteral("deny");
        options.logPath = dir.File("helper.log");
        ASSERT_TRUE(helper_.Start(options)) << helper_.Error() << dir.Read("helper.log").data();
        // A named connection held in an optional, so TearDown can drop it before disconnectFromBus
        // releases the name.
        client_.emplace(QDBusConnection::connectToBus(bus_.Address(), QStringLiteral("client")));
        ASSERT_TRUE(client_->isConnected());
    }

    void TearDown() override {
        // The client goes first, then the helper, then the namespace it ran in.
        client_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        helper_.Kill();
        if (made_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    test::PrivateBus bus_;
    test::HelperProcess helper_;
    std::optional<QDBusConnection> client_;
    std::string ns_;
    bool made_ = false;
};

TEST_F(HelperBusTest, TheRunningServiceExportsExactlyTheInterfaceFile) {
    // The standard D-Bus introspection call on the service's object path.
    const QDBusMessage introspect = QDBusMessage::createMethodCall(
        QString::fromLatin1(helperbus::kService), QString::fromLatin1(helperbus::kPath),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QDBusMessage answer = client_->call(introspect);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    // Introspect answers with one string argument holding the XML document.
    const QByteArray exported = answer.arguments().value(0).toString().toUtf8();

    const QString name = QString::fromLatin1(helperbus::kInterface);
    std::string error;
    const std::optional<Interface> running = ReadInterface(exported, name, error);
    ASSERT_TRUE(running) << error << "\n" << exported.toStdString();
    const std::optional<Interface> file = ReadInterface(InterfaceFile(), name, error);
    ASSERT_TRUE(file) << RIDEZE_HELPER_INTERFACE << ": " << error;
    std::vector<std::string> onlyExported;
    std::vector<std::string> onlyInFile;
    // Both member vectors are sorted by ReadInterface, as set_difference requires.
    std::set_difference(running->members.begin(), running->members.end(), file->members.begin(),
                        file->members.end(), std::back_inserter(onlyExported));
    std::set_difference(file->members.begin(), file->members.end(), running->members.begin(),
                        running->members.end(), std::back_inserter(onlyInFile));
    SCOPED_TRACE("the service exports (data/helper/net.rideze.Helper1.xml is to follow it):\n" +
                 exported.toStdString());
    EXPECT_EQ(onlyExported, std::vector<std::string>()) << "exported, not in the file";
    EXPECT_EQ(onlyInFile, std::vector<std::string>()) << "in the file, not exported";
}

TEST_F(HelperBusTest, TheTypedCallsReadTheServicesAnswers) {
    // The blocking form answers with the Idle state, an empty address and owner 0.
    const HelperStateReply waited = QueryHelperState(*client_, 10000);
    ASSERT_TRUE(waited.tunnel) << waited.error.message().toStdString();
    EXPECT_EQ(waited.tunnel->state, helperbus::TunnelState::Idle);
    EXPECT_EQ(waited.tunnel->tunnelAddress, QString());
    EXPECT_EQ(waited.tunnel->ownerUid, 0u);

    std::optional<HelperStateReply> later;
    QObject receiver;
    // The asynchronous form delivers its reply to the callback, with receiver as the context
    // object.
    QueryHelperState(*client_, 10000, &receiver,
                     [&later](const HelperStateReply& reply) { later = reply; });
    // Runs the event loop until the callback has stored a reply.
    ASSERT_TRUE(EventsUntil([&later] { return later.has_value(); }));
    ASSERT_TRUE(later->tunnel) << later->error.message().toStdString();
    EXPECT_EQ(later->tunnel->state, helperbus::TunnelState::Idle);

    // Nothing to end: root's call is taken as it is.
    EXPECT_FALSE(RequestDisconnect(*client_, 10000).isValid());
    std::optional<QDBusError> ended;
    RequestDisconnect(*client_, 10000, &receiver,
                      [&ended](const QDBusError& failure) { ended = failure; });
    ASSERT_TRUE(EventsUntil([&ended] { return ended.has_value(); }));
    EXPECT_FALSE(ended->isValid()) << ended->message().toStdString();
}

TEST_F(HelperBusTest, TheTypedCallsReportAServiceOutOfReach) {
    helper_.Kill();
    // Waits until the bus no longer lists the service, so the call below fails as ServiceUnknown
    // and not by timing.
    ASSERT_TRUE(EventsUntil([this] {
        return !test::BusNameOwned(bus_.Address(), QString::fromLatin1(helperbus::kService));
    }));
    const HelperStateReply waited = QueryHelperState(*client_, 10000);
    EXPECT_TRUE(waited.Failed());
    EXPECT_FALSE(waited.tunnel);
    EXPECT_EQ(waited.error.type(), QDBusError::ServiceUnknown) << waited.error.name().toStdString();

    // A connection that never reached a bus answers at once, also without waiting.
    const QDBusConnection nowhere = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + dir.File("no-bus"), QStringLiteral("nowhere"));
    std::optional<HelperStateReply> state;
    std::optional<QDBusError> ended;
    QObject receiver;
    QueryHelperState(nowhere, 10000, &receiver,
                     [&state](const HelperStateReply& reply) { state = reply; });
    RequestDisconnect(nowhere, 10000, &receiver,
                      [&ended](const QDBusError& failure) { ended = failure; });
    // Both asynchronous calls must still reach their callbacks, with failures, rather than never
    // answering.
    ASSERT_TRUE(EventsUntil([&] { return state && ended; }));
    EXPECT_TRUE(state->Failed());
    EXPECT_EQ(ended->type(), QDBusError::Disconnected);
    // Releases the named connection so its name does not outlive the test.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

}  // namespace
}  // namespace rideze
