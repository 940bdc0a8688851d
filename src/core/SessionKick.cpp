#include "core/SessionKick.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/Http.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

// Longest code that can name a language key; the service's codes are single digits.
constexpr qsizetype kMaxCodeDigits = 9;

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Blanks and line ends around the code: services commonly end their answer with a newline.
bool IsCodePadding(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

QStringView TrimPadding(QStringView text) {
    while (!text.isEmpty() && IsCodePadding(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && IsCodePadding(text.back())) {
        text.chop(1);
    }
    return text;
}

// A copy with its own buffer. Qt's shared buffers are freed by whichever thread drops the
// last reference, partly inside the uninstrumented Qt library, which hides the ordering from
// the thread sanitizer; the worker's values therefore share nothing with the window's.
QByteArray Unshared(const QByteArray& bytes) {
    return QByteArray(bytes.constData(), bytes.size());
}

QByteArray AddressOrEmpty(const QByteArray& address) {
    return IsDottedIpv4(address) ? address : QByteArray();
}

}  // namespace

QString KickBaseAddress(const QString& activeLoginUrl) {
    const qsizetype slash = activeLoginUrl.lastIndexOf(u'/');
    return slash < 0 ? QString() : activeLoginUrl.left(slash);
}

QString KickUrl(const QString& base) {
    return base + QLatin1String(kKickResource);
}

KickRequest CaptureKickRequest(const ClientSettings& settings, const QString& base,
                               const QByteArray& lastAttemptServer, const QByteArray& tunnelAddress,
                               const HttpLimits& limits) {
    return KickRequest{KickUrl(base),
                       Unshared(settings.username),
                       Unshared(settings.password),
                       Unshared(lastAttemptServer),
                       Unshared(tunnelAddress),
                       limits};
}

bool IsDottedIpv4(const QByteArray& address) {
    const QList<QByteArray> parts = address.split('.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QByteArray& part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
    }
    return true;
}

std::optional<QByteArray> BuildKickBody(const KickRequest& request) {
    if (request.username.contains('&') || request.username.contains('=')) {
        return std::nullopt;
    }
    QByteArray body;
    body += "username=";
    body += request.username;
    body += "&password=";
    body += PasswordDigest(request.password);
    body += "&nasip=";
    body += AddressOrEmpty(request.serverAddress);
    body += "&framedip=";
    body += AddressOrEmpty(request.tunnelAddress);
    return body;
}

QString KickMessage(int postResult, const QString& answer) {
    if (postResult != 0) {
        return {};
    }
    const qsizetype bar = answer.indexOf(u'|');
    if (bar < 0) {
        return {};
    }
    const QStringView status = QStringView(answer).left(bar);
    if (status.contains(u'1')) {
        return Lang(QStringLiteral("str_kill_ok"));
    }
    if (!status.contains(u'0')) {
        return {};
    }
    QString why;
    const QStringView code = TrimPadding(QStringView(answer).sliced(bar + 1));
    if (!code.isEmpty() && code.size() <= kMaxCodeDigits &&
        std::all_of(code.begin(), code.end(), IsAsciiDigit)) {
        why = Lang(QStringLiteral("str_kill_code_").append(code));
    }
    return JoinDetail(Lang(QStringLiteral("str_kill_failed")), why);
}

void KickWorker(const KickRequest& request, const KickShow& show) {
    QString message;
    if (const std::optional<QByteArray> body = BuildKickBody(request)) {
        QString answer;
        int posted = 0;
        {
            SessionHolder session;  // closed before `show`, which may be the last thing to run
            posted = PostForm(session, request.url, *body, answer, request.limits);
        }
        message = KickMessage(posted, answer);
    } else {
        WriteLog(QStringLiteral("用户名含&或=，未发送踢线请求"));
    }
    if (show) {
        show(QString(message.constData(), message.size()));  // not shared with the language table
    }
}

void StartKickWorker(KickRequest request, KickShow show) {
    StartWorker(
        [request = std::move(request), show = std::move(show)] { KickWorker(request, show); });
}

}  // namespace rideze
