#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "core/HttpObjects.h"
#include "core/Settings.h"

namespace rideze {

// The session kick: asks the account service to end the account's session on the server of
// the last connect attempt. The main window takes a KickRequest on its own thread, runs
// KickWorker on a worker thread and shows the resulting text in an "ok" message box.

// The kick resource, appended to the base address.
inline constexpr char kKickResource[] = "/WinClientKillUser.php";

// The base address of the account requests: `activeLoginUrl` without its last "/" and what
// follows it; empty when it holds no "/". The main window cuts it once, at initialisation.
QString KickBaseAddress(const QString& activeLoginUrl);
// base + kKickResource.
QString KickUrl(const QString& base);

// Everything the worker needs, copied on the window thread: the settings are not locked and
// the window changes the server address at each connect.
struct KickRequest {
    QString url;
    QByteArray username;       // locale 8-bit bytes, as in the settings record
    QByteArray password;       // in clear; only its digest is sent
    QByteArray serverAddress;  // 8-bit copy of the last attempt's server address, or empty
    QByteArray tunnelAddress;  // the tunnel's local address at the time of the click
    HttpLimits limits;
};

// Fills a request from `settings` and the window's values: `base` from KickBaseAddress,
// `lastAttemptServer` empty when no connect was attempted since start, `tunnelAddress` the
// local address the engine reported for the last tunnel (empty when none came up). Call on
// the window thread.
KickRequest CaptureKickRequest(const ClientSettings& settings, const QString& base,
                               const QByteArray& lastAttemptServer, const QByteArray& tunnelAddress,
                               const HttpLimits& limits = {});

// Whether `address` is four decimal numbers 0-255 joined by "." (no blanks, no leading zeros,
// no shortened or octal forms).
bool IsDottedIpv4(const QByteArray& address);

// The form body "username=U&password=MD5HEX&nasip=S&framedip=T", sent as it is: the service
// reads raw bytes, without percent-decoding. The password travels only as its lowercase hex
// digest. An address that is not dotted IPv4 is sent empty, which the service answers like a
// missing address (so the user still hears back), and which keeps "&" and "=" out of the
// body. A user name holding "&" or "=" would forge fields and cannot be sent in this form:
// no body (nullopt).
std::optional<QByteArray> BuildKickBody(const KickRequest& request);

// The text to show for the outcome of the POST: `postResult` and `answer` as PostForm left
// them. Empty (nothing to show) after a transport failure, for an answer without "|" (the
// empty answer of a non-200 status included) and for a status (the text before the first
// "|") holding neither "1" nor "0". A status holding "1" (also "10") gives str_kill_ok;
// otherwise one holding "0" gives str_kill_failed joined with str_kill_code_<code> as the
// language joins a message and its detail (JoinDetail), the code being the rest of the answer
// without surrounding blanks and line ends. A code that is not 1 to 9 decimal digits has no text of
// its own, and neither has a key missing from the language, so str_kill_failed then stands alone.
QString KickMessage(int postResult, const QString& answer);

// Receives the final text on the worker thread. The main window passes a callable that posts
// the text to its own thread and shows it there as a modal "ok" box owned by the window,
// unless the text is empty.
using KickShow = std::function<void(const QString&)>;

// The worker's procedure: builds the body, POSTs it to request.url with a fresh session and
// calls `show` exactly once with KickMessage's text, empty when nothing is to be shown (also
// when no body could be built; that is logged). `show` is the last thing it does.
void KickWorker(const KickRequest& request, const KickShow& show);

// Runs KickWorker on a new, detached thread; nothing guards against several at once, each
// owns its copy of the request. Throws std::system_error when no thread can be started.
void StartKickWorker(KickRequest request, KickShow show);

}  // namespace rideze
