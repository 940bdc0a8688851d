#include <sys/utsname.h>

#include <QByteArray>
#include <QStringList>
#include <QTextStream>

#include "platform/linux/LinuxServices.h"

namespace rideze {

std::optional<int> LinuxOsInfo::MajorVersion() {
    // The client's version-dependent paths were written for the current desktop generation
    // of Windows; Linux takes the modern path everywhere.
    return 10;
}

std::optional<bool> LinuxOsInfo::IsWow64Process() {
    // A 32-bit build on a 64-bit kernel is the counterpart of WOW64.
    return sizeof(void*) == 4 && Is64BitSystem();
}

bool LinuxOsInfo::Is64BitSystem() {
    utsname u{};
    if (uname(&u) != 0) {
        return sizeof(void*) == 8;
    }
    return QByteArray(u.machine).contains("64");
}

void StderrMessageBox::Show(const QString& text) {
    QTextStream(stderr) << text << Qt::endl;
}

}  // namespace rideze
