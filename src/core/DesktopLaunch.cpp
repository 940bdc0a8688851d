#include "core/DesktopLaunch.h"

#include <QStandardPaths>

#include "core/Language.h"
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

OpenResult StartOpener(const QString& target) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        WriteLog(QStringLiteral("找不到xdg-open，无法打开 ") + Quoted(target, 300));
        return OpenResult::NoOpener;
    }
    return StartCommand({opener, target}) ? OpenResult::Opened : OpenResult::NotStarted;
}

}  // namespace

OpenResult ShellOpen(const QString& path) {
    // An absolute path cannot be taken for an option or an address.
    if (!path.startsWith(u'/') || path.contains(u'\0')) {
        WriteLog(QStringLiteral("not a file to open: ") + Quoted(path, 300));
        return OpenResult::Refused;
    }
    return StartOpener(path);
}

OpenResult OpenWebLink(const QString& link, QStringView what) {
    const std::optional<QUrl> url = CheckWebLink(link, what);
    if (!url) {
        return OpenResult::Refused;
    }
    // Fully encoded: ASCII only, and it starts with the scheme, never with "-".
    return StartOpener(url->toString(QUrl::FullyEncoded));
}

QString OpenFailureMessage(OpenResult result, const QString& address) {
    const char* key = result == OpenResult::NoOpener     ? "msg_no_link_opener"
                      : result == OpenResult::NotStarted ? "msg_link_failed"
                                                         : nullptr;
    if (key == nullptr) {
        return {};
    }
    // The address as the checked link has it (ASCII), so it can be typed or copied as shown.
    return FillPlaceholder(
        TextOr(Lang(QString::fromLatin1(key)),
               QStringLiteral("The web page could not be opened. Please open this address in "
                              "your browser: #")),
        EscapeControls(address));
}

}  // namespace rideze
