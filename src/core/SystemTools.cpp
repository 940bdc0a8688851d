/*
 * Small system helpers that reach the platform through its singletons (ICMP, registry, service
 * control, adapters, browser proxy, processes). They cover latency probing, checks of IPv4 and
 * port text, rewriting the hosts entry for the service's host name, starting services, text
 * conversions, file moves and opening targets with xdg-open. Two pieces of state are shared
 * between calls. An atomic flag mirrors the IPsec policy: SetIpsecAllowed sets it, and
 * WriteIpsecPolicy stores it in the registry. A mutex-guarded proxy snapshot is written by
 * SnapshotBrowserProxy and read by BrowserProxy, so the snapshot must be taken before readers
 * expect a value.
 */
#include "core/SystemTools.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/Deployment.h"
#include "core/Log.h"
#include "platform/BrowserProxySettings.h"
#include "platform/IcmpEcho.h"
#include "platform/NetworkAdapters.h"
#include "platform/OsInfo.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/SystemMessageBox.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

constexpr int kEchoCount = 5;
constexpr int kEchoTimeoutMs = 1000;

const QString kRasManParameters =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\");
const QString kProhibitIpSec = QStringLiteral("ProhibitIpSec");

// Starts as allowed. Atomic so that any thread may read or set it without a lock.
std::atomic<bool> g_ipsecAllowed{true};

struct ProxySnapshot {
    std::mutex mutex;
    QByteArray value;
};
// Allocated once and never deleted, so the snapshot stays usable even during static destruction at
// exit. The local static makes the first call thread-safe.
ProxySnapshot& proxySnapshot() {
    static ProxySnapshot* p = new ProxySnapshot;
    return *p;
}

}  // namespace

EchoResult EchoProbe(std::uint32_t address, const QByteArray& payload) {
    EchoResult result;
    result.address = address;
    // Starts as timed out, so a failed ICMP open returns the timed-out status with a round trip of
    // 0.
    result.status = kIpReqTimedOut;
    const std::unique_ptr<IcmpHandle> handle = platform::icmp().Open();
    if (!handle) {
        return result;
    }
    std::uint32_t sum = 0;
    std::uint32_t largest = 0;
    int answered = 0;
    std::uint32_t last = 0;
    for (int i = 0; i < kEchoCount; ++i) {
        const EchoReply reply = handle->SendEcho(address, payload, kEchoTimeoutMs);
        // Taken from every reply, answered or not, so when none answers the result carries the
        // last reply's figure.
        last = reply.roundTripMs;
        if (reply.status != kIpSuccess) {
            continue;
        }
        sum += reply.roundTripMs;
        largest = std::max(largest, reply.roundTripMs);
        ++answered;
    }
    if (answered == 0) {
        result.roundTripMs = last;
        return result;
    }
    // Example: replies of 20, 22, 21, 90 and 23 ms give a sum of 176; dropping 90 leaves 86, and
    // 86 / 4 = 21 after integer division. With only 20, 30 and 40 answered, nothing is dropped and
    // the result is 30.
    if (answered == kEchoCount) {
        // One slow outlier must not spoil the figure.
        sum -= largest;
        answered = kEchoCount - 1;
    }
    result.status = kIpSuccess;
    result.roundTripMs = sum / static_cast<std::uint32_t>(answered);
    return result;
}

bool IsDottedIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& p : parts) {
        if (p.isEmpty() || p.size() > 3) {
            return false;
        }
        for (const QChar c : p) {
            if (c < u'0' || c > u'9') {
                return false;
            }
        }
        // Only reached with three digits or fewer, so "256" passes the digit check and is refused
        // here.
        if (p.toInt() > 255) {
            return false;
        }
    }
    return true;
}

bool IsPortNumber(const QString& text) {
    // The length check comes before toInt: "00080" reads as port 80, while "000080" is refused.
    if (text.isEmpty() || text.size() > 5) {
        return false;
    }
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    const int port = text.toInt();
    // The range refuses "0" and anything from "65536" up.
    return port >= 1 && port <= 65535;
}

bool WriteHostsEntry(const QString& address) {
    const QString path = platform::paths().hostsFile;
    // A platform without a hosts path makes this return false without logging.
    if (path.isEmpty()) {
        return false;
    }
    if (!IsDottedIpv4(address)) {
        WriteLog(QStringLiteral("hosts 文件未修改: 地址不合法 \"%1\"").arg(address.left(64)));
        return false;
    }
    const QByteArray host = QByteArray(deployment::kServiceHostName);
    QByteArray content;
    QFile in(path);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly)) {
            WriteLog(QStringLiteral("hosts 文件无法读取: ") + path);
            return false;
        }
        content = in.readAll();
        // A read error returns false without a log line and without touching the file.
        if (in.error() != QFileDevice::NoError) {
            return false;
        }
    }
    QByteArray out;
    out.reserve(content.size() + 64);
    QList<QByteArray> lines = content.split('\n');
    // split() leaves an empty piece after a final line break; it is no line.
    if (!lines.isEmpty() && lines.constLast().isEmpty()) {
        lines.removeLast();
    }
    for (const QByteArray& line : lines) {
        // A substring match: any line containing the host name anywhere, comments included, is
        // dropped.
        if (line.contains(host)) {
            continue;
        }
        out += line;
        out += '\n';
    }
    // The kept lines each end in '\n', and the new entry is appended without one. A missing or
    // empty file ends up holding only the entry.
    out += address.toLatin1() + ' ' + host;

    // QSaveFile writes to a temporary file and renames it on commit, so readers never see a
    // half-written hosts file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
        return false;
    }
    // The mode is copied only from an existing file; a newly created one keeps QSaveFile's
    // default.
    if (in.exists()) {
        file.setPermissions(QFile::permissions(path));
    }
    // A short write or a failed commit discards the temporary file, so the old hosts file stays as
    // it was.
    if (file.write(out) != out.size() || !file.commit()) {
        file.cancelWriting();
        WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
        return false;
    }
    return true;
}

// Returns true at once for a running service. Otherwise it sets automatic start and starts the
// service, then polls every intervalMs until it reports Running. A failed query or maxWaitMs
// elapsing returns false.
bool EnsureServiceRunning(const QString& name, ServicePolling polling) {
    ServiceControl& scm = platform::services();
    if (!scm.Open(name)) {
        return false;
    }
    const std::optional<ServiceState> state = scm.QueryState(name);
    if (!state) {
        platform::messageBox().Show(QStringLiteral("查询状态失败"));
        return false;
    }
    if (*state == ServiceState::Running) {
        return true;
    }
    if (!scm.SetAutomaticStart(name)) {
        platform::messageBox().Show(QStringLiteral("设置服务自动失败"));
        return false;
    }
    if (!scm.Start(name)) {
        platform::messageBox().Show(QStringLiteral("服务启动失败"));
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(polling.maxWaitMs);
    for (;;) {
        const std::optional<ServiceState> now = scm.QueryState(name);
        if (!now) {
            return false;
        }
        if (*now == ServiceState::Running) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(polling.intervalMs));
    }
}

bool EnsureIpsecServices() {
    // PolicyAgent comes first; if it fails, IKEEXT is never tried.
    if (!EnsureServiceRunning(QStringLiteral("PolicyAgent"))) {
        return false;
    }
    const std::optional<int> major = platform::os().MajorVersion();
    if (major && *major >= 6) {
        return EnsureServiceRunning(QStringLiteral("IKEEXT"));
    }
    return true;
}

bool IpsecAllowed() {
    return g_ipsecAllowed.load();
}
void SetIpsecAllowed(bool allowed) {
    g_ipsecAllowed.store(allowed);
}

bool ReadIpsecPolicy() {
    Registry& reg = platform::registry();
    // A key that cannot be opened reads as not allowed (false). An absent value reads as allowed.
    if (reg.OpenKey(kRasManParameters, false) != RegStatus::Ok) {
        return false;
    }
    RegValue value;
    const RegStatus status = reg.QueryValue(kRasManParameters, kProhibitIpSec, value);
    if (status == RegStatus::NotFound) {
        return true;
    }
    // Only the first byte counts: a value of 256 reads as allowed.
    return value.data.isEmpty() || value.data[0] == '\0';
}

void WriteIpsecPolicy() {
    Registry& reg = platform::registry();
    if (reg.OpenKey(kRasManParameters, false) != RegStatus::Ok) {
        return;
    }
    // Stores the DWORD 0 when allowed and 1 when prohibited; the result of SetValue is not
    // checked.
    reg.SetValue(kRasManParameters, kProhibitIpSec, RegValue::FromDword(IpsecAllowed() ? 0 : 1));
}

QString AdapterAddressByName(const QString& name) {
    return platform::adapters().FirstIpv4Address(name);
}

QByteArray BrowserProxy() {
    std::lock_guard lock(proxySnapshot().mutex);
    return proxySnapshot().value;
}

// A failed query keeps the earlier snapshot and logs nothing. An empty proxy logs that none is
// used but does not clear an earlier value.
void SnapshotBrowserProxy() {
    const std::optional<BrowserProxyConfig> config = platform::browserProxy().CurrentUser();
    if (!config) {
        return;
    }
    if (!config->proxy.isEmpty()) {
        {
            std::lock_guard lock(proxySnapshot().mutex);
            proxySnapshot().value = config->proxy.toLocal8Bit();
        }
        WriteLog(QStringLiteral("代理情况:") + config->proxy);
    } else {
        WriteLog(QStringLiteral("代理情况:未使用代理"));
    }
}

QString CurrentTimeText() {
    return QString::number(QDateTime::currentSecsSinceEpoch());
}

QString AnsiToWide(const QByteArray& text) {
    return QString::fromLocal8Bit(text);
}

QByteArray WideToMultiByte(const QString& text, unsigned codePage) {
    return codePage == kCodePageUtf8 ? text.toUtf8() : text.toLocal8Bit();
}

QString Utf8ToWide(const QByteArray& text) {
    return QString::fromUtf8(text);
}

bool FileReadable(const QString& path) {
    QFile f(path);
    // Requires a regular file, so directories fail, and an open for reading that succeeds.
    return QFileInfo(path).isFile() && f.open(QIODevice::ReadOnly);
}

bool MoveFileFailed(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st {};
    // lstat makes even a dangling symlink at the destination count as existing. A missing source
    // fails as well.
    if (::lstat(dst.constData(), &st) == 0 || ::lstat(src.constData(), &st) != 0) {
        return true;  // an existing destination is never replaced
    }
    // A plain rename is tried first; only EXDEV (a different file system) falls through to copy
    // and remove.
    if (::rename(src.constData(), dst.constData()) == 0) {
        return false;
    }
    if (errno != EXDEV) {
        return true;
    }
    // Another file system: copy, then remove the original.
    if (!QFile::copy(from, to)) {
        return true;
    }
    if (!QFile::remove(from)) {
        // When the original cannot be removed, the copy is deleted so the file does not end up in
        // two places, and the move reports failure.
        QFile::remove(to);
        return true;
    }
    return false;
}

QString ShellOpenTarget(const QString& target) {
    if (target.startsWith(u'/') || target.contains(QLatin1String("://"))) {
        return target;
    }
    return QStringLiteral("http://") + target;
}

bool ShellOpen(const QString& given) {
    if (given.isEmpty() || given.startsWith(u'-')) {
        return false;
    }
    const QString target = ShellOpenTarget(given);
    // Looked up on PATH; the handler is run directly, with no shell in between.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        WriteLog(QStringLiteral("找不到xdg-open，无法打开 ") + target);
        return false;
    }
    SpawnRequest request;
    request.program = opener;
    request.arguments = {target};
    std::shared_ptr<ChildProcess> child = SpawnProcess(request);
    if (!child) {
        return false;
    }
    // Reap it whenever it ends; the opener may stay until the browser it started exits.
    try {
        // The lambda holds its own copy of the shared pointer, so the child object lives until
        // Wait returns on the worker.
        StartWorker([child] { child->Wait(-1); });
    } catch (const std::system_error&) {
        // Without a thread the child stays unreaped until we exit; it still opened.
    }
    return true;
}

}  // namespace rideze
