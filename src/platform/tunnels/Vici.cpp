/*
 * Speaks charon's vici protocol over a Unix stream socket. Message encodes a request body, Parse
 * decodes a body into a Tree of sections, key-values and lists, and Connection frames each packet
 * with a four-byte big-endian length. Call sends a named command and reads packets until the
 * response, handing events that arrive meanwhile to a handler. Register and Unregister wait for a
 * confirm, and NextEvent skips everything but events. Interrupt sets interrupted_ and shuts the
 * socket down so a blocked poll or recv returns; failures leave their reason in error_.
 */
#include "platform/tunnels/Vici.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace rideze::vici {

namespace {

enum PacketType : unsigned char {
    kCmdRequest = 0,
    kCmdResponse = 1,
    kCmdUnknown = 2,
    kEventRegister = 3,
    kEventUnregister = 4,
    kEventConfirm = 5,
    kEventUnknown = 6,
    kEvent = 7,
};

enum ElementType : unsigned char {
    kSectionStart = 1,
    kSectionEnd = 2,
    kKeyValue = 3,
    kListStart = 4,
    kListItem = 5,
    kListEnd = 6,
};

// charon refuses longer segments; so do we.
constexpr std::uint32_t kMaxSegment = 512 * 1024;
constexpr int kMaxDepth = 32;

// Only these packet types carry a one-byte name length and the name after the type byte; the
// others go straight to the body.
bool IsNamed(unsigned char type) {
    return type == kCmdRequest || type == kEventRegister || type == kEventUnregister ||
           type == kEvent;
}

}  // namespace

// Names are 1 to 255 bytes because their length is one byte. Any other name appends nothing and
// sets valid_ false, and Call checks Valid() before it sends.
bool Message::Name(const QByteArray& name) {
    if (name.isEmpty() || name.size() > 255) {
        valid_ = false;
        return false;
    }
    bytes_.append(static_cast<char>(name.size()));
    bytes_.append(name);
    return true;
}

// The length is two bytes, big-endian, so at most 65535. For example, a 300-byte value is written
// as 0x01 0x2C followed by its bytes.
bool Message::Blob(const QByteArray& value) {
    if (value.size() > 65535) {
        valid_ = false;
        return false;
    }
    bytes_.append(static_cast<char>((value.size() >> 8) & 0xff));
    bytes_.append(static_cast<char>(value.size() & 0xff));
    bytes_.append(value);
    return true;
}

// open_ counts the sections not yet ended. End with none open sets valid_ false instead of writing
// an end.
Message& Message::Section(const QByteArray& name) {
    bytes_.append(static_cast<char>(kSectionStart));
    Name(name);
    ++open_;
    return *this;
}

Message& Message::End() {
    if (open_ == 0) {
        valid_ = false;
        return *this;
    }
    bytes_.append(static_cast<char>(kSectionEnd));
    --open_;
    return *this;
}

Message& Message::Value(const QByteArray& key, const QByteArray& value) {
    bytes_.append(static_cast<char>(kKeyValue));
    Name(key);
    Blob(value);
    return *this;
}

// Each item is its own list-item element carrying a blob, so an empty list is just a start and an
// end.
Message& Message::List(const QByteArray& name, const QList<QByteArray>& items) {
    bytes_.append(static_cast<char>(kListStart));
    Name(name);
    for (const QByteArray& item : items) {
        bytes_.append(static_cast<char>(kListItem));
        Blob(item);
    }
    bytes_.append(static_cast<char>(kListEnd));
    return *this;
}

// The first matching key wins; a later duplicate is never returned. Section and List below behave
// the same way.
std::optional<QByteArray> Tree::Value(const QByteArray& key) const {
    for (const auto& [valueKey, value] : values) {
        if (valueKey == key) {
            return value;
        }
    }
    return std::nullopt;
}

const Tree* Tree::Section(const QByteArray& sectionName) const {
    for (const Tree& section : sections) {
        if (section.name == sectionName) {
            return &section;
        }
    }
    return nullptr;
}

QList<QByteArray> Tree::List(const QByteArray& listName) const {
    for (const auto& [key, items] : lists) {
        if (key == listName) {
            return items;
        }
    }
    return {};
}

// Walks the elements with the cursor at. The name and blob helpers check each length prefix
// against the bytes left before copying, so a truncated body gives nullopt. Sections stack on
// open. A list may hold only items until its end, so a section, value or second list start inside
// a list is refused.
std::optional<Tree> Parse(const QByteArray& bytes) {
    qsizetype at = 0;
    const auto name = [&](QByteArray& out) {
        if (at >= bytes.size()) {
            return false;
        }
        const int length = static_cast<unsigned char>(bytes[at]);
        // A zero-length name is refused, just as Message::Name refuses to write one.
        if (length == 0 || at + 1 + length > bytes.size()) {
            return false;
        }
        out = bytes.mid(at + 1, length);
        at += 1 + length;
        return true;
    };
    const auto blob = [&](QByteArray& out) {
        if (at + 2 > bytes.size()) {
            return false;
        }
        const int length = (static_cast<unsigned char>(bytes[at]) << 8) |
                           static_cast<unsigned char>(bytes[at + 1]);
        if (at + 2 + length > bytes.size()) {
            return false;
        }
        out = bytes.mid(at + 2, length);
        at += 2 + length;
        return true;
    };

    // The sections open now, the root first; a section is moved into its parent when it ends.
    std::vector<Tree> open(1);
    std::optional<std::pair<QByteArray, QList<QByteArray>>> list;
    while (at < bytes.size()) {
        const unsigned char type = static_cast<unsigned char>(bytes[at++]);
        QByteArray key;
        QByteArray value;
        if (list && type != kListItem && type != kListEnd) {
            return std::nullopt;
        }
        switch (type) {
            case kSectionStart:
                // open.size() counts the root, so starts are refused once 33 trees are open: at
                // most 32 sections nest below the root.
                if (!name(key) || static_cast<int>(open.size()) > kMaxDepth) {
                    return std::nullopt;
                }
                open.emplace_back().name = key;
                break;
            case kSectionEnd: {
                // With only the root open, a section end has nothing to close.
                if (open.size() < 2) {
                    return std::nullopt;
                }
                Tree done = std::move(open.back());
                open.pop_back();
                open.back().sections.push_back(std::move(done));
                break;
            }
            case kKeyValue:
                if (!name(key) || !blob(value)) {
                    return std::nullopt;
                }
                open.back().values.emplace_back(key, value);
                break;
            case kListStart:
                if (!name(key)) {
                    return std::nullopt;
                }
                list.emplace(key, QList<QByteArray>());
                break;
            case kListItem:
                if (!list || !blob(value)) {
                    return std::nullopt;
                }
                list->second.append(value);
                break;
            case kListEnd:
                if (!list) {
                    return std::nullopt;
                }
                open.back().lists.push_back(std::move(*list));
                list.reset();
                break;
            default:
                return std::nullopt;
        }
    }
    // A body that ends inside a list or a section is refused. An empty body parses to an empty
    // root Tree.
    if (list || open.size() != 1) {
        return std::nullopt;
    }
    return std::move(open.front());
}

Connection::~Connection() {
    // Taking the descriptor out with exchange means it is closed once, here only.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool Connection::Open(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    // The >= leaves room in sun_path for the terminating zero that the zeroed address supplies.
    if (encoded.isEmpty() || static_cast<std::size_t>(encoded.size()) >= sizeof address.sun_path) {
        error_ = QStringLiteral("no usable socket path: ") + path;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error_ = QStringLiteral("cannot connect to ") + path + QStringLiteral(": ") +
                 QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    Adopt(fd);
    return true;
}

// Installs fd and closes any descriptor held before it.
void Connection::Adopt(int fd) {
    const int old = fd_.exchange(fd);
    if (old >= 0) {
        ::close(old);
    }
}

void Connection::Interrupt() {
    interrupted_ = true;
    const int fd = fd_.load();
    if (fd >= 0) {
        // Wakes a poll or read on another thread; the descriptor stays ours until destroyed.
        ::shutdown(fd, SHUT_RDWR);
    }
}

Connection::Result Connection::Fail(Result result, const QString& why) {
    error_ = why;
    return result;
}

// A packet is the type byte, then for named types a length byte and the name, then the body. The
// whole is prefixed with its length in four big-endian bytes, so a 10-byte packet gets 00 00 00
// 0A. MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
bool Connection::Send(unsigned char type, const QByteArray& name, const QByteArray& message) {
    QByteArray packet;
    packet.append(static_cast<char>(type));
    if (IsNamed(type)) {
        packet.append(static_cast<char>(name.size()));
        packet.append(name);
    }
    packet.append(message);
    const auto length = static_cast<std::uint32_t>(packet.size());
    // Anything above kMaxSegment is refused before a single byte goes out.
    if (length > kMaxSegment) {
        error_ = QStringLiteral("message too long");
        return false;
    }
    QByteArray segment;
    segment.append(static_cast<char>((length >> 24) & 0xff));
    segment.append(static_cast<char>((length >> 16) & 0xff));
    segment.append(static_cast<char>((length >> 8) & 0xff));
    segment.append(static_cast<char>(length & 0xff));
    segment.append(packet);
    const int fd = fd_.load();
    qsizetype done = 0;
    while (done < segment.size()) {
        if (interrupted_) {
            error_ = QStringLiteral("interrupted");
            return false;
        }
        const ssize_t n = ::send(fd, segment.constData() + done,
                                 static_cast<std::size_t>(segment.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_ = QStringLiteral("cannot send: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        done += n;
    }
    return true;
}

// Polls before each recv, so the deadline and interrupted_ are checked between partial reads.
// Without a deadline, poll waits until data arrives, the peer hangs up or the socket is shut down.
Connection::Result Connection::ReadExactly(char* data, std::size_t size,
                                           std::optional<Deadline> deadline) {
    const int fd = fd_.load();
    if (fd < 0) {
        return Fail(Result::Failed, QStringLiteral("not connected"));
    }
    std::size_t done = 0;
    while (done < size) {
        if (interrupted_) {
            return Fail(Result::Closed, QStringLiteral("interrupted"));
        }
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Fail(Result::Timeout, QStringLiteral("no answer in time"));
            }
            // duration_cast truncates, so one millisecond is added to wait past the remainder; for
            // example, 1500 ms left waits 1501. The wait is capped at 2^30 to fit an int.
            wait = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            return Fail(Result::Failed, QString::fromLocal8Bit(std::strerror(errno)));
        }
        // A poll timeout loops back so the deadline check above returns Timeout.
        if (polled == 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // recv gives 0 at end of stream, which the shutdown in Interrupt also causes, so
        // interrupted_ picks the message.
        if (n <= 0) {
            return Fail(Result::Closed, interrupted_
                                            ? QStringLiteral("interrupted")
                                            : QStringLiteral("charon closed the connection"));
        }
        done += static_cast<std::size_t>(n);
    }
    return Result::Ok;
}

Connection::Result Connection::Receive(unsigned char& type, QByteArray& name, QByteArray& message,
                                       std::optional<Deadline> deadline) {
    unsigned char header[4];
    Result result = ReadExactly(reinterpret_cast<char*>(header), sizeof header, deadline);
    if (result != Result::Ok) {
        return result;
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // A packet needs at least its type byte, hence a length of 0 is refused; the upper bound
    // matches Send's.
    if (length == 0 || length > kMaxSegment) {
        return Fail(Result::Failed, QStringLiteral("a packet of a length charon never sends"));
    }
    QByteArray packet(static_cast<qsizetype>(length), Qt::Uninitialized);
    // The rest of a packet that has begun comes at once; the deadline still bounds it.
    result = ReadExactly(packet.data(), length, deadline);
    if (result != Result::Ok) {
        return result;
    }
    type = static_cast<unsigned char>(packet[0]);
    qsizetype at = 1;
    name.clear();
    if (IsNamed(type)) {
        // For example, the packet 07 05 h e l l o followed by a body yields the name hello, and
        // the body starts at offset 7.
        const int nameLength = packet.size() > 1 ? static_cast<unsigned char>(packet[1]) : -1;
        if (nameLength < 0 || 2 + nameLength > packet.size()) {
            return Fail(Result::Failed, QStringLiteral("a packet whose name is cut short"));
        }
        name = packet.mid(2, nameLength);
        at = 2 + nameLength;
    }
    message = packet.mid(at);
    return Result::Ok;
}

// One deadline covers every packet until the response, events included. An event that fails to
// parse is dropped silently while waiting.
std::optional<Tree> Connection::Call(const QByteArray& command, const Message& request,
                                     const EventHandler& onEvent, int timeoutMs) {
    if (!request.Valid() || command.isEmpty() || command.size() > 255) {
        error_ = QStringLiteral("refused to send an invalid request");
        return std::nullopt;
    }
    if (!Send(kCmdRequest, command, request.Bytes())) {
        return std::nullopt;
    }
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        unsigned char type = 0;
        QByteArray name;
        QByteArray message;
        if (Receive(type, name, message, deadline) != Result::Ok) {
            return std::nullopt;
        }
        if (type == kEvent) {
            const std::optional<Tree> event = Parse(message);
            if (event && onEvent) {
                onEvent(name, *event);
            }
            continue;
        }
        if (type == kCmdUnknown) {
            error_ =
                QStringLiteral("charon does not know the command ") + QString::fromLatin1(command);
            return std::nullopt;
        }
        if (type != kCmdResponse) {
            error_ = QStringLiteral("an answer of an unexpected kind");
            return std::nullopt;
        }
        // A response that does not parse sets error_ and returns the empty optional.
        std::optional<Tree> answer = Parse(message);
        if (!answer) {
            error_ = QStringLiteral("a malformed answer");
        }
        return answer;
    }
}

// Any packet other than an event or a confirm, such as kEventUnknown, counts as a refusal.
bool Connection::Subscription(unsigned char type, const QByteArray& event, int timeoutMs) {
    if (event.isEmpty() || event.size() > 255 || !Send(type, event, QByteArray())) {
        return false;
    }
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        unsigned char answer = 0;
        QByteArray name;
        QByteArray message;
        if (Receive(answer, name, message, deadline) != Result::Ok) {
            return false;
        }
        // Events of earlier registrations may come first; those are not waited for here.
        if (answer == kEvent) {
            continue;
        }
        if (answer != kEventConfirm) {
            error_ = QStringLiteral("charon refused the event ") + QString::fromLatin1(event);
            return false;
        }
        return true;
    }
}

bool Connection::Register(const QByteArray& event, int timeoutMs) {
    return Subscription(kEventRegister, event, timeoutMs);
}

bool Connection::Unregister(const QByteArray& event, int timeoutMs) {
    return Subscription(kEventUnregister, event, timeoutMs);
}

// A negative timeout waits without limit. Responses and any other non-event packets are dropped
// while waiting.
Connection::Result Connection::NextEvent(QByteArray& name, Tree& message, int timeoutMs) {
    std::optional<Deadline> deadline;
    if (timeoutMs >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    while (true) {
        unsigned char type = 0;
        QByteArray bytes;
        const Result result = Receive(type, name, bytes, deadline);
        if (result != Result::Ok) {
            return result;
        }
        if (type != kEvent) {
            continue;
        }
        std::optional<Tree> parsed = Parse(bytes);
        if (!parsed) {
            return Fail(Result::Failed, QStringLiteral("a malformed event"));
        }
        message = std::move(*parsed);
        return Result::Ok;
    }
}

}  // namespace rideze::vici
