// rideze-route: applies a route file of the client's route directory to the main IPv4 route
// table. The client starts it from that directory and does not wait for it:
//
//   rideze-route SetRoutes /STATIC_FILE_NAME <file> [/FLAG[/FLAG…]…]
//
// "/VPN_DEVICE:<name>" names the tunnel's device, which the word "vpn" of a line stands for.
//
// Exit status: 0 when every line was applied, 1 when some were not (bad lines, refusals, an
// unreadable file), 2 on wrong usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "RouteFile.h"
#include "platform/linux/LinuxNetlink.h"

namespace {

using rideze::route::RouteEntry;

constexpr int kUsageError = 2;

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "rideze-route: %s\n"
                 "usage: rideze-route SetRoutes /STATIC_FILE_NAME <file> [/FLAG...]\n"
                 "  /VPN_DEVICE:<name> names the device \"vpn\" stands for\n"
                 "  <file> is a plain file name in the working directory\n",
                 why);
    return kUsageError;
}

// Flags come as separate words or joined in one ("/A/B"). Those the client passes have no
// meaning here.
bool CheckFlags(int argc, char** argv, std::string& vpnDevice) {
    for (int i = 4; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.size() < 2 || word[0] != '/') {
            return false;
        }
        std::size_t at = 1;
        while (at <= word.size()) {
            std::size_t end = word.find('/', at);
            if (end == std::string_view::npos) {
                end = word.size();
            }
            const std::string_view flag = word.substr(at, end - at);
            if (flag.substr(0, rideze::route::kVpnDeviceFlag.size()) ==
                rideze::route::kVpnDeviceFlag) {
                const std::string_view name = flag.substr(rideze::route::kVpnDeviceFlag.size());
                if (!rideze::netlink::IsInterfaceName(name)) {
                    std::fprintf(stderr, "rideze-route: not a device name: '%.*s'\n",
                                 static_cast<int>(name.size()), name.data());
                    return false;
                }
                vpnDevice = name;
            } else if (!SameWord(flag, "DONT_REQUIRE_URL") &&
                       !SameWord(flag, "IPHLPAPI_ACCESS_DENIED_OK")) {
                std::fprintf(stderr, "rideze-route: ignoring unknown flag '/%.*s'\n",
                             static_cast<int>(flag.size()), flag.data());
            }
            at = end + 1;
        }
    }
    return true;
}

bool PlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The whole of `name` into `text`, sized from the file's size; 0, or the errno.
int ReadFile(const std::string& name, std::string& text) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat info {};
    std::size_t room = 64 * 1024;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        room = static_cast<std::size_t>(info.st_size);
    }
    text.clear();
    int err = 0;
    for (;;) {
        const std::size_t size = text.size();
        text.resize(size + room);
        const ssize_t got = ::read(fd, text.data() + size, room);
        if (got < 0 && errno == EINTR) {
            text.resize(size);
            continue;
        }
        text.resize(size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        room = 4096;  // only the end, or what was added since the size was read
    }
    ::close(fd);
    return err;
}

// What "default", "vpn" and "IF n" stand for now; the default route only read when a line
// needs it.
rideze::route::Environment CurrentEnvironment(const std::string& vpnDevice) {
    rideze::route::Environment env;
    env.findDefaultGateway = rideze::netlink::DefaultGateway;
    // A tunnel device may stay between tunnels (OpenVPN's): only one that is up with an
    // address carries a tunnel.
    if (!vpnDevice.empty() && rideze::netlink::InterfaceUp(vpnDevice) &&
        rideze::netlink::HasIpv4Address(vpnDevice)) {
        env.vpnIndex = rideze::netlink::InterfaceIndex(vpnDevice);
        env.vpnPeer = rideze::netlink::DevicePeer(vpnDevice).value_or(0);
    }
    env.interfaceExists = rideze::netlink::InterfaceExists;
    return env;
}

// Applies `entries` in one batch; returns how many the kernel refused, each reported.
int Apply(bool add, const std::vector<const RouteEntry*>& entries, const std::string& file) {
    if (entries.empty()) {
        return 0;
    }
    std::vector<rideze::netlink::Ipv4Route> routes;
    routes.reserve(entries.size());
    for (const RouteEntry* entry : entries) {
        routes.push_back(entry->route);
    }
    std::vector<int> errors;
    std::string error;
    if (!rideze::netlink::ApplyRoutes(add, routes, errors, error)) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        return static_cast<int>(entries.size());
    }
    int failed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Already there, or already gone, is what the line asked for.
        const int err = errors[i];
        if (err == 0 || (add && err == EEXIST) || (!add && err == ESRCH)) {
            continue;
        }
        ++failed;
        std::fprintf(
            stderr, "%s:%d: %s %s: %s\n", file.c_str(), entries[i]->line, add ? "ADD" : "DELETE",
            rideze::route::FormatPrefix(routes[i].destination, routes[i].prefixLength).c_str(),
            std::strerror(err));
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return Usage("too few arguments");
    }
    if (!SameWord(argv[1], "SetRoutes")) {
        return Usage("the first argument must be SetRoutes");
    }
    if (!SameWord(argv[2], "/STATIC_FILE_NAME")) {
        return Usage("the second argument must be /STATIC_FILE_NAME");
    }
    const std::string file = argv[3];
    if (!PlainFileName(file)) {
        return Usage("the route file must be a plain file name");
    }
    std::string vpnDevice;
    if (!CheckFlags(argc, argv, vpnDevice)) {
        return Usage("flags start with '/' and name a device by its kernel name");
    }

    std::string text;
    if (const int err = ReadFile(file, text); err != 0) {
        std::fprintf(stderr, "rideze-route: cannot read %s: %s\n", file.c_str(),
                     std::strerror(err));
        return 1;
    }

    const rideze::route::RouteFile parsed =
        rideze::route::ParseRouteFile(text, CurrentEnvironment(vpnDevice));
    for (const rideze::route::BadLine& bad : parsed.bad) {
        std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), bad.line, bad.reason.c_str());
    }

    // Deletions first, so a file can move a prefix to another gateway.
    std::vector<const RouteEntry*> deletions;
    std::vector<const RouteEntry*> additions;
    for (const RouteEntry& entry : parsed.entries) {
        (entry.add ? additions : deletions).push_back(&entry);
    }
    const int refused = Apply(false, deletions, file) + Apply(true, additions, file);
    const int failed = static_cast<int>(parsed.bad.size()) + refused;
    const int applied = static_cast<int>(parsed.entries.size()) - refused;
    std::printf("%d applied, %d failed\n", applied, failed);
    return failed == 0 ? 0 : 1;
}
