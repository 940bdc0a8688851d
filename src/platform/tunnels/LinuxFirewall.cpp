/*
 * Builds and loads the firewall that blocks traffic outside the tunnel. FirewallRuleset checks a
 * FirewallPolicy and writes the "inet rideze" table with an output chain and an input chain. Both
 * chains default to drop when blockOutsideTunnel is set and to accept otherwise. LinuxFirewall
 * applies, removes or probes that table through NftSession::Run. Run creates one libnftables
 * context on first use and reuses it for every later command. A policy that blocks nothing is
 * turned into a removal.
 */
#include "platform/tunnels/LinuxFirewall.h"

#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <algorithm>

#include "platform/Netlink.h"

namespace rideze {

namespace {

constexpr char kTable[] = "inet rideze";

bool IsDeviceName(const std::string& name) {
    return netlink::IsInterfaceName(name);
}

std::string Address(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// For example, {"a", "b"} gives "{ a, b }". Each caller first checks that its list is not empty.
std::string Set(const std::vector<std::string>& items) {
    std::string set = "{ ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        set += (i > 0 ? ", " : "") + items[i];
    }
    return set + " }";
}

std::string Ports(const std::vector<std::uint16_t>& ports) {
    std::vector<std::string> items;
    for (const std::uint16_t port : ports) {
        items.push_back(std::to_string(port));
    }
    return Set(items);
}

// The private, link-local and multicast ranges: what "local networks" lets through.
const char kLocal4[] = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 }";
const char kLocal6[] = "{ fc00::/7, fe80::/10, ff00::/8 }";

}  // namespace

// It checks every device name, refuses port 0 in either port list, and refuses a policy that
// blocks nothing. Any failure returns an empty string with `error` set.
std::string FirewallRuleset(const FirewallPolicy& policy, std::string& error) {
    std::vector<std::string> devices;
    for (const std::string& device : policy.tunnelDevices) {
        if (!IsDeviceName(device)) {
            error = "not a device name: \"" + device + "\"";
            return {};
        }
        devices.push_back("\"" + device + "\"");
    }
    for (const std::uint16_t port : policy.udpPorts) {
        if (port == 0) {
            error = "port 0 to the server";
            return {};
        }
    }
    for (const std::uint16_t port : policy.tcpPorts) {
        if (port == 0) {
            error = "port 0 to the server";
            return {};
        }
    }
    if (!policy.BlocksAnything()) {
        error = "a policy that blocks nothing";
        return {};
    }
    const std::string verdict = policy.blockOutsideTunnel ? "drop" : "accept";
    // What passes in both directions, in the order the chains try it.
    const auto common = [&](bool out) {
        const std::string dir = out ? "daddr" : "saddr";
        std::string rules;
        if (out && policy.blockOutsideTunnel && policy.blockMark != 0) {
            rules += "        meta mark " + std::to_string(policy.blockMark) + " drop\n";
        }
        rules += std::string("        ") + (out ? "oif" : "iif") + " \"lo\" accept\n";
        if (!devices.empty()) {
            rules += std::string("        ") + (out ? "oifname " : "iifname ") + Set(devices) +
                     " accept\n";
        }
        // Output matches the packet's mark, while input matches its connection's mark, so replies
        // to a marked connection pass.
        if (!policy.passMarks.empty()) {
            std::vector<std::string> marks;
            for (const std::uint32_t mark : policy.passMarks) {
                marks.push_back(std::to_string(mark));
            }
            rules += std::string("        ") + (out ? "meta" : "ct") + " mark " + Set(marks) +
                     " accept\n";
        }
        // Placed after the loopback, tunnel and pass-mark accepts, so IPv6 still passes there.
        if (policy.blockIpv6) {
            rules += "        meta nfproto ipv6 drop\n";
        }
        // Without blocking, the default verdict already accepts, so the server, DHCP and local
        // rules would add nothing.
        if (!policy.blockOutsideTunnel) {
            return rules;
        }
        if (policy.server != 0) {
            const std::string server = Address(policy.server);
            const std::string port = out ? "dport" : "sport";
            // For example, udpPorts {500, 4500} give "udp dport { 500, 4500 }" toward the server.
            if (!policy.udpPorts.empty()) {
                rules += "        ip " + dir + " " + server + " udp " + port + " " +
                         Ports(policy.udpPorts) + " accept\n";
            }
            if (!policy.tcpPorts.empty()) {
                rules += "        ip " + dir + " " + server + " tcp " + port + " " +
                         Ports(policy.tcpPorts) + " accept\n";
            }
            if (!policy.ipProtocols.empty()) {
                std::vector<std::string> numbers;
                for (const std::uint8_t protocol : policy.ipProtocols) {
                    numbers.push_back(std::to_string(protocol));
                }
                rules += "        ip " + dir + " " + server + " meta l4proto " + Set(numbers) +
                         " accept\n";
            }
        }
        // Both the proxy's address and its port must be non-zero for its rule to be written.
        if (policy.proxy != 0 && policy.proxyPort != 0) {
            rules += "        ip " + dir + " " + Address(policy.proxy) + " tcp " +
                     (out ? "dport " : "sport ") + std::to_string(policy.proxyPort) + " accept\n";
        }
        // DHCP keeps the uplink's address while the tunnel is down.
        rules += out ? "        udp sport 68 udp dport 67 accept\n"
                     : "        udp sport 67 udp dport 68 accept\n";
        if (!policy.blockIpv6) {
            rules += out ? "        udp sport 546 udp dport 547 accept\n"
                         : "        udp sport 547 udp dport 546 accept\n";
            // Neighbour discovery, without which no IPv6 packet leaves at all.
            rules +=
                "        icmpv6 type { nd-router-solicit, nd-router-advert, "
                "nd-neighbor-solicit, nd-neighbor-advert } accept\n";
        }
        // The IPv6 ranges are added only when IPv6 is not dropped above.
        if (policy.allowLocalNetworks) {
            rules += "        ip " + dir + " " + kLocal4 + " accept\n";
            if (!policy.blockIpv6) {
                rules += "        ip6 " + dir + " " + kLocal6 + " accept\n";
            }
        }
        return rules;
    };
    // Declared, deleted and made again in one transaction: replaces a table of ours that is
    // there, and never leaves a moment without one.
    std::string ruleset = NftSession::DropTable(kTable) + "table " + kTable + " {\n";
    ruleset += "    chain output {\n        type filter hook output priority 0; policy " + verdict +
               ";\n" + common(true) + "    }\n";
    ruleset += "    chain input {\n        type filter hook input priority 0; policy " + verdict +
               ";\n" + common(false) + "    }\n";
    ruleset += "}\n";
    return ruleset;
}

LinuxFirewall::LinuxFirewall() = default;

LinuxFirewall::~LinuxFirewall() = default;

// A context exists only if Run was called at least once.
NftSession::~NftSession() {
    if (context_ != nullptr) {
        nft_ctx_free(context_);
    }
}

// On first use it creates the context and makes libnftables buffer its output and errors instead
// of printing them. On failure the message is trimmed of trailing newlines and spaces and cut to
// its last 1000 characters. `error` is untouched on success.
bool NftSession::Run(const std::string& commands, std::string& error) {
    if (context_ == nullptr) {
        context_ = nft_ctx_new(NFT_CTX_DEFAULT);
        if (context_ == nullptr) {
            error = "nftables cannot be used";
            return false;
        }
        nft_ctx_buffer_output(context_);
        nft_ctx_buffer_error(context_);
    }
    const int result = nft_run_cmd_from_buffer(context_, commands.c_str());
    const char* said = nft_ctx_get_error_buffer(context_);  // also empties the buffer
    nft_ctx_get_output_buffer(context_);
    if (result != 0) {
        std::string text = said != nullptr ? said : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        if (text.size() > 1000) {
            text = text.substr(text.size() - 1000);
        }
        error = "nftables refused the rule set: " + text;
    }
    return result == 0;
}

// A policy that fails FirewallRuleset's checks returns false and leaves whatever table is loaded
// as it is.
bool LinuxFirewall::Apply(const FirewallPolicy& policy, std::string& error) {
    if (!policy.BlocksAnything()) {
        return Remove(error);
    }
    const std::string ruleset = FirewallRuleset(policy, error);
    return !ruleset.empty() && Run(ruleset, error);
}

bool LinuxFirewall::Remove(std::string& error) {
    return Run(NftSession::DropTable(kTable), error);
}

// True when nftables can list the table, which means it exists. The failure text is discarded.
bool LinuxFirewall::Active() {
    std::string error;
    return Run(std::string("list table ") + kTable + "\n", error);
}

}  // namespace rideze
