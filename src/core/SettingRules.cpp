#include "core/SettingRules.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <system_error>

#include "core/Language.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "platform/SystemMessageBox.h"
#include "platform/Worker.h"

namespace rideze {

namespace {

const QString kRunKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunValue = QStringLiteral("rideze.exe");

bool IsAsciiLetterOrDigit(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

}  // namespace

int SectionTabAt(int y, int selectedTab) {
    int tab = -1;
    if (y < kSettingSectionTops[1]) {
        tab = 0;
    } else if (y < kSettingSectionTops[2]) {
        tab = 1;
    } else if (y < kSettingSectionTops[3]) {
        tab = selectedTab == 2 || selectedTab == 3 ? -1 : 2;
    }
    return tab == selectedTab ? -1 : tab;
}

QString LanguageOptionFor(const QString& code) {
    if (code == QLatin1String("chs")) {
        return QStringLiteral("chsopt");
    }
    if (code == QLatin1String("cht")) {
        return QStringLiteral("chtopt");
    }
    return QStringLiteral("engopt");
}

bool IsProxyHostLabel(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (!IsAsciiLetterOrDigit(c) && c != u'-') {
            return false;
        }
    }
    return true;
}

bool IsProxyPortText(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

void UpdateAutorunEntry(bool on) {
    Registry& registry = platform::registry();
    if (on) {
        if (registry.OpenKey(kRunKey, true) != RegStatus::Ok) {
            platform::messageBox().Show(QStringLiteral("打开注册表项失败"));
            return;
        }
        const RegValue value = RegValue::FromString(QCoreApplication::applicationFilePath());
        if (registry.SetValue(kRunKey, kRunValue, value) != RegStatus::Ok) {
            platform::messageBox().Show(QStringLiteral("写注册表失败"));
        }
        return;
    }
    if (registry.OpenKey(kRunKey, false) != RegStatus::Ok) {
        return;
    }
    if (registry.DeleteValue(kRunKey, kRunValue) != RegStatus::Ok) {
        platform::messageBox().Show(QStringLiteral("删除注册表失败"));
    }
}

bool WriteLanguageSetting(const QString& code) {
    return platform::profile().WriteString(QStringLiteral("Setting"), QStringLiteral("language"),
                                           code, ConfigDir() + QStringLiteral("config.ini"));
}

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
    std::shared_ptr<ChildProcess> child = SpawnProcess(request);
    if (!child) {
        return false;
    }
    try {
        StartWorker([child] { child->Wait(-1); });
    } catch (const std::system_error&) {
        // Without a thread the child stays unreaped until we exit; it still started.
    }
    return true;
}

QString StatusText(const QString& key) {
    const QString text = Lang(key);
    return text.isEmpty() ? key : text;
}

}  // namespace rideze
