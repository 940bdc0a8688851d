// charon's control protocol: the message codec, and one connection against a scripted peer on
// the other end of a socket pair.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tunnels/Vici.h"

namespace rideze::vici {
namespace {

// Builds nested sections, lists including an empty one, and a 300-byte value, then parses the
// bytes back and checks that each item appears where it was placed.
TEST(ViciMessageTest, WhatIsBuiltParsesBackToTheSameTree) {
    const QByteArray long300(300, 'x');  // a length above 255 shows the byte order
    Message message;
    // Each End closes the innermost open section: the first closes local, the last closes rideze.
    message.Value("version", "2")
        .Section("rideze")
        .List("remote_addrs", {"10.0.0.1", "10.0.0.2"})
        .Section("local")
        .Value("auth", "eap-mschapv2")
        .Value("blob", long300)
        .End()
        .List("empty", {})
        .End();
    ASSERT_TRUE(message.Valid());
    const std::optional<Tree> tree = Parse(message.Bytes());
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->Value("version"), QByteArray("2"));
    const Tree* conn = tree->Section("rideze");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->List("remote_addrs"), (QList<QByteArray>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(conn->List("empty").isEmpty());
    ASSERT_NE(conn->Section("local"), nullptr);
    EXPECT_EQ(conn->Section("local")->Value("auth"), QByteArray("eap-mschapv2"));
    EXPECT_EQ(conn->Section("local")->Value("blob"), long300);
    EXPECT_EQ(tree->Section("local"), nullptr);  // only where it was put
    EXPECT_FALSE(tree->Value("absent").has_value());

    // The wire form of one key/value: type, name length, name, 16-bit big-endian length.
    Message one;
    one.Value("k", long300);
    // 300 is 0x012C, so after type 3, name length 1 and "k" the value length is written as 0x01
    // then 0x2C, high byte first.
    EXPECT_EQ(one.Bytes().left(5), QByteArray("\x03\x01k\x01\x2c", 5));
}

// A name needs one to 255 bytes because its length is one byte; a value is limited to 65535 bytes;
// an End with no open section and a section never closed are invalid too.
TEST(ViciMessageTest, WhatCannotBeEncodedIsInvalid) {
    EXPECT_FALSE(Message().Value(QByteArray(256, 'k'), "v").Valid());
    EXPECT_FALSE(Message().Value("", "v").Valid());
    EXPECT_FALSE(Message().Value("k", QByteArray(65536, 'v')).Valid());
    EXPECT_FALSE(Message().End().Valid());
    EXPECT_FALSE(Message().Section("open").Valid());
    EXPECT_TRUE(Message().Value("k", QByteArray(65535, 'v')).Valid());
}

TEST(ViciMessageTest, MalformedMessagesAreRefused) {
    // Forty section starts (type 1, name length 1, "s") then forty ends: well formed apart from
    // depth, so only a nesting limit below forty refuses it.
    QByteArray deep;
    for (int i = 0; i < 40; ++i) {
        deep += QByteArray("\x01\x01s", 3);
    }
    for (int i = 0; i < 40; ++i) {
        deep += '\x02';
    }
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"name cut short", QByteArray("\x03\x05" "ab", 4)},
        {"value cut short", QByteArray("\x03\x01k\x00\x05vv", 7)},
        {"empty name", QByteArray("\x03\x00\x00\x00", 4)},
        {"section end without a start", QByteArray("\x02", 1)},
        {"section never ended", QByteArray("\x01\x01s", 3)},
        {"list item outside a list", QByteArray("\x05\x00\x01x", 4)},
        {"key/value inside a list", QByteArray("\x04\x01l\x03\x01k\x00\x00\x06", 9)},
        {"section inside a list", QByteArray("\x04\x01l\x01\x01s\x02\x06", 8)},
        {"list never ended", QByteArray("\x04\x01l\x05\x00\x00", 6)},
        {"unknown element", QByteArray("\x09", 1)},
        {"sections forty deep", deep},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Parse(c.bytes).has_value()) << c.what;
    }
    // Empty input is no error: it parses to an empty tree.
    EXPECT_TRUE(Parse(QByteArray()).has_value());
}

// The far end of a connection: reads requests and writes packets as a test scripts them.
class Peer {
public:
    // One end of the socket pair goes to the connection under test, the other stays with the peer
    // as fd_.
    Peer() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection.Adopt(fds[0]);
        fd_ = fds[1];
    }
    // The script thread is joined before fd_ is closed, so a running script never uses a closed
    // descriptor; the connection member is destroyed after both.
    ~Peer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        Close();
    }

    // Runs `script` on a thread of its own.
    void Run(std::function<void(Peer&)> script) {
        // The script gets the peer by reference and runs until it returns; it is joined only in
        // the destructor.
        thread_ = std::thread([this, script = std::move(script)] { script(*this); });
    }

    // The next packet's type and name.
    std::pair<int, QByteArray> Read() {
        // A packet is a 4-byte big-endian length and then the body; the first body byte is the
        // type, and types 0, 3, 4 and 7 carry a name length byte and a name. On a short read or
        // closed socket {-1, {}} is returned.
        unsigned char header[4];
        if (!ReadAll(reinterpret_cast<char*>(header), 4)) {
            return {-1, {}};
        }
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | header[3];
        QByteArray packet(static_cast<qsizetype>(length), '\0');
        if (!ReadAll(packet.data(), length)) {
            return {-1, {}};
        }
        const int type = static_cast<unsigned char>(packet[0]);
        const bool named = type == 0 || type == 3 || type == 4 || type == 7;
        return {type, named ? packet.mid(2, static_cast<unsigned char>(packet[1])) : QByteArray()};
    }

    void Write(int type, const QByteArray& name, const Message& message) {
        QByteArray packet(1, static_cast<char>(type));
        // Unnamed types are written by passing an empty name, so no name length byte is added.
        if (!name.isEmpty()) {
            packet += static_cast<char>(name.size());
            packet += name;
        }
        packet += message.Bytes();
        const auto length = static_cast<std::uint32_t>(packet.size());
        QByteArray segment;
        // Big-endian length prefix: a 300-byte packet gives 00 00 01 2C.
        for (const int shift : {24, 16, 8, 0}) {
            segment += static_cast<char>((length >> shift) & 0xff);
        }
        segment += packet;
        // An ASSERT here only returns from Write; on the script thread it records a failure
        // without ending the test.
        ASSERT_EQ(::write(fd_, segment.constData(), static_cast<std::size_t>(segment.size())),
                  segment.size());
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    Connection connection;

private:
    // read can return fewer bytes than asked, so it loops; 0 at end of stream or a negative error
    // makes it give up with false.
    bool ReadAll(char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd_, data + done, size - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    std::thread thread_;
};

// Packet types the peer writes back; the requests it reads arrive as type 0 for a command and 3
// for an event registration.
constexpr int kResponse = 1;
constexpr int kUnknown = 2;
constexpr int kConfirm = 5;
constexpr int kEventUnknown = 6;
constexpr int kEvent = 7;

// Two events are written before the answer; Call must hand both to the handler in order and then
// return the answer tree.
TEST(ViciConnectionTest, EventsBeforeTheAnswerReachTheHandlerInOrder) {
    Peer peer;
    std::pair<int, QByteArray> asked;
    peer.Run([&](Peer& p) {
        asked = p.Read();
        p.Write(kEvent, "control-log", Message().Value("msg", "first"));
        p.Write(kEvent, "control-log", Message().Value("msg", "second"));
        p.Write(kResponse, {}, Message().Value("success", "yes"));
    });
    std::vector<QByteArray> lines;
    const std::optional<Tree> answer = peer.connection.Call(
        "initiate", Message().Value("child", "rideze"),
        [&](const QByteArray& name, const Tree& event) {
            EXPECT_EQ(name, QByteArray("control-log"));
            lines.push_back(event.Value("msg").value_or("?"));
        },
        5000);
    ASSERT_TRUE(answer.has_value()) << peer.connection.Error().toStdString();
    EXPECT_EQ(answer->Value("success"), QByteArray("yes"));
    EXPECT_EQ(lines, (std::vector<QByteArray>{"first", "second"}));
    // asked shows the request went out as type 0 with the command's name.
    EXPECT_EQ(asked, (std::pair<int, QByteArray>{0, "initiate"}));
}

// Each failing peer must make Call return no value with Error naming the cause; the 300 ms timeout
// bounds the case whose peer never answers.
TEST(ViciConnectionTest, FailuresAreReportedNeverAnswered) {
    const struct {
        const char* what;
        std::function<void(Peer&)> script;
        std::string error;
    } cases[] = {
        {"unknown command",
         [](Peer& p) {
             p.Read();
             p.Write(kUnknown, {}, Message());
         },
         "does not know"},
        {"closed before the answer",
         [](Peer& p) {
             p.Read();
             p.Close();
         },
         "closed"},
        {"a malformed answer",
         [](Peer& p) {
             p.Read();
             p.Write(kResponse, {}, Message().Section("open"));
         },
         "malformed"},
        {"no answer in time", [](Peer& p) { p.Read(); }, "in time"},
    };
    for (const auto& c : cases) {
        Peer peer;
        peer.Run(c.script);
        EXPECT_FALSE(peer.connection.Call("list-sas", Message(), nullptr, 300).has_value())
            << c.what;
        EXPECT_NE(peer.connection.Error().toStdString().find(c.error), std::string::npos)
            << c.what << ": " << peer.connection.Error().toStdString();
    }
    // No script runs: a message with an End and no open section is refused with an "invalid"
    // error.
    Peer peer;
    EXPECT_FALSE(peer.connection.Call("load-conn", Message().End(), nullptr, 300).has_value());
    EXPECT_NE(peer.connection.Error().toStdString().find("invalid"), std::string::npos);
}

// A confirm makes Register return true, an unknown-event reply makes it return false, and an event
// sent after that is read by NextEvent.
TEST(ViciConnectionTest, RegistrationIsConfirmedOrRefusedAndEventsArriveAfterIt) {
    Peer peer;
    peer.Run([](Peer& p) {
        EXPECT_EQ(p.Read(), (std::pair<int, QByteArray>{3, "ike-updown"}));
        p.Write(kConfirm, {}, Message());
        EXPECT_EQ(p.Read(), (std::pair<int, QByteArray>{3, "no-such-event"}));
        p.Write(kEventUnknown, {}, Message());
        p.Write(kEvent, "ike-updown", Message().Section("rideze").Value("state", "x").End());
    });
    EXPECT_TRUE(peer.connection.Register("ike-updown", 5000));
    EXPECT_FALSE(peer.connection.Register("no-such-event", 5000));
    QByteArray name;
    Tree event;
    ASSERT_EQ(peer.connection.NextEvent(name, event, 5000), Connection::Result::Ok);
    EXPECT_EQ(name, QByteArray("ike-updown"));
    ASSERT_NE(event.Section("rideze"), nullptr);
    // Nothing more is queued, so the 50 ms wait ends in Timeout.
    EXPECT_EQ(peer.connection.NextEvent(name, event, 50), Connection::Result::Timeout);
}

TEST(ViciConnectionTest, InterruptEndsAWaitOnAnotherThreadAtOnce) {
    Peer peer;
    // The 50 ms delay lets NextEvent start waiting before Interrupt is called.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.connection.Interrupt();
    });
    QByteArray name;
    Tree event;
    // Would wait for ever without the interruption.
    EXPECT_EQ(peer.connection.NextEvent(name, event, -1), Connection::Result::Closed);
    interrupter.join();
    // After the interruption Call also fails, so the connection stays unusable.
    EXPECT_FALSE(peer.connection.Call("list-sas", Message(), nullptr, 5000).has_value());
}

}  // namespace
}  // namespace rideze::vici
