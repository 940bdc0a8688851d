#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "core/HttpObjects.h"  // the holder's session is a complete type for every caller

namespace rideze {

// A caller-owned session holder, empty at first; the helpers open a session into it and the
// caller may reuse it for later requests (and their kept-alive connections).
using SessionHolder = std::unique_ptr<HttpSession>;

// The client's two exchanges. Both open a session into an empty holder (with the browser
// proxy of the current user and `limits`; a holder that has a session keeps its own), append "?"
// and CurrentTimeText() to `url`, use TLS for "https://" addresses and follow redirects. They
// block: call them from a worker thread, each worker with its own holder.

// Form POST of `body` (application/x-www-form-urlencoded) to `url`. Returns 0 when the exchange
// completed (`answer` is the body, decoded from UTF-8, when the status was 200, otherwise
// empty), -1 when a handle was missing, -2 for any other failure, or the positive error
// number of the failure (HttpErrors.h: 12002 time-out, 12007 name not resolved, 12029
// cannot connect, …). Failures are logged.
int PostForm(SessionHolder& holder, const QString& url, const QByteArray& body, QString& answer,
             const HttpLimits& limits = {});

// What DownloadFile returns for an answer longer than HttpLimits::maxDownloadBytes (Windows'
// ERROR_FILE_TOO_LARGE); the log says "download refused: larger than N bytes".
inline constexpr int kDownloadTooLarge = 223;

// GET of `url` into the file `path`, replaced only by a complete body: 0 when written, the
// status code when it was not 200, kDownloadTooLarge, -1, -2 or an error number as for
// PostForm (-1 also when the file cannot be created).
int DownloadFile(SessionHolder& holder, const QString& url, const QString& path,
                 const HttpLimits& limits = {});

// Seconds since 1970-01-01 UTC in decimal: what both helpers append to a URL after "?", so
// that no cache answers in the service's place.
QString CurrentTimeText();

}  // namespace rideze
