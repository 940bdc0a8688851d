#pragma once

// The HTTP object layer (WinHttpHandle, WinHttpSession, WinHttpConnection,
// WinHttpRequest, FileDownloadRequest, CrackUrl) on libcurl instead of WinHTTP. The classes,
// their members and their failures follow WinHTTP's; underneath, each handle is a libcurl
// object:
//
//   WinHTTP                              libcurl (Http.cpp)
//   -----------------------------------  --------------------------------------------------
//   session handle (WinHttpOpen)         a multi handle: the session's connection cache, so
//                                        keep-alive connections are reused within a session;
//                                        shared with the requests, so handles close in any order
//   user agent, access type, proxy       CURLOPT_USERAGENT; CURLOPT_PROXY chosen per request
//   list, bypass list                    from the WinHTTP-style lists (SelectProxy), always set
//                                        ("" = direct), so libcurl never reads proxy variables
//   WinHttpSetTimeouts                   enforced by the request loop itself, per step:
//     resolve 60 s                         start of the exchange until the socket is opened
//                                          (CURLOPT_OPENSOCKETFUNCTION marks the end)
//     connect 20 s                         socket opened until connected, proxy tunnel and TLS
//                                          included (CURLOPT_PREREQFUNCTION marks the end)
//     send 20 s, receive 20 s              the longest time without progress while sending,
//                                          and while waiting for and reading the answer (every
//                                          blocking call starts its own wait, as on Windows)
//                                        A lapse ends the transfer as CURLE_OPERATION_TIMEDOUT.
//   connection handle (WinHttpConnect)   host and port only; nothing touches the network yet
//   request handle (WinHttpOpenRequest)  an easy handle, one per request
//   WINHTTP_FLAG_SECURE                  https with TLS, CURLOPT_SSL_VERIFYPEER = 1 and
//                                        CURLOPT_SSL_VERIFYHOST = 2 (never turned off); the
//                                        Part opens requests without the flag, we set it for
//                                        "https://" URLs (our choice: TLS, verified)
//   request line and headers             HTTP/1.1 (CURLOPT_HTTP_VERSION); no "Accept" and no
//                                        "Expect: 100-continue" (WinHTTP sends neither); the
//                                        object path as given (CURLOPT_PATH_AS_IS), bytes that
//                                        cannot stand in a URL percent-encoded; no content
//                                        decoding (CURLOPT_ACCEPT_ENCODING unset)
//   WinHttpSendRequest +                 the easy handle added to the session's multi handle
//   WinHttpReceiveResponse               and driven until the final answer's headers are in
//                                        (CURLOPT_HEADERFUNCTION); 1xx answers are skipped
//   automatic redirects                  done here, not by libcurl (CURLOPT_FOLLOWLOCATION
//                                        off), with WinHTTP's default policy: 301, 302, 303,
//                                        307 and 308 with a Location are followed, up to 10
//                                        times (then 12156), never from https to http or to
//                                        another scheme (the 3xx answer is returned instead);
//                                        301/302/303 turn a POST into a GET without body
//   WinHttpQueryHeaders                  raw headers = the final answer's header block;
//                                        CURLINFO_RESPONSE_CODE, CURLINFO_CONTENT_LENGTH_
//                                        DOWNLOAD_T (0 when the server sent no length)
//   WinHttpQueryDataAvailable /          the multi handle driven until body bytes arrived
//   WinHttpReadData                      (CURLOPT_WRITEFUNCTION) or the transfer ended; 0
//                                        bytes available = the body ended cleanly (with a
//                                        content length, or by the server closing when there
//                                        was none)
//   GetLastError                         WinHttpErrorFromCurl (HttpErrors.h), the one table
//
// libcurl is initialised once per process (std::call_once); sockets are opened close-on-exec
// (CURLOPT_OPENSOCKETFUNCTION), signals are never used (CURLOPT_NOSIGNAL), and a time-out
// during name resolution does not wait for the resolver thread (CURLOPT_QUICK_EXIT).
//
// Thread safety: no object is shared between threads; every worker uses its own session.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "core/HttpErrors.h"

namespace rideze {

// The time-outs of WinHttpSetTimeouts, and the limits of our own. A process-wide
// value read when a session is opened and by SetTimeouts(); only tests change it, through
// ScopedHttpLimits, so that a time-out test does not wait 20 s.
struct HttpLimits {
    int resolveTimeoutMs = 60000;  // 0: no limit
    int connectTimeoutMs = 20000;
    int sendTimeoutMs = 20000;
    int receiveTimeoutMs = 20000;
    // The longest answer ReadText keeps; a longer one fails with 1011 and error 8 (not enough
    // memory), as the growing buffer's allocation would on Windows. Files have no limit.
    qint64 maxTextBytes = qint64{64} * 1024 * 1024;
    // PEM file of the certificates trusted for https in place of the system's; empty: the
    // system's. Tests only (a loopback server with a certificate of their own).
    QString caFile;
};

HttpLimits HttpLimitsInForce();

// Replaces the limits until the scope ends (tests only; not while requests run).
class ScopedHttpLimits {
public:
    explicit ScopedHttpLimits(const HttpLimits& limits);
    ~ScopedHttpLimits();
    ScopedHttpLimits(const ScopedHttpLimits&) = delete;
    ScopedHttpLimits& operator=(const ScopedHttpLimits&) = delete;

private:
    HttpLimits saved_;
};

namespace detail {
// What a handle holds; each class's own kind is defined in Http.cpp.
struct HttpHandleState {
    virtual ~HttpHandleState() = default;
    // Releases what the handle holds; false when that fails.
    virtual bool Close() { return true; }
};
}  // namespace detail

// Owns one handle, null when not open. Destroying the object closes the handle.
class WinHttpHandle {
public:
    WinHttpHandle() = default;
    virtual ~WinHttpHandle();
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;

    virtual void Open() = 0;

    // The handle, null when not open.
    detail::HttpHandleState* Handle() const { return handle_.get(); }
    // Closes the handle (nothing when it is not open); raises 1001 when closing fails.
    void Close();

protected:
    void SetHandle(std::unique_ptr<detail::HttpHandleState> handle);

private:
    std::unique_ptr<detail::HttpHandleState> handle_;
};

inline constexpr int kAccessNoProxy = 1;     // WINHTTP_ACCESS_TYPE_NO_PROXY
inline constexpr int kAccessNamedProxy = 3;  // WINHTTP_ACCESS_TYPE_NAMED_PROXY

class WinHttpSession : public WinHttpHandle {
public:
    explicit WinHttpSession(QString userAgent, int accessType = kAccessNoProxy,
                            std::optional<QString> proxy = std::nullopt,
                            std::optional<QString> bypass = std::nullopt);

    // WinHttpOpen: creates the session with the values above (copied into the handle).
    // Logs "初始化winhttp出错" and raises 1003 on failure.
    void Open() override;
    // Reads the current user's browser proxy (the BrowserProxySettings seam). A failed read
    // changes nothing; a configured proxy gives access type 3 with copies of the proxy list and
    // (when present) the bypass list; none gives access type 1 and no lists.
    void UseBrowserProxy();
    // WinHttpSetTimeouts(60000, 20000, 20000, 20000) (HttpLimitsInForce() in tests). Logs
    // "设置winhttp超时出错" and raises 1009 on failure.
    void SetTimeouts();

    const QString& UserAgent() const { return userAgent_; }
    int AccessType() const { return accessType_; }
    const std::optional<QString>& Proxy() const { return proxy_; }
    const std::optional<QString>& Bypass() const { return bypass_; }

private:
    QString userAgent_;
    int accessType_;
    std::optional<QString> proxy_;
    std::optional<QString> bypass_;
};

class WinHttpConnection : public WinHttpHandle {
public:
    // `session` must outlive the connection object; its handle is read by Open(). The opened
    // connection keeps what it needs, so the session may be closed before it.
    WinHttpConnection(const WinHttpSession& session, QString host, quint16 port);

    // WinHttpConnect. Logs "winhttp connect失败" and raises 1004 on failure.
    void Open() override;

    const QString& Host() const { return host_; }
    quint16 Port() const { return port_; }

private:
    const WinHttpSession& session_;
    QString host_;
    quint16 port_;
};

inline constexpr unsigned kFlagSecure = 0x00800000;  // WINHTTP_FLAG_SECURE

class WinHttpRequest : public WinHttpHandle {
public:
    // `connection` must outlive the request object; its handle is read by Open(). The opened
    // request keeps what it needs (the session's settings as they were when the connection was
    // opened, and its connection cache), so its parents may be closed before it.
    // `openFlags`: 0 or kFlagSecure (TLS).
    WinHttpRequest(const WinHttpConnection& connection, QString verb, QString objectPath,
                   unsigned openFlags = 0);

    // WinHttpOpenRequest. Logs "创建http请求句柄失败" and raises 1005 on failure.
    void Open() override;
    // Keeps the body (its first `length` bytes) and adds the header "Content-Type:
    // application/x-www-form-urlencoded". Logs "添加http请求头失败" and raises 1006 on failure.
    void AddFormHeader(const QByteArray& body, qint64 length);
    // Sends the request and receives the answer's headers: raw headers, status code and content
    // length (a failed query stores 0). Logs "发送http请求失败" and raises 1007 on failure.
    void Send();
    // Reads the whole body and stores it, converted from UTF-8 (up to the first zero byte, as a
    // terminated buffer is), as the answer body. Raises 1011 on failure.
    void ReadText();

    qint64 ContentLength() const { return contentLength_; }
    const QString& RawHeaders() const { return rawHeaders_; }
    const QString& Body() const { return body_; }
    int StatusCode() const { return statusCode_; }
    const QString& Verb() const { return verb_; }
    const QString& ObjectPath() const { return objectPath_; }
    unsigned OpenFlags() const { return openFlags_; }

protected:
    // WinHttpQueryDataAvailable: the number of body bytes ready, waiting for some if none are;
    // 0 when the body has ended. Raises 1011 when the transfer failed.
    qint64 QueryDataAvailable();
    // WinHttpReadData: up to `count` ready bytes. Raises 1011 when none can be read.
    QByteArray ReadData(qint64 count);

private:
    qint64 contentLength_ = 0;
    QByteArray sendBody_;
    qint64 sendLength_ = 0;
    QByteArray extraHeaders_;  // CRLF-separated lines
    QString rawHeaders_;
    QString body_;
    int statusCode_ = 0;
    const WinHttpConnection& connection_;
    QString verb_;
    QString objectPath_;
    unsigned openFlags_;
};

class FileDownloadRequest : public WinHttpRequest {
public:
    FileDownloadRequest(const WinHttpConnection& connection, QString verb, QString objectPath,
                        QString filePath, unsigned openFlags = 0);

    // Copies the body into the file: until the content length is known and that many bytes
    // are written, or until no more data is available. The bytes go to a temporary file beside
    // the target, which replaces the target only when the whole body arrived and was written,
    // so a broken transfer never damages a file already there. Returns false when the file
    // cannot be created or written (the target is then unchanged); raises 1011 when reading
    // fails (the temporary file is removed).
    bool ReadToFile();

    const QString& FilePath() const { return filePath_; }

private:
    QString filePath_;
};

// URL_COMPONENTS as the client uses them: host (at most 1023 characters), path with any query
// string (at most 3071), port. The scheme is kept too, to choose TLS.
inline constexpr int kSchemeHttp = 1;   // INTERNET_SCHEME_HTTP
inline constexpr int kSchemeHttps = 2;  // INTERNET_SCHEME_HTTPS
inline constexpr int kCrackedHostChars = 1024;
inline constexpr int kCrackedPathChars = 3072;

struct CrackedUrl {
    int scheme = kSchemeHttp;
    QString host;
    QString path;
    quint16 port = 0;
};

// Prefixes "http://" when the text contains neither "https://" nor "http://", then cracks it
// like WinHttpCrackUrl: "scheme://[user[:password]@]host[:port][path]", scheme http or https
// in any case, default port 80 or 443, the path starting at the first "/", "?" or "#" after
// the host. Raises 1010 (no log line): 12006 for another scheme, 12005 for a malformed URL
// (no host, a bad port), 122 when the host or path does not fit its buffer.
CrackedUrl CrackUrl(const QString& url);

// The proxy ("host:port") for a request to `host` over https or http, from a WinHTTP
// proxy list ("host[:port]" for every scheme, or entries "http=host[:port]",
// "https=host[:port]", separated by ";" or blanks; a missing port is 80) and bypass list
// ("<local>" = names without a dot, "*" wildcards, a leading "." = that domain and below;
// case-insensitive; separated by ";", "," or blanks). Empty: go direct.
QString SelectProxy(const QString& proxyList, const QString& bypassList, bool https,
                    const QString& host);

}  // namespace rideze
