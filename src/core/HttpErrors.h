#pragma once

// The failures of the HTTP client: the exception its objects raise, with the error types,
// texts and message format, and the error numbers a failure is reported with. The login
// exchange tells 12002 (time-out) and 12007 (name not resolved) apart from every other
// number, and the log and the language texts show them, so the numbers stay as the client
// has always reported them: WinHTTP's.

#include <QByteArray>
#include <QString>
#include <exception>

namespace rideze {

// Error types of CHttpException: which call failed.
namespace http_error {
inline constexpr int kOk = 0;
inline constexpr int kCloseHandle = 1001;
inline constexpr int kSetOption = 1002;
inline constexpr int kOpen = 1003;
inline constexpr int kConnect = 1004;
inline constexpr int kOpenRequest = 1005;
inline constexpr int kAddHeader = 1006;
inline constexpr int kSendRequest = 1007;
inline constexpr int kRegedit = 1008;
inline constexpr int kSetTimeout = 1009;
inline constexpr int kCrackUrl = 1010;
inline constexpr int kReadData = 1011;
}  // namespace http_error

// The error numbers a failure is reported with, WinHTTP's (and a few general Windows ones,
// below 12000) as named on the right. They are the positive results of PostForm and
// DownloadFile; from 12000 on they lie above every HTTP status code.
namespace winhttp_error {
inline constexpr unsigned kInvalidHandle = 6;              // ERROR_INVALID_HANDLE
inline constexpr unsigned kNotEnoughMemory = 8;            // ERROR_NOT_ENOUGH_MEMORY
inline constexpr unsigned kInsufficientBuffer = 122;       // ERROR_INSUFFICIENT_BUFFER
inline constexpr unsigned kTimeout = 12002;                // ERROR_WINHTTP_TIMEOUT
inline constexpr unsigned kInternalError = 12004;          // ERROR_WINHTTP_INTERNAL_ERROR
inline constexpr unsigned kInvalidUrl = 12005;             // ERROR_WINHTTP_INVALID_URL
inline constexpr unsigned kUnrecognizedScheme = 12006;     // ERROR_WINHTTP_UNRECOGNIZED_SCHEME
inline constexpr unsigned kNameNotResolved = 12007;        // ERROR_WINHTTP_NAME_NOT_RESOLVED
inline constexpr unsigned kInvalidOption = 12009;          // ERROR_WINHTTP_INVALID_OPTION
inline constexpr unsigned kOperationCancelled = 12017;     // ERROR_WINHTTP_OPERATION_CANCELLED
inline constexpr unsigned kIncorrectHandleState = 12019;   // ..._INCORRECT_HANDLE_STATE
inline constexpr unsigned kCannotConnect = 12029;          // ERROR_WINHTTP_CANNOT_CONNECT
inline constexpr unsigned kConnectionError = 12030;        // ERROR_WINHTTP_CONNECTION_ERROR
inline constexpr unsigned kClientAuthCertNeeded = 12044;   // ..._CLIENT_AUTH_CERT_NEEDED
inline constexpr unsigned kSecureCertRevFailed = 12057;    // ..._SECURE_CERT_REV_FAILED
inline constexpr unsigned kInvalidServerResponse = 12152;  // ..._INVALID_SERVER_RESPONSE
inline constexpr unsigned kRedirectFailed = 12156;         // ERROR_WINHTTP_REDIRECT_FAILED
inline constexpr unsigned kSecureChannelError = 12157;     // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
inline constexpr unsigned kSecureFailure = 12175;          // ERROR_WINHTTP_SECURE_FAILURE
}  // namespace winhttp_error

// The error number for a libcurl result code (a CURLcode, passed as int so that this header
// does not need curl's). CURLE_OK gives 0; every failure gives a non-zero number, codes the
// table does not name give 12004 (internal error). The table is in HttpErrors.cpp.
unsigned WinHttpErrorFromCurl(int curlCode);

// The text of an error type: "Ok", "CloseHandle Error", … "Read Web Data Error", and
// "Unknown Error" for any other value.
QString HttpErrorText(int type);

// Raised by the object layer, thrown by value: the error type, the system error
// (an error number above, 0 when there is none) and the message
// "HTTP <text> 错误码：<system error>\n", or "HTTP <text>\n" when the system error is 0, cut to
// 1024 characters.
class CHttpException : public std::exception {
public:
    CHttpException(int type, unsigned systemError);

    int Type() const { return type_; }
    unsigned SystemError() const { return systemError_; }
    const QString& Message() const { return message_; }
    // The message in UTF-8.
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    int type_;
    unsigned systemError_;
    QString message_;
    QByteArray utf8_;
};

// The longest message of a CHttpException, in characters.
inline constexpr int kHttpMessageMaxChars = 1024;

}  // namespace rideze
