/*
 * Drives the Linux kernel's routing and xfrm netlink interfaces: it adds and deletes IPv4 routes
 * in batches, reads route and address tables, removes a device's addresses and routes, sets policy
 * rules and link state, and checks whether an ESP state can be created. Socket opens and binds
 * each netlink socket and hands out request sequence numbers. MessageWriter packs one or more
 * requests into a byte vector. SendAndCollect, Ask and AskForOne send those requests and match
 * answers by sequence number, while Dump reads whole tables that DumpRoutes and VisitAddresses
 * turn into records. No socket outlives a call except the one RouteMonitor keeps subscribed to
 * change notifications, which Drain empties.
 */
#include "platform/linux/LinuxNetlink.h"

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#ifndef SOL_NETLINK
// Fallback for headers that do not define the netlink socket-option level; setsockopt uses it for
// NETLINK_CAP_ACK and NETLINK_ADD_MEMBERSHIP.
#define SOL_NETLINK 270
#endif

namespace rideze::netlink {

namespace {

// Room asked for in the socket buffers: a whole 7,456-route batch goes out in one message
// (about 60 bytes a route) and its answers, each a small datagram the kernel accounts at
// well under 1 KiB, queue up before we read them.
constexpr int kWantedReceiveBuffer = 8 << 20;
// One MiB for outgoing batches; ApplyRoutesFrom caps a batch's bytes by what the kernel then
// reports for this buffer.
constexpr int kWantedSendBuffer = 1 << 20;
// Receive-buffer bytes counted for each answer when sizing a batch; for example, a reported
// receive buffer of 212,992 bytes allows 208 requests per send.
constexpr std::size_t kAckCharge = 1024;
// A route request with every attribute WriteRoute may add.
constexpr std::size_t kRouteMessageBytes =
    NLMSG_SPACE(sizeof(rtmsg)) + 5 * RTA_SPACE(sizeof(std::uint32_t));
// Upper clamp on requests per send, however large the receive buffer turns out to be.
constexpr std::size_t kMaxPerSend = 8192;
// Applies to each wait in Socket::Receive, not to a whole exchange: every time the queue runs
// empty, a fresh 10-second wait begins.
constexpr int kReplyTimeoutMs = 10000;
// Interrupted dumps are retried until this many attempts have run; after that, Dump gives up with
// an error.
constexpr int kDumpAttempts = 4;
// SPIs of the ESP probe: a block of their own, far from the one charon draws from
// (0xc0000000 up), so the probe never meets a state of a tunnel.
constexpr std::uint32_t kProbeSpiFirst = 0x7e500000;
// RandomProbeSpi reduces its draw modulo this value, so probe SPIs fall in kProbeSpiFirst through
// kProbeSpiFirst + 0xffff.
constexpr std::uint32_t kProbeSpiCount = 0x10000;

// The fixed part after a message header (the macro casts const away).
const char* Payload(const nlmsghdr* header) {
    // NLMSG_HDRLEN is the header size rounded up to netlink alignment, so this points at the
    // rtmsg, ifaddrmsg, ifinfomsg or nlmsgerr that follows.
    return reinterpret_cast<const char*>(header) + NLMSG_HDRLEN;
}

// Takes the error number as an argument, so callers can pass a value they saved earlier or one
// taken from a kernel answer.
std::string Errno(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// Owns one netlink descriptor and a running sequence counter. Copying is deleted so that only the
// destructor closes the descriptor, and only once. If bind fails in Open, fd_ stays open and the
// destructor closes it.
class Socket {
public:
    Socket() = default;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Call Open once before any other method; on failure, `error` holds the reason and the socket
    // must not be used.
    bool Open(std::string& error, int protocol = NETLINK_ROUTE) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd_ < 0) {
            error = Errno("netlink socket", errno);
            return false;
        }
        // The FORCE variants pass the system maximum and need CAP_NET_ADMIN, which changing
        // routes needs anyway; without it the plain ones give what the system allows.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer,
                         sizeof kWantedReceiveBuffer) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kWantedReceiveBuffer,
                         sizeof kWantedReceiveBuffer);
        }
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &kWantedSendBuffer,
                         sizeof kWantedSendBuffer) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kWantedSendBuffer, sizeof kWantedSendBuffer);
        }
        // Refusals then come back without a copy of the request.
        const int one = 1;
        ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
        // Leaving nl_pid at 0 lets the kernel pick this socket's port id, and leaving nl_groups at
        // 0 joins no multicast group, so only answers to this socket's own requests arrive.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            error = Errno("netlink bind", errno);
            return false;
        }
        return true;
    }

    int Fd() const { return fd_; }

    // Reads SO_RCVBUF or SO_SNDBUF as the kernel reports it; on Linux that is twice the size that
    // was set. A failed query or a non-positive value gives 0, which the callers' clamp and max
    // turn into their floors.
    std::size_t BufferSize(int option) const {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd_, SOL_SOCKET, option, &value, &length) != 0 || value <= 0) {
            return 0;
        }
        return static_cast<std::size_t>(value);
    }

    // 0 on success, else the errno.
    int Send(const void* data, std::size_t size) {
        // A destination with nl_pid 0 addresses the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (;;) {
            const ssize_t sent =
                ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
            if (sent >= 0) {
                return static_cast<std::size_t>(sent) == size ? 0 : EMSGSIZE;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }

    // One datagram from the kernel into `buffer`; its length, or -errno. Waits at most
    // kReplyTimeoutMs for it (-ETIMEDOUT).
    ssize_t Receive(std::vector<char>& buffer) {
        // Acknowledgements of a batch are mostly queued already: wait only when none is.
        bool wait = false;
        // First reads without blocking and waits only after EAGAIN, so answers that are already
        // queued are taken straight away. Each wait can last up to kReplyTimeoutMs, and a poll
        // interrupted by a signal starts its full wait again.
        for (;;) {
            if (wait) {
                pollfd pfd{fd_, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, kReplyTimeoutMs);
                if (ready < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return -errno;
                }
                if (ready == 0) {
                    return -ETIMEDOUT;
                }
            }
            sockaddr_nl from{};
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // MSG_DONTWAIT makes this one read non-blocking even though the socket itself blocks;
            // an empty queue shows up as EAGAIN, which sets up the poll.
            const ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wait = true;
                    continue;
                }
                return -errno;
            }
            // A datagram larger than `buffer` would lose its tail and, with it, the answers
            // inside, so this counts as a failure rather than a partial read.
            if (msg.msg_flags & MSG_TRUNC) {
                return -EMSGSIZE;
            }
            // Datagrams from other netlink ports are thrown away and the next one is read.
            if (from.nl_pid != 0) {
                continue;  // not from the kernel
            }
            return got;
        }
    }

    // Reserves `count` consecutive numbers and returns the first. For example, with seq_ at 1,
    // NextSeq(3) returns 1 and the next call starts at 4. Unsigned arithmetic wraps past 2^32.
    std::uint32_t NextSeq(std::size_t count) {
        const std::uint32_t first = seq_;
        seq_ += static_cast<std::uint32_t>(count);
        return first;
    }

private:
    // -1 until Open creates the socket.
    int fd_ = -1;
    // Starts at 1 and only grows, so each request on this socket gets a number no earlier request
    // had.
    std::uint32_t seq_ = 1;
};

// Appends a netlink message: header, fixed part and room for attributes; the header's length
// is fixed by Finish.
class MessageWriter {
public:
    // Keeps a reference, so `buffer` must outlive the writer. Several messages can go into the
    // same buffer one after another, each between a Begin and a Finish.
    explicit MessageWriter(std::vector<char>& buffer) : buffer_(buffer) {}

    // Records where this message starts so that Finish and padding can work relative to it. The
    // header's length stays 0 and its port id stays 0 until Finish.
    void Begin(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const void* body,
               std::size_t bodySize) {
        start_ = buffer_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = seq;
        Append(&header, sizeof header);
        Append(body, bodySize);
    }

    // rta_len counts the attribute header plus the unpadded data: a 4-byte value gives 8, and a
    // 3-byte one gives 7, followed by one padding byte that Append adds.
    void Attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr attr{};
        attr.rta_type = type;
        attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        Append(&attr, sizeof attr);
        Append(data, size);
    }

    // Copies the value as it is in memory, so callers pass each attribute in the byte order the
    // kernel expects for it.
    void U32(std::uint16_t type, std::uint32_t value) { Attribute(type, &value, sizeof value); }

    // An attribute holding attributes: those written until EndNested(the returned offset).
    std::size_t BeginNested(std::uint16_t type) {
        const std::size_t at = buffer_.size();
        Attribute(type, nullptr, 0);
        return at;
    }
    // The length covers the nested header and everything after it. It must stay below 65,536 bytes
    // to fit the 16-bit field.
    void EndNested(std::size_t at) {
        const auto length = static_cast<unsigned short>(buffer_.size() - at);
        std::memcpy(buffer_.data() + at + offsetof(rtattr, rta_len), &length, sizeof length);
    }

    // Patches nlmsg_len with the message's padded size. It must run after the last attribute and
    // before the next Begin, which moves start_ on.
    void Finish() {
        const auto length = static_cast<std::uint32_t>(buffer_.size() - start_);
        std::memcpy(buffer_.data() + start_ + offsetof(nlmsghdr, nlmsg_len), &length,
                    sizeof length);
    }

private:
    // Pads the buffer to the 4-byte netlink alignment, measured from the message start. For
    // example, a 16-byte header and a 12-byte rtmsg end at 28, and a 3-byte attribute (4 + 3 = 7
    // bytes) then grows the message to 36.
    void Append(const void* data, std::size_t size) {
        if (size > 0) {
            const char* bytes = static_cast<const char*>(data);
            buffer_.insert(buffer_.end(), bytes, bytes + size);
        }
        buffer_.resize(start_ + NLMSG_ALIGN(buffer_.size() - start_), '\0');
    }

    // The caller's vector, grown in place; growing it may move its data, so offsets are kept and
    // pointers are not.
    std::vector<char>& buffer_;
    // Offset of the message currently being written; Begin sets it and Finish reads it.
    std::size_t start_ = 0;
};

// Walks the netlink messages of one datagram.
template <typename Each>
void ForEachMessage(const std::vector<char>& buffer, ssize_t length, Each each) {
    // Bytes still unread in the datagram; NLMSG_NEXT moves past each message's aligned length and
    // subtracts that from this count.
    auto left = static_cast<int>(length);
    // NLMSG_OK spelled out: the macro compares the unsigned length with the int, which clang
    // reports.
    const auto fits = [&left](const nlmsghdr* h) {
        // A message is visited only if a whole header remains and its stated length is at least a
        // header and no more than what is left, so a corrupt length stops the walk instead of
        // reading past the datagram.
        return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
               h->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); fits(header);
         header = NLMSG_NEXT(header, left)) {
        // The callback returns false to stop early; the messages after that point in the datagram
        // are not visited.
        if (!each(header)) {
            return;
        }
    }
}

// Sends `messages` (`count` requests, sequence numbers first..first+count-1) and stores the
// errno of each refused one in errors[offset + seq - first]; the others stay 0. The last
// request must ask for an acknowledgement, the others may: the kernel answers a refusal
// whether asked or not, and handles a send's requests in order, so once the last one is
// answered every refusal before it is in. Returns 0, or the errno when the requests could not
// be sent at all.
int SendAndCollect(Socket& socket, const std::vector<char>& messages, std::uint32_t first,
                   std::size_t count, std::vector<int>& errors, std::size_t offset) {
    // If the send fails, nothing is recorded in `errors`; the caller decides what the routes came
    // to.
    const int sendError = socket.Send(messages.data(), messages.size());
    if (sendError != 0) {
        return sendError;
    }
    // Tracks which requests have been answered, so a repeated or stray answer cannot overwrite a
    // recorded result.
    std::vector<bool> answered(count, false);
    // `count` is at least 1 from every caller, so this never wraps below `first`.
    const std::uint32_t last = first + static_cast<std::uint32_t>(count - 1);
    bool done = false;
    std::vector<char> buffer(64 * 1024);
    while (!done) {
        const ssize_t got = socket.Receive(buffer);
        if (got < 0) {
            // Lost or late answers (an overrun receive buffer, a time-out): what the requests
            // not answered yet came to is unknown.
            for (std::size_t i = 0; i < count; ++i) {
                if (!answered[i]) {
                    errors[offset + i] = static_cast<int>(-got);
                }
            }
            return 0;
        }
        ForEachMessage(buffer, got, [&](const nlmsghdr* header) {
            // Other message types and error messages too short to hold an nlmsgerr are passed
            // over.
            if (header->nlmsg_type != NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return true;
            }
            const auto* ack = reinterpret_cast<const nlmsgerr*>(Payload(header));
            // Unsigned subtraction makes a sequence number below `first` wrap to a huge value that
            // fails `index < count`. For example, first 100 and seq 99 give 0xffffffff, which is
            // ignored.
            const std::uint32_t index = header->nlmsg_seq - first;
            if (index < count && !answered[index]) {
                answered[index] = true;
                // The kernel's error is 0 for an acknowledgement and a negative errno for a
                // refusal, so it is negated and stored, for example -17 as EEXIST.
                errors[offset + index] = -ack->error;
                // Collection ends only when the last request's answer arrives. Because the kernel
                // answers in order, every earlier refusal has been seen by then.
                done = header->nlmsg_seq == last;
            }
            // Stops walking the datagram once the last answer is in; anything after it in the
            // datagram is not read.
            return !done;
        });
    }
    return 0;
}

// Without an acknowledgement asked: only a refusal is answered (see AskAcknowledgement).
void WriteRoute(MessageWriter& writer, bool add, const Ipv4Route& route, std::uint32_t seq,
                std::uint32_t source, std::uint32_t table = RT_TABLE_MAIN) {
    // Only the fields set here go out; the rest of the header stays 0.
    rtmsg body{};
    body.rtm_family = AF_INET;
    // The caller's prefix length is narrowed to a byte, so it must already lie in 0 to 32 for
    // IPv4.
    body.rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
    // Tables past 255 are named only by the attribute.
    body.rtm_table =
        static_cast<unsigned char>(table < 256 ? table : std::uint32_t{RT_TABLE_UNSPEC});
    // A route with a gateway gets universe scope, and one with none gets link scope because its
    // destination is reached directly on the device.
    if (add) {
        body.rtm_protocol = RTPROT_STATIC;
        body.rtm_scope = route.gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        body.rtm_type = RTN_UNICAST;
    } else {
        // Wildcards: the kernel removes the first route of that prefix matching the rest.
        body.rtm_scope = RT_SCOPE_NOWHERE;
    }
    // With CREATE and EXCL, an identical route that already exists is refused with EEXIST instead
    // of being replaced. A deletion carries neither flag.
    const std::uint16_t flags = NLM_F_REQUEST | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    writer.Begin(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, seq, &body, sizeof body);
    // The destination is always written, even for a default route with prefix length 0.
    writer.U32(RTA_DST, route.destination);
    // Tables 0 to 255 travel in rtm_table alone; larger ones also need this attribute because
    // rtm_table was set to RT_TABLE_UNSPEC.
    if (table >= 256) {
        writer.U32(RTA_TABLE, table);
    }
    if (route.gateway != 0) {
        writer.U32(RTA_GATEWAY, route.gateway);
    }
    // An oif of 0 or less leaves the device unspecified; for a deletion, that means any device
    // matches.
    if (route.oif > 0) {
        writer.U32(RTA_OIF, static_cast<std::uint32_t>(route.oif));
    }
    // A negative metric leaves the priority out, so the kernel's default applies on add and any
    // priority matches on delete.
    if (route.metric >= 0) {
        writer.U32(RTA_PRIORITY, static_cast<std::uint32_t>(route.metric));
    }
    // The preferred source applies only to additions; a source of 0 means none is given.
    if (add && source != 0) {
        writer.U32(RTA_PREFSRC, source);
    }
    writer.Finish();
}

// Sets NLM_F_ACK on the message starting at `start` of `messages`.
void AskAcknowledgement(std::vector<char>& messages, std::size_t start) {
    // `start` must be the offset of a header that Begin wrote. The flags are copied out and back
    // in through memcpy because the offset is not guaranteed to be aligned for a uint16_t.
    char* field = messages.data() + start + offsetof(nlmsghdr, nlmsg_flags);
    std::uint16_t flags = 0;
    std::memcpy(&flags, field, sizeof flags);
    flags = static_cast<std::uint16_t>(flags | NLM_F_ACK);
    std::memcpy(field, &flags, sizeof flags);
}

// A dump request's answer, every message copied out. A dump the kernel marks as interrupted
// (the table changed under it) is asked again.
bool Dump(std::uint16_t type, const void* body, std::size_t bodySize,
          std::vector<std::vector<char>>& messages, std::string& error) {
    // Each dump uses a new socket of its own, so its answers cannot mix with those of another
    // request.
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    // A dump that ends with EINTR, or that was flagged as interrupted, is started again with a new
    // sequence number, up to kDumpAttempts times.
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        // Throws away whatever an interrupted attempt collected, so the caller gets one consistent
        // table.
        messages.clear();
        std::vector<char> request;
        MessageWriter writer(request);
        // A new number for each attempt lets the sequence filter below skip late messages from the
        // previous attempt.
        const std::uint32_t seq = socket.NextSeq(1);
        writer.Begin(type, NLM_F_REQUEST | NLM_F_DUMP, seq, body, bodySize);
        writer.Finish();
        const int sendError = socket.Send(request.data(), request.size());
        if (sendError != 0) {
            error = Errno("netlink dump request", sendError);
            return false;
        }
        bool done = false;
        bool interrupted = false;
        int failure = 0;
        while (!done) {
            const ssize_t got = socket.Receive(buffer);
            if (got < 0) {
                error = Errno("netlink dump", static_cast<int>(-got));
                return false;
            }
            ForEachMessage(buffer, got, [&](const nlmsghdr* header) {
                // Messages belonging to other sequence numbers are skipped.
                if (header->nlmsg_seq != seq) {
                    return true;
                }
                // One flagged message marks the whole attempt as interrupted, even if it
                // completes.
                if (header->nlmsg_flags & NLM_F_DUMP_INTR) {
                    interrupted = true;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    // A status may follow the header; negative when the dump failed late.
                    if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                        int status = 0;
                        std::memcpy(&status, Payload(header), sizeof status);
                        // Only a negative status counts as a failure; 0 or a positive value leaves
                        // `failure` at 0.
                        failure = status < 0 ? -status : 0;
                    }
                    done = true;
                    return false;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto* ack = reinterpret_cast<const nlmsgerr*>(Payload(header));
                    // An error message with a code of 0 or above cannot end a dump normally, so it
                    // is reported as EPROTO.
                    failure = ack->error < 0 ? -ack->error : EPROTO;
                    done = true;
                    return false;
                }
                const auto* bytes = reinterpret_cast<const char*>(header);
                // Each message is copied whole because `buffer` is overwritten by the next read.
                messages.emplace_back(bytes, bytes + header->nlmsg_len);
                return true;
            });
        }
        // Retried cases: an EINTR failure, or a clean end where some message carried
        // NLM_F_DUMP_INTR. Any other non-zero failure ends the dump with an error.
        if (failure == EINTR || (failure == 0 && interrupted)) {
            continue;
        }
        if (failure != 0) {
            error = Errno("netlink dump", failure);
            return false;
        }
        return true;
    }
    error = "netlink dump: the table kept changing while it was read";
    return false;
}

// One IPv4 route as parsed by DumpRoutes. Attributes the kernel leaves out keep their defaults, so
// a default route has destination 0, and priority -1 means none was given.
struct RouteRecord {
    rtmsg header{};
    // Starts as rtm_table and is replaced by RTA_TABLE when present, which is the only field able
    // to carry tables above 255.
    std::uint32_t table = 0;
    std::uint32_t destination = 0;
    std::uint32_t gateway = 0;
    int oif = 0;
    int priority = -1;
    // One entry per next hop, in the kernel's order; empty for a route with a single path.
    std::vector<int> nexthopOifs;  // multipath routes
    // Parsed from the first hop only; DefaultGateway uses it when a multipath route has no
    // top-level gateway or device.
    std::uint32_t firstNexthopGateway = 0;
    int firstNexthopOif = 0;
};

// Reads every route of every table, keeping only IPv4 ones. It replaces the contents of `routes`
// only after the dump succeeds.
bool DumpRoutes(std::vector<RouteRecord>& routes, std::string& error) {
    rtmsg request{};
    request.rtm_family = AF_INET;
    std::vector<std::vector<char>> messages;
    if (!Dump(RTM_GETROUTE, &request, sizeof request, messages, error)) {
        return false;
    }
    routes.clear();
    for (const std::vector<char>& message : messages) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        // Skips anything that is not a route or is too short to hold an rtmsg.
        if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            continue;
        }
        RouteRecord record;
        std::memcpy(&record.header, Payload(header), sizeof(rtmsg));
        if (record.header.rtm_family != AF_INET) {
            continue;
        }
        record.table = record.header.rtm_table;
        // RTM_PAYLOAD gives the bytes after the aligned rtmsg, which is where the attributes sit.
        int left = static_cast<int>(RTM_PAYLOAD(header));
        for (auto* attr =
                 reinterpret_cast<const rtattr*>(Payload(header) + NLMSG_ALIGN(sizeof(rtmsg)));
             RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
            const std::size_t size = RTA_PAYLOAD(attr);
            const void* data = RTA_DATA(attr);
            // A payload shorter than 4 bytes leaves `value` at 0, so the matching field is set to
            // 0 rather than left unchanged.
            std::uint32_t value = 0;
            if (size >= sizeof value) {
                std::memcpy(&value, data, sizeof value);
            }
            switch (attr->rta_type) {
                case RTA_TABLE:
                    record.table = value;
                    break;
                case RTA_DST:
                    record.destination = value;
                    break;
                case RTA_GATEWAY:
                    record.gateway = value;
                    break;
                case RTA_OIF:
                    record.oif = static_cast<int>(value);
                    break;
                case RTA_PRIORITY:
                    record.priority = static_cast<int>(value);
                    break;
                case RTA_MULTIPATH: {
                    const auto* bytes = static_cast<const char*>(data);
                    std::size_t at = 0;
                    // Each rtnexthop's rtnh_len covers the hop and its own attributes. The walk
                    // stops at a hop that is shorter than its header or that runs past the
                    // attribute.
                    while (at + sizeof(rtnexthop) <= size) {
                        rtnexthop hop{};
                        std::memcpy(&hop, bytes + at, sizeof hop);
                        if (hop.rtnh_len < sizeof hop || at + hop.rtnh_len > size) {
                            break;
                        }
                        record.nexthopOifs.push_back(hop.rtnh_ifindex);
                        // Only the first hop's own attributes are read, for its gateway; later
                        // hops contribute only their device index.
                        if (record.nexthopOifs.size() == 1) {
                            record.firstNexthopOif = hop.rtnh_ifindex;
                            // The hop's own attributes follow it.
                            int hopLeft = static_cast<int>(hop.rtnh_len - RTNH_ALIGN(sizeof hop));
                            auto* hopAttr = reinterpret_cast<const rtattr*>(bytes + at +
                                                                            RTNH_ALIGN(sizeof hop));
                            for (; RTA_OK(hopAttr, hopLeft); hopAttr = RTA_NEXT(hopAttr, hopLeft)) {
                                if (hopAttr->rta_type == RTA_GATEWAY &&
                                    RTA_PAYLOAD(hopAttr) >= sizeof(std::uint32_t)) {
                                    std::memcpy(&record.firstNexthopGateway, RTA_DATA(hopAttr),
                                                sizeof(std::uint32_t));
                                }
                            }
                        }
                        // Moves to the next hop past this one's aligned length.
                        at += RTNH_ALIGN(hop.rtnh_len);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        routes.push_back(std::move(record));
    }
    return true;
}

// One IPv4 address with the IFA_LOCAL and IFA_ADDRESS values it carried. The has flags record
// which of the two were present. On a point-to-point link the two differ, and DevicePeer reads the
// peer from `address`.
struct AddressRecord {
    ifaddrmsg header{};
    std::uint32_t local = 0;
    std::uint32_t address = 0;
    bool hasLocal = false;
    bool hasAddress = false;
};

// Calls `visit` with the header and the attributes of every address of `family` on device
// `index` (of all devices when `index` is 0).
bool VisitAddresses(unsigned char family, int index,
                    const std::function<void(const ifaddrmsg&, const rtattr*, int)>& visit,
                    std::string& error) {
    // The dump covers every device, so both family and device are filtered again below.
    ifaddrmsg request{};
    request.ifa_family = family;
    std::vector<std::vector<char>> messages;
    if (!Dump(RTM_GETADDR, &request, sizeof request, messages, error)) {
        return false;
    }
    for (const std::vector<char>& message : messages) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
        if (header->nlmsg_type != RTM_NEWADDR ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            continue;
        }
        ifaddrmsg address{};
        std::memcpy(&address, Payload(header), sizeof(ifaddrmsg));
        // An index of 0 keeps addresses on every device.
        if (address.ifa_family != family ||
            (index != 0 && static_cast<int>(address.ifa_index) != index)) {
            continue;
        }
        // Passes the attributes that follow the aligned ifaddrmsg, together with their total
        // length, so each visitor walks them with RTA_OK and RTA_NEXT.
        visit(address,
              reinterpret_cast<const rtattr*>(Payload(header) + NLMSG_ALIGN(sizeof(ifaddrmsg))),
              static_cast<int>(IFA_PAYLOAD(header)));
    }
    return true;
}

// Every IPv4 address of device `index`; of all devices when `index` is 0.
bool DumpAddresses(int index, std::vector<AddressRecord>& addresses, std::string& error) {
    // Cleared first, so a failed dump leaves the vector empty.
    addresses.clear();
    return VisitAddresses(
        AF_INET, index,
        [&addresses](const ifaddrmsg& header, const rtattr* attr, int left) {
            AddressRecord record;
            record.header = header;
            for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
                // Attributes too short for an IPv4 address are skipped.
                if (RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) {
                    continue;
                }
                if (attr->rta_type == IFA_LOCAL) {
                    std::memcpy(&record.local, RTA_DATA(attr), sizeof record.local);
                    record.hasLocal = true;
                } else if (attr->rta_type == IFA_ADDRESS) {
                    std::memcpy(&record.address, RTA_DATA(attr), sizeof record.address);
                    record.hasAddress = true;
                }
            }
            // A record is kept even when it has neither attribute; both has flags then stay false.
            addresses.push_back(record);
        },
        error);
}

// Counts a route as using the device when it is the route's own device or the device of any of its
// next hops.
bool RouteUsesDevice(const RouteRecord& route, int index) {
    return route.oif == index || std::find(route.nexthopOifs.begin(), route.nexthopOifs.end(),
                                           index) != route.nexthopOifs.end();
}

// Sends prepared requests (each with an ack) and returns the first errno that is not in
// `ignored`, 0 when none.
int SendRequests(const std::vector<char>& messages, std::uint32_t first, std::size_t count,
                 Socket& socket, std::initializer_list<int> ignored, std::string& error) {
    // Sends everything in one datagram. Since each request asks for an acknowledgement, every one
    // is answered.
    std::vector<int> errors(count, 0);
    const int sendError = SendAndCollect(socket, messages, first, count, errors, 0);
    if (sendError != 0) {
        error = Errno("netlink send", sendError);
        return sendError;
    }
    // Errors are checked in request order, so the first refusal outside `ignored` decides the
    // result and the error text.
    for (const int err : errors) {
        if (err != 0 && std::find(ignored.begin(), ignored.end(), err) == ignored.end()) {
            error = Errno("netlink", err);
            return err;
        }
    }
    return 0;
}

// Sends one request that asks for an acknowledgement. The kernel's answer (0 or its errno),
// or nullopt when none came: what became of the request is then unknown.
std::optional<int> Ask(Socket& socket, const std::vector<char>& message, std::uint32_t seq) {
    // A failed send also gives nullopt; its errno is not kept.
    if (socket.Send(message.data(), message.size()) != 0) {
        return std::nullopt;
    }
    std::vector<char> buffer(16 * 1024);
    std::optional<int> answer;
    while (!answer) {
        const ssize_t got = socket.Receive(buffer);
        if (got < 0) {
            return std::nullopt;
        }
        // Waits for the acknowledgement or refusal carrying `seq`; other messages are passed over.
        ForEachMessage(buffer, got, [&](const nlmsghdr* header) {
            if (header->nlmsg_seq == seq && header->nlmsg_type == NLMSG_ERROR &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                answer = -reinterpret_cast<const nlmsgerr*>(Payload(header))->error;
                return false;
            }
            return true;
        });
    }
    return answer;
}

// Sends a request whose answer is one message (a route or a link asked for by key, or the
// kernel's refusal) and hands that message to `onAnswer`. False when nothing could be sent or
// read.
template <typename OnAnswer>
bool AskForOne(Socket& socket, const std::vector<char>& message, std::uint32_t seq,
               OnAnswer&& onAnswer) {
    // A failed send or read gives false; `onAnswer` then never runs.
    if (socket.Send(message.data(), message.size()) != 0) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool answered = false;
    while (!answered) {
        const ssize_t got = socket.Receive(buffer);
        if (got < 0) {
            return false;
        }
        // The first message with `seq` is passed on, whatever its type. The request asks for no
        // acknowledgement, so on success that message is the data and on failure it is an
        // NLMSG_ERROR.
        ForEachMessage(buffer, got, [&](const nlmsghdr* header) {
            if (header->nlmsg_seq != seq) {
                return true;
            }
            answered = true;
            onAnswer(header);
            return false;
        });
    }
    return true;
}

// An ESP state between 127.0.0.1 and itself under `spi` (host order): its addition with keys
// of a transport-mode SA (AES-CBC, HMAC-SHA-256; the keys protect nothing), or its deletion.
std::vector<char> ProbeStateMessage(bool add, std::uint32_t spi, std::uint32_t seq) {
    // The loopback address in network order serves as both source and destination of the state.
    xfrm_address_t loopback{};
    loopback.a4 = htonl(INADDR_LOOPBACK);
    std::vector<char> message;
    MessageWriter writer(message);
    if (add) {
        xfrm_usersa_info info{};
        info.sel.family = AF_INET;
        info.id.daddr = loopback;
        info.id.spi = htonl(spi);
        info.id.proto = IPPROTO_ESP;
        info.saddr = loopback;
        // Infinite byte and packet limits, so no count-based lifetime ends the state while the
        // probe runs.
        info.lft.soft_byte_limit = XFRM_INF;
        info.lft.hard_byte_limit = XFRM_INF;
        info.lft.soft_packet_limit = XFRM_INF;
        info.lft.hard_packet_limit = XFRM_INF;
        info.family = AF_INET;
        info.mode = XFRM_MODE_TRANSPORT;
        // CREATE and EXCL make an SPI that is already taken fail with EEXIST, which ProbeEspState
        // answers by drawing another SPI.
        writer.Begin(XFRM_MSG_NEWSA, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq,
                     &info, sizeof info);
        const auto algorithm = [&writer](std::uint16_t type, const char* name, std::size_t bytes) {
            // Room for the xfrm_algo head followed by `bytes` key bytes, all filled with one
            // repeated byte before the head is copied over the front.
            std::vector<char> attribute(sizeof(xfrm_algo) + bytes, '\x5a');
            xfrm_algo head{};
            // Copies at most one byte less than the field holds; the head was zeroed, so the name
            // always ends in a NUL.
            std::strncpy(head.alg_name, name, sizeof head.alg_name - 1);
            // The key length is given in bits: 16 bytes gives 128 and 32 bytes gives 256.
            head.alg_key_len = static_cast<unsigned>(bytes * 8);
            std::memcpy(attribute.data(), &head, sizeof head);
            writer.Attribute(type, attribute.data(), attribute.size());
        };
        algorithm(XFRMA_ALG_CRYPT, "cbc(aes)", 16);
        algorithm(XFRMA_ALG_AUTH, "hmac(sha256)", 32);
    } else {
        // A deletion names the state by destination, SPI and protocol, and adds the source address
        // as an attribute.
        xfrm_usersa_id id{};
        id.daddr = loopback;
        id.spi = htonl(spi);
        id.family = AF_INET;
        id.proto = IPPROTO_ESP;
        writer.Begin(XFRM_MSG_DELSA, NLM_F_REQUEST | NLM_F_ACK, seq, &id, sizeof id);
        writer.Attribute(XFRMA_SRCADDR, &loopback, sizeof loopback);
    }
    writer.Finish();
    return message;
}

// A random draw from the kernel without blocking. If that returns anything other than 4 bytes, a
// value is derived from the process id instead.
std::uint32_t RandomProbeSpi() {
    std::uint32_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        random = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
    }
    // For example, a draw of 0x12345678 leaves 0x5678 after the modulo, giving SPI 0x7e505678.
    return kProbeSpiFirst + random % kProbeSpiCount;
}

// One IPv6 address with the header it was dumped with; DisableIpv6 sends that same header back to
// delete the address.
struct Ipv6AddressRecord {
    ifaddrmsg header{};
    in6_addr address{};
};

// Every IPv6 address of device `index`.
bool DumpIpv6Addresses(int index, std::vector<Ipv6AddressRecord>& addresses, std::string& error) {
    // Keeps only addresses that carry an IFA_ADDRESS of at least 16 bytes; if several are present,
    // the last one wins.
    addresses.clear();
    return VisitAddresses(
        AF_INET6, index,
        [&addresses](const ifaddrmsg& header, const rtattr* attr, int left) {
            Ipv6AddressRecord record;
            record.header = header;
            bool found = false;
            for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
                // IFA_LOCAL differs only on a point-to-point link; IFA_ADDRESS names the address.
                if (attr->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attr) >= sizeof(in6_addr)) {
                    std::memcpy(&record.address, RTA_DATA(attr), sizeof record.address);
                    found = true;
                }
            }
            if (found) {
                addresses.push_back(record);
            }
        },
        error);
}

}  // namespace

// The same as ApplyRoutesFrom with no preferred source.
bool ApplyRoutes(bool add, const std::vector<Ipv4Route>& routes, std::vector<int>& errors,
                 std::string& error) {
    return ApplyRoutesFrom(add, routes, 0, errors, error);
}

// Fills `errors` with one entry per route, 0 or an errno. It returns false only when no route
// could be sent at all.
bool ApplyRoutesFrom(bool add, const std::vector<Ipv4Route>& routes, std::uint32_t source,
                     std::vector<int>& errors, std::string& error) {
    // Sized before any early return, so callers can always index errors[i] for every route.
    errors.assign(routes.size(), 0);
    if (routes.empty()) {
        return true;
    }
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    // As many requests a send as both buffers hold: the requests in the send buffer, the
    // answers to all of them (should every one be refused) in the receive buffer, which must
    // never overflow: the kernel drops what does not fit and the answers would be lost.
    // Only the last request of a send asks for an acknowledgement: a batch then costs the
    // kernel and us one answer, not one a route, as long as the kernel accepts its routes.
    const std::size_t perSend =
        std::clamp<std::size_t>(socket.BufferSize(SO_RCVBUF) / kAckCharge, 16, kMaxPerSend);
    // Leaves 512 bytes of room below the reported send buffer and never drops under 7,680 bytes.
    // As for perSend: a reported receive buffer of 16 MiB gives 16,384, clamped to 8,192, and a
    // failed query gives 0, raised to 16.
    const std::size_t sendBytes = std::max<std::size_t>(socket.BufferSize(SO_SNDBUF), 8192) - 512;

    std::vector<char> messages;
    std::size_t begin = 0;
    while (begin < routes.size()) {
        messages.clear();
        MessageWriter writer(messages);
        // Sequence numbers are reserved for the full `count`. Those of requests dropped by the
        // byte limit below are simply never used.
        const std::size_t count = std::min(perSend, routes.size() - begin);
        messages.reserve(std::min(count * kRouteMessageBytes, sendBytes));
        const std::uint32_t first = socket.NextSeq(count);
        std::size_t written = 0;
        std::size_t lastStart = 0;
        for (; written < count; ++written) {
            const std::size_t before = messages.size();
            WriteRoute(writer, add, routes[begin + written],
                       first + static_cast<std::uint32_t>(written), source);
            // A request that pushes the batch past sendBytes is cut off again and the batch ends
            // there. The first request is always kept, so every pass makes progress.
            if (messages.size() > sendBytes && written > 0) {
                messages.resize(before);
                break;
            }
            lastStart = before;
        }
        // Only the last request written asks for an acknowledgement, which is what SendAndCollect
        // needs in order to know when the batch is finished.
        AskAcknowledgement(messages, lastStart);
        const int sendError = SendAndCollect(socket, messages, first, written, errors, begin);
        if (sendError != 0) {
            // A failed first send means nothing was applied, so the call fails. After that, only
            // the routes not yet sent get the errno, and the call reports success because earlier
            // batches went through.
            if (begin == 0) {
                error = Errno("netlink send", sendError);
                return false;
            }
            std::fill(errors.begin() + static_cast<std::ptrdiff_t>(begin), errors.end(), sendError);
            return true;
        }
        begin += written;
    }
    return true;
}

// Picks the main-table unicast default route with the lowest priority; when two tie, the first one
// dumped wins. It gives nullopt when the dump fails or no such route has a gateway or device.
std::optional<Gateway> DefaultGateway() {
    std::vector<RouteRecord> routes;
    std::string error;
    if (!DumpRoutes(routes, error)) {
        return std::nullopt;
    }
    std::optional<Gateway> best;
    int bestPriority = 0;
    for (const RouteRecord& route : routes) {
        if (route.table != RT_TABLE_MAIN || route.header.rtm_dst_len != 0 ||
            route.header.rtm_type != RTN_UNICAST) {
            continue;
        }
        // A route without a priority (-1) is ranked as priority 0.
        const int priority = std::max(route.priority, 0);
        if (best && priority >= bestPriority) {
            continue;
        }
        Gateway gateway;
        // A top-level gateway or device takes precedence; otherwise the first next hop of a
        // multipath route is used; a route with neither is skipped.
        if (route.gateway != 0 || route.oif != 0) {
            gateway.address = route.gateway;
            gateway.oif = route.oif;
        } else if (!route.nexthopOifs.empty()) {
            gateway.address = route.firstNexthopGateway;
            gateway.oif = route.firstNexthopOif;
        } else {
            continue;
        }
        best = gateway;
        bestPriority = priority;
    }
    return best;
}

// Asks the kernel which route it would use for the single address `destination`. The answer is a
// route message, or an error when there is no route.
std::optional<Gateway> RouteTo(std::uint32_t destination) {
    std::string error;
    Socket socket;
    if (!socket.Open(error)) {
        return std::nullopt;
    }
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    std::vector<char> request;
    MessageWriter writer(request);
    const std::uint32_t seq = socket.NextSeq(1);
    // No acknowledgement is asked for: the route itself, or a refusal, is the one answer AskForOne
    // waits for.
    writer.Begin(RTM_GETROUTE, NLM_F_REQUEST, seq, &body, sizeof body);
    writer.U32(RTA_DST, destination);
    writer.Finish();
    std::optional<Gateway> found;
    const bool answered = AskForOne(socket, request, seq, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            return;  // an error: no route
        }
        rtmsg answer{};
        std::memcpy(&answer, Payload(header), sizeof answer);
        if (answer.rtm_type != RTN_UNICAST) {
            return;  // local, unreachable, …
        }
        Gateway gateway;
        int left = static_cast<int>(RTM_PAYLOAD(header));
        for (auto* attr =
                 reinterpret_cast<const rtattr*>(Payload(header) + NLMSG_ALIGN(sizeof(rtmsg)));
             RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
            std::uint32_t value = 0;
            if (RTA_PAYLOAD(attr) < sizeof value) {
                continue;
            }
            std::memcpy(&value, RTA_DATA(attr), sizeof value);
            if (attr->rta_type == RTA_GATEWAY) {
                gateway.address = value;
            } else if (attr->rta_type == RTA_OIF) {
                gateway.oif = static_cast<int>(value);
            }
        }
        // A result without an outgoing device is treated as no route.
        if (gateway.oif > 0) {
            found = gateway;
        }
    });
    if (!answered) {
        return std::nullopt;
    }
    return found;
}

// Returns the index of the device holding `address`, or 0 when no device has it or the dump fails.
int AddressOwner(std::uint32_t address) {
    std::vector<AddressRecord> addresses;
    std::string error;
    if (!DumpAddresses(0, addresses, error)) {
        return 0;
    }
    for (const AddressRecord& record : addresses) {
        // IFA_LOCAL, the device's own side, is compared when present; only without it does
        // IFA_ADDRESS decide.
        if (record.hasLocal ? record.local == address
                            : record.hasAddress && record.address == address) {
            return static_cast<int>(record.header.ifa_index);
        }
    }
    return 0;
}

int InterfaceIndex(const std::string& ifname) {
    // A name needs room for its NUL within IF_NAMESIZE, so longer names are rejected here.
    // if_nametoindex itself returns 0 for an unknown device.
    if (ifname.empty() || ifname.size() >= IF_NAMESIZE) {
        return 0;
    }
    return static_cast<int>(::if_nametoindex(ifname.c_str()));
}

// Byte counters of one device, read in a single request for that link. It gives nullopt when the
// device is unknown, nothing could be sent or read, or the answer carries no 64-bit statistics.
std::optional<LinkCounters> DeviceCounters(const std::string& ifname) {
    const int index = InterfaceIndex(ifname);
    if (index == 0) {
        return std::nullopt;
    }
    Socket socket;
    std::string error;
    if (!socket.Open(error)) {
        return std::nullopt;
    }
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    std::vector<char> message;
    MessageWriter writer(message);
    const std::uint32_t seq = socket.NextSeq(1);
    writer.Begin(RTM_GETLINK, NLM_F_REQUEST, seq, &body, sizeof body);
    // Only the statistics: no VF or other nested tables.
    writer.U32(IFLA_EXT_MASK, 0);
    writer.Finish();
    std::optional<LinkCounters> counters;
    const bool answered = AskForOne(socket, message, seq, [&](const nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            return;  // a refusal: the device went
        }
        const auto* info = reinterpret_cast<const ifinfomsg*>(Payload(header));
        // Ignores an answer about any other device.
        if (info->ifi_index != index) {
            return;
        }
        auto left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (auto* attr =
                 reinterpret_cast<const rtattr*>(Payload(header) + NLMSG_ALIGN(sizeof(ifinfomsg)));
             RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
            if (attr->rta_type == IFLA_STATS64 && RTA_PAYLOAD(attr) >= sizeof(rtnl_link_stats64)) {
                rtnl_link_stats64 stats{};
                std::memcpy(&stats, RTA_DATA(attr), sizeof stats);
                // If the attribute appears more than once, the last copy wins.
                counters = LinkCounters{index, stats.rx_bytes, stats.tx_bytes};
            }
        }
    });
    if (!answered) {
        return std::nullopt;
    }
    return counters;
}

// Reads the interface flags through an ioctl on a throwaway datagram socket; any failure reads as
// down.
bool InterfaceUp(const std::string& ifname) {
    if (ifname.empty() || ifname.size() >= IF_NAMESIZE) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    // The length check above leaves at least one zero byte from the zeroed request, so the copied
    // name ends in a NUL.
    std::memcpy(request.ifr_name, ifname.c_str(), ifname.size());
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return up;
}

bool InterfaceExists(int index) {
    char name[IF_NAMESIZE] = {};
    // The index check comes first, so if_indextoname never sees 0 or a negative value.
    return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

// nullopt only when the device is unknown. A failed dump, or no address whose local side differs
// from its address, gives 0. Otherwise it returns the first such peer address.
std::optional<std::uint32_t> DevicePeer(const std::string& ifname) {
    const int index = InterfaceIndex(ifname);
    if (index == 0) {
        return std::nullopt;
    }
    std::vector<AddressRecord> addresses;
    std::string error;
    if (!DumpAddresses(index, addresses, error)) {
        return std::uint32_t{0};
    }
    for (const AddressRecord& address : addresses) {
        if (address.hasLocal && address.hasAddress && address.local != address.address) {
            return address.address;
        }
    }
    return std::uint32_t{0};
}

// An unknown device, a failed dump and a device without IPv4 addresses all give false.
bool HasIpv4Address(const std::string& ifname) {
    const int index = InterfaceIndex(ifname);
    std::vector<AddressRecord> addresses;
    std::string error;
    return index != 0 && DumpAddresses(index, addresses, error) && !addresses.empty();
}

// Removes every IPv4 address of the device, then every route using it outside the local table,
// then checks again. A device that does not exist counts as already flushed.
bool FlushDevice(const std::string& ifname, std::string& error) {
    const int index = InterfaceIndex(ifname);
    if (index == 0) {
        return true;
    }
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }

    // Addresses first: their prefix and local routes go with them.
    std::vector<AddressRecord> addresses;
    if (!DumpAddresses(index, addresses, error)) {
        return false;
    }
    if (!addresses.empty()) {
        std::vector<char> messages;
        MessageWriter writer(messages);
        // One sequence number per address, taken in the same order as the messages.
        const std::uint32_t first = socket.NextSeq(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const AddressRecord& address = addresses[i];
            // The dumped header is sent back unchanged, so the kernel matches the same device,
            // prefix length and scope.
            writer.Begin(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK,
                         first + static_cast<std::uint32_t>(i), &address.header,
                         sizeof address.header);
            if (address.hasLocal) {
                writer.U32(IFA_LOCAL, address.local);
            }
            if (address.hasAddress) {
                writer.U32(IFA_ADDRESS, address.address);
            }
            writer.Finish();
        }
        // Gone already: removed with a primary address, or by someone else meanwhile.
        if (SendRequests(messages, first, addresses.size(), socket, {EADDRNOTAVAIL, ENODEV},
                         error) != 0) {
            return false;
        }
    }

    // Routes are read only after the addresses are gone, so routes that went with them are not
    // asked for again.
    std::vector<RouteRecord> routes;
    if (!DumpRoutes(routes, error)) {
        return false;
    }
    std::vector<char> messages;
    MessageWriter writer(messages);
    std::size_t count = 0;
    // Enough numbers for every route in the dump; those of skipped routes go unused.
    const std::uint32_t first = socket.NextSeq(routes.size());
    for (const RouteRecord& route : routes) {
        // Local-table routes belong to addresses and are left alone here.
        if (route.table == RT_TABLE_LOCAL || !RouteUsesDevice(route, index)) {
            continue;
        }
        // Starts from the dumped header and clears protocol, scope and flags to wildcards. A table
        // above 255 goes in as RT_TABLE_COMPAT, with the real table in the attribute below.
        rtmsg body = route.header;
        body.rtm_table = route.table < 256 ? static_cast<unsigned char>(route.table)
                                           : static_cast<unsigned char>(RT_TABLE_COMPAT);
        body.rtm_protocol = 0;
        body.rtm_scope = RT_SCOPE_NOWHERE;
        body.rtm_flags = 0;
        writer.Begin(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK,
                     first + static_cast<std::uint32_t>(count), &body, sizeof body);
        // The table is always given as an attribute, so deletions in tables above 255 match too.
        writer.U32(RTA_TABLE, route.table);
        if (route.header.rtm_dst_len > 0) {
            writer.U32(RTA_DST, route.destination);
        }
        // A multipath route is named without device or gateway, so the kernel matches it by table,
        // destination and priority.
        if (route.nexthopOifs.empty()) {
            writer.U32(RTA_OIF, static_cast<std::uint32_t>(route.oif));
            if (route.gateway != 0) {
                writer.U32(RTA_GATEWAY, route.gateway);
            }
        }
        if (route.priority >= 0) {
            writer.U32(RTA_PRIORITY, static_cast<std::uint32_t>(route.priority));
        }
        writer.Finish();
        ++count;
    }
    // ESRCH means the route was already gone, which is what was wanted anyway.
    if (count > 0 && SendRequests(messages, first, count, socket, {ESRCH}, error) != 0) {
        return false;
    }

    // Whatever is left now (or was added meanwhile) makes the device unclean.
    if (!DumpAddresses(index, addresses, error) || !DumpRoutes(routes, error)) {
        return false;
    }
    // Counted with the same test used for deleting, so anything counted here is a route the pass
    // above would have removed.
    const auto left = std::count_if(routes.begin(), routes.end(), [&](const RouteRecord& route) {
        return route.table != RT_TABLE_LOCAL && RouteUsesDevice(route, index);
    });
    if (!addresses.empty() || left > 0) {
        error = ifname + " still has " + std::to_string(addresses.size()) +
                " IPv4 address(es) and " + std::to_string(left) + " route(s)";
        return false;
    }
    return true;
}

// A failed dump gives false, the same as an absent route. Only the main table is searched, with an
// exact prefix length.
bool HasRoute(std::uint32_t destination, int prefixLength) {
    std::vector<RouteRecord> routes;
    std::string error;
    if (!DumpRoutes(routes, error)) {
        return false;
    }
    return std::any_of(routes.begin(), routes.end(), [&](const RouteRecord& route) {
        return route.table == RT_TABLE_MAIN && route.header.rtm_dst_len == prefixLength &&
               route.destination == destination;
    });
}

// Destination and prefix length of each main-table route, whatever its type; nullopt when the dump
// fails.
std::optional<std::vector<std::pair<std::uint32_t, int>>> MainTableRoutes() {
    std::vector<RouteRecord> routes;
    std::string error;
    if (!DumpRoutes(routes, error)) {
        return std::nullopt;
    }
    std::vector<std::pair<std::uint32_t, int>> main;
    for (const RouteRecord& route : routes) {
        if (route.table == RT_TABLE_MAIN) {
            main.emplace_back(route.destination, route.header.rtm_dst_len);
        }
    }
    return main;
}

// Adds or deletes one IPv4 rule that sends packets with exactly `rule.mark` to `rule.table`, or,
// when inverted, packets without that mark.
bool ApplyMarkRule(bool add, const MarkRule& rule, std::string& error) {
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    fib_rule_hdr body{};
    body.family = AF_INET;
    body.action = FR_ACT_TO_TBL;
    // FIB_RULE_INVERT turns the match around: the rule applies to packets whose mark does not
    // match.
    body.flags = rule.invert ? FIB_RULE_INVERT : 0;
    std::vector<char> message;
    MessageWriter writer(message);
    const std::uint32_t seq = socket.NextSeq(1);
    // With CREATE and EXCL, an existing rule gives EEXIST, which counts as success below.
    const std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    writer.Begin(add ? RTM_NEWRULE : RTM_DELRULE, flags, seq, &body, sizeof body);
    writer.U32(FRA_PRIORITY, rule.priority);
    writer.U32(FRA_FWMARK, rule.mark);
    // A full mask makes the rule match the whole mark exactly.
    writer.U32(FRA_FWMASK, 0xffffffffu);
    writer.U32(FRA_TABLE, rule.table);
    writer.Finish();
    const std::optional<int> answer = Ask(socket, message, seq);
    if (!answer) {
        error = "netlink: no answer to the rule request";
        return false;
    }
    // Already there, or already gone: what was asked for holds.
    if (*answer != 0 && *answer != (add ? EEXIST : ENOENT)) {
        error = Errno(add ? "adding the rule" : "deleting the rule", *answer);
        return false;
    }
    return true;
}

// Deletes every route of `table` and adds `routes` in a single datagram. The kernel handles the
// requests in order, so all the deletions run before the additions.
bool ReplaceTableRoutes(std::uint32_t table, const std::vector<Ipv4Route>& routes,
                        std::string& error) {
    std::vector<RouteRecord> records;
    if (!DumpRoutes(records, error)) {
        return false;
    }
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    std::vector<char> messages;
    MessageWriter writer(messages);
    std::size_t count = 0;
    // Reserves numbers for every dumped route plus every new one, since it is not yet known how
    // many belong to `table`.
    const std::uint32_t first = socket.NextSeq(records.size() + routes.size());
    for (const RouteRecord& record : records) {
        if (record.table != table) {
            continue;
        }
        // Only destination and prefix length are set, so WriteRoute's wildcards remove whatever
        // route in `table` matches that prefix.
        Ipv4Route old;
        old.destination = record.destination;
        old.prefixLength = record.header.rtm_dst_len;
        const std::size_t start = messages.size();
        WriteRoute(writer, false, old, first + static_cast<std::uint32_t>(count), 0, table);
        // Every request asks for an acknowledgement, as SendRequests requires, so each one's
        // result is known.
        AskAcknowledgement(messages, start);
        ++count;
    }
    for (const Ipv4Route& route : routes) {
        const std::size_t start = messages.size();
        WriteRoute(writer, true, route, first + static_cast<std::uint32_t>(count), 0, table);
        AskAcknowledgement(messages, start);
        ++count;
    }
    if (count == 0) {
        return true;
    }
    // ESRCH from a deletion is ignored. Any other refusal, including EEXIST on an addition, fails
    // the call after the whole batch has been handled.
    return SendRequests(messages, first, count, socket, {ESRCH}, error) == 0;
}

// Main-table unicast routes of device `oif` with a prefix, link scope and no gateway. An oif of 0
// or less, or a failed dump, gives an empty list.
std::vector<Ipv4Route> LinkRoutesOf(int oif) {
    std::vector<RouteRecord> records;
    std::vector<Ipv4Route> routes;
    if (std::string error; oif <= 0 || !DumpRoutes(records, error)) {
        return routes;
    }
    for (const RouteRecord& record : records) {
        if (record.table == RT_TABLE_MAIN && record.oif == oif && record.gateway == 0 &&
            record.header.rtm_type == RTN_UNICAST && record.header.rtm_dst_len > 0 &&
            record.header.rtm_scope == RT_SCOPE_LINK) {
            Ipv4Route route;
            route.destination = record.destination;
            route.prefixLength = record.header.rtm_dst_len;
            route.oif = oif;
            routes.push_back(route);
        }
    }
    return routes;
}

// Removes the first main-table route with this exact prefix, whatever its device or gateway. A
// route that does not exist (ESRCH) counts as deleted.
bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error) {
    Ipv4Route route;
    route.destination = destination;
    route.prefixLength = prefixLength;
    std::vector<int> errors;
    if (!ApplyRoutes(false, {route}, errors, error)) {
        return false;
    }
    // errors always holds one entry here, because ApplyRoutes sized it to match the single route.
    if (errors[0] != 0 && errors[0] != ESRCH) {
        error = Errno("deleting the route", errors[0]);
        return false;
    }
    return true;
}

// Clears only the device's up flag: ifi_change names IFF_UP and ifi_flags leaves it at 0. A device
// that does not exist counts as down.
bool SetLinkDown(const std::string& ifname, std::string& error) {
    const int index = InterfaceIndex(ifname);
    if (index == 0) {
        return true;  // nothing to take down
    }
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    body.ifi_flags = 0;
    body.ifi_change = IFF_UP;
    std::vector<char> message;
    MessageWriter writer(message);
    const std::uint32_t seq = socket.NextSeq(1);
    writer.Begin(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, &body, sizeof body);
    writer.Finish();
    std::vector<int> errors(1, 0);
    // The one request asks for an acknowledgement, so SendAndCollect waits for its answer.
    const int sendError = SendAndCollect(socket, message, seq, 1, errors, 0);
    if (sendError != 0 || errors[0] != 0) {
        error = Errno("taking the device down", sendError != 0 ? sendError : errors[0]);
        return false;
    }
    return true;
}

// True when the kernel accepted an ESP state. A state is always removed again after an addition
// whose answer was 0 or was lost.
bool ProbeEspState(std::string& error) {
    Socket socket;
    if (!socket.Open(error, NETLINK_XFRM)) {
        return false;
    }
    // A state under the SPI exists already (EEXIST): someone else's, left alone; another SPI.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt draws a new SPI, so a collision with an existing state is tried again up to
        // three times.
        const std::uint32_t spi = RandomProbeSpi();
        std::uint32_t seq = socket.NextSeq(1);
        const std::optional<int> added = Ask(socket, ProbeStateMessage(true, spi, seq), seq);
        // A nullopt `added` compares unequal to EEXIST, so a lost answer falls through to the
        // deletion.
        if (added == EEXIST) {
            continue;
        }
        if (added.has_value() && *added != 0) {
            error = Errno("the kernel refused an ESP state", *added);
            return false;
        }
        // Added, or its answer lost: the state goes again either way (ESRCH: it never came).
        std::optional<int> deleted;
        // Up to three deletions, until one succeeds or reports ESRCH. A lost answer (nullopt)
        // tries again.
        for (int tries = 0; tries < 3 && deleted != 0 && deleted != ESRCH; ++tries) {
            seq = socket.NextSeq(1);
            deleted = Ask(socket, ProbeStateMessage(false, spi, seq), seq);
        }
        // A deletion that never succeeded sets the error text, but the return value below still
        // follows `added`.
        if (deleted != 0 && deleted != ESRCH) {
            error = deleted.has_value() ? Errno("cannot delete the probe's ESP state", *deleted)
                                        : "no answer to the deletion of the probe's ESP state";
        } else if (!added.has_value() && deleted != 0) {
            error = "no answer to the probe's ESP state";
        }
        // Taken when the kernel said so, or when there was a state to delete.
        return added == 0 || deleted == 0;
    }
    error = "every ESP state the probe tried exists already";
    return false;
}

// Stops IPv6 address generation on the device, removes its IPv6 addresses and checks that none are
// left. Unlike FlushDevice, an unknown device is an error here.
bool DisableIpv6(const std::string& ifname, std::string& error) {
    const int index = InterfaceIndex(ifname);
    if (index == 0) {
        error = ifname + ": no such device";
        return false;
    }
    Socket socket;
    if (!socket.Open(error)) {
        return false;
    }
    // First no new address (a link-local one comes with each start of the link), then the
    // addresses there already go.
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    std::vector<char> message;
    MessageWriter writer(message);
    std::uint32_t seq = socket.NextSeq(1);
    writer.Begin(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, &body, sizeof body);
    // IFLA_AF_SPEC holds an AF_INET6 nest, which holds the one-byte generation mode; the nests are
    // closed inner first.
    const std::size_t spec = writer.BeginNested(IFLA_AF_SPEC);
    const std::size_t inet6 = writer.BeginNested(AF_INET6);
    const std::uint8_t none = IN6_ADDR_GEN_MODE_NONE;
    writer.Attribute(IFLA_INET6_ADDR_GEN_MODE, &none, sizeof none);
    writer.EndNested(inet6);
    writer.EndNested(spec);
    writer.Finish();
    const std::optional<int> set = Ask(socket, message, seq);
    // The kernel answers EAFNOSUPPORT when IPv6 is absent, which leaves nothing to switch off.
    if (set == EAFNOSUPPORT) {
        return true;  // no IPv6 in the kernel or on the device: nothing to turn off
    }
    // nullopt also differs from 0, so a lost answer fails here with its own message.
    if (set != 0) {
        error = set.has_value() ? Errno("setting the IPv6 address generation", *set)
                                : "no answer to the IPv6 address generation";
        return false;
    }

    std::vector<Ipv6AddressRecord> addresses;
    if (!DumpIpv6Addresses(index, addresses, error)) {
        return false;
    }
    if (!addresses.empty()) {
        // Reuses the same writer; each Begin moves its start to the current end of the cleared
        // vector.
        message.clear();
        const std::uint32_t first = socket.NextSeq(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            writer.Begin(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK,
                         first + static_cast<std::uint32_t>(i), &addresses[i].header,
                         sizeof addresses[i].header);
            // Only the address is sent; the kernel matches it with the dumped header's device and
            // prefix length.
            writer.Attribute(IFA_ADDRESS, &addresses[i].address, sizeof addresses[i].address);
            writer.Finish();
        }
        if (SendRequests(message, first, addresses.size(), socket, {EADDRNOTAVAIL, ENODEV},
                         error) != 0) {
            return false;
        }
    }
    // A second dump confirms nothing is left, including addresses that came or stayed in the
    // meantime.
    if (!DumpIpv6Addresses(index, addresses, error)) {
        return false;
    }
    if (!addresses.empty()) {
        error = ifname + " still has " + std::to_string(addresses.size()) + " IPv6 address(es)";
        return false;
    }
    return true;
}

}  // namespace rideze::netlink

namespace rideze::netlink {

// Closes the descriptor only if Open left one; a failed Open sets it back to -1.
RouteMonitor::~RouteMonitor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Opens a non-blocking socket that receives the kernel's notifications of link, IPv4 address, IPv4
// route and IPv4 rule changes. Drain must be called only after this succeeds.
bool RouteMonitor::Open(std::string& error) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) {
        error = Errno("netlink socket", errno);
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Legacy group bits passed to bind; the rule group is added separately below.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = Errno("netlink bind", errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Policy rules send the traffic to other tables; their group has no bit of the old mask.
    const int rules = RTNLGRP_IPV4_RULE;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &rules, sizeof rules);
    // A failure to join the rule group is not checked, so Open still succeeds without it.
    return true;
}

// Reads every queued notification without blocking and returns true if any arrived or some were
// lost. When `wayOut` is given and still false, it is set by the messages read and is never
// cleared here.
bool RouteMonitor::Drain(bool* wayOut) {
    bool changed = false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // The socket and MSG_DONTWAIT both keep this read from waiting; an empty queue ends the
        // loop below.
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            changed = true;
            // Messages are examined only when the caller asked and the flag is not yet set;
            // otherwise the data is just consumed.
            if (wayOut != nullptr && !*wayOut) {
                ForEachMessage(buffer, got, [wayOut](const nlmsghdr* header) {
                    switch (header->nlmsg_type) {
                        case RTM_NEWROUTE:
                        case RTM_DELROUTE:
                            *wayOut =
                                header->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                                reinterpret_cast<const rtmsg*>(Payload(header))->rtm_dst_len == 0;
                            break;
                        case RTM_NEWLINK:
                            // A link that goes down takes its routes along; one that comes up
                            // brings none of its own.
                            *wayOut =
                                header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)) &&
                                (reinterpret_cast<const ifinfomsg*>(Payload(header))->ifi_flags &
                                 IFF_UP) == 0;
                            break;
                        case RTM_DELLINK:
                        case RTM_DELADDR:  // the routes of its network go with it
                            *wayOut = true;
                            break;
                        default:
                            break;
                    }
                    // Scanning stops at the first message that sets the flag; later messages in
                    // the same datagram cannot clear it.
                    return !*wayOut;
                });
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // ENOBUFS means the kernel dropped notifications when the queue overflowed, so a change is
        // assumed to have happened and reading goes on.
        if (got < 0 && errno == ENOBUFS) {
            changed = true;  // messages were lost: something changed
            if (wayOut != nullptr) {
                *wayOut = true;
            }
            continue;
        }
        // Any other result, such as EAGAIN once the queue is empty or a read returning 0, ends the
        // drain.
        return changed;
    }
}

}  // namespace rideze::netlink
