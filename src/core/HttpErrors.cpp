#include "core/HttpErrors.h"

#include <curl/curl.h>

#include <utility>

namespace rideze {

namespace {

namespace we = winhttp_error;

// The one table from libcurl's result codes to the client's error numbers. Every failure the
// client can meet is named; whatever is not named counts as an internal error (12004).
//
// Notes on the less obvious rows:
// - CURLE_UNSUPPORTED_PROTOCOL: the client hands libcurl only http and https URLs it cracked
//   itself and follows redirects itself, so libcurl reports this only for an answer that is
//   not HTTP/1.x (a garbage status line is taken for HTTP/0.9, which is refused): an
//   invalid server response.
// - CURLE_PARTIAL_FILE: the server closed the connection before the announced body length
//   (or the chunked body's end) arrived: a dropped connection.
// - CURLE_GOT_NOTHING: the server closed the connection without answering at all.
// - CURLE_PEER_FAILED_VERIFICATION and the certificate-file codes: one "secure failure",
//   whatever is wrong with the certificate.
// - CURLE_FILESIZE_EXCEEDED: raised by the client itself when an answer read as text passes
//   its size limit: reported as memory running out.
// - CURLE_OPERATION_TIMEDOUT: also the client's own time-outs (resolve, connect, send,
//   receive), which the request loop enforces.
constexpr std::pair<CURLcode, unsigned> kCurlToErrorNumber[] = {
    {CURLE_OK, 0},
    {CURLE_UNSUPPORTED_PROTOCOL, we::kInvalidServerResponse},
    {CURLE_FAILED_INIT, we::kInternalError},
    {CURLE_URL_MALFORMAT, we::kInvalidUrl},
    {CURLE_NOT_BUILT_IN, we::kInternalError},
    {CURLE_COULDNT_RESOLVE_PROXY, we::kNameNotResolved},
    {CURLE_COULDNT_RESOLVE_HOST, we::kNameNotResolved},
    {CURLE_COULDNT_CONNECT, we::kCannotConnect},
    {CURLE_WEIRD_SERVER_REPLY, we::kInvalidServerResponse},
    {CURLE_HTTP2, we::kConnectionError},
    {CURLE_PARTIAL_FILE, we::kConnectionError},
    {CURLE_WRITE_ERROR, we::kInternalError},
    {CURLE_READ_ERROR, we::kInternalError},
    {CURLE_OUT_OF_MEMORY, we::kNotEnoughMemory},
    {CURLE_OPERATION_TIMEDOUT, we::kTimeout},
    {CURLE_HTTP_POST_ERROR, we::kConnectionError},
    {CURLE_SSL_CONNECT_ERROR, we::kSecureChannelError},
    {CURLE_ABORTED_BY_CALLBACK, we::kOperationCancelled},
    {CURLE_BAD_FUNCTION_ARGUMENT, we::kInternalError},
    {CURLE_INTERFACE_FAILED, we::kCannotConnect},
    {CURLE_TOO_MANY_REDIRECTS, we::kRedirectFailed},
    {CURLE_UNKNOWN_OPTION, we::kInvalidOption},
    {CURLE_GOT_NOTHING, we::kInvalidServerResponse},
    {CURLE_SSL_ENGINE_NOTFOUND, we::kSecureChannelError},
    {CURLE_SSL_ENGINE_SETFAILED, we::kSecureChannelError},
    {CURLE_SEND_ERROR, we::kConnectionError},
    {CURLE_RECV_ERROR, we::kConnectionError},
    {CURLE_SSL_CERTPROBLEM, we::kClientAuthCertNeeded},
    {CURLE_SSL_CIPHER, we::kSecureChannelError},
    {CURLE_PEER_FAILED_VERIFICATION, we::kSecureFailure},
    {CURLE_BAD_CONTENT_ENCODING, we::kInvalidServerResponse},
    {CURLE_FILESIZE_EXCEEDED, we::kNotEnoughMemory},
    {CURLE_SSL_CACERT_BADFILE, we::kSecureFailure},
    {CURLE_SSL_SHUTDOWN_FAILED, we::kSecureChannelError},
    {CURLE_AGAIN, we::kConnectionError},
    {CURLE_SSL_CRL_BADFILE, we::kSecureCertRevFailed},
    {CURLE_SSL_ISSUER_ERROR, we::kSecureFailure},
    {CURLE_SSL_INVALIDCERTSTATUS, we::kSecureCertRevFailed},
    {CURLE_HTTP2_STREAM, we::kConnectionError},
    {CURLE_SSL_CLIENTCERT, we::kClientAuthCertNeeded},
};

}  // namespace

unsigned WinHttpErrorFromCurl(int curlCode) {
    for (const auto& [code, error] : kCurlToErrorNumber) {
        if (code == curlCode) {
            return error;
        }
    }
    return we::kInternalError;
}

QString HttpErrorText(int type) {
    switch (type) {
        case http_error::kOk:
            return QStringLiteral("Ok");
        case http_error::kCloseHandle:
            return QStringLiteral("CloseHandle Error");
        case http_error::kSetOption:
            return QStringLiteral("Setopntion Error");  // sic: as the logs have always spelled it
        case http_error::kOpen:
            return QStringLiteral("Open Error");
        case http_error::kConnect:
            return QStringLiteral("Connect Error");
        case http_error::kOpenRequest:
            return QStringLiteral("Openrequest Error");
        case http_error::kAddHeader:
            return QStringLiteral("Addheader Error");
        case http_error::kSendRequest:
            return QStringLiteral("Sendrequest Error");
        case http_error::kRegedit:
            return QStringLiteral("Regedit Error");
        case http_error::kSetTimeout:
            return QStringLiteral("SetTimeout Error");
        case http_error::kCrackUrl:
            return QStringLiteral("Crackurl Error");
        case http_error::kReadData:
            return QStringLiteral("Read Web Data Error");
        default:
            return QStringLiteral("Unknown Error");
    }
}

CHttpException::CHttpException(int type, unsigned systemError)
    : type_(type), systemError_(systemError) {
    message_ =
        systemError != 0
            ? QStringLiteral("HTTP %1 错误码：%2\n").arg(HttpErrorText(type)).arg(systemError)
            : QStringLiteral("HTTP %1\n").arg(HttpErrorText(type));
    message_.truncate(kHttpMessageMaxChars);
    utf8_ = message_.toUtf8();
}

}  // namespace rideze
