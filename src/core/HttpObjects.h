#pragma once

// The HTTP client's objects: a session, a connection to one host and port, requests on a
// connection (FileDownloadRequest writes the answer to a file), URL cracking and the choice
// of a proxy. Http.h builds the client's two exchanges on them; Http.cpp holds both, on
// libcurl.
//
// Handles. Each object owns one handle: Open() makes it, Close() or the destructor releases
// it. A connection or request copies what it needs from its parent when it is opened, so
// handles may be closed in any order. Opening a connection touches no network yet.
//
// Connections are reused: the requests of one session share its cache of keep-alive
// connections; sessions share nothing.
//
// Time-outs, per step of every exchange (HttpLimits; in force after SetTimeouts(), before it
// 60 s to connect and 30 s to send and to receive, name resolution unlimited):
//   resolve  from the start until the server's address is known and a socket opened;
//   connect  from the socket until the connection stands, proxy tunnel and TLS included;
//   send, receive  the longest time without progress while the request goes out, and while
//            waiting for and reading the answer; every blocking call starts its own wait.
// A lapse fails the call with error 12002.
//
// Requests go out as HTTP/1.1 with no "Accept" and no "Expect: 100-continue" header, the path
// as given (bytes that cannot stand in a request line percent-encoded), and the answer's body
// as sent (no content decoding). 1xx answers are skipped.
//
// Redirects are followed by Send(): 301, 302, 303, 307 and 308 with a Location, up to 10 in a
// row (then error 12156), never from https to http or to another scheme (the 3xx answer is
// returned instead); after 301 and 302 a POST, after 303 any request but HEAD, goes on as a
// GET without a body.
//
// Proxies: a session with a named proxy list picks the proxy for each request (SelectProxy);
// otherwise requests go direct, whatever the environment's proxy variables say.
//
// TLS: a request opened with kFlagSecure (the helpers set it for "https://" addresses) uses
// TLS and verifies the server's certificate and host name, always. Trusted are the system's
// certificates and, when the application directory holds config/ca.pem (DeploymentCaFile),
// the authorities in that file too; HttpLimits::caFile (tests) replaces both. A certificate
// that is not trusted fails Send() with 12175 after a log line naming the server and why.
//
// Errors: a failing call throws CHttpException with the error type and error number
// (HttpErrors.h); the calls that open, set up and send write their log line first. The body
// ends cleanly when the announced length arrived, or, without one, when the server closed
// the connection.
//
// Threads: no object is shared between threads; every worker opens its own session.
// The library is initialised once per process, sockets are closed on exec, no signal is
// used, and a time-out during name resolution does not wait for the resolver.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "core/HttpErrors.h"

namespace rideze {

// The time-outs SetTimeouts() puts in force and the limits on an answer. Each session takes
// its own copy when it is made; the client's values live in its AppContext, and tests shorten
// them so that a time-out test does not wait 20 s.
struct HttpLimits {
    int resolveTimeoutMs = 60000;  // 0: no limit
    int connectTimeoutMs = 20000;
    int sendTimeoutMs = 20000;
    int receiveTimeoutMs = 20000;
    // The longest answer ReadText keeps: far above any account answer (the 10,000 servers one
    // answer may list take a few MiB). A longer one fails with 1011 and error
    // 8 (not enough memory); it is refused while it arrives, at its first bytes when it
    // announces its length.
    qint64 maxTextBytes = qint64{16} * 1024 * 1024;
    // The longest body a FileDownloadRequest takes, refused the same way (the file is then
    // left as it was); DownloadFile returns kDownloadTooLarge for it.
    qint64 maxDownloadBytes = qint64{64} * 1024 * 1024;
    // A transfer slower than this on average over `lowSpeedSeconds` ends as a time-out
    // (12002), however steadily it trickles; 0: no such limit.
    int lowSpeedBytesPerSecond = 64;
    int lowSpeedSeconds = 60;
    // PEM file of the certificates trusted for https in place of the system's and the
    // deployment's; empty: those. Tests only (a loopback server with a certificate of their
    // own).
    QString caFile;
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
class HttpHandle {
public:
    HttpHandle() = default;
    virtual ~HttpHandle();
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;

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

// How a session reaches servers: directly, or through the proxy list it names. The values
// are WinHTTP's access types.
inline constexpr int kAccessNoProxy = 1;
inline constexpr int kAccessNamedProxy = 3;

class HttpSession : public HttpHandle {
public:
    explicit HttpSession(QString userAgent, int accessType = kAccessNoProxy,
                         std::optional<QString> proxy = std::nullopt,
                         std::optional<QString> bypass = std::nullopt, HttpLimits limits = {});

    // Creates the session with the values above (copied into the handle) and its connection
    // cache. Logs "初始化winhttp出错" and raises 1003 on failure.
    void Open() override;
    // Reads the current user's browser proxy (the BrowserProxySettings seam). A failed read
    // changes nothing; a configured proxy gives access type 3 with copies of the proxy list and
    // (when present) the bypass list; none gives access type 1 and no lists.
    void UseBrowserProxy();
    // Puts the session's time-outs (HttpLimits) in force for the requests opened after it:
    // resolve 60 s, connect, send and receive 20 s each. Logs "设置winhttp超时出错" and raises
    // 1009 when the session is not open.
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
    HttpLimits limits_;
};

class HttpConnection : public HttpHandle {
public:
    // `session` must outlive the connection object; its handle is read by Open(). The opened
    // connection keeps what it needs, so the session may be closed before it.
    HttpConnection(const HttpSession& session, QString host, quint16 port);

    // Takes the host and port; no network yet. Logs "winhttp connect失败" and raises 1004 when
    // the session is not open or the host is empty.
    void Open() override;

    const QString& Host() const { return host_; }
    quint16 Port() const { return port_; }

private:
    const HttpSession& session_;
    QString host_;
    quint16 port_;
};

// Open flag of a request: https, with TLS. The value is WinHTTP's WINHTTP_FLAG_SECURE.
inline constexpr unsigned kFlagSecure = 0x00800000;

class HttpRequest : public HttpHandle {
public:
    // `connection` must outlive the request object; its handle is read by Open(). The opened
    // request keeps what it needs (the session's settings as they were when the connection was
    // opened, and its connection cache), so its parents may be closed before it.
    // `openFlags`: 0 or kFlagSecure (TLS).
    HttpRequest(const HttpConnection& connection, QString verb, QString objectPath,
                unsigned openFlags = 0);

    // Makes the request's own handle; nothing is sent yet. Logs "创建http请求句柄失败" and
    // raises 1005 on failure.
    void Open() override;
    // Keeps the body (its first `length` bytes) and adds the header "Content-Type:
    // application/x-www-form-urlencoded". Logs "添加http请求头失败" and raises 1006 on failure.
    void AddFormHeader(const QByteArray& body, qint64 length);
    // Sends the request, follows redirects, and receives the final answer's headers: raw
    // headers (its header block, CRLF lines), status code and content length (0 when the
    // server sent none). Logs "发送http请求失败" and raises 1007 on failure, with the error
    // number of what failed (time-out, name not resolved, cannot connect, TLS, ...).
    void Send();
    // Reads the whole body and stores it, converted from UTF-8 (up to the first zero byte, as a
    // terminated buffer is), as the answer body. Raises 1011 on failure.
    void ReadText();
    // Whether the answer was refused for passing its size limit (maxTextBytes for a request,
    // maxDownloadBytes for a file download).
    bool BodyTooLarge() const;

    qint64 ContentLength() const { return contentLength_; }
    const QString& RawHeaders() const { return rawHeaders_; }
    const QString& Body() const { return body_; }
    int StatusCode() const { return statusCode_; }
    const QString& Verb() const { return verb_; }
    const QString& ObjectPath() const { return objectPath_; }
    unsigned OpenFlags() const { return openFlags_; }

protected:
    // The number of body bytes ready, waiting for some if none are (within the receive
    // time-out); 0 when the body has ended. Raises 1011 when the transfer failed.
    qint64 QueryDataAvailable();
    // Up to `count` of the ready bytes. Raises 1011 when none are ready.
    QByteArray ReadData(qint64 count);

private:
    qint64 contentLength_ = 0;
    QByteArray sendBody_;
    qint64 sendLength_ = 0;
    QByteArray extraHeaders_;  // CRLF-separated lines
    QString rawHeaders_;
    QString body_;
    int statusCode_ = 0;
    const HttpConnection& connection_;
    QString verb_;
    QString objectPath_;
    unsigned openFlags_;
};

class FileDownloadRequest : public HttpRequest {
public:
    FileDownloadRequest(const HttpConnection& connection, QString verb, QString objectPath,
                        QString filePath, unsigned openFlags = 0);

    // As HttpRequest::Open, with the download's size limit in place of the text's.
    void Open() override;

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

// The parts of a URL a request needs: scheme (it chooses TLS), host (at most 1023
// characters), port, and path with any query string (at most 3071). The scheme values are
// WinHTTP's.
inline constexpr int kSchemeHttp = 1;
inline constexpr int kSchemeHttps = 2;
inline constexpr int kCrackedHostChars = 1024;
inline constexpr int kCrackedPathChars = 3072;

struct CrackedUrl {
    int scheme = kSchemeHttp;
    QString host;
    QString path;
    quint16 port = 0;
};

// Prefixes "http://" when the text contains neither "https://" nor "http://", then splits
// "scheme://[user[:password]@]host[:port][path]": scheme http or https in any case, default
// port 80 or 443, the path starting at the first "/", "?" or "#" after the host; user name
// and password are dropped. Raises 1010 (no log line): 12006 for another scheme, 12005 for a
// malformed URL (no host, a bad port), 122 when the host or path is longer than allowed.
CrackedUrl CrackUrl(const QString& url);

// The proxy ("host:port") for a request to `host` over https or http, from a proxy list
// ("host[:port]" for every scheme, or entries "http=host[:port]",
// "https=host[:port]", separated by ";" or blanks; a missing port is 80) and bypass list
// ("<local>" = names without a dot, "*" wildcards, a leading "." = that domain and below;
// case-insensitive; separated by ";", "," or blanks). Empty: go direct.
QString SelectProxy(const QString& proxyList, const QString& bypassList, bool https,
                    const QString& host);

}  // namespace rideze
