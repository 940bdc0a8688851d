/*
 * Runs the login exchange. RunLogin takes the fetched and local address lists from LoginResults;
 * TryLoginUrls posts the form from BuildLoginBody to each URL of a list until an answer carries a
 * verdict; LoginStatusForResult turns that outcome into a final status. Texts and the active URL
 * go into LoginResults, whose accessors copy each field under one mutex so the window and the
 * worker can use it from different threads. StoreLoginUrlValue writes the stored form of the list
 * into the user's version file before the status is published.
 */
#include "core/Login.h"

#include <QCryptographicHash>
#include <QStringList>
#include <mutex>

#include "core/Http.h"
#include "core/HttpObjects.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

// Deployment value: the service's login host and the login resource, over https like every
// built-in address.
constexpr char kDefaultLoginAddress[] = "https://login.rideze.net/windows/login.php";

// Sent as the version field of every credential body.
constexpr char kProtocolVersion[] = "2014";

// The readers of version.ini use a buffer of 4096 characters.
constexpr qsizetype kMaxStoredUrlChars = 4095;

// Whether `value` can stand as an INI value and be read back unchanged: the alphabet of the
// version file's encoded addresses, within the readers' buffer.
bool IsStorableUrlValue(const QString& value) {
    if (value.isEmpty() || value.size() > kMaxStoredUrlChars) {
        return false;
    }
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        // Rejects controls, the blank, DEL and anything beyond ASCII, as well as quotes,
        // semicolons and equals signs.
        if (u <= 0x20 || u >= 0x7F || u == u'"' || u == u'\'' || u == u';' || u == u'=') {
            return false;
        }
    }
    return true;
}

bool HasControlCharacters(const QString& text) {
    for (const QChar c : text) {
        // Only C0 controls and DEL count here; C1 characters are left to the log's own escaping.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return true;
        }
    }
    return false;
}

void StoreLoginUrlValue(const QString& stored) {
    // An empty stored form is skipped without a log line; an unusable one is logged instead of
    // being written.
    if (stored.isEmpty()) {
        return;
    }
    if (!IsStorableUrlValue(stored)) {
        WriteLog(QStringLiteral("loginURL格式无效，未写入version.ini"));
        return;
    }
    // Into the user's copy, which the next reading prefers to the installed file.
    const QString path = UserVersionIni();
    // The value is written only after PreparePrivateFile succeeds, and a failure of either step
    // gives the same log line.
    if (!PreparePrivateFile(path) ||
        !platform::profile().WriteString(QStringLiteral("URL"), QStringLiteral("loginURL"), stored,
                                         path)) {
        WriteLog(QStringLiteral("写入version.ini的loginURL失败"));
    }
}

}  // namespace

QString LoginResults::Answer() const {
    const std::lock_guard lock(mutex_);
    return answer_;
}
void LoginResults::SetAnswer(const QString& answer) {
    const std::lock_guard lock(mutex_);
    answer_ = answer;
}
QString LoginResults::FailureText() const {
    const std::lock_guard lock(mutex_);
    return failureText_;
}
void LoginResults::SetFailureText(const QString& text) {
    const std::lock_guard lock(mutex_);
    failureText_ = text;
}
QString LoginResults::ActiveUrl() const {
    const std::lock_guard lock(mutex_);
    return activeUrlSet_ ? activeUrl_ : QString::fromLatin1(kDefaultLoginAddress);
}
void LoginResults::SetActiveUrl(const QString& url) {
    const std::lock_guard lock(mutex_);
    activeUrl_ = url;
    activeUrlSet_ = true;
}
LoginAddresses LoginResults::Addresses() const {
    const std::lock_guard lock(mutex_);
    return addresses_;
}
void LoginResults::SetAddresses(const LoginAddresses& addresses) {
    const std::lock_guard lock(mutex_);
    addresses_ = addresses;
}

LoginRequest CaptureLoginRequest(const ClientSettings& settings, const HttpLimits& limits) {
    return LoginRequest{settings.username, settings.password, settings.source,
                        CurrentLanguageCode(), limits};
}

QByteArray PasswordDigest(const QByteArray& password) {
    return QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex();
}

QByteArray BuildCredentialFields(const QByteArray& username, const QByteArray& password,
                                 const QString& languageCode) {
    QByteArray body;
    body += "username=";
    body += username;
    body += "&password=";
    body += PasswordDigest(password);
    body += "&version=";
    body += kProtocolVersion;
    body += "&locale=";
    body += languageCode.toLocal8Bit();
    return body;
}

QByteArray BuildLoginBody(const LoginRequest& request) {
    QByteArray body =
        BuildCredentialFields(request.username, request.password, request.languageCode);
    body += "&source=";
    body += request.source;
    return body;
}

int TryLoginUrls(LoginResults& results, const QString& urlList, const LoginRequest& request) {
    const QByteArray body = BuildLoginBody(request);
    int result = kLoginRefused;
    // For example, " a ; ;b" splits into " a ", " " and "b". The middle piece trims to empty and
    // is skipped, so only "a" and "b" are posted.
    for (const QString& entry : urlList.split(u';', Qt::SkipEmptyParts)) {
        const QString url = entry.trimmed();
        if (url.isEmpty()) {
            continue;
        }
        if (HasControlCharacters(url)) {
            // No URL holds one; it would also break the log line. Counts as a malformed URL.
            WriteLog(QStringLiteral("登录地址含控制字符，已跳过"));
            result = static_cast<int>(winhttp_error::kInvalidUrl);
            continue;
        }
        WriteLog(QStringLiteral("登录服务器 ") + url);
        QString answer;
        int posted = 0;
        {
            SessionHolder session;  // a fresh session per address, so each reads the proxy anew
            posted = PostForm(session, url, body, answer, request.limits);
        }
        // A transport failure becomes the value returned if no later URL does better, and the next
        // URL is tried.
        if (posted != 0) {
            result = posted;
            continue;
        }
        const qsizetype bar = answer.indexOf(u'|');
        if (bar < 0) {
            // Empty (also any status but 200) or without a verdict: nothing to accept. A
            // verdict-less answer must not pass for a success with an old answer.
            if (!answer.isEmpty()) {
                // Only a non-empty answer clears the failure text; an empty answer leaves it as it
                // was.
                results.SetFailureText(QString());
            }
            result = kLoginRefused;
            continue;
        }
        // The answer is kept for refusals too, so Answer and FailureText describe the same
        // exchange.
        results.SetAnswer(answer);
        // For example, "yes|…" grants the login, while "no|wrong password" refuses it with the
        // failure text "wrong password". Only the text before the first "|" is searched, so any
        // verdict containing "yes" grants.
        if (QStringView(answer).left(bar).contains(QLatin1String("yes"))) {
            results.SetActiveUrl(url);
            return kLoginAccepted;
        }
        results.SetFailureText(answer.mid(bar + 1));
        return kLoginRefused;
    }
    return result;
}

int LoginStatusForResult(int tryResult) {
    switch (tryResult) {
        case kLoginAccepted:
            return login_status::kSucceeded;
        case kLoginRefused:
            return login_status::kRefused;
        case static_cast<int>(winhttp_error::kTimeout):
            return login_status::kTimedOut;
        case static_cast<int>(winhttp_error::kNameNotResolved):
            return login_status::kNameNotResolved;
        default:
            return login_status::kNetworkError;
    }
}

void RunLogin(LoginResults& results, const LoginUi& ui, const LoginRequest& request) {
    // Cleared first, so a refusal text from an earlier run is never shown for this one.
    results.SetFailureText(QString());
    const LoginAddresses addresses = results.Addresses();
    if (addresses.remote.isEmpty() && addresses.local.isEmpty()) {
        WriteLog(QStringLiteral("无法获取任何loginUrl信息"));
        results.status.store(login_status::kRefused);
        return;
    }
    if (ui.showTip) {
        ui.showTip(Lang(QStringLiteral("str_loging")));
    }

    QString toStore;
    // The fetched list is skipped when it equals the local one, so the same URLs are not posted
    // twice.
    if (!addresses.remote.isEmpty() && addresses.remote != addresses.local) {
        // Set before the attempt, so that if both lists fail, the fetched list's stored form is
        // the one written.
        toStore = addresses.remoteRaw;
        if (TryLoginUrls(results, addresses.remote, request) == kLoginAccepted) {
            StoreLoginUrlValue(addresses.remoteRaw);
            results.status.store(login_status::kSucceeded);
            return;
        }
    }

    // The local list can be empty here only after the fetched list was tried and failed; nothing
    // is stored in that case.
    if (addresses.local.isEmpty()) {
        WriteLog(QStringLiteral("无法获取本地LoginUrl信息"));
        results.status.store(login_status::kRefused);
        return;
    }
    const int status = LoginStatusForResult(TryLoginUrls(results, addresses.local, request));
    // For example: if the fetched list fails and the local one succeeds, the local form is stored;
    // if both fail, the fetched form stays; if no fetched list was tried, the local form is
    // stored.
    if (status == login_status::kSucceeded || toStore.isEmpty()) {
        toStore = addresses.localRaw;
    }
    // The file first: once the window sees a final status, nothing of the exchange is left.
    StoreLoginUrlValue(toStore);
    results.status.store(status);
}

}  // namespace rideze
