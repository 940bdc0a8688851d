#include "core/DesktopLaunch.h"

#include <QStandardPaths>

#include "core/Log.h"
#include "core/WebLink.h"
#include "platform/Process.h"

namespace rideze {

bool StartCommand(const QStringList& command) {
    if (command.isEmpty() || command.front().isEmpty()) {
        return false;
    }
    SpawnRequest request;
    request.program = command.front();
    if (!request.program.contains(u'/')) {
        request.program = QStandardPaths::findExecutable(request.program);
        if (request.program.isEmpty()) {
            return false;
        }
    }
    request.arguments = command.mid(1);
    // Letting go of the handle is enough: a child still running is reaped when it ends.
    return SpawnProcess(request) != nullptr;
}

namespace {

bool StartOpener(const QString& target) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        WriteLog(QStringLiteral("找不到xdg-open，无法打开 ") + Quoted(target, 300));
        return false;
    }
    return StartCommand({opener, target});
}

}  // namespace

bool ShellOpen(const QString& path) {
    // An absolute path cannot be taken for an option or an address.
    if (!path.startsWith(u'/') || path.contains(u'\0')) {
        WriteLog(QStringLiteral("not a file to open: ") + Quoted(path, 300));
        return false;
    }
    return StartOpener(path);
}

bool OpenWebLink(const QString& link, QStringView what) {
    const std::optional<QUrl> url = CheckWebLink(link, what);
    if (!url) {
        return false;
    }
    // Fully encoded: ASCII only, and it starts with the scheme, never with "-".
    return StartOpener(url->toString(QUrl::FullyEncoded));
}

}  // namespace rideze
