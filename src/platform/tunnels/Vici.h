#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace rideze::vici {

// strongSwan's control protocol (VICI) as charon's vici plugin speaks it over a UNIX socket:
// each packet a 32-bit length in network order, a type byte, a name for the named types, and
// a message of sections, key/values and lists. Debian ships libvici without its header, and
// libvici would start all of libstrongswan (its settings, plugins and threads) inside the
// calling service, so the few commands a tunnel needs are spoken here directly.

// Builds one message. Names longer than 255 bytes and values longer than 65,535 make the
// message invalid; an invalid message is never sent.
class Message {
public:
    Message& Section(const QByteArray& name);
    Message& End();
    Message& Value(const QByteArray& key, const QByteArray& value);
    Message& List(const QByteArray& name, const QList<QByteArray>& items);

    bool Valid() const { return valid_ && open_ == 0; }
    const QByteArray& Bytes() const { return bytes_; }

private:
    bool Name(const QByteArray& name);
    bool Blob(const QByteArray& value);

    QByteArray bytes_;
    int open_ = 0;
    bool valid_ = true;
};

// A received message: the root section and its sub-sections, in the order they came.
struct Tree {
    QByteArray name;  // the section's name; empty for the root
    std::vector<std::pair<QByteArray, QByteArray>> values;
    std::vector<std::pair<QByteArray, QList<QByteArray>>> lists;
    std::vector<Tree> sections;

    std::optional<QByteArray> Value(const QByteArray& key) const;
    const Tree* Section(const QByteArray& sectionName) const;
    QList<QByteArray> List(const QByteArray& listName) const;
};

// Parses a message; nullopt when it is malformed (an element cut short, an unbalanced
// section or list, a key/value inside a list, sections nested deeper than 32).
std::optional<Tree> Parse(const QByteArray& bytes);

// One connection to charon. Commands are answered one at a time, in order; an event that was
// registered for may arrive at any time, also before a command's answer.
//
// Contract: one thread uses a connection at a time, except Interrupt, which any thread may
// call at any time: the call that waits then returns (Closed) at once, and so does every
// later one.
class Connection {
public:
    enum class Result { Ok, Timeout, Closed, Failed };
    using EventHandler = std::function<void(const QByteArray& name, const Tree& message)>;

    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the socket at `path`. False (with a reason in Error()) when it cannot.
    bool Open(const QString& path);
    // Adopts a connected stream socket (tests use one end of a socket pair).
    void Adopt(int fd);

    // Sends `command` with `request` and waits up to `timeoutMs` for its answer, handing
    // events that come first to `onEvent`. nullopt on failure, the reason in Error(): the
    // command is unknown, the connection closed or was interrupted, the time ran out.
    std::optional<Tree> Call(const QByteArray& command, const Message& request,
                             const EventHandler& onEvent, int timeoutMs);
    // Registers for (or unregisters from) the events called `event`.
    bool Register(const QByteArray& event, int timeoutMs);
    bool Unregister(const QByteArray& event, int timeoutMs);
    // Waits up to `timeoutMs` (negative: for ever) for the next event.
    Result NextEvent(QByteArray& name, Tree& message, int timeoutMs);

    void Interrupt();
    QString Error() const { return error_; }

private:
    using Deadline = std::chrono::steady_clock::time_point;
    bool Send(unsigned char type, const QByteArray& name, const QByteArray& message);
    // One whole packet: its type, name (named types) and message.
    Result Receive(unsigned char& type, QByteArray& name, QByteArray& message,
                   std::optional<Deadline> deadline);
    Result ReadExactly(char* data, std::size_t size, std::optional<Deadline> deadline);
    bool Subscription(unsigned char type, const QByteArray& event, int timeoutMs);
    Result Fail(Result result, const QString& why);

    std::atomic<int> fd_{-1};
    std::atomic<bool> interrupted_{false};
    QString error_;
};

}  // namespace rideze::vici
