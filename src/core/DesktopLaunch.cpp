#include "core/DesktopLaunch.h"

#include <QStandardPaths>

#include "core/Log.h"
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
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        WriteLog(QStringLiteral("找不到xdg-open，无法打开 ") + target);
        return false;
    }
    return StartCommand({opener, target});
}

}  // namespace rideze
