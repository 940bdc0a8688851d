#include "platform/linux/SessionBus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace rideze {

namespace {

// A D-Bus address value: bytes other than these are written as %XX.
QByteArray EscapeAddressValue(const QByteArray& value) {
    QByteArray escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '_' ||
                           byte == '/' || byte == '.' || byte == '\\' || byte == '*';
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += QByteArray::number(byte, 16).rightJustified(2, '0');
        }
    }
    return escaped;
}

}  // namespace

QByteArray SessionBusAddressWithoutVariable(const QByteArray& runtimeDir, unsigned uid) {
    if (runtimeDir.startsWith('/')) {
        const QByteArray socket = runtimeDir + "/bus";
        struct stat info {};
        if (::lstat(socket.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == uid) {
            return "unix:path=" + EscapeAddressValue(socket);
        }
    }
    // libdbus fails at once on an address type it does not know, and GLib takes this one as
    // "no session bus".
    return "disabled:";
}

void KeepSessionBusFromAutolaunch() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return;
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    const QByteArray chosen =
        SessionBusAddressWithoutVariable(runtimeDir != nullptr ? runtimeDir : "", ::geteuid());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", chosen.constData(), 1);
}

}  // namespace rideze
