#include "core/HostsFile.h"

#include <QFile>
#include <QSaveFile>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "platform/FileRewrite.h"
#include "platform/Platform.h"

namespace rideze {

HostsView ReadHostsView(const QByteArray& content) {
    HostsView view;
    QList<QByteArray> lines = content.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty()) {
        lines.removeLast();
    }
    const QByteArray host(deployment::kServiceHostName);
    for (QByteArray line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.contains(host)) {
            view.clientLines.append(static_cast<int>(view.lines.size()));
            // A comment or a line of another kind names no address.
            const QString first = QString::fromLatin1(line.simplified().split(' ').value(0));
            if (IsDottedIpv4(first)) {
                view.address = first;
            }
        }
        view.lines.append(QString::fromUtf8(line));
    }
    return view;
}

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

    // A new file beside it, renamed over it: readers never see a part.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        if (in.exists()) {
            file.setPermissions(QFile::permissions(path));
        }
        // commit() does not see a buffered write that fails to reach the disk: flushed first.
        if (file.write(out) == out.size() && file.flush() && file.commit()) {
            return true;
        }
        file.cancelWriting();
    }
    // Where only the file itself is writable (the service's sandbox makes /etc read-only
    // around it) or it is mounted over the system's (a container's), no file can be made or
    // renamed beside it: it is rewritten in place, the same inode with its mode and owner.
    if (in.exists() && RewriteInPlace(path, out)) {
        return true;
    }
    WriteLog(QStringLiteral("hosts 文件无法写入: ") + path);
    return false;
}

}  // namespace rideze
