/*
 * Turns the text of a route file into ADD and DELETE route entries and a list of bad lines with
 * their reasons. ParseRouteFile cuts the text into lines, drops a trailing CR, and splits each
 * line into words with SplitWords. It skips blank and comment lines and hands the rest to
 * ParseLine, which checks the command, network, MASK, mask, gateway and optional METRIC/IF pairs
 * in that fixed order. Addresses stay in network byte order from ParseAddress through MaskLength
 * into the stored route. The Environment is copied once per file, so a lazy default-gateway lookup
 * made by one line is reused by all later lines.
 */
#include "RouteFile.h"

#include <arpa/inet.h>
#include <charconv>
#include <climits>

namespace rideze::route {

namespace {

// Only `word` is upper-cased, so `keyword` must already be upper case: SameWord("vpn", "VPN") is
// true but SameWord("VPN", "vpn") is false.
bool SameWord(std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != keyword[i]) {
            return false;
        }
    }
    return true;
}

// Into `words`, which keeps its room from line to line.
void SplitWords(std::string_view line, std::vector<std::string_view>& words) {
    // Clearing keeps the vector's capacity, so one vector serves every line without reallocating.
    words.clear();
    std::size_t at = 0;
    while (at < line.size()) {
        // Only spaces and tabs separate words. A trailing run of them leaves at == start, so no
        // empty word is ever pushed.
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        if (at > start) {
            words.push_back(line.substr(start, at - start));
        }
    }
}

// A decimal without sign or leading zeros in [low, high].
std::optional<int> ParseNumber(std::string_view text, int low, int high) {
    // This check rejects a sign, which from_chars would accept as '-', and multi-digit text
    // starting with '0' such as "08" or "00". A lone "0" still passes.
    if (text.empty() || text[0] < '0' || text[0] > '9' || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so the end check rejects "12a". An out-of-range int
    // gives result_out_of_range.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The prefix length of a contiguous mask, or nullopt.
std::optional<int> MaskLength(std::uint32_t mask) {
    const std::uint32_t host = ntohl(mask);
    const std::uint32_t inverted = ~host;
    // Contiguous: the host part is all ones from the lowest bit up.
    if ((inverted & (inverted + 1)) != 0) {
        return std::nullopt;
    }
    return __builtin_popcount(host);
}

std::string Quoted(std::string_view word) {
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted.append(1, '\'').append(word).append(1, '\'');
    return quoted;
}

// Parses one line holding at least one word; fills `entry` or returns the reason it is bad.
std::string ParseLine(const std::vector<std::string_view>& words, Environment& env,
                      RouteEntry& entry) {
    // The first word decides `add` before anything else is checked, so a later error still leaves
    // entry.add set. The caller then discards the entry.
    if (SameWord(words[0], "ADD")) {
        entry.add = true;
    } else if (SameWord(words[0], "DELETE")) {
        entry.add = false;
    } else {
        return "unknown command " + Quoted(words[0]) + " (ADD or DELETE)";
    }
    if (words.size() < 2) {
        return "missing network";
    }
    const std::optional<std::uint32_t> net = ParseAddress(words[1]);
    if (!net) {
        return "bad network address " + Quoted(words[1]);
    }
    if (words.size() < 3 || !SameWord(words[2], "MASK")) {
        return "expected MASK after the network";
    }
    if (words.size() < 4) {
        return "missing mask";
    }
    const std::optional<std::uint32_t> mask = ParseAddress(words[3]);
    if (!mask) {
        return "bad mask " + Quoted(words[3]);
    }
    const std::optional<int> length = MaskLength(*mask);
    if (!length) {
        return "mask " + Quoted(words[3]) + " is not contiguous";
    }
    if ((*net & ~*mask) != 0) {
        return "network " + Quoted(words[1]) + " has bits outside mask " + Quoted(words[3]);
    }
    entry.route.destination = *net;
    entry.route.prefixLength = *length;

    // A DELETE may end after the mask; its gateway, metric and oif keep the defaults of a fresh
    // Ipv4Route.
    if (words.size() < 5) {
        if (entry.add) {
            return "missing gateway";
        }
        return {};
    }
    const std::string_view gateway = words[4];
    if (SameWord(gateway, "DEFAULT")) {
        // A deletion matches any gateway: the default route may have changed or gone since the
        // routes were added, and they must go all the same.
        if (entry.add) {
            // The callback is cleared after its first call, so later "default" lines reuse the
            // stored answer, including an empty one, without reading the table again. `env` is
            // ParseRouteFile's copy, so the caller's Environment is left unchanged.
            if (env.findDefaultGateway) {
                env.defaultGateway = env.findDefaultGateway();
                env.findDefaultGateway = nullptr;
            }
            if (!env.defaultGateway) {
                return "gateway 'default' but there is no default route";
            }
            entry.route.gateway = env.defaultGateway->address;
            entry.route.oif = env.defaultGateway->oif;
        }
    } else if (SameWord(gateway, "VPN")) {
        if (env.vpnIndex <= 0) {
            return std::string("gateway 'vpn' but no tunnel device is up");
        }
        // vpnPeer may be 0, which the header describes as on-link through the device.
        entry.route.gateway = env.vpnPeer;
        entry.route.oif = env.vpnIndex;
    } else if (const std::optional<std::uint32_t> address = ParseAddress(gateway)) {
        entry.route.gateway = *address;
    } else {
        return "bad gateway " + Quoted(gateway) + " (an address, default or vpn)";
    }

    bool haveMetric = false;
    bool haveInterface = false;
    // The words after the gateway are read as keyword/value pairs starting at index 5, and each
    // keyword may appear only once. A "default" value still marks the keyword as seen but leaves
    // that route field as it is.
    for (std::size_t i = 5; i < words.size(); i += 2) {
        const std::string_view keyword = words[i];
        const bool isMetric = SameWord(keyword, "METRIC");
        if (!isMetric && !SameWord(keyword, "IF")) {
            return "unexpected " + Quoted(keyword) + " (METRIC or IF)";
        }
        bool& seen = isMetric ? haveMetric : haveInterface;
        if (seen) {
            return "duplicate " + Quoted(keyword);
        }
        seen = true;
        if (i + 1 >= words.size()) {
            return "missing value after " + Quoted(keyword);
        }
        const std::string_view value = words[i + 1];
        if (SameWord(value, "DEFAULT")) {
            continue;
        }
        if (isMetric) {
            const std::optional<int> metric = ParseNumber(value, 1, 9999);
            if (!metric) {
                return "bad metric " + Quoted(value) + " (1 to 9999 or default)";
            }
            entry.route.metric = *metric;
        } else {
            const std::optional<int> index = ParseNumber(value, 1, INT_MAX);
            if (!index) {
                return "bad interface index " + Quoted(value);
            }
            // Without an interfaceExists callback, every numeric IF value is reported as a bad
            // line.
            if (!env.interfaceExists || !env.interfaceExists(*index)) {
                return "no interface of index " + std::string(value);
            }
            // This runs after the gateway step, so IF replaces the oif set by a "default" or "vpn"
            // gateway.
            entry.route.oif = *index;
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint32_t> ParseAddress(std::string_view text) {
    std::uint32_t host = 0;
    std::size_t at = 0;
    // Exactly four parts are needed. An empty part, as in "1..2.3", fails ParseNumber.
    for (int octets = 0; octets < 4; ++octets) {
        std::size_t end = text.find('.', at);
        if (octets == 3) {
            if (end != std::string_view::npos) {
                return std::nullopt;  // a fifth part
            }
            end = text.size();
        } else if (end == std::string_view::npos) {
            return std::nullopt;  // fewer than four parts
        }
        const std::optional<int> octet = ParseNumber(text.substr(at, end - at), 0, 255);
        if (!octet) {
            return std::nullopt;
        }
        host = (host << 8) | static_cast<std::uint32_t>(*octet);
        at = end + 1;
    }
    return htonl(host);
}

std::string FormatPrefix(std::uint32_t address, int prefixLength) {
    // INET_ADDRSTRLEN fits the longest dotted quad plus its terminator. Zero-filling leaves empty
    // text if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefixLength);
}

RouteFile ParseRouteFile(std::string_view text, const Environment& environment) {
    // Copied so ParseLine can fill in and clear the lazy default-gateway fields without touching
    // the caller's const Environment.
    Environment env = environment;
    RouteFile file;
    // About 70 bytes a line in the shipped files.
    file.entries.reserve(text.size() / 64);
    std::vector<std::string_view> words;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        // If the last line has no newline, `at` lands at size + 1 and the loop ends; a final
        // newline adds no extra line. `number` counts every line, skipped ones included, so
        // reported numbers match the file.
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        SplitWords(line, words);
        // SplitWords never yields an empty word, so words[0][0] exists. Only a ';' or '#' at the
        // start of the first word makes a comment line.
        if (words.empty() || words[0][0] == ';' || words[0][0] == '#') {
            continue;
        }
        RouteEntry entry;
        entry.line = number;
        std::string reason = ParseLine(words, env, entry);
        if (reason.empty()) {
            file.entries.push_back(entry);
        } else {
            file.bad.push_back({number, std::move(reason)});
        }
    }
    return file;
}

}  // namespace rideze::route
