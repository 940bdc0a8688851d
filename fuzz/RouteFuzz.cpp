// The route files of rideze-route: every line that is not blank or a comment is either one
// route or one reported bad line, in file order; a route's network fits its mask, and the
// route written back as a line reads as the same route.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <string>

#include "FuzzSupport.h"
#include "RouteFile.h"

using namespace rideze;
using namespace rideze::route;

namespace {

std::string Dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::uint32_t MaskOf(int prefixLength) {
    return htonl(prefixLength == 0 ? 0U : ~0U << (32 - prefixLength));
}

// A route as a line of the file: what the parser gave, spelled out.
std::string LineOf(const RouteEntry& entry, const Environment& env) {
    const netlink::Ipv4Route& r = entry.route;
    std::string line = entry.add ? "ADD " : "delete ";
    line += Dotted(r.destination) + " mask " + Dotted(MaskOf(r.prefixLength));
    const bool viaVpn = env.vpnIndex > 0 && r.oif == env.vpnIndex && r.gateway == env.vpnPeer;
    if (!entry.add && r.gateway == 0 && r.oif == 0 && r.metric < 0) {
        return line;
    }
    if (viaVpn) {
        line += " VPN";
    } else {
        line += " " + Dotted(r.gateway);
    }
    if (r.metric >= 0) {
        line += " METRIC " + std::to_string(r.metric);
    }
    if (!viaVpn && r.oif != 0) {
        line += " IF " + std::to_string(r.oif);
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Environment env;
    if (in.ConsumeBool()) {
        env.defaultGateway = netlink::Gateway{in.ConsumeIntegral<std::uint32_t>(), 2};
    }
    env.vpnIndex = in.ConsumeIntegralInRange(0, 9);
    env.vpnPeer = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : 0;
    env.interfaceExists = [](int index) { return index >= 1 && index <= 9; };
    const std::string text = in.ConsumeRemainingBytesAsString();

    const RouteFile file = ParseRouteFile(text, env);

    // Lines that hold a word and are no comment (one "\r" before the "\n" is the line's end):
    // each is a route or a bad line.
    int counted = 0;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';' || line[first] == '#') {
            continue;
        }
        ++counted;
    }
    FUZZ_CHECK(file.entries.size() + file.bad.size() == static_cast<std::size_t>(counted));
    int last = 0;
    for (const RouteEntry& entry : file.entries) {
        FUZZ_CHECK(entry.line > last && entry.line <= number);
        last = entry.line;
    }

    for (const RouteEntry& entry : file.entries) {
        const netlink::Ipv4Route& r = entry.route;
        FUZZ_CHECK(r.prefixLength >= 0 && r.prefixLength <= 32);
        FUZZ_CHECK((r.destination & ~MaskOf(r.prefixLength)) == 0);
        FUZZ_CHECK(r.metric == -1 || (r.metric >= 1 && r.metric <= 9999));
        // Written back without "default" (already resolved): the same route.
        const std::string line = LineOf(entry, env);
        Environment same = env;
        const RouteFile again = ParseRouteFile(line, same);
        if (entry.add && r.gateway == 0 && r.oif == 0) {
            continue;  // a default route without gateway has no dotted form of its own
        }
        FUZZ_CHECK(again.bad.empty() && again.entries.size() == 1);
        const netlink::Ipv4Route& back = again.entries[0].route;
        FUZZ_CHECK(again.entries[0].add == entry.add && back.destination == r.destination &&
                   back.prefixLength == r.prefixLength && back.gateway == r.gateway &&
                   back.oif == r.oif && back.metric == r.metric);
        FUZZ_CHECK(FormatPrefix(r.destination, r.prefixLength) ==
                   Dotted(r.destination) + "/" + std::to_string(r.prefixLength));
        FUZZ_CHECK(ParseAddress(Dotted(r.destination)) == r.destination);
    }
    return 0;
}
