#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "core/WinHttp.h"  // the holder's session is a complete type for every caller

namespace rideze {

// A caller-owned session holder, empty at first; the helpers open a session into it and the
// caller may reuse it for later requests.
using SessionHolder = std::unique_ptr<WinHttpSession>;

// Form POST of `body` (application/x-www-form-urlencoded) to `url`. Returns 0 when the exchange
// completed (`answer` is the body, decoded from UTF-8, when the status was 200, otherwise
// empty), -1 when a handle was missing, -2 for any other failure, or the positive WinHTTP
// error number of the failure (12002 time-out, 12007 name not resolved, 12029 cannot
// connect, …). Blocks; call it from a worker thread.
int PostForm(SessionHolder& holder, const QString& url, const QByteArray& body, QString& answer);

// GET of `url` into the file `path`: 0 when written, the status code when it was not 200,
// -1, -2 or a WinHTTP error number as for PostForm (-1 also when the file cannot be created).
int DownloadFile(SessionHolder& holder, const QString& url, const QString& path);

// Seconds since 1970-01-01 UTC in decimal: what both helpers append to a URL after "?", so
// that no cache answers in the service's place.
QString CurrentTimeText();

}  // namespace rideze
