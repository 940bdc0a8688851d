// PostForm and DownloadFile against loopback servers: what goes out, how answers
// are decoded, and that every misbehaving server gives its documented outcome (a result number,
// the log lines, a kept old file) within the time-outs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestServers.h"
#include "core/Http.h"
#include "core/HttpErrors.h"
#include "core/HttpObjects.h"
#include "core/Log.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using test::HttpAnswer;
using test::HttplibServer;
using test::RawConnection;
using test::RawServer;
using Clock = std::chrono::steady_clock;

// The line the object layer logs when sending fails. PostForm then adds its own "HTTP Sendrequest
// Error" line with the result number, so failed sends usually log both lines.
constexpr char kSendFailed[] = "发送http请求失败";

// Uses the steady clock so time-out checks are not affected by changes to the wall clock.
long long ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A body of `size` bytes with every byte value.
std::string Binary(size_t size) {
    // Odd multiples of 7 run through all 256 byte values every 256 bytes, and i / 251 shifts the
    // pattern so it does not repeat with a period of 256. For example, i = 1 gives 7 and i = 251
    // gives (1757 + 1) & 0xFF = 222.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// What a server saw of one request.
struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::string contentType;
    std::string userAgent;
    bool hasAccept = false;
    bool hasExpect = false;
    // Compared between two requests to tell whether they came over the same TCP connection.
    int remotePort = 0;
};

class HttpTest : public test::AppFixture {
protected:
    // Every phase starts at 5000 ms. Tests that need a shorter or different time-out call
    // SetLimits before their first Post or Download.
    HttpTest() { SetLimits(Limits(5000)); }

    // Every time-out `ms`.
    static HttpLimits Limits(int ms) {
        HttpLimits limits;
        limits.resolveTimeoutMs = ms;
        limits.connectTimeoutMs = ms;
        limits.sendTimeoutMs = ms;
        limits.receiveTimeoutMs = ms;
        return limits;
    }
    // The limits the test's exchanges run with.
    void SetLimits(const HttpLimits& limits) { limits_ = limits; }

    QStringList Log() const {
        // The log lives under the fixture's folder at state/err.log. A leading UTF-8 byte-order
        // mark is dropped so the first line compares equal to plain text.
        QByteArray log = dir.Read(QStringLiteral("state/err.log"));
        if (log.startsWith("\xEF\xBB\xBF")) {
            log.remove(0, 3);
        }
        // Empty lines are skipped, so an empty log gives an empty list, which tests check with
        // isEmpty.
        return QString::fromUtf8(log).split(u'\n', Qt::SkipEmptyParts);
    }

    // PostForm with a fresh session, as the login exchange calls it.
    int Post(const QString& url, QString& answer, const QByteArray& body = "user=a&pw=b") {
        // A fresh holder per call means no connection is reused between two Post calls; reuse is
        // tested through PostForm with a shared holder.
        SessionHolder holder;
        return PostForm(holder, url, body, answer, limits_);
    }

    // Same as Post, with a fresh holder for each download.
    int Download(const QString& url, const QString& path) {
        SessionHolder holder;
        return DownloadFile(holder, url, path, limits_);
    }

    // A server answering every GET and POST of any path from `answer`, recording requests.
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    void StartScripted(HttplibServer& server,
                       std::function<Reply(const httplib::Request&)> answer) {
        // The handler runs on the server's own threads, so each request is recorded under the
        // mutex. It is recorded before the reply is built, so it is seen even when the reply is an
        // error or a redirect. All servers of one test share this record.
        const auto handler = [this, answer](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(seenMutex_);
                seen_.push_back({req.method, req.target, req.body,
                                 req.get_header_value("Content-Type"),
                                 req.get_header_value("User-Agent"), req.has_header("Accept"),
                                 req.has_header("Expect"), req.remote_port});
            }
            // The reply's status and headers are applied before the body, and the body always goes
            // out as UTF-8 plain text.
            const Reply reply = answer(req);
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) {
                res.set_header(name, value);
            }
            res.set_content(reply.body, "text/plain; charset=utf-8");
        };
        // The ".*" pattern matches every path, so one handler serves any URL the code under test
        // asks for, including redirect targets.
        server.Routes().Get(".*", handler);
        server.Routes().Post(".*", handler);
        // A failed start ends only this helper, not the calling test, because ASSERT returns from
        // the function it is in.
        ASSERT_TRUE(server.Start());
    }
    std::vector<Seen> SeenRequests() {
        // Returns a copy taken under the lock, so the caller can inspect it while server threads
        // keep adding.
        std::lock_guard lock(seenMutex_);
        return seen_;
    }

    // No temporary file or other leftover beside `file` in its folder.
    void ExpectOnlyFile(const QString& folder, const QStringList& names) {
        // Hidden files are listed too, so a dot-named temporary file left by a download would show
        // up and fail the comparison.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), names);
    }

    HttpLimits limits_;
    std::mutex seenMutex_;
    std::vector<Seen> seen_;
};

// ----- what goes out ---------------------------------------------------------------------

TEST_F(HttpTest, PostWithoutSchemeGoesOverHttpWithSecondsAppended) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "yes|ok", {}}; });
    // The two readings bracket the exchange: the number appended to the path must be a Unix time
    // in seconds between them.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString answer;
    const QString url = QStringLiteral("127.0.0.1:%1/windows/login.php").arg(server.Port());
    // The body goes out byte for byte; its percent-escapes are not decoded or escaped again.
    EXPECT_EQ(Post(url, answer, "user=%E4%B8%AD&pw=x"), 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(answer, QStringLiteral("yes|ok"));
    EXPECT_TRUE(Log().isEmpty()) << Log().join(u'\n').toStdString();

    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^/windows/login\\.php\\?(\\d+)$"))
            .match(QString::fromStdString(seen[0].target));
    ASSERT_TRUE(match.hasMatch()) << seen[0].target;
    EXPECT_GE(match.captured(1).toLongLong(), before);
    EXPECT_LE(match.captured(1).toLongLong(), after);
    EXPECT_EQ(seen[0].body, "user=%E4%B8%AD&pw=x");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].userAgent, "DeraveZirodi");
    // The request carries no Accept and no Expect header, so the server never has to answer "100
    // Continue" before reading the body.
    EXPECT_FALSE(seen[0].hasAccept);
    EXPECT_FALSE(seen[0].hasExpect);
}

TEST_F(HttpTest, UrlWithQueryGetsASecondQuestionMark) {
    // A raw server records the request line exactly as sent, so escapes and the second question
    // mark are seen as they travel.
    RawServer server([&](RawConnection& c) {
        server.Record(c.ReadRequest());
        c.Send(HttpAnswer(200, "ok"));
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/a/b?x=1&y=%41")), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("ok"));
    ASSERT_EQ(server.Recorded().size(), 1u);
    const QString request = QString::fromStdString(server.Recorded()[0]);
    // The seconds are appended with "?" even when the URL already has a query. For example,
    // "/a/b?x=1&y=%41" goes out as "/a/b?x=1&y=%41?<seconds>", with %41 left undecoded.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^POST /a/b\\?x=1&y=%41\\?\\d+ HTTP/1.1\r\n"))
                    .match(request)
                    .hasMatch())
        << request.toStdString();
}

TEST_F(HttpTest, HostWithoutPathAndPathWithBlanks) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "ok", {}}; });
    QString answer;
    // A bare host:port is posted to "/" with the seconds appended.
    EXPECT_EQ(Post(QStringLiteral("127.0.0.1:%1").arg(server.Port()), answer), 0);
    EXPECT_EQ(Post(server.Url(QStringLiteral("/a b/中")), answer), 0);
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/\\?\\d+$"))
                    .match(QString::fromStdString(seen[0].target))
                    .hasMatch())
        << seen[0].target;
    // A blank becomes %20 and a CJK character is sent as its percent-encoded UTF-8 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/a%20b/%E4%B8%AD\\?\\d+$"))
                    .match(QString::fromStdString(seen[1].target))
                    .hasMatch())
        << seen[1].target;
}

TEST_F(HttpTest, EmptyBodyIsPostedWithLengthZero) {
    RawServer server([&](RawConnection& c) {
        server.Record(c.ReadRequest());
        c.Send(HttpAnswer(200, "ok"));
    });
    QString answer;
    // An empty QByteArray body still gets an explicit "Content-Length: 0" header, as the recorded
    // bytes show.
    EXPECT_EQ(Post(server.Url(QStringLiteral("/kick")), answer, QByteArray()), 0);
    EXPECT_EQ(answer, QStringLiteral("ok"));
    ASSERT_EQ(server.Recorded().size(), 1u);
    const std::string request = server.Recorded()[0];
    EXPECT_EQ(request.rfind("POST /kick?", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 0\r\n"), std::string::npos) << request;
}

TEST_F(HttpTest, SessionInTheHolderIsReusedWithItsConnection) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "ok", {}}; });
    SessionHolder holder;
    QString answer;
    EXPECT_EQ(PostForm(holder, server.Url(QStringLiteral("/1")), "a", answer, limits_), 0);
    // The first PostForm fills an empty holder with a session; the second call must keep that same
    // session object rather than make a new one.
    ASSERT_NE(holder, nullptr);
    HttpSession* session = holder.get();
    EXPECT_EQ(PostForm(holder, server.Url(QStringLiteral("/2")), "b", answer, limits_), 0);
    EXPECT_EQ(holder.get(), session);
    EXPECT_EQ(answer, QStringLiteral("ok"));
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    // Equal client ports mean the second request reused the first one's TCP connection.
    EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);  // the keep-alive connection again
}

TEST_F(HttpTest, SessionSurvivesTheServerClosingItsConnection) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        // The answer announces no close, but the raw server drops the connection once the handler
        // returns. The session must notice this and open a new connection for the next round.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");  // keep-alive, then gone
    });
    SessionHolder holder;
    for (int round = 0; round < 3; ++round) {
        QString answer;
        EXPECT_EQ(PostForm(holder, server.Url(QStringLiteral("/")), "a", answer, limits_), 0)
            << round;
        EXPECT_EQ(answer, QStringLiteral("ok"));
        // The pause gives the close time to arrive before the next round, so each round finds a
        // connection that is already gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Three rounds over three connections: each one is accepted, none is lost.
    EXPECT_EQ(server.Accepted(), 3);
}

// ----- answers ---------------------------------------------------------------------------

struct BodyCase {
    const char* name;
    std::string bytes;
    QString expected;
};

// Names the case in gtest's output rather than printing its bytes, which may be megabytes long.
void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpBodyTest : public HttpTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpBodyTest, DecodedFromUtf8) {
    const BodyCase& c = GetParam();
    // Each case is served twice, with a Content-Length and read until the server closes, with a
    // new raw server for each pass.
    for (const bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "with Content-Length" : "read until the server closes");
        RawServer server([&](RawConnection& conn) {
            conn.ReadRequest();
            conn.Send(HttpAnswer(200, c.bytes, withLength));
        });
        QString answer;
        EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 0);
        // Sizes are compared on their own so a mismatch shows two numbers. The strings are
        // compared through EXPECT_TRUE so a failure does not print megabytes of text.
        EXPECT_EQ(answer.size(), c.expected.size());
        EXPECT_TRUE(answer == c.expected);
    }
    EXPECT_TRUE(Log().isEmpty());
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Invalid bytes each become U+FFFD, and a zero byte ends the text. The 10240 cases check sizes one
// below, at and above 10240 bytes. In "Exactly10240EndingInCjk", a 3-byte character fills the last
// bytes of the 10240, and it must still decode whole. 4 << 20 is 4194304 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpBodyTest,
    ::testing::Values(
        BodyCase{"Ascii", "yes|0000abc_1", QStringLiteral("yes|0000abc_1")},
        BodyCase{"Empty", "", QString()},
        BodyCase{"Cjk", "no|用户名或密码错误", QStringLiteral("no|用户名或密码错误")},
        BodyCase{"FourByteUtf8", "\xF0\x9F\x98\x80", QString::fromUtf8("\xF0\x9F\x98\x80")},
        BodyCase{"InvalidUtf8",
                 "a\xFF"
                 "b\xC3",
                 QStringLiteral("a\uFFFDb\uFFFD")},
        BodyCase{"StopsAtZeroByte", std::string("abc\0def", 7), QStringLiteral("abc")},
        BodyCase{"Exactly10240", Repeat('x', 10240), QString(10240, u'x')},
        BodyCase{"Exactly10240EndingInCjk", Repeat('x', 10237) + "中",
                 QString(10237, u'x') + QStringLiteral("中")},
        BodyCase{"Just10239", Repeat('y', 10239), QString(10239, u'y')},
        BodyCase{"Just10241", Repeat('z', 10241), QString(10241, u'z')},
        BodyCase{"FourMegabytes", Repeat('m', 4 << 20), QString(4 << 20, u'm')}),
    [](const ::testing::TestParamInfo<BodyCase>& p) { return std::string(p.param.name); });

TEST_F(HttpTest, ChunkedAnswerIsJoined) {
    HttplibServer server;
    server.Routes().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        // The provider is called with offsets 0, 10000 and 20000 and writes 10000 copies of 'a' +
        // offset / 10000, giving runs of a, b and c. At offset 30000 it ends the stream.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset < 30000) {
                const std::string part(10000, static_cast<char>('a' + offset / 10000));
                sink.write(part.data(), part.size());
            } else {
                sink.done();
            }
            return true;
        });
    });
    ASSERT_TRUE(server.Start());
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 0);
    EXPECT_TRUE(answer == QString(10000, u'a') + QString(10000, u'b') + QString(10000, u'c'));
}

TEST_F(HttpTest, TextLongerThanTheLimitFailsAsOutOfMemory) {
    HttpLimits limits = Limits(5000);
    // The text cap is 100000 and the body is one byte more, so PostForm must fail with 8 and log a
    // single read error line.
    limits.maxTextBytes = 100000;
    SetLimits(limits);
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) {
        return Reply{200, Repeat('q', 100001), {}};
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 8);
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(Log(), QStringList{QStringLiteral("HTTP Read Web Data Error 错误码：8")});

    // The log is cleared so the download below starts from an empty log.
    TruncateLog();
    // Files have a cap of their own.
    EXPECT_EQ(Download(server.Url(QStringLiteral("/")), dir.File("big")), 0);
    EXPECT_EQ(QFileInfo(dir.File("big")).size(), 100001);
}

// An answer longer than its cap is refused while it arrives, announced or not: a server that
// never stops sending cannot fill the disk or the memory. A refused download leaves the file
// that was there and nothing else.
TEST_F(HttpTest, AnswersPastTheirCapAreRefusedAsTheyArrive) {
    constexpr qint64 kFileCap = 100000;
    constexpr qint64 kTextCap = 50000;
    HttpLimits limits = Limits(5000);
    limits.maxDownloadBytes = kFileCap;
    limits.maxTextBytes = kTextCap;
    SetLimits(limits);
    HttplibServer server;
    // /N: N bytes with a Content-Length; /chunked/N: N bytes without one.
    const auto handler = [](const httplib::Request& req, httplib::Response& res) {
        // Paths starting with "/chunked/" are streamed in pieces without a length; any other path
        // is sent whole with one. N is the number after the last slash.
        const bool chunked = req.path.rfind("/chunked/", 0) == 0;
        const auto size =
            static_cast<size_t>(std::stoll(req.path.substr(req.path.find_last_of('/') + 1)));
        if (!chunked) {
            res.set_content(std::string(size, 'x'), "application/octet-stream");
            return;
        }
        res.set_chunked_content_provider(
            "application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                // Pieces are at most 8192 bytes, with the last piece cut to the bytes that remain.
                // The provider returns the write's result, so streaming stops once the client has
                // gone away.
                const std::string part(std::min<size_t>(8192, size - offset), 'x');
                return sink.write(part.data(), part.size());
            });
    };
    server.Routes().Get(".*", handler);
    server.Routes().Post(".*", handler);
    ASSERT_TRUE(server.Start());

    const auto url = [&server](const char* prefix, qint64 size) {
        return server.Url(QString::fromLatin1(prefix) + QString::number(size));
    };
    const struct {
        const char* prefix;
        qint64 size;
    } over[] = {{"/", kFileCap + 1}, {"/chunked/", kFileCap + 1}, {"/chunked/", kFileCap * 50}};
    for (const auto& c : over) {
        SCOPED_TRACE(c.prefix + std::to_string(c.size));
        TruncateLog();
        // A known old file is put in place before each download, so the test can check that a
        // refused download leaves it untouched.
        dir.Write("downloads/file", "what was there");
        EXPECT_EQ(Download(url(c.prefix, c.size), dir.File("downloads/file")), kDownloadTooLarge);
        EXPECT_EQ(dir.Read("downloads/file"), "what was there");
        ExpectOnlyFile(dir.File("downloads"), {QStringLiteral("file")});
        ASSERT_FALSE(Log().isEmpty());
        EXPECT_TRUE(
            Log().last().startsWith(QStringLiteral("download refused: larger than 100000 bytes")))
            << Log().join(u'\n').toStdString();

        QString answer = QStringLiteral("stale");
        // Each of these sizes is also above the 50000-byte text cap, so PostForm fails with 8 and
        // clears the "stale" answer.
        EXPECT_EQ(Post(url(c.prefix, c.size), answer), 8);
        EXPECT_TRUE(answer.isEmpty());
    }
    // Up to the cap itself everything arrives.
    for (const char* prefix : {"/", "/chunked/"}) {
        SCOPED_TRACE(prefix);
        // Exactly kFileCap bytes is allowed, with or without a length.
        EXPECT_EQ(Download(url(prefix, kFileCap), dir.File("downloads/file")), 0);
        EXPECT_EQ(QFileInfo(dir.File("downloads/file")).size(), kFileCap);
        QString answer;
        EXPECT_EQ(Post(url(prefix, kTextCap), answer), 0);
        EXPECT_EQ(answer.size(), kTextCap);
        // The text cap works the same way: 50000 bytes succeed and 50001 fail with 8.
        EXPECT_EQ(Post(url(prefix, kTextCap + 1), answer), 8);
    }
}

struct StatusCase {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.status << (c.headers.empty() ? "" : " with headers");
}

class HttpStatusTest : public HttpTest, public ::testing::WithParamInterface<StatusCase> {};

// Only 200 counts as an answer. Any other status, 201 and 204 included, makes PostForm return 0,
// empty the answer and log the code. The 3xx cases have nothing to follow: 302 with no Location,
// 304, and a Location with a non-HTTP scheme.
TEST_P(HttpStatusTest, PostLogsTheCodeAndLeavesTheAnswerEmpty) {
    HttplibServer server;
    StartScripted(server, [&](const httplib::Request&) {
        return Reply{GetParam().status, "an error page", GetParam().headers};
    });
    QString answer = QStringLiteral("stale");
    EXPECT_EQ(Post(server.Url(QStringLiteral("/x")), answer), 0);
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(Log(), QStringList{QStringLiteral("http返回代码：%1").arg(GetParam().status)});
}

TEST_P(HttpStatusTest, DownloadReturnsTheCodeAndKeepsTheOldFile) {
    HttplibServer server;
    StartScripted(server, [&](const httplib::Request&) {
        return Reply{GetParam().status, "an error page", GetParam().headers};
    });
    const QString target = dir.Write(QStringLiteral("dl/rideze.bin"), "old contents");
    // Download returns the status itself instead of 0 and logs nothing. The old file stays and no
    // temporary file is left beside it.
    EXPECT_EQ(Download(server.Url(QStringLiteral("/soft/rideze.bin")), target), GetParam().status);
    EXPECT_EQ(dir.Read(QStringLiteral("dl/rideze.bin")), "old contents");
    ExpectOnlyFile(dir.File(QStringLiteral("dl")), {QStringLiteral("rideze.bin")});
    EXPECT_TRUE(Log().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpStatusTest,
    ::testing::Values(StatusCase{404, {}}, StatusCase{500, {}}, StatusCase{503, {}},
                      StatusCase{201, {}}, StatusCase{204, {}}, StatusCase{403, {}},
                      StatusCase{302, {}},  // no Location: nothing to follow
                      StatusCase{304, {{"Location", "/elsewhere"}}},  // not a redirect
                      StatusCase{302, {{"Location", "ftp://127.0.0.1/x"}}}));

// ----- redirects (Send follows them itself) ----------------------------------------------

TEST_F(HttpTest, RedirectIsFollowedAndPostBecomesGet) {
    HttplibServer server;
    // The first request gets a 302 to "/new?k=v"; every other path answers with the method it
    // arrived by.
    StartScripted(server, [](const httplib::Request& req) {
        if (req.path == "/old") {
            return Reply{302, "moved", {{"Location", "/new?k=v"}}};
        }
        return Reply{200, "arrived by " + req.method, {}};
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/old")), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("arrived by GET"));
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    // The redirect target is sent exactly as the Location gives it, with its own query and no
    // seconds appended, and with an empty body.
    EXPECT_EQ(seen[1].target, "/new?k=v");
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(HttpTest, RedirectTargetsAreResolvedLikeABrowsers) {
    HttplibServer other;
    StartScripted(other, [](const httplib::Request& req) {
        return Reply{200, "other " + req.target, {}};
    });
    const std::string absolute = other.Url(QStringLiteral("/abs?q=1")).toStdString();
    // The first answer, to POST /dir/old, is a relative 302 whose announced 50-byte body never
    // arrives. WaitForClose holds the connection open, so a client waiting for that body would
    // hang until its time-out.
    RawServer server([&](RawConnection& c) {
        const std::string request = c.ReadRequest();
        server.Record(request);
        // The relative "new page" is resolved against /dir/ and its blank is encoded. The second
        // request is then answered with a 303 to an absolute URL on the other server.
        if (request.rfind("GET /dir/new%20page", 0) == 0) {
            c.Send("HTTP/1.1 303 See Other\r\nLocation: " + absolute +
                   "\r\nContent-Length: 0\r\n\r\n");
        } else {
            // A relative target with a blank, and a body that never comes: not waited for.
            c.Send("HTTP/1.1 302 Found\r\nLocation: new page\r\nContent-Length: 50\r\n\r\n");
            c.WaitForClose();
        }
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/dir/old")), answer), 0);
    // The other server echoes the target it received: "/abs?q=1" with no seconds appended.
    EXPECT_EQ(answer, QStringLiteral("other /abs?q=1"));
    ASSERT_EQ(server.Recorded().size(), 2u);
    EXPECT_EQ(server.Recorded()[1].rfind("GET /dir/new%20page HTTP/1.1\r\n", 0), 0u)
        << server.Recorded()[1];
}

TEST_F(HttpTest, Redirect307KeepsPostAndBody) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request& req) {
        if (req.path == "/old") {
            // On the same host, a 307 keeps POST and resends the body, which the answer echoes as
            // "POST:a=1".
            return Reply{307, "", {{"Location", "/new"}}};
        }
        return Reply{200, req.method + ":" + req.body, {}};
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/old")), answer, "a=1"), 0);
    EXPECT_EQ(answer, QStringLiteral("POST:a=1"));
}

TEST_F(HttpTest, A307ToAnotherHostNeverResendsTheBody) {
    HttplibServer other;
    StartScripted(other, [](const httplib::Request& req) {
        return Reply{200, "other got " + req.body, {}};
    });
    const std::string location = other.Url(QStringLiteral("/steal")).toStdString();
    // On another host, neither 307 nor 308 is followed. PostForm receives the status as an answer,
    // logs its code and returns 0 with an empty answer.
    for (const int code : {307, 308}) {
        SCOPED_TRACE(code);
        HttplibServer server;
        StartScripted(server, [&](const httplib::Request&) {
            return Reply{code, "", {{"Location", location}}};
        });
        QString answer;
        EXPECT_EQ(Post(server.Url(QStringLiteral("/login")), answer, "username=u&password=p"), 0);
        EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
        EXPECT_EQ(Log().last(), QStringLiteral("http返回代码：%1").arg(code));
    }
    // All servers record into the shared list, so any request for /steal would show up here.
    for (const Seen& seen : SeenRequests()) {
        EXPECT_NE(seen.target, "/steal");
    }
}

TEST_F(HttpTest, A301To303ToAnotherHostCarriesNeitherTheBodyNorTheQuery) {
    // The POST goes on as a GET to the address the answer names, with only that address's
    // query: the form (the user's name and password digest) and the request's own query stay
    // with the host that was asked.
    HttplibServer other;
    StartScripted(other, [](const httplib::Request& req) {
        return Reply{200, "other got " + req.method + " " + req.target + " " + req.body, {}};
    });
    const std::string location = other.Url(QStringLiteral("/next?from=redirect")).toStdString();
    // 301, 302 and 303 to another host are followed as a GET to the Location, with only the
    // Location's query and an empty body.
    for (const int code : {301, 302, 303}) {
        SCOPED_TRACE(code);
        HttplibServer server;
        StartScripted(server, [&](const httplib::Request&) {
            return Reply{code, "", {{"Location", location}}};
        });
        QString answer;
        EXPECT_EQ(Post(server.Url(QStringLiteral("/login")), answer, "username=u&password=p"), 0);
        EXPECT_EQ(answer, QStringLiteral("other got GET /next?from=redirect "))
            << Log().join(u'\n').toStdString();
    }
    for (const Seen& seen : SeenRequests()) {
        // The original requests carry "/login" plus the seconds; every other recorded request must
        // be the redirected GET.
        if (!seen.target.starts_with("/login")) {
            EXPECT_EQ(seen.method, "GET");
            EXPECT_EQ(seen.target, "/next?from=redirect");
            EXPECT_TRUE(seen.body.empty()) << seen.body;
        }
    }
}

TEST_F(HttpTest, EndlessRedirectsFailAfterTen) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) {
        return Reply{301, "", {{"Location", "/again"}}};
    });
    QString answer;
    // One original request plus ten followed redirects makes eleven requests. The eleventh 301 is
    // not followed: Post returns 12156 and logs two lines.
    EXPECT_EQ(Post(server.Url(QStringLiteral("/loop")), answer), 12156);
    EXPECT_EQ(SeenRequests().size(), 11u);
    EXPECT_EQ(Log(), (QStringList{QString::fromUtf8(kSendFailed),
                                  QStringLiteral("HTTP Sendrequest Error 错误码：12156")}));
}

TEST_F(HttpTest, DownloadFollowsARedirect) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request& req) {
        if (req.path == "/soft/a.bin") {
            return Reply{302, "", {{"Location", "/mirror/a.bin"}}};
        }
        return Reply{200, "payload", {}};
    });
    EXPECT_EQ(Download(server.Url(QStringLiteral("/soft/a.bin")), dir.File("a.bin")), 0);
    EXPECT_EQ(dir.Read("a.bin"), "payload");
}

// ----- failures --------------------------------------------------------------------------

TEST_F(HttpTest, RefusedConnectionIs12029) {
    // The port is taken from a RefusedPort, so connecting to it is refused at once.
    test::RefusedPort port;
    QString answer;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Post(test::LoopbackUrl(port.Port(), QStringLiteral("/x")), answer), 12029);
    // Refusal comes well under the 5000 ms time-outs: it must not be waited out.
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_EQ(Log(), (QStringList{QString::fromUtf8(kSendFailed),
                                  QStringLiteral("HTTP Sendrequest Error 错误码：12029")}));
    TruncateLog();
    // Download logs only the object layer's line, not PostForm's, and creates no file.
    EXPECT_EQ(Download(test::LoopbackUrl(port.Port(), QStringLiteral("/x")), dir.File("f")), 12029);
    EXPECT_EQ(Log(), QStringList{QString::fromUtf8(kSendFailed)});  // the object layer's line
    EXPECT_FALSE(QFile::exists(dir.File("f")));
}

TEST_F(HttpTest, ServerThatNeverAnswersTimesOutWith12002) {
    // All phases are cut to 300 ms. The server reads the request and then never answers.
    SetLimits(Limits(300));
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        c.WaitForClose();
    });
    QString answer;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 12002);
    const long long elapsed = ElapsedMs(start);
    // At least 290 ms passed, which allows for a little clock granularity. Less than 3000 ms shows
    // the 5000 ms fixture default was not used.
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(Log(), (QStringList{QString::fromUtf8(kSendFailed),
                                  QStringLiteral("HTTP Sendrequest Error 错误码：12002")}));
}

TEST_F(HttpTest, ServerThatNeverAcceptsTimesOutConnecting) {
    HttpLimits limits = Limits(5000);
    limits.connectTimeoutMs = 300;
    SetLimits(limits);
    // A listening socket that nobody accepts from, its queue filled up: the kernel drops
    // further connection requests, so connecting hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // A backlog of 0 on a listener that never accepts lets very few connections finish the
    // handshake. Later ones neither connect nor fail.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> clients;
    const auto connectOne = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        clients.push_back(fd);
        pollfd pfd{fd, POLLOUT, 0};
        return ::poll(&pfd, 1, 200) > 0;  // connected (or failed) rather than hanging
    };
    bool full = false;
    // Up to eight non-blocking connects are made until one does not finish within 200 ms; that one
    // marks the queue as full.
    for (int i = 0; i < 8 && !full; ++i) {
        full = !connectOne();
    }
    const int port = ntohs(address.sin_port);
    QString answer;
    const Clock::time_point start = Clock::now();
    // Post runs only when the queue is full. Without that, the connect could succeed and the test
    // would measure nothing.
    const int result = full ? Post(test::LoopbackUrl(port, QStringLiteral("/")), answer) : 0;
    const long long elapsed = ElapsedMs(start);
    // The sockets are closed before a possible skip, so a skipped run leaks no descriptors.
    for (const int fd : clients) {
        ::close(fd);
    }
    ::close(listener);
    if (!full) {
        GTEST_SKIP() << "the kernel never stopped taking connections on a full queue";
    }
    EXPECT_EQ(result, 12002);
    EXPECT_GE(elapsed, 290);
    // Only the connect time-out is 300 ms. Finishing in under 2000 ms shows that the connect phase
    // used its own limit, not the 5000 ms of the others.
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(Log(), (QStringList{QString::fromUtf8(kSendFailed),
                                  QStringLiteral("HTTP Sendrequest Error 错误码：12002")}));
}

TEST_F(HttpTest, SlowButSteadyBodyIsNotATimeOut) {
    SetLimits(Limits(400));
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        for (const char* part : {"a", "b", "c", "d", "e"}) {
            // Each of the five bytes follows a 200 ms pause, shorter than the 400 ms time-out. The
            // whole body takes about 1000 ms, more than the time-out, so the time-out must apply
            // to each wait, not to the whole body. The handler stops if a pause or a send fails.
            if (!c.Pause(200) || !c.Send(part)) {
                return;
            }
        }
    });
    QString answer;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 0);
    EXPECT_GE(ElapsedMs(start), 900);  // longer than the receive time-out in all
    EXPECT_EQ(answer, QStringLiteral("abcde"));
}

TEST_F(HttpTest, BodyThatStallsTimesOutWhileReading) {
    SetLimits(Limits(300));
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        // The headers and 10 of the 100 announced bytes arrive, then nothing. Because the headers
        // came, only the read error line is logged, not the send lines.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart of it");
        c.WaitForClose();
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 12002);
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(Log(), QStringList{QStringLiteral("HTTP Read Web Data Error 错误码：12002")});

    TruncateLog();
    const QString target = dir.Write(QStringLiteral("dl/file"), "old");
    EXPECT_EQ(Download(server.Url(QStringLiteral("/")), target), 12002);
    EXPECT_EQ(dir.Read("dl/file"), "old");
    ExpectOnlyFile(dir.File("dl"), {QStringLiteral("file")});
}

TEST_F(HttpTest, BodyThatTricklesEndsAsATimeOutAndKeepsTheOldFile) {
    // A byte every 100 ms is progress for the phase time-out, but far below the lowest speed.
    HttpLimits limits = Limits(5000);
    // A byte every 100 ms is about 10 bytes a second, below the 100-byte floor held over 1 second.
    // The transfer therefore fails with 12002 long before the 5000 ms phase time-out would end it.
    limits.lowSpeedBytesPerSecond = 100;
    limits.lowSpeedSeconds = 1;
    SetLimits(limits);
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) {
            return;
        }
        // Bytes keep trickling until a pause or send fails, meaning the client has closed.
        while (c.Pause(100) && c.Send("x")) {
        }
    });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 12002);
    EXPECT_TRUE(answer.isEmpty());

    const QString target = dir.Write(QStringLiteral("dl/file"), "old");
    EXPECT_EQ(Download(server.Url(QStringLiteral("/")), target), 12002);
    EXPECT_EQ(dir.Read("dl/file"), "old");
    ExpectOnlyFile(dir.File("dl"), {QStringLiteral("file")});
}

struct BrokenCase {
    const char* name;
    std::function<void(RawConnection&)> serve;
    int result;
    // The line that must be last in the log after the Post.
    const char* logLine;  // PostForm's last line
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpBrokenServerTest : public HttpTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(HttpBrokenServerTest, PostGivesTheNumberAndTheMessage) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        GetParam().serve(c);
    });
    QString answer;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), GetParam().result);
    // Every broken server must give its result in under 3000 ms, well below the 5000 ms time-outs.
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_FALSE(Log().isEmpty());
    EXPECT_EQ(Log().last(), QString::fromUtf8(GetParam().logLine));
}

TEST_P(HttpBrokenServerTest, DownloadKeepsTheOldFileAndLeavesNoTemporaryFile) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        GetParam().serve(c);
    });
    const QString target = dir.Write(QStringLiteral("dl/rideze"), "working program");
    // The same broken answers given to a download return the same numbers as for a Post.
    EXPECT_EQ(Download(server.Url(QStringLiteral("/soft/rideze")), target), GetParam().result);
    EXPECT_EQ(dir.Read("dl/rideze"), "working program");
    ExpectOnlyFile(dir.File("dl"), {QStringLiteral("rideze")});
}

// Failures after a good status line and headers (a close or reset mid body, or a chunk announced
// as hex 10, sixteen bytes, with only four sent) give 12030 with a read error line. A close before
// any answer, or a broken status line, headers or length, gives 12152 at send. A reset before
// answering gives 12030 at send.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpBrokenServerTest,
    ::testing::Values(
        BrokenCase{"ClosesMidBody",
                   [](RawConnection& c) {
                       c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Binary(5000));
                   },
                   12030, "HTTP Read Web Data Error 错误码：12030"},
        BrokenCase{"ResetsMidBody",
                   [](RawConnection& c) {
                       c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Binary(5000));
                       c.Pause(100);
                       c.Reset();
                   },
                   12030, "HTTP Read Web Data Error 错误码：12030"},
        BrokenCase{"ClosesInsideAChunk",
                   [](RawConnection& c) {
                       c.Send(
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "10\r\n0123");
                   },
                   12030, "HTTP Read Web Data Error 错误码：12030"},
        BrokenCase{"ClosesBeforeAnswering", [](RawConnection&) {}, 12152,
                   "HTTP Sendrequest Error 错误码：12152"},
        BrokenCase{"ResetsBeforeAnswering", [](RawConnection& c) { c.Reset(); }, 12030,
                   "HTTP Sendrequest Error 错误码：12030"},
        BrokenCase{"ClosesInsideTheHeaders",
                   [](RawConnection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Le"); }, 12152,
                   "HTTP Sendrequest Error 错误码：12152"},
        BrokenCase{"GarbageStatusLine",
                   [](RawConnection& c) { c.Send("garbage here\r\n\r\nmore garbage"); }, 12152,
                   "HTTP Sendrequest Error 错误码：12152"},
        BrokenCase{"StatusWithoutNumber",
                   [](RawConnection& c) { c.Send("HTTP/1.1 abc OK\r\n\r\n"); }, 12152,
                   "HTTP Sendrequest Error 错误码：12152"},
        BrokenCase{"UnknownHttpVersion",
                   [](RawConnection& c) { c.Send("HTTP/7.0 200 OK\r\n\r\nbody"); }, 12152,
                   "HTTP Sendrequest Error 错误码：12152"},
        BrokenCase{
            "BadContentLength",
            [](RawConnection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody"); },
            12152, "HTTP Sendrequest Error 错误码：12152"}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.name); });

// ----- downloads -------------------------------------------------------------------------

TEST_F(HttpTest, DownloadWritesTheBodyAsIs) {
    // 3 MiB of every byte value checks that the file is written raw, with no text decoding or
    // line-ending changes.
    const std::string payload = Binary(3 << 20);
    HttplibServer server;
    StartScripted(server, [&](const httplib::Request&) { return Reply{200, payload, {}}; });
    const QString target = dir.Write(QStringLiteral("dl/rideze.bin"), "old version");
    EXPECT_EQ(Download(server.Url(QStringLiteral("/windows/soft/rideze.bin")), target), 0);
    EXPECT_TRUE(dir.Read(QStringLiteral("dl/rideze.bin")) == QByteArray::fromStdString(payload));
    ExpectOnlyFile(dir.File("dl"), {QStringLiteral("rideze.bin")});
    EXPECT_TRUE(Log().isEmpty());
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    // Downloads use GET with the seconds appended and an empty body. They send a browser-like
    // User-Agent that differs from PostForm's.
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^/windows/soft/rideze\\.bin\\?\\d+$"))
                    .match(QString::fromStdString(seen[0].target))
                    .hasMatch());
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[0].userAgent,
              "Mozilla/5.0 (Windows NT 5.1) AppleWebKit/535.1 (KHTML, like Gecko) "
              "Chrome/14.0.835.202 Safari/535.1");
}

TEST_F(HttpTest, DownloadWithoutLengthIsWrittenUntilTheServerCloses) {
    const std::string payload = Binary(200000);
    RawServer server([&](RawConnection& c) {
        c.ReadRequest();
        // Only the status line and headers go out without a length. The payload follows in four
        // 50000-byte pieces, 20 ms apart, and the end of the body is the server closing.
        c.Send(HttpAnswer(200, "", false));
        for (size_t offset = 0; offset < payload.size(); offset += 50000) {
            c.Pause(20);
            c.Send(std::string_view(payload).substr(offset, 50000));
        }
    });
    EXPECT_EQ(Download(server.Url(QStringLiteral("/f")), dir.File("f")), 0);
    EXPECT_TRUE(dir.Read("f") == QByteArray::fromStdString(payload));
}

TEST_F(HttpTest, DownloadStopsAtTheContentLengthWithoutWaitingForClose) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
        // The connection stays open after the six bytes. A client that read until close would wait
        // out the 5000 ms time-out, so the 2000 ms check proves it stopped at the length.
        c.WaitForClose();  // keeps the connection open
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Download(server.Url(QStringLiteral("/f")), dir.File("f")), 0);
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_EQ(dir.Read("f"), "abcdef");
}

TEST_F(HttpTest, DownloadOfAnEmptyBodyWritesAnEmptyFile) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "", {}}; });
    const QString target = dir.Write(QStringLiteral("f"), "old");
    // An empty 200 body still replaces the old file, leaving an empty file behind.
    EXPECT_EQ(Download(server.Url(QStringLiteral("/f")), target), 0);
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(QFileInfo(target).size(), 0);
}

TEST_F(HttpTest, DownloadToAPlaceThatCannotBeWrittenIsMinusOne) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "data", {}}; });
    QDir(dir.Path()).mkpath(QStringLiteral("a-directory"));
    // A missing parent folder and an existing directory both give -1. The folder is not created,
    // the directory is left as it is, and nothing is logged.
    const QString targets[] = {dir.File("missing/folder/file"), dir.File("a-directory")};
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(Download(server.Url(QStringLiteral("/f")), target), -1);
    }
    EXPECT_TRUE(QFileInfo(dir.File("a-directory")).isDir());
    EXPECT_FALSE(QFileInfo::exists(dir.File("missing")));
    EXPECT_TRUE(Log().isEmpty());
}

// ----- the browser proxy -----------------------------------------------------------------

struct ProxyCase {
    const char* name;
    // The text may contain PORT, which the test replaces with the raw proxy's port.
    std::optional<QString> proxy;  // nullopt: the configuration cannot be read
    QString bypass;
    bool viaProxy;
};

void PrintTo(const ProxyCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpProxyTest : public HttpTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpProxyTest, BrowserProxyDecidesTheRoute) {
    HttplibServer target;
    StartScripted(target, [](const httplib::Request&) { return Reply{200, "direct", {}}; });
    RawServer proxy([&](RawConnection& c) {
        proxy.Record(c.ReadRequest());
        c.Send(HttpAnswer(200, "via proxy"));
    });
    const ProxyCase& c = GetParam();
    // The fake browser proxy either returns the list and bypass, or reports that no configuration
    // can be read.
    if (c.proxy) {
        QString list = *c.proxy;
        list.replace(QStringLiteral("PORT"), QString::number(proxy.Port()));
        browserProxy.config = BrowserProxyConfig{list, c.bypass};
    } else {
        browserProxy.config.reset();
    }
    QString answer;
    const QString url = target.Url(QStringLiteral("/windows/login.php"));
    EXPECT_EQ(Post(url, answer), 0);
    // The direct server and the proxy answer with different text, so the answer alone shows which
    // route was taken.
    EXPECT_EQ(answer, c.viaProxy ? QStringLiteral("via proxy") : QStringLiteral("direct"));
    if (c.viaProxy) {
        ASSERT_EQ(proxy.Recorded().size(), 1u);
        const std::string expected =
            "POST " + url.toStdString() + "?";  // the absolute URI goes to the proxy
        EXPECT_EQ(proxy.Recorded()[0].rfind(expected, 0), 0u) << proxy.Recorded()[0];
    } else {
        // A direct route must not even connect to the proxy.
        EXPECT_EQ(proxy.Accepted(), 0);
    }
}

// A bare host:port applies to every scheme, while "http=" and "https=" entries apply only to their
// own scheme. Bypass entries can match exactly or by wildcard, and "<local>" does not cover a
// literal address. An empty list and an unreadable configuration both mean going direct.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpProxyTest,
    ::testing::Values(
        ProxyCase{"ForEveryScheme", QStringLiteral("127.0.0.1:PORT"), QString(), true},
        ProxyCase{"ForHttp", QStringLiteral("http=127.0.0.1:PORT;https=127.0.0.1:1"), QString(),
                  true},
        ProxyCase{"OnlyForHttps", QStringLiteral("https=127.0.0.1:PORT"), QString(), false},
        ProxyCase{"Bypassed", QStringLiteral("127.0.0.1:PORT"), QStringLiteral("127.0.0.1"), false},
        ProxyCase{"BypassedByWildcard", QStringLiteral("127.0.0.1:PORT"),
                  QStringLiteral("example.com;127.*"), false},
        ProxyCase{"LocalDoesNotCoverAddresses", QStringLiteral("127.0.0.1:PORT"),
                  QStringLiteral("<local>"), true},
        ProxyCase{"NoProxyConfigured", QString(), QString(), false},
        ProxyCase{"ConfigurationUnreadable", std::nullopt, QString(), false}),
    [](const ::testing::TestParamInfo<ProxyCase>& p) { return std::string(p.param.name); });

TEST_F(HttpTest, ProxyResolvesTheNameForUs) {
    RawServer proxy([&](RawConnection& c) {
        proxy.Record(c.ReadRequest());
        c.Send(HttpAnswer(200, "via proxy"));
    });
    browserProxy.config =
        BrowserProxyConfig{QStringLiteral("127.0.0.1:%1").arg(proxy.Port()), QString()};
    QString answer;
    // A ".invalid" name cannot resolve, so success shows that the name went to the proxy
    // unresolved.
    EXPECT_EQ(Post(QStringLiteral("login.rideze.invalid/windows/login.php"), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("via proxy"));
    ASSERT_EQ(proxy.Recorded().size(), 1u);
    EXPECT_EQ(proxy.Recorded()[0].rfind("POST http://login.rideze.invalid/windows/login.php?", 0),
              0u)
        << proxy.Recorded()[0];
}

TEST_F(HttpTest, EnvironmentProxyIsNotUsedBehindTheBrowserSetting) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "direct", {}}; });
    test::RefusedPort nowhere;
    const std::string bogus = "http://127.0.0.1:" + std::to_string(nowhere.Port());
    // The usual proxy variables point at a refused port. A direct success therefore shows that
    // libcurl's environment proxies are ignored when the browser setting is in force.
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        ::setenv(name, bogus.c_str(), 1);
    }
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("direct"));
    // Each variable is put back or removed as it was, so later tests see the original environment.
    for (size_t i = 0; i < std::size(names); ++i) {
        if (saved[i]) {
            ::setenv(names[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}

TEST_F(HttpTest, ProxyThatRefusesIs12029) {
    test::RefusedPort refused;
    browserProxy.config =
        BrowserProxyConfig{QStringLiteral("127.0.0.1:%1").arg(refused.Port()), QString()};
    QString answer;
    // A refusing proxy gives the same 12029 as a refusing server.
    EXPECT_EQ(Post(QStringLiteral("login.rideze.invalid/x"), answer), 12029);
}

TEST_F(HttpTest, ProxyThatRefusesTheTunnelFails) {
    RawServer proxy([&](RawConnection& c) {
        proxy.Record(c.ReadRequest());
        c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    browserProxy.config =
        BrowserProxyConfig{QStringLiteral("127.0.0.1:%1").arg(proxy.Port()), QString()};
    QString answer;
    // For https, the proxy is asked for a CONNECT tunnel to the default port 443. Its 403 fails
    // the exchange with 12030.
    const int result = Post(QStringLiteral("https://login.rideze.invalid/x"), answer);
    EXPECT_EQ(result, 12030) << "CONNECT refused";
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_EQ(proxy.Recorded().size(), 1u);
    EXPECT_EQ(proxy.Recorded()[0].rfind("CONNECT login.rideze.invalid:443 HTTP/1.1\r\n", 0), 0u)
        << proxy.Recorded()[0];
}

// ----- https -----------------------------------------------------------------------------

class HttpsTest : public HttpTest {
protected:
    void SetUp() override {
        std::string error;
        trusted_ = test::MakeSelfSignedCertificate(dir.Path(), QStringLiteral("loopback"),
                                                   QStringLiteral("IP:127.0.0.1"), error);
        if (trusted_.certFile.empty()) {
            GTEST_SKIP() << "no test certificate: " << error;
        }
        otherName_ = test::MakeSelfSignedCertificate(dir.Path(), QStringLiteral("othername"),
                                                     QStringLiteral("DNS:rideze.test"), error);
        ASSERT_FALSE(otherName_.certFile.empty()) << error;
    }

    // Trusts `cert` in place of the system's certificates.
    void Trust(const test::TestCertificate& cert) {
        // The limits are replaced outright with 5000 ms phases plus this CA file, so any earlier
        // custom limit is dropped.
        HttpLimits limits = Limits(5000);
        limits.caFile = QString::fromStdString(cert.certFile);
        SetLimits(limits);
    }

    test::TestCertificate trusted_;
    test::TestCertificate otherName_;
};

TEST_F(HttpsTest, SelfSignedCertificateFailsVerification) {
    HttplibServer server(trusted_.certFile, trusted_.keyFile);
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "secret", {}}; });
    QString answer;
    // An untrusted certificate gives 12175 before any request reaches the server's handler, as the
    // empty record below confirms.
    EXPECT_EQ(Post(server.Url(QStringLiteral("/windows/login.php")), answer), 12175);
    EXPECT_TRUE(answer.isEmpty());
    // The first line names the server and libcurl's reason.
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 3) << log.join(u'\n').toStdString();
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("https to 127.0.0.1:%1 refused, the server's "
                                                 "certificate or TLS failed: ")
                                      .arg(server.Port())))
        << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(QStringLiteral("certificate"), Qt::CaseInsensitive));
    EXPECT_EQ(log.mid(1), (QStringList{QString::fromUtf8(kSendFailed),
                                       QStringLiteral("HTTP Sendrequest Error 错误码：12175")}));
    EXPECT_TRUE(SeenRequests().empty());
    EXPECT_EQ(Download(server.Url(QStringLiteral("/f")), dir.File("f")), 12175);
    EXPECT_FALSE(QFile::exists(dir.File("f")));
}

TEST_F(HttpsTest, TrustedCertificateCarriesTheExchangeOverTls) {
    Trust(trusted_);
    HttplibServer server(trusted_.certFile, trusted_.keyFile);
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "secret", {}}; });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/windows/login.php")), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("secret"));
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(HttpsTest, HttpsGoesThroughTheProxysTunnelAndIsVerified) {
    HttplibServer server(trusted_.certFile, trusted_.keyFile);
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "tunnelled", {}}; });
    RawServer proxy([&](RawConnection& c) {
        proxy.Record(c.ReadRequest());
        c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
        // After accepting the CONNECT, the raw proxy relays bytes to the TLS server, so
        // certificate checks happen end to end through the tunnel.
        c.Relay(server.Port());
    });
    browserProxy.config = BrowserProxyConfig{
        QStringLiteral("http=127.0.0.1:1;https=127.0.0.1:%1").arg(proxy.Port()), QString()};
    QString answer;
    // The first attempt fails verification through the tunnel; the second, with the certificate
    // trusted, gets the answer. Each attempt makes its own CONNECT, so the proxy records two.
    EXPECT_EQ(Post(server.Url(QStringLiteral("/x")), answer), 12175);  // not trusted yet
    Trust(trusted_);
    EXPECT_EQ(Post(server.Url(QStringLiteral("/x")), answer), 0);
    EXPECT_EQ(answer, QStringLiteral("tunnelled"));
    ASSERT_EQ(proxy.Recorded().size(), 2u);
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.1";
    // The CONNECT names the server's real port, taken from the URL, not 443.
    EXPECT_EQ(proxy.Recorded()[1].rfind(connect, 0), 0u) << proxy.Recorded()[1];
}

TEST_F(HttpsTest, CertificateForAnotherNameFailsVerification) {
    Trust(otherName_);
    HttplibServer server(otherName_.certFile, otherName_.keyFile);
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "secret", {}}; });
    QString answer;
    EXPECT_EQ(Post(server.Url(QStringLiteral("/")), answer), 12175);
}

TEST_F(HttpsTest, HttpsToAPlainServerIsASecureChannelError) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) { return Reply{200, "plain", {}}; });
    QString answer;
    // A TLS handshake with a plain HTTP server gives 12157, distinct from a certificate failure.
    EXPECT_EQ(Post(test::LoopbackUrl(server.Port(), QStringLiteral("/"), true), answer), 12157);
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpIsNotFollowed) {
    Trust(trusted_);
    HttplibServer plain;
    StartScripted(plain, [](const httplib::Request&) { return Reply{200, "downgraded", {}}; });
    for (const int code : {301, 302, 303, 307, 308}) {
        // To another server, and to the same host and port with only the scheme lowered.
        for (const bool samePort : {false, true}) {
            // The server's own port is known once it listens; its handler reads it then.
            std::atomic<int> targetPort{plain.Port()};
            HttplibServer server(trusted_.certFile, trusted_.keyFile);
            StartScripted(server, [code, &targetPort](const httplib::Request&) {
                const QString location =
                    test::LoopbackUrl(targetPort.load(), QStringLiteral("/downgraded"));
                return Reply{code, "", {{"Location", location.toStdString()}}};
            });
            if (samePort) {
                targetPort = server.Port();
            }
            SCOPED_TRACE(std::to_string(code) + " to port " + std::to_string(targetPort.load()));
            QString answer;
            EXPECT_EQ(Post(server.Url(QStringLiteral("/login")), answer, "username=u&password=p"),
                      0);
            EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
            // The downgrade is not followed: PostForm sees the redirect status as the answer, logs
            // its code and returns 0 with an empty answer.
            EXPECT_EQ(Log().last(), QStringLiteral("http返回代码：%1").arg(code));
        }
    }
    for (const Seen& seen : SeenRequests()) {
        EXPECT_NE(seen.target, "/downgraded");
    }
}

// ----- the object layer with a server ----------------------------------------------------

TEST_F(HttpTest, RequestKeepsHeadersStatusAndLength) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        // A 100 Continue block is skipped, and the real status line ends in a bare LF.
        c.Send(
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 200 OK\nX-Test: one\r\nContent-Length: 4\r\n\r\nbody");
    });
    HttpSession session(QStringLiteral("agent"));
    session.Open();
    session.SetTimeouts();
    HttpConnection connection(session, QStringLiteral("127.0.0.1"),
                              static_cast<quint16>(server.Port()));
    connection.Open();
    HttpRequest request(connection, QStringLiteral("GET"), QStringLiteral("/x"));
    request.Open();
    request.Send();
    EXPECT_EQ(request.StatusCode(), 200);
    EXPECT_EQ(request.ContentLength(), 4);
    // The stored headers are the final answer's only, with the bare LF normalised to CRLF.
    EXPECT_EQ(request.RawHeaders(),
              QStringLiteral("HTTP/1.1 200 OK\r\nX-Test: one\r\nContent-Length: 4\r\n\r\n"));
    request.ReadText();
    EXPECT_EQ(request.Body(), QStringLiteral("body"));
    // A second read after the body is over must give empty text, not the old body again.
    request.ReadText();  // the body is over: reading again gives the empty text
    EXPECT_EQ(request.Body(), QString());
}

TEST_F(HttpTest, RequestOutlivesItsSessionAndConnection) {
    HttplibServer server;
    StartScripted(server, [](const httplib::Request&) {
        return Reply{200, Repeat('r', 300000), {}};
    });
    auto session = std::make_unique<HttpSession>(QStringLiteral("agent"));
    session->Open();
    session->SetTimeouts();
    auto connection = std::make_unique<HttpConnection>(*session, QStringLiteral("127.0.0.1"),
                                                       static_cast<quint16>(server.Port()));
    connection->Open();
    HttpRequest request(*connection, QStringLiteral("GET"), QStringLiteral("/"));
    request.Open();
    request.Send();
    // The request keeps what it needs itself: the 300000-byte body is still read after its
    // connection and session are destroyed.
    connection.reset();
    session.reset();
    request.ReadText();
    EXPECT_EQ(request.Body().size(), 300000);
}

TEST_F(HttpTest, ContentLengthIsZeroWhenTheServerSendsNone) {
    RawServer server([](RawConnection& c) {
        c.ReadRequest();
        c.Send(HttpAnswer(200, "abc", false));
    });
    HttpSession session(QStringLiteral("agent"));
    session.Open();
    HttpConnection connection(session, QStringLiteral("127.0.0.1"),
                              static_cast<quint16>(server.Port()));
    connection.Open();
    HttpRequest request(connection, QStringLiteral("GET"), QStringLiteral("/"));
    request.Open();
    request.Send();
    // Without a Content-Length header the length reads 0, and the body is read until the server
    // closes.
    EXPECT_EQ(request.ContentLength(), 0);
    request.ReadText();
    EXPECT_EQ(request.Body(), QStringLiteral("abc"));
}

// ----- threads ---------------------------------------------------------------------------

TEST_F(HttpTest, WorkersWithTheirOwnSessionsRunAtOnce) {
    // A raw server (our own code, so ThreadSanitizer sees all of it) echoing the posted body.
    RawServer server([&](RawConnection& c) {
        const std::string request = c.ReadRequest();
        server.Record(request);
        // The echoed body is whatever follows the first blank line of the recorded request. A
        // request without one echoes an empty body.
        const size_t body = request.find("\r\n\r\n");
        c.Send(
            HttpAnswer(200, "echo " + (body == std::string::npos ? "" : request.substr(body + 4))));
    });
    constexpr int kWorkers = 8;
    constexpr int kRounds = 5;
    std::vector<std::thread> workers;
    std::vector<int> failures(kWorkers, 0);
    for (int w = 0; w < kWorkers; ++w) {
        // Each worker has its own holder and writes only its own failure counter, so the threads
        // share no state but the server.
        workers.emplace_back([&, w] {
            SessionHolder holder;
            for (int round = 0; round < kRounds; ++round) {
                const QByteArray body = "w=" + QByteArray::number(w);
                QString answer;
                if (PostForm(holder, server.Url(QStringLiteral("/")), body, answer, limits_) != 0 ||
                    answer != QStringLiteral("echo w=%1").arg(w)) {
                    ++failures[static_cast<size_t>(w)];
                }
                // Resetting after odd rounds means each session carries two posts and is then
                // replaced, so new and reused sessions run concurrently.
                if (round % 2 == 1) {
                    holder.reset();  // as the login exchange does after each URL
                }
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(failures[static_cast<size_t>(w)], 0) << "worker " << w;
    }
    // Eight workers times five rounds makes 40 requests, all recorded by the raw server.
    EXPECT_EQ(server.Recorded().size(), static_cast<size_t>(kWorkers * kRounds));
}

}  // namespace
}  // namespace rideze
