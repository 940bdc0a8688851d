#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

#include "core/HttpObjects.h"
#include "core/Settings.h"
#include "core/VersionFile.h"

namespace rideze {

// The login exchange: sends the user's credentials to the account service's login addresses
// and leaves the outcome in the shared results below. It runs on a worker thread that the
// login window starts; the window polls LoginStatus and reads the texts after a final status.

// Values of LoginStatus.
namespace login_status {
inline constexpr int kIdle = 0;
inline constexpr int kRunning = 1;
inline constexpr int kSucceeded = 2;
inline constexpr int kRefused = 3;  // refused, nothing usable answered, or no address at all
inline constexpr int kNetworkError = 4;
inline constexpr int kNameNotResolved = 5;
inline constexpr int kTimedOut = 6;
}  // namespace login_status

// What the login exchange leaves for the windows, and the account service's login addresses
// that the version check found. One per running client (AppContext), shared with the workers
// that write it. Thread-safe.
class LoginResults {
public:
    // Moves 0 -> 1 (the login window, before it starts the worker) -> 2..6 (RunLogin, exactly
    // once, after it stored the texts below).
    std::atomic<int> status{login_status::kIdle};

    // The complete answer (verdict included) of the last exchange that gave a verdict; after
    // status 2 it is the successful one that the main window parses.
    QString Answer() const;
    void SetAnswer(const QString& answer);
    // The service's explanation of a refusal (the answer after the first "|"), or empty.
    // RunLogin empties it when it starts.
    QString FailureText() const;
    void SetFailureText(const QString& text);
    // The single URL that gave the successful answer; the main window's later account
    // requests go there. Until a login succeeds it is the built-in login address (no scheme).
    QString ActiveUrl() const;
    void SetActiveUrl(const QString& url);
    // The login addresses of the local and the fetched version file; empty until the version
    // check has read them.
    LoginAddresses Addresses() const;
    void SetAddresses(const LoginAddresses& addresses);

private:
    mutable std::mutex mutex_;
    QString answer_;
    QString failureText_;
    QString activeUrl_;
    LoginAddresses addresses_;
    bool activeUrlSet_ = false;
};

// What the worker needs of the settings and the language. The settings are not locked, so the
// login window takes this copy on its own thread before it starts the worker; the worker never
// reads the settings itself.
struct LoginRequest {
    QByteArray username;  // locale 8-bit bytes, as in the settings
    QByteArray password;  // in clear; only its digest is sent
    QByteArray source;
    QString languageCode;  // "chs", "cht" or "eng"
    HttpLimits limits;
};
// Copies the fields from `settings` and CurrentLanguageCode(). Call on the window thread.
LoginRequest CaptureLoginRequest(const ClientSettings& settings, const HttpLimits& limits);

// The password as every account request sends it: its MD5 digest in 32 lower-case hex digits.
// The service expects exactly this; it is no protection of the password.
QByteArray PasswordDigest(const QByteArray& password);

// The form body: "username=U&password=MD5HEX&version=2014&locale=L&source=S", fields in this
// order and sent as they are, without percent-encoding (the service expects the raw bytes).
QByteArray BuildLoginBody(const LoginRequest& request);
// The credential fields every account request starts with: user name, password digest,
// client version and language, without the source field.
QByteArray BuildCredentialFields(const QByteArray& username, const QByteArray& password,
                                 const QString& languageCode);

// The login window as the worker sees it. Each callback is called on the worker thread and
// must only post to the window's thread; an empty callback is skipped.
struct LoginUi {
    std::function<void(const QString&)> showTip;  // text for the "tips" label
};

// Results of TryLoginUrls besides the transport errors of PostForm (-1, -2, error numbers).
inline constexpr int kLoginAccepted = 0;
inline constexpr int kLoginRefused = 1;

// Tries the ";"-separated URLs of `urlList` in order (blanks around a URL are dropped, empty
// entries skipped), one form POST each with a fresh session; a URL with a control character
// is not sent and counts as malformed (12005). An answer with a "|" decides at once: its
// verdict (the text before the first "|") grants the login when it contains "yes", which
// stores the answer and the URL and returns kLoginAccepted; otherwise the answer is stored,
// the text after the "|" becomes the failure text and kLoginRefused is returned without
// trying further URLs. Any other attempt is remembered and the next URL tried: a transport
// failure as PostForm's result, an empty answer (also any status but 200) as kLoginRefused,
// and a non-empty answer without "|" also as kLoginRefused, with an empty failure text: an
// answer that carries no verdict is never taken for a success (nor is an older answer).
// Returns what the last attempt left (kLoginRefused for a list without URLs).
int TryLoginUrls(LoginResults& results, const QString& urlList, const LoginRequest& request);

// The status that a TryLoginUrls result on the local list stands for: 0 -> 2, 1 -> 3,
// 12002 (time-out) -> 6, 12007 (name not resolved) -> 5, anything else -> 4.
int LoginStatusForResult(int tryResult);

// The worker's procedure. Takes the login addresses of the version check: the fetched list
// first when it is set and differs from the local one, then the local list. Shows the
// "str_loging" text, then, when at least one list was tried, stores as loginURL of the user's
// version file (UserVersionIni(), which the readers prefer to the installed one) the stored
// (encoded) form of the list that worked, or when none did, of the fetched list if it was
// tried, else of the local one; nothing is stored when the local list is missing. A stored
// form that would not read back intact (anything but printable ASCII, blanks, quotes, ";",
// "=", longer than 4095 characters) is logged and not written. Last of all it sets the
// status, so a window that sees the final status finds the texts and the file already
// written. The login window starts it on a worker that holds a share of `results`.
void RunLogin(LoginResults& results, const LoginUi& ui, const LoginRequest& request);

}  // namespace rideze
