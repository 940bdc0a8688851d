#include "core/HostsFile.h"

#include <QFile>
#include <QSaveFile>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "platform/Platform.h"

namespace rideze {

bool WriteHostsEntry(const QString& address) {
    const QString path = platform::paths().hostsFile;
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
        if (line.contains(host)) {
            continue;
        }
        out += line;
        out += '\n';
    }
    out += address.toLatin1() + ' ' + host;

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
        return false;
    }
    if (in.exists()) {
        file.setPermissions(QFile::permissions(path));
    }
    // commit() does not see a buffered write that fails to reach the disk: flushed first.
    if (file.write(out) != out.size() || !file.flush()) {
        file.cancelWriting();
        WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
        return false;
    }
    if (file.commit()) {
        return true;
    }
    // A hosts file mounted over the system's (a container's, a sandbox's) cannot be replaced
    // by a rename, which left it as it was: it is rewritten in place instead.
    QFile direct(path);
    if (in.exists() && direct.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        direct.write(out) == out.size() && direct.flush()) {
        return true;
    }
    WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
    return false;
}

}  // namespace rideze
