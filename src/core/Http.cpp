// The HTTP client on libcurl: the objects of HttpObjects.h and the two exchanges of Http.h.
//
// A session is a libcurl multi handle (its connection cache), shared by its requests so that
// handles close in any order; a request is an easy handle, added to the session's multi handle
// for each exchange and driven by the request loop (RequestState::Drive), which also keeps the
// time-outs: libcurl's own time-out options cover whole transfers, not a step without
// progress. Redirects are followed here (CURLOPT_FOLLOWLOCATION off) so that the policy of
// HttpObjects.h holds, and the proxy is always set (CURLOPT_PROXY, "" = direct) so that libcurl
// never reads the environment's proxy variables.

#include "core/Http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/CurlLibrary.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/BrowserProxySettings.h"
#include "platform/Platform.h"

namespace rideze {

namespace {

namespace we = winhttp_error;
using Clock = std::chrono::steady_clock;

constexpr char kPostUserAgent[] = "DeraveZirodi";
constexpr char kDownloadUserAgent[] =
    "Mozilla/5.0 (Windows NT 5.1) AppleWebKit/535.1 (KHTML, like Gecko) "
    "Chrome/14.0.835.202 Safari/535.1";
constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";

// The time-outs of a session before SetTimeouts() (resolve: no limit).
constexpr int kDefaultResolveMs = 0;
constexpr int kDefaultConnectMs = 60000;
constexpr int kDefaultSendMs = 30000;
constexpr int kDefaultReceiveMs = 30000;

// Redirects followed in a row before the request fails.
constexpr int kMaxRedirects = 10;
// The longest single wait in the request loop; time-outs are checked at least this often.
constexpr int kMaxWaitMs = 1000;

// ----- process-wide state ----------------------------------------------------------------

// curl_global_init, once per process, before the first session.
CURLcode GlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curllib::Get().global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// ----- failures --------------------------------------------------------------------------

[[noreturn]] void Raise(int type, unsigned systemError) {
    throw CHttpException(type, systemError);
}

// The diagnostic line, then the exception.
[[noreturn]] void LogAndRaise(const char* line, int type, unsigned systemError) {
    WriteLog(QString::fromUtf8(line));
    Raise(type, systemError);
}

// ----- handle states ---------------------------------------------------------------------

// What a session hands down to its connections and they to their requests, copied when the
// child handle is opened, so that closing a parent leaves its children working.
struct SessionSettings {
    QByteArray userAgent;
    bool namedProxy = false;
    QString proxy;
    QString bypass;
    int resolveMs = kDefaultResolveMs;
    int connectMs = kDefaultConnectMs;
    int sendMs = kDefaultSendMs;
    int receiveMs = kDefaultReceiveMs;
    qint64 maxTextBytes = 0;
    qint64 maxDownloadBytes = 0;
    QByteArray caFile;            // trusted in place of the system's certificates (tests)
    QByteArray deploymentCaFile;  // trusted beside the system's certificates
    int lowSpeedBytesPerSecond = 0;
    int lowSpeedSeconds = 0;
};

// The session's multi handle, shared with its requests: handles may be closed in any order,
// and the multi handle goes when the last of them does.
using SharedMulti = std::shared_ptr<void>;

SharedMulti NewMulti() {
    CURLM* multi = curllib::Get().multi_init();
    return multi ? SharedMulti(multi, [](void* m) { curllib::Get().multi_cleanup(m); })
                 : SharedMulti();
}

struct SessionState final : detail::HttpHandleState {
    SharedMulti multi;
    SessionSettings settings;
};

struct ConnectState final : detail::HttpHandleState {
    ConnectState(SharedMulti m, SessionSettings s, QString h, quint16 p)
        : multi(std::move(m)), settings(std::move(s)), host(std::move(h)), port(p) {}

    SharedMulti multi;
    SessionSettings settings;
    QString host;
    quint16 port;
};

// Where one exchange (one request line and its answer) stands, for the time-out in force.
enum class Phase { kResolving, kConnecting, kSending, kReceiving };

// What the request loop drives the transfer to.
enum class Until { kHeaders, kData };

struct RequestState final : detail::HttpHandleState {
    explicit RequestState(const ConnectState& c)
        : multiOwner(c.multi),
          multi(c.multi.get()),
          settings(c.settings),
          host(c.host),
          port(c.port) {}
    ~RequestState() override { RequestState::Close(); }

    bool Close() override {
        bool ok = true;
        if (inMulti) {
            ok = curllib::Get().multi_remove_handle(multi, easy) == CURLM_OK;
            inMulti = false;
        }
        if (easy) {
            curllib::Get().easy_cleanup(easy);
            easy = nullptr;
        }
        curllib::Get().slist_free_all(headers);
        headers = nullptr;
        return ok;
    }

    // Takes the easy handle out of the session: a transfer still running is abandoned.
    void Detach() {
        if (inMulti) {
            curllib::Get().multi_remove_handle(multi, easy);
            inMulti = false;
        }
    }

    void Finish(CURLcode code) {
        if (!done) {
            done = true;
            result = code;
        }
    }

    void Progress() { lastProgress = Clock::now(); }

    qsizetype Ready() const { return pending.size() - pendingRead; }

    bool Reached(Until until) const {
        return until == Until::kHeaders ? headersComplete : Ready() > 0;
    }

    // The time-out of the current phase in milliseconds, 0 for none.
    int LimitMs() const {
        switch (phase) {
            case Phase::kResolving:
                return settings.resolveMs;
            case Phase::kConnecting:
                return settings.connectMs;
            case Phase::kSending:
                return settings.sendMs;
            case Phase::kReceiving:
                return settings.receiveMs;
        }
        return 0;
    }

    CURLcode Begin(const QByteArray& url, const QByteArray& method, bool withBody,
                   const QByteArray& extraHeaders);
    void Drive(Until until);

    SharedMulti multiOwner;
    CURLM* multi;
    SessionSettings settings;
    QString host;
    quint16 port;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool inMulti = false;
    QByteArray body;  // what CURLOPT_POSTFIELDS points at
    curl_off_t bodyLength = 0;

    // The exchange under way.
    Phase phase = Phase::kResolving;
    Clock::time_point lastProgress;
    curl_off_t uploadLength = 0;
    curl_off_t seenUp = 0;
    curl_off_t seenDown = 0;
    QByteArray headerBlock;   // the answer's header block being received
    QByteArray finalHeaders;  // the final answer's header block, CRLF lines, blank line last
    bool headersComplete = false;
    bool done = false;
    bool outOfMemory = false;  // a body chunk could not be kept
    // The most body bytes one answer may bring (0: no limit), counted as they arrive.
    qint64 bodyCap = 0;
    qint64 bodyReceived = 0;
    bool tooLarge = false;  // the answer passed bodyCap, or announced that it would
    CURLcode result = CURLE_OK;
    QByteArray pending;  // body bytes received and not read yet, from pendingRead on
    qsizetype pendingRead = 0;
    char errorText[CURL_ERROR_SIZE] = {};  // libcurl's own words on a failed transfer
};

// ----- libcurl callbacks -----------------------------------------------------------------

// Every header line of every answer; a blank line ends a block. 1xx blocks are dropped; the
// first other block is the final answer (redirects are followed by Send(), one exchange each).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<RequestState*>(user);
    const size_t n = size * count;
    s->phase = Phase::kReceiving;
    s->Progress();
    if (s->headersComplete) {
        return n;  // trailers of a chunked body
    }
    try {
        QByteArray line(data, static_cast<qsizetype>(n));
        while (line.endsWith('\n') || line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.startsWith("HTTP/")) {
            s->headerBlock.clear();
        }
        s->headerBlock += line + "\r\n";
        if (line.isEmpty()) {
            long code = 0;
            curllib::Get().easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 100 && code < 200) {
                s->headerBlock.clear();
            } else {
                s->finalHeaders = s->headerBlock;
                s->headersComplete = true;
            }
        }
    } catch (...) {
        s->outOfMemory = true;
        return 0;
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<RequestState*>(user);
    const size_t n = size * count;
    s->phase = Phase::kReceiving;
    s->Progress();
    if (s->bodyCap > 0) {
        // Refused as it arrives: an announced length above the cap ends the transfer at its
        // first bytes, and an answer without one once it passes the cap.
        curl_off_t announced = -1;
        if (s->bodyReceived == 0 &&
            curllib::Get().easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > s->bodyCap) {
            s->tooLarge = true;
            return 0;
        }
        if (s->bodyReceived + static_cast<qint64>(n) > s->bodyCap) {
            s->tooLarge = true;
            return 0;
        }
    }
    s->bodyReceived += static_cast<qint64>(n);
    try {
        if (s->pendingRead == s->pending.size()) {
            s->pending.clear();
            s->pendingRead = 0;
        }
        s->pending.append(data, static_cast<qsizetype>(n));
    } catch (...) {
        s->outOfMemory = true;
        return 0;
    }
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto* s = static_cast<RequestState*>(user);
    if (upNow != s->seenUp) {
        s->seenUp = upNow;
        s->Progress();
        if (s->phase == Phase::kSending && upNow >= s->uploadLength) {
            s->phase = Phase::kReceiving;  // the request is out: the answer's wait begins
        }
    }
    if (downNow != s->seenDown) {
        s->seenDown = downNow;
        s->Progress();
    }
    return 0;
}

// Called when the name is resolved and a socket is wanted: resolving ends, connecting begins.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<RequestState*>(user);
    if (s->phase == Phase::kResolving) {
        s->phase = Phase::kConnecting;
        s->Progress();
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once connected (proxy tunnel and TLS included), before the request goes out.
int OnPrereq(void* user, char*, char*, int, int) {
    auto* s = static_cast<RequestState*>(user);
    s->phase = s->uploadLength > 0 ? Phase::kSending : Phase::kReceiving;
    s->Progress();
    return CURL_PREREQFUNC_OK;
}

// ----- one exchange ----------------------------------------------------------------------

// Percent-encodes the bytes of `path` (UTF-8) that cannot stand in a request line; everything
// else, "%" included, goes as given. Always starts with "/".
QByteArray EncodePath(const QString& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    if (!path.startsWith(u'/')) {
        out += '/';
    }
    for (const char ch : path.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"#<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

QByteArray RequestUrl(bool https, const QString& host, quint16 port, const QString& path) {
    QByteArray url = https ? "https://" : "http://";
    QByteArray name = host.toUtf8();
    if (name.contains(':') && !name.startsWith('[')) {
        name = '[' + name + ']';  // an IPv6 literal
    }
    const quint16 effectivePort = port != 0 ? port : (https ? 443 : 80);
    return url + name + ':' + QByteArray::number(effectivePort) + EncodePath(path);
}

bool IsHttps(const QByteArray& url) {
    return url.startsWith("https://") || url.startsWith("HTTPS://");
}

// The host of an absolute URL, through libcurl's own parser.
QString UrlHost(const QByteArray& url) {
    QString host;
    CURLU* parsed = curllib::Get().url();
    if (parsed && curllib::Get().url_set(parsed, CURLUPART_URL, url.constData(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curllib::Get().url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = QString::fromUtf8(part);
            curllib::Get().free(part);
        }
    }
    curllib::Get().url_cleanup(parsed);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
    }
    return host;
}

// The system's folder of trusted certificates: libcurl's built-in one, else Debian's.
const char* SystemCaPath(CURL* easy) {
    char* path = nullptr;
    if (curllib::Get().easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path && *path) {
        return path;
    }
    return "/etc/ssl/certs";
}

// Whether a failed transfer failed on the server's certificate or the TLS handshake.
bool IsTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

// Sets up the easy handle for one exchange with `url` and adds it to the session.
CURLcode RequestState::Begin(const QByteArray& url, const QByteArray& method, bool withBody,
                             const QByteArray& extraHeaders) {
    Detach();
    phase = Phase::kResolving;
    uploadLength = withBody ? bodyLength : 0;
    seenUp = 0;
    seenDown = 0;
    headerBlock.clear();
    finalHeaders.clear();
    headersComplete = false;
    done = false;
    outOfMemory = false;
    bodyReceived = 0;
    tooLarge = false;
    result = CURLE_OK;
    pending.clear();
    pendingRead = 0;

    curllib::Get().slist_free_all(headers);
    headers = nullptr;
    // libcurl would add "Accept: */*" and, for a large body, "Expect: 100-continue"; the
    // requests carry neither.
    QList<QByteArray> lines{"Accept:", "Expect:"};
    for (const QByteArray& line : extraHeaders.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines.append(trimmed);
        }
    }
    for (const QByteArray& line : lines) {
        curl_slist* grown = curllib::Get().slist_append(headers, line.constData());
        if (!grown) {
            return CURLE_OUT_OF_MEMORY;
        }
        headers = grown;
    }

    const bool https = IsHttps(url);
    QByteArray proxy;
    if (settings.namedProxy) {
        const QString chosen = SelectProxy(settings.proxy, settings.bypass, https, UrlHost(url));
        if (!chosen.isEmpty()) {
            proxy = "http://" + chosen.toUtf8();
        }
    }

    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curllib::Get().easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_URL, url.constData());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, settings.userAgent.isEmpty() ? nullptr : settings.userAgent.constData());
    set(CURLOPT_PROXY, proxy.constData());  // "" = direct, whatever the environment says
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The phase time-outs wait for any progress at all; this one ends a transfer that keeps
    // making a little (a server that trickles a byte now and then holds the caller for ever).
    if (settings.lowSpeedBytesPerSecond > 0 && settings.lowSpeedSeconds > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.lowSpeedBytesPerSecond));
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.lowSpeedSeconds));
    }
    if (!settings.caFile.isEmpty()) {
        set(CURLOPT_CAINFO, settings.caFile.constData());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (!settings.deploymentCaFile.isEmpty()) {
        // With OpenSSL both are loaded: the deployment's file and the system's hashed
        // certificate folder, so a server of either is trusted.
        set(CURLOPT_CAINFO, settings.deploymentCaFile.constData());
        set(CURLOPT_CAPATH, SystemCaPath(easy));
    }
    errorText[0] = '\0';
    set(CURLOPT_ERRORBUFFER, errorText);
    if (method == "GET") {
        set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        set(CURLOPT_HTTPGET, 1L);
    } else {
        if (withBody || method == "POST") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, withBody ? bodyLength : curl_off_t{0});
            set(CURLOPT_POSTFIELDS, withBody ? body.constData() : "");
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        set(CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.constData());
    }
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &OnPrereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (rc != CURLE_OK) {
        return rc;
    }
    const CURLMcode added = curllib::Get().multi_add_handle(multi, easy);
    if (added != CURLM_OK) {
        return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    inMulti = true;
    return CURLE_OK;
}

// Runs the exchange until `until` is reached or the transfer ends, failed or not. A phase
// without progress for longer than its time-out ends the transfer as CURLE_OPERATION_TIMEDOUT.
// Every call starts its own wait: the time-out is for one step without progress.
void RequestState::Drive(Until until) {
    Progress();
    while (!done && !Reached(until)) {
        if (!inMulti) {
            Finish(CURLE_FAILED_INIT);
            break;
        }
        int running = 0;
        const CURLMcode rc = curllib::Get().multi_perform(multi, &running);
        if (rc != CURLM_OK) {
            Finish(rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
            Detach();
            break;
        }
        int left = 0;
        while (CURLMsg* message = curllib::Get().multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                Finish(outOfMemory ? CURLE_OUT_OF_MEMORY
                       : tooLarge  ? CURLE_FILESIZE_EXCEEDED
                                   : message->data.result);
            }
        }
        if (done || Reached(until)) {
            break;
        }
        int waitMs = kMaxWaitMs;
        const int limit = LimitMs();
        if (limit > 0) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress)
                    .count();
            if (idle >= limit) {
                Finish(CURLE_OPERATION_TIMEDOUT);
                Detach();
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, limit - idle));
        }
        curllib::Get().multi_poll(multi, nullptr, 0, std::max(waitMs, 1), nullptr);
    }
}

bool IsRedirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The final answer's Location resolved against `base` (relative targets included), through
// libcurl's URL parser; empty when there is none or it cannot be parsed. libcurl works the
// target out by itself only once the whole answer is in, so the header is read here.
QByteArray RedirectTarget(const QByteArray& base, const QByteArray& headerBlock) {
    QByteArray location;
    for (const QByteArray& line : headerBlock.split('\n')) {
        if (line.size() > 9 && line.left(9).toLower() == "location:") {
            location = line.mid(9).trimmed();
            break;
        }
    }
    if (location.isEmpty()) {
        return {};
    }
    QByteArray target;
    CURLU* url = curllib::Get().url();
    if (url && curllib::Get().url_set(url, CURLUPART_URL, base.constData(), 0) == CURLUE_OK &&
        curllib::Get().url_set(url, CURLUPART_URL, location.constData(),
                               CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) ==
            CURLUE_OK) {
        char* text = nullptr;
        if (curllib::Get().url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            target = text;
            curllib::Get().free(text);
        }
    }
    curllib::Get().url_cleanup(url);
    return target;
}

// The redirect policy: to http or https, never from https down to http.
bool MayFollow(const QByteArray& from, const QByteArray& to) {
    const QByteArray target = to.toLower();
    if (target.startsWith("https://")) {
        return true;
    }
    return target.startsWith("http://") && !IsHttps(from);
}

// Whether two absolute addresses share scheme, host and port.
bool SameOrigin(const QByteArray& a, const QByteArray& b) {
    const QUrl first(QString::fromLatin1(a));
    const QUrl second(QString::fromLatin1(b));
    const auto port = [](const QUrl& url) {
        return url.port(
            url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    return first.isValid() && second.isValid() &&
           first.scheme().compare(second.scheme(), Qt::CaseInsensitive) == 0 &&
           first.host().compare(second.host(), Qt::CaseInsensitive) == 0 &&
           port(first) == port(second);
}

// ----- proxy lists -----------------------------------------------------------------------

// "*" matches any run of characters; case-insensitive.
bool WildcardMatch(QStringView pattern, QStringView text) {
    qsizetype p = 0;
    qsizetype t = 0;
    qsizetype star = -1;
    qsizetype resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p].toLower() == text[t].toLower()) {
            ++p;
            ++t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

QString WithoutScheme(QString entry) {
    const qsizetype sep = entry.indexOf(QLatin1String("://"));
    if (sep >= 0) {
        entry = entry.mid(sep + 3);
    }
    while (entry.endsWith(u'/')) {
        entry.chop(1);
    }
    return entry;
}

bool Bypassed(const QString& bypassList, const QString& host) {
    static const QRegularExpression kSeparators(QStringLiteral("[;,\\s]+"));
    for (const QString& raw : bypassList.split(kSeparators, Qt::SkipEmptyParts)) {
        if (raw.compare(QLatin1String("<local>"), Qt::CaseInsensitive) == 0) {
            if (!host.contains(u'.')) {
                return true;
            }
            continue;
        }
        QString pattern = WithoutScheme(raw);
        if (pattern.startsWith(u'.')) {
            pattern.prepend(u'*');
        }
        if (!pattern.isEmpty() && WildcardMatch(pattern, host)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ----- limits ----------------------------------------------------------------------------

// ----- HttpHandle ---------------------------------------------------------------------

HttpHandle::~HttpHandle() = default;  // the state's destructor releases the handle

void HttpHandle::Close() {
    if (!handle_) {
        return;
    }
    const bool closed = handle_->Close();
    handle_.reset();
    if (!closed) {
        Raise(http_error::kCloseHandle, we::kInternalError);
    }
}

void HttpHandle::SetHandle(std::unique_ptr<detail::HttpHandleState> handle) {
    handle_ = std::move(handle);
}

// ----- HttpSession --------------------------------------------------------------------

HttpSession::HttpSession(QString userAgent, int accessType, std::optional<QString> proxy,
                         std::optional<QString> bypass, HttpLimits limits)
    : userAgent_(std::move(userAgent)),
      accessType_(accessType),
      proxy_(std::move(proxy)),
      bypass_(std::move(bypass)),
      limits_(std::move(limits)) {}

void HttpSession::Open() {
    constexpr char kFailed[] = "初始化winhttp出错";
    const CURLcode init = GlobalInit();
    if (init != CURLE_OK) {
        LogAndRaise(kFailed, http_error::kOpen, WinHttpErrorFromCurl(init));
    }
    auto state = std::make_unique<SessionState>();
    state->multi = NewMulti();
    if (!state->multi) {
        LogAndRaise(kFailed, http_error::kOpen, we::kNotEnoughMemory);
    }
    SessionSettings& settings = state->settings;
    settings.userAgent = userAgent_.toUtf8();
    settings.namedProxy = accessType_ == kAccessNamedProxy && proxy_ && !proxy_->isEmpty();
    if (settings.namedProxy) {
        settings.proxy = *proxy_;
        settings.bypass = bypass_.value_or(QString());
    }
    settings.maxTextBytes = limits_.maxTextBytes;
    settings.maxDownloadBytes = limits_.maxDownloadBytes;
    settings.caFile = QFile::encodeName(limits_.caFile);
    settings.lowSpeedBytesPerSecond = limits_.lowSpeedBytesPerSecond;
    settings.lowSpeedSeconds = limits_.lowSpeedSeconds;
    if (limits_.caFile.isEmpty()) {
        // The deployment names its own certificate authority by shipping this file.
        const QString deploymentCa = DeploymentCaFile();
        if (!deploymentCa.isEmpty() && QFileInfo(deploymentCa).isFile()) {
            settings.deploymentCaFile = QFile::encodeName(deploymentCa);
        }
    }
    SetHandle(std::move(state));
}

void HttpSession::UseBrowserProxy() {
    const std::optional<BrowserProxyConfig> config = platform::browserProxy().CurrentUser();
    if (!config) {
        return;
    }
    if (!config->proxy.isEmpty()) {
        accessType_ = kAccessNamedProxy;
        proxy_ = config->proxy;
        bypass_ = config->bypass.isEmpty() ? std::nullopt : std::optional<QString>(config->bypass);
    } else {
        accessType_ = kAccessNoProxy;
        proxy_.reset();
        bypass_.reset();
    }
}

void HttpSession::SetTimeouts() {
    auto* state = static_cast<SessionState*>(Handle());
    if (!state) {
        LogAndRaise("设置winhttp超时出错", http_error::kSetTimeout, we::kInvalidHandle);
    }
    state->settings.resolveMs = limits_.resolveTimeoutMs;
    state->settings.connectMs = limits_.connectTimeoutMs;
    state->settings.sendMs = limits_.sendTimeoutMs;
    state->settings.receiveMs = limits_.receiveTimeoutMs;
}

// ----- HttpConnection -----------------------------------------------------------------

HttpConnection::HttpConnection(const HttpSession& session, QString host, quint16 port)
    : session_(session), host_(std::move(host)), port_(port) {}

void HttpConnection::Open() {
    constexpr char kFailed[] = "winhttp connect失败";
    auto* session = static_cast<SessionState*>(session_.Handle());
    if (!session) {
        LogAndRaise(kFailed, http_error::kConnect, we::kInvalidHandle);
    }
    if (host_.isEmpty()) {
        LogAndRaise(kFailed, http_error::kConnect, we::kInvalidUrl);
    }
    SetHandle(std::make_unique<ConnectState>(session->multi, session->settings, host_, port_));
}

// ----- HttpRequest --------------------------------------------------------------------

HttpRequest::HttpRequest(const HttpConnection& connection, QString verb, QString objectPath,
                         unsigned openFlags)
    : connection_(connection),
      verb_(verb.isEmpty() ? QStringLiteral("GET") : std::move(verb)),
      objectPath_(std::move(objectPath)),
      openFlags_(openFlags) {}

void HttpRequest::Open() {
    constexpr char kFailed[] = "创建http请求句柄失败";
    auto* connect = static_cast<ConnectState*>(connection_.Handle());
    if (!connect) {
        LogAndRaise(kFailed, http_error::kOpenRequest, we::kInvalidHandle);
    }
    auto state = std::make_unique<RequestState>(*connect);
    state->easy = curllib::Get().easy_init();
    if (!state->easy) {
        LogAndRaise(kFailed, http_error::kOpenRequest, we::kNotEnoughMemory);
    }
    state->bodyCap = state->settings.maxTextBytes;
    SetHandle(std::move(state));
}

bool HttpRequest::BodyTooLarge() const {
    const auto* state = static_cast<const RequestState*>(Handle());
    return state && state->tooLarge;
}

void HttpRequest::AddFormHeader(const QByteArray& body, qint64 length) {
    sendBody_ = body;
    sendLength_ = std::clamp<qint64>(length, 0, body.size());
    if (!Handle()) {
        LogAndRaise("添加http请求头失败", http_error::kAddHeader, we::kInvalidHandle);
    }
    extraHeaders_ += QByteArray(kFormHeader) + "\r\n";
}

void HttpRequest::Send() {
    constexpr char kFailed[] = "发送http请求失败";
    auto* state = static_cast<RequestState*>(Handle());
    if (!state) {
        LogAndRaise(kFailed, http_error::kSendRequest, we::kInvalidHandle);
    }
    state->body = sendBody_;
    state->bodyLength = sendLength_;
    QByteArray url =
        RequestUrl((openFlags_ & kFlagSecure) != 0, state->host, state->port, objectPath_);
    QByteArray method = verb_.toUtf8();
    bool withBody = sendLength_ > 0 || method == "POST";
    for (int redirects = 0;; ++redirects) {
        CURLcode rc = state->Begin(url, method, withBody, extraHeaders_);
        if (rc == CURLE_OK) {
            state->Drive(Until::kHeaders);
            if (!state->headersComplete) {
                rc = state->result != CURLE_OK ? state->result : CURLE_GOT_NOTHING;
            }
        }
        if (rc != CURLE_OK) {
            state->Detach();
            if (IsTlsFailure(rc)) {
                // Says which server and why: an untrusted certificate reads like any failed
                // connection otherwise.
                WriteLog(QStringLiteral("https to %1:%2 refused, the server's certificate or "
                                        "TLS failed: %3")
                             .arg(state->host)
                             .arg(state->port)
                             .arg(QString::fromUtf8(state->errorText).left(300)));
            }
            LogAndRaise(kFailed, http_error::kSendRequest, WinHttpErrorFromCurl(rc));
        }
        long code = 0;
        if (curllib::Get().easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
            code = 0;
        }
        const QByteArray location =
            IsRedirect(code) ? RedirectTarget(url, state->finalHeaders) : QByteArray();
        // A redirect that keeps the method re-sends the body (the credentials of an account
        // request): only to the host that asked for it.
        const bool resendsBody = (code == 307 || code == 308) && withBody;
        if (!location.isEmpty() && MayFollow(url, location) &&
            (!resendsBody || SameOrigin(url, location))) {
            if (redirects == kMaxRedirects) {
                state->Detach();
                LogAndRaise(kFailed, http_error::kSendRequest,
                            WinHttpErrorFromCurl(CURLE_TOO_MANY_REDIRECTS));
            }
            url = location;
            if (code == 303 ? method != "HEAD" : (code != 307 && code != 308 && method == "POST")) {
                method = "GET";
                withBody = false;
            }
            continue;
        }
        statusCode_ = static_cast<int>(code);
        rawHeaders_ = QString::fromLatin1(state->finalHeaders);
        curl_off_t length = -1;
        if (curllib::Get().easy_getinfo(state->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
                CURLE_OK ||
            length < 0) {
            length = 0;
        }
        contentLength_ = length;
        return;
    }
}

qint64 HttpRequest::QueryDataAvailable() {
    auto* state = static_cast<RequestState*>(Handle());
    if (!state) {
        Raise(http_error::kReadData, we::kInvalidHandle);
    }
    if (!state->headersComplete) {
        Raise(http_error::kReadData, we::kIncorrectHandleState);  // nothing was sent
    }
    if (state->Ready() == 0 && !state->done) {
        state->Drive(Until::kData);
    }
    if (state->Ready() > 0) {
        return state->Ready();
    }
    if (state->result != CURLE_OK) {
        Raise(http_error::kReadData, WinHttpErrorFromCurl(state->result));
    }
    return 0;
}

QByteArray HttpRequest::ReadData(qint64 count) {
    auto* state = static_cast<RequestState*>(Handle());
    if (!state) {
        Raise(http_error::kReadData, we::kInvalidHandle);
    }
    const qsizetype n = static_cast<qsizetype>(std::min<qint64>(count, state->Ready()));
    if (n <= 0) {
        Raise(http_error::kReadData, we::kIncorrectHandleState);
    }
    QByteArray chunk = state->pending.mid(state->pendingRead, n);
    state->pendingRead += n;
    if (state->pendingRead == state->pending.size()) {
        state->pending.clear();
        state->pendingRead = 0;
    }
    return chunk;
}

void HttpRequest::ReadText() {
    auto* state = static_cast<RequestState*>(Handle());
    const qint64 limit = state ? state->settings.maxTextBytes : 0;
    QByteArray buffer;
    buffer.reserve(10240);
    for (;;) {
        const qint64 available = QueryDataAvailable();
        if (available == 0) {
            break;
        }
        const QByteArray chunk = ReadData(available);
        if (buffer.size() + chunk.size() > limit) {
            Raise(http_error::kReadData, WinHttpErrorFromCurl(CURLE_FILESIZE_EXCEEDED));
        }
        buffer += chunk;
    }
    // The terminated buffer is converted as a C string: up to its first zero byte.
    const auto length =
        static_cast<qsizetype>(qstrnlen(buffer.constData(), static_cast<size_t>(buffer.size())));
    body_ = QString::fromUtf8(buffer.constData(), length);
}

// ----- FileDownloadRequest ---------------------------------------------------------------

FileDownloadRequest::FileDownloadRequest(const HttpConnection& connection, QString verb,
                                         QString objectPath, QString filePath, unsigned openFlags)
    : HttpRequest(connection, std::move(verb), std::move(objectPath), openFlags),
      filePath_(std::move(filePath)) {}

void FileDownloadRequest::Open() {
    HttpRequest::Open();
    auto* state = static_cast<RequestState*>(Handle());
    state->bodyCap = state->settings.maxDownloadBytes;
}

bool FileDownloadRequest::ReadToFile() {
    // QSaveFile writes "<target>.XXXXXX" beside the target and renames it over the target in
    // commit(); destroyed without commit (failure, exception) it removes the temporary file.
    QSaveFile file(filePath_);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    qint64 written = 0;
    while (ContentLength() <= 0 || written < ContentLength()) {
        const qint64 available = QueryDataAvailable();
        if (available == 0) {
            break;
        }
        const QByteArray chunk = ReadData(available);
        if (file.write(chunk) != chunk.size()) {
            return false;
        }
        written += chunk.size();
    }
    // commit() does not see the last buffered bytes failing to reach the disk (a full one).
    return file.flush() && file.commit();
}

// ----- CrackUrl and proxies --------------------------------------------------------------

CrackedUrl CrackUrl(const QString& input) {
    QString url = input;
    if (!url.contains(QLatin1String("https://")) && !url.contains(QLatin1String("http://"))) {
        url.prepend(QLatin1String("http://"));
    }
    CrackedUrl cracked;
    const qsizetype sep = url.indexOf(QLatin1String("://"));
    const QString scheme = url.left(sep);
    if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
        cracked.scheme = kSchemeHttp;
    } else if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        cracked.scheme = kSchemeHttps;
    } else {
        Raise(http_error::kCrackUrl, we::kUnrecognizedScheme);
    }
    const qsizetype start = sep + 3;
    qsizetype end = start;
    while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') {
        ++end;
    }
    QString authority = url.mid(start, end - start);
    cracked.path = url.mid(end);
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        authority = authority.mid(at + 1);  // user name and password are not kept
    }
    QString portText;
    bool hasPort = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0) {
            Raise(http_error::kCrackUrl, we::kInvalidUrl);
        }
        cracked.host = authority.left(close + 1);
        const QString rest = authority.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':')) {
                Raise(http_error::kCrackUrl, we::kInvalidUrl);
            }
            portText = rest.mid(1);
            hasPort = true;
        }
    } else {
        const qsizetype colon = authority.indexOf(u':');
        cracked.host = colon >= 0 ? authority.left(colon) : authority;
        if (colon >= 0) {
            portText = authority.mid(colon + 1);
            hasPort = true;
        }
    }
    if (cracked.host.isEmpty()) {
        Raise(http_error::kCrackUrl, we::kInvalidUrl);
    }
    cracked.port = cracked.scheme == kSchemeHttps ? 443 : 80;
    if (hasPort && !portText.isEmpty()) {  // "host:" keeps the default port
        static const QRegularExpression kDigits(QStringLiteral("^[0-9]{1,5}$"));
        const uint port = portText.toUInt();
        if (!kDigits.match(portText).hasMatch() || port == 0 || port > 65535) {
            Raise(http_error::kCrackUrl, we::kInvalidUrl);
        }
        cracked.port = static_cast<quint16>(port);
    }
    if (cracked.host.size() >= kCrackedHostChars || cracked.path.size() >= kCrackedPathChars) {
        Raise(http_error::kCrackUrl, we::kInsufficientBuffer);
    }
    return cracked;
}

QString SelectProxy(const QString& proxyList, const QString& bypassList, bool https,
                    const QString& host) {
    if (Bypassed(bypassList, host)) {
        return {};
    }
    static const QRegularExpression kSeparators(QStringLiteral("[;\\s]+"));
    const QString ownScheme = https ? QStringLiteral("https") : QStringLiteral("http");
    QString forAll;
    QString forScheme;
    for (QString entry : proxyList.split(kSeparators, Qt::SkipEmptyParts)) {
        QString scheme;
        const qsizetype eq = entry.indexOf(u'=');
        if (eq >= 0) {
            scheme = entry.left(eq).trimmed().toLower();
            entry = entry.mid(eq + 1).trimmed();
        }
        entry = WithoutScheme(entry);
        if (entry.isEmpty()) {
            continue;
        }
        const qsizetype bracket = entry.lastIndexOf(u']');
        if (entry.indexOf(u':', bracket + 1) < 0) {
            entry += QStringLiteral(":80");  // a proxy list's default port (libcurl's is 1080)
        }
        if (scheme.isEmpty()) {
            if (forAll.isEmpty()) {
                forAll = entry;
            }
        } else if (scheme == ownScheme && forScheme.isEmpty()) {
            forScheme = entry;
        }
    }
    return forScheme.isEmpty() ? forAll : forScheme;
}

// ----- the helpers -----------------------------------------------------------------------

QString CurrentTimeText() {
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

namespace {

// A new session in an empty holder: browser proxy and time-outs in force.
void EnsureSession(SessionHolder& holder, const char* userAgent, const HttpLimits& limits) {
    if (holder) {
        return;
    }
    holder = std::make_unique<HttpSession>(QString::fromLatin1(userAgent), kAccessNoProxy,
                                           std::nullopt, std::nullopt, limits);
    holder->UseBrowserProxy();
    holder->Open();
    holder->SetTimeouts();
}

// The URL with "?" and the current time in seconds, so that no cache answers it.
CrackedUrl CrackWithCacheBreaker(const QString& url) {
    return CrackUrl(url + u'?' + CurrentTimeText());
}

unsigned SecureFlag(const CrackedUrl& cracked) {
    return cracked.scheme == kSchemeHttps ? kFlagSecure : 0;
}

}  // namespace

int PostForm(SessionHolder& holder, const QString& url, const QByteArray& body, QString& answer,
             const HttpLimits& limits) {
    answer.clear();
    try {
        EnsureSession(holder, kPostUserAgent, limits);
        if (!holder->Handle()) {
            WriteLog(QStringLiteral("建立会话出错"));
            return -1;
        }
        const CrackedUrl cracked = CrackWithCacheBreaker(url);
        HttpConnection connection(*holder, cracked.host, cracked.port);
        connection.Open();
        if (!connection.Handle()) {
            WriteLog(QStringLiteral("获取连接句柄失败"));
            connection.Close();
            return -1;
        }
        HttpRequest request(connection, QStringLiteral("POST"), cracked.path, SecureFlag(cracked));
        request.Open();
        if (!request.Handle()) {
            WriteLog(QStringLiteral("发送post请求失败"));
            request.Close();
            connection.Close();
            return -1;
        }
        request.AddFormHeader(body, body.size());
        request.Send();
        if (request.StatusCode() != 200) {
            WriteLog(QStringLiteral("http返回代码：%1").arg(request.StatusCode()));
        } else {
            request.ReadText();
            answer = request.Body();
        }
        request.Close();
        connection.Close();
        return 0;
    } catch (const CHttpException& e) {
        WriteLog(e.Message());
        return static_cast<int>(e.SystemError());
    } catch (...) {
        return -2;
    }
}

int DownloadFile(SessionHolder& holder, const QString& url, const QString& path,
                 const HttpLimits& limits) {
    bool tooLarge = false;
    try {
        EnsureSession(holder, kDownloadUserAgent, limits);
        if (!holder->Handle()) {
            return -1;
        }
        const CrackedUrl cracked = CrackWithCacheBreaker(url);
        HttpConnection connection(*holder, cracked.host, cracked.port);
        connection.Open();
        if (!connection.Handle()) {
            connection.Close();
            return -1;
        }
        FileDownloadRequest request(connection, QStringLiteral("GET"), cracked.path, path,
                                    SecureFlag(cracked));
        request.Open();
        if (!request.Handle()) {
            request.Close();
            connection.Close();
            return -1;
        }
        bool written = false;
        try {
            request.Send();
            if (request.StatusCode() != 200) {
                const int status = request.StatusCode();
                request.Close();
                connection.Close();
                return status;
            }
            written = request.ReadToFile();
        } catch (const CHttpException&) {
            tooLarge = request.BodyTooLarge();
            throw;
        }
        request.Close();
        connection.Close();
        return written ? 0 : -1;
    } catch (const CHttpException& e) {
        if (tooLarge) {
            WriteLog(QStringLiteral("download refused: larger than %1 bytes: %2")
                         .arg(QString::number(limits.maxDownloadBytes), url));
            return kDownloadTooLarge;
        }
        return static_cast<int>(e.SystemError());
    } catch (...) {
        return -2;
    }
}

}  // namespace rideze
