#include "core/Login.h"

#include <QCryptographicHash>
#include <QStringList>
#include <mutex>

#include "core/Http.h"
#include "core/HttpObjects.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

std::atomic<int> LoginStatus{login_status::kIdle};

namespace {

// Deployment value: the service's login host and the login resource, written without a scheme
// like every built-in address.
constexpr char kDefaultLoginAddress[] = "login.rideze.net/windows/login.php";

constexpr char kProtocolVersion[] = "2014";

// The readers of version.ini use a buffer of 4096 characters.
constexpr qsizetype kMaxStoredUrlChars = 4095;

struct SharedResults {
    std::mutex mutex;
    QString answer;
    QString failureText;
    QString activeUrl = QString::fromLatin1(kDefaultLoginAddress);
};

SharedResults& results() {
    static auto* r = new SharedResults;  // never destroyed: a detached worker may still write
    return *r;
}

QString Get(QString SharedResults::*field) {
    SharedResults& r = results();
    std::lock_guard lock(r.mutex);
    return r.*field;
}

void Set(QString SharedResults::*field, const QString& value) {
    SharedResults& r = results();
    std::lock_guard lock(r.mutex);
    r.*field = value;
}

// Whether `value` can stand as an INI value and be read back unchanged: the alphabet of the
// version file's encoded addresses, within the readers' buffer.
bool IsStorableUrlValue(const QString& value) {
    if (value.isEmpty() || value.size() > kMaxStoredUrlChars) {
        return false;
    }
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7F || u == u'"' || u == u'\'' || u == u';' || u == u'=') {
            return false;
        }
    }
    return true;
}

bool HasControlCharacters(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return true;
        }
    }
    return false;
}

void StoreLoginUrlValue(const QString& stored) {
    if (stored.isEmpty()) {
        return;
    }
    if (!IsStorableUrlValue(stored)) {
        WriteLog(QStringLiteral("loginURL格式无效，未写入version.ini"));
        return;
    }
    if (!platform::profile().WriteString(QStringLiteral("URL"), QStringLiteral("loginURL"), stored,
                                         ConfigDir() + QStringLiteral("version.ini"))) {
        WriteLog(QStringLiteral("写入version.ini的loginURL失败"));
    }
}

}  // namespace

QString LoginAnswer() {
    return Get(&SharedResults::answer);
}
void SetLoginAnswer(const QString& answer) {
    Set(&SharedResults::answer, answer);
}
QString LoginFailureText() {
    return Get(&SharedResults::failureText);
}
void SetLoginFailureText(const QString& text) {
    Set(&SharedResults::failureText, text);
}
QString ActiveLoginUrl() {
    return Get(&SharedResults::activeUrl);
}
void SetActiveLoginUrl(const QString& url) {
    Set(&SharedResults::activeUrl, url);
}

void ResetLoginResults() {
    SetLoginAnswer(QString());
    SetLoginFailureText(QString());
    SetActiveLoginUrl(QString::fromLatin1(kDefaultLoginAddress));
    LoginStatus.store(login_status::kIdle);
}

LoginRequest CaptureLoginRequest() {
    const ClientSettings& settings = Settings();
    return LoginRequest{settings.username, settings.password, settings.source,
                        CurrentLanguageCode()};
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

int TryLoginUrls(const QString& urlList, const LoginRequest& request) {
    const QByteArray body = BuildLoginBody(request);
    int result = kLoginRefused;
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
            posted = PostForm(session, url, body, answer);
        }
        if (posted != 0) {
            result = posted;
            continue;
        }
        const qsizetype bar = answer.indexOf(u'|');
        if (bar < 0) {
            // Empty (also any status but 200) or without a verdict: nothing to accept. A
            // verdict-less answer must not pass for a success with an old LoginAnswer.
            if (!answer.isEmpty()) {
                SetLoginFailureText(QString());
            }
            result = kLoginRefused;
            continue;
        }
        SetLoginAnswer(answer);
        if (QStringView(answer).left(bar).contains(QLatin1String("yes"))) {
            SetActiveLoginUrl(url);
            return kLoginAccepted;
        }
        SetLoginFailureText(answer.mid(bar + 1));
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

void RunLogin(const LoginUi& ui, const LoginRequest& request) {
    SetLoginFailureText(QString());
    const LoginAddresses addresses = CurrentLoginAddresses();
    if (addresses.remote.isEmpty() && addresses.local.isEmpty()) {
        WriteLog(QStringLiteral("无法获取任何loginUrl信息"));
        LoginStatus.store(login_status::kRefused);
        return;
    }
    if (ui.showTip) {
        ui.showTip(Lang(QStringLiteral("str_loging")));
    }

    QString toStore;
    if (!addresses.remote.isEmpty() && addresses.remote != addresses.local) {
        toStore = addresses.remoteRaw;
        if (TryLoginUrls(addresses.remote, request) == kLoginAccepted) {
            StoreLoginUrlValue(addresses.remoteRaw);
            LoginStatus.store(login_status::kSucceeded);
            return;
        }
    }

    if (addresses.local.isEmpty()) {
        WriteLog(QStringLiteral("无法获取本地LoginUrl信息"));
        LoginStatus.store(login_status::kRefused);
        return;
    }
    const int status = LoginStatusForResult(TryLoginUrls(addresses.local, request));
    if (status == login_status::kSucceeded || toStore.isEmpty()) {
        toStore = addresses.localRaw;
    }
    // The file first: once the window sees a final status, nothing of the exchange is left.
    StoreLoginUrlValue(toStore);
    LoginStatus.store(status);
}

}  // namespace rideze
