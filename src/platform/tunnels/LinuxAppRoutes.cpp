/*
 * Builds and loads the per-program routing: AppRoutesRuleset checks an AppRoutePolicy and turns it
 * into an nftables table that marks the sockets and connections of the listed control groups.
 * Apply then fills the two route tables, adds the three mark rules and loads that table, and
 * Remove takes all three pieces down again. Apply first drops groups whose directory is gone, and
 * removes everything when no group or no tunnel device is left. On any failed step Apply calls
 * Remove, so a half-made setup is taken down again.
 */
#include "platform/tunnels/LinuxAppRoutes.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/LinuxNetlink.h"

namespace rideze {

namespace {

// Kept apart from the firewall's "inet rideze" table, so this table is dropped and reloaded
// without touching the firewall.
constexpr char kTable[] = "inet rideze_apps";
// Where nftables resolves a `socket cgroupv2` path.
constexpr char kCgroupRoot[] = "/sys/fs/cgroup";

std::string Mark(std::uint32_t mark) {
    return std::to_string(mark);
}

// Bypass and rest marks go to the home table and the through mark to the tunnel table, each at its
// own priority. Apply adds and Remove deletes this same list, so the two stay in step.
std::vector<netlink::MarkRule> Rules() {
    return {{kAppBypassMark, false, kAppHomeTable, kAppBypassRulePriority},
            {kAppRestMark, false, kAppHomeTable, kAppRestRulePriority},
            {kAppThroughMark, false, kAppTunnelTable, kAppThroughRulePriority}};
}

}  // namespace

// The checks run in this order before any rule text is built: the device name, the group count (1
// to kMaxAppGroups), each path through AppGroupPathError, then each level against AppGroupLevel.
// So names and paths are quoted into the rules only once accepted.
std::string AppRoutesRuleset(const AppRoutePolicy& policy, std::string& error) {
    if (!netlink::IsInterfaceName(policy.tunnelDevice)) {
        error = "not a device name: \"" + policy.tunnelDevice + "\"";
        return {};
    }
    if (policy.groups.empty() || policy.groups.size() > kMaxAppGroups) {
        error = "no control groups, or too many";
        return {};
    }
    const std::string device = "\"" + policy.tunnelDevice + "\"";
    std::string marks;
    bool through = false;
    for (const AppGroup& group : policy.groups) {
        if (const std::string why = AppGroupPathError(group.path); !why.empty()) {
            error = why;
            return {};
        }
        if (group.level != AppGroupLevel(group.path)) {
            error = "the control group's level is not its depth: \"" + group.path + "\"";
            return {};
        }
        // Any way other than Through gets the bypass mark. The packet mark steers this packet's
        // route, and the conntrack mark lets the answer_marks chain restore it on replies.
        const std::uint32_t mark = group.way == AppWay::Through ? kAppThroughMark : kAppBypassMark;
        through = through || group.way == AppWay::Through;
        marks += "        meta nfproto ipv4 socket cgroupv2 level " + std::to_string(group.level) +
                 " \"" + group.path + "\" meta mark set " + Mark(mark) + " ct mark set " +
                 Mark(mark) + "\n";
    }
    // The "meta mark 0" test keeps this last rule from overriding a group's mark set by the rules
    // above it.
    if (through) {
        // Everything else the tunnel would have taken goes around it.
        marks += "        meta nfproto ipv4 meta mark 0 oifname " + device + " meta mark set " +
                 Mark(kAppRestMark) + " ct mark set " + Mark(kAppRestMark) + "\n";
    }
    // Only connections carrying one of these three marks have their mark copied back onto incoming
    // packets.
    const std::string all = "{ " + Mark(kAppBypassMark) + ", " + Mark(kAppThroughMark) + ", " +
                            Mark(kAppRestMark) + " }";
    // Loopback traffic returns before any group rule, so local connections are never marked or
    // rerouted.
    std::string ruleset = NftSession::DropTable(kTable) + "table " + kTable + " {\n";
    // A route chain: the kernel routes a packet again when the chain changed its mark.
    ruleset +=
        "    chain route_marks {\n        type route hook output priority mangle; policy accept;\n"
        "        oif \"lo\" return\n" +
        marks + "    }\n";
    // Answers carry their connection's mark, for a reverse path check that heeds marks.
    ruleset +=
        "    chain answer_marks {\n        type filter hook prerouting priority mangle; policy "
        "accept;\n        ct mark " +
        all + " meta mark set ct mark\n    }\n";
    // The source the first route chose belongs to the device it no longer leaves by.
    ruleset +=
        "    chain new_source {\n        type nat hook postrouting priority srcnat; policy "
        "accept;\n        meta nfproto ipv4 meta mark { " +
        Mark(kAppBypassMark) + ", " + Mark(kAppRestMark) + " } oifname != " + device +
        " masquerade\n        meta nfproto ipv4 meta mark " + Mark(kAppThroughMark) + " oifname " +
        device + " masquerade\n    }\n";
    ruleset += "}\n";
    return ruleset;
}

// The path must pass AppGroupPathError before it is joined to /sys/fs/cgroup. lstat does not
// follow a symlink, so only a real directory counts as an existing group.
bool LinuxAppRoutes::GroupExists(const std::string& path) {
    struct stat info {};
    return AppGroupPathError(path).empty() &&
           ::lstat((std::string(kCgroupRoot) + "/" + path).c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

bool LinuxAppRoutes::Apply(const AppRoutePolicy& asked, std::string& error) {
    // A copy, so groups can be filtered out without changing the caller's policy.
    AppRoutePolicy policy = asked;
    std::erase_if(policy.groups,
                  [this](const AppGroup& group) { return !GroupExists(group.path); });
    // An empty device name is not refused: it turns the call into a removal.
    if (policy.groups.empty() || policy.tunnelDevice.empty()) {
        return Remove(error);
    }
    const std::string ruleset = AppRoutesRuleset(policy, error);
    if (ruleset.empty()) {
        return false;
    }
    const int tunnel = netlink::InterfaceIndex(policy.tunnelDevice);
    // An index of 0 or below means the device is missing, for example because the tunnel went down
    // after the rule set was checked.
    if (tunnel <= 0) {
        error = "the tunnel's device is gone: \"" + policy.tunnelDevice + "\"";
        return false;
    }
    netlink::Ipv4Route throughTunnel;
    throughTunnel.prefixLength = 0;
    throughTunnel.oif = tunnel;
    std::vector<netlink::Ipv4Route> home;
    // With no gatewayOif the home table is given an empty route list.
    if (policy.gatewayOif > 0) {
        // The networks on the way out's own device first: its gateway lies in one of them.
        home = netlink::LinkRoutesOf(policy.gatewayOif);
        netlink::Ipv4Route out;
        out.prefixLength = 0;
        out.gateway = policy.gateway;
        out.oif = policy.gatewayOif;
        home.push_back(out);
    }
    // Steps run in order: tunnel table, home table, the three mark rules, then the nftables table.
    // The && chain stops at the first failure, leaving that step's message in `error`.
    bool done = netlink::ReplaceTableRoutes(kAppTunnelTable, {throughTunnel}, error) &&
                netlink::ReplaceTableRoutes(kAppHomeTable, home, error);
    for (const netlink::MarkRule& rule : Rules()) {
        done = done && netlink::ApplyMarkRule(true, rule, error);
    }
    done = done && nft_.Run(ruleset, error);
    if (!done) {
        // Nothing half made stays.
        std::string ignored;
        // Remove gets its own string, so the caller keeps the message of the step that failed
        // first.
        Remove(ignored);
    }
    return done;
}

// Every step is tried even after one fails. When several fail, `error` holds the last failure's
// message, and it is untouched on success.
bool LinuxAppRoutes::Remove(std::string& error) {
    std::string failure;
    bool done = nft_.Run(NftSession::DropTable(kTable), failure);
    for (const netlink::MarkRule& rule : Rules()) {
        std::string why;
        if (!netlink::ApplyMarkRule(false, rule, why)) {
            done = false;
            failure = why;
        }
    }
    for (const std::uint32_t table : {kAppHomeTable, kAppTunnelTable}) {
        std::string why;
        if (!netlink::ReplaceTableRoutes(table, {}, why)) {
            done = false;
            failure = why;
        }
    }
    if (!done) {
        error = failure;
    }
    return done;
}

}  // namespace rideze
