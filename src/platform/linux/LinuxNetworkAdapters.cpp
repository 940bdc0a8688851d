/*
 * Returns, as dotted text, the first IPv4 address that getifaddrs lists for the device named
 * `name`. It returns an empty string when the list cannot be read, the device has no IPv4 entry,
 * or no such entry converts to text.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <cstring>

#include "platform/linux/LinuxServices.h"

namespace rideze {

QString LinuxNetworkAdapters::FirstIpv4Address(const QString& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    const QByteArray wanted = name.toLocal8Bit();
    QString found;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            wanted != it->ifa_name) {
            continue;
        }
        sockaddr_in sin{};
        // An AF_INET entry's ifa_addr points at a sockaddr_in; copying it out gives a properly
        // typed value to read sin_addr from.
        std::memcpy(&sin, it->ifa_addr, sizeof sin);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) != nullptr) {
            found = QString::fromLatin1(text);
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace rideze
