#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rideze {

// Which way a program's traffic takes while a tunnel is up.
enum class AppWay {
    // Around the tunnel, by the way out the machine had without it.
    Bypass = 1,
    // Through the tunnel, whatever the route mode; everything else goes around it.
    Through = 2
};

// A control group of the cgroup v2 hierarchy whose programs' sockets take `way`.
struct AppGroup {
    std::string path;  // below the hierarchy's root, without a leading '/': "a.slice/b.scope"
    int level = 0;     // its depth: the number of names in `path`
    AppWay way = AppWay::Bypass;
    bool operator==(const AppGroup& other) const = default;
};

// The packet marks and route tables of the programs' ways. The kill switch lets the bypass
// mark pass; the rest mark (everything else while a group goes through) it does not.
inline constexpr std::uint32_t kAppBypassMark = 0x52d20001;
inline constexpr std::uint32_t kAppThroughMark = 0x52d20002;
inline constexpr std::uint32_t kAppRestMark = 0x52d20003;
inline constexpr std::uint32_t kAppHomeTable = 21201;
inline constexpr std::uint32_t kAppTunnelTable = 21202;
// The rules' priorities: before the main table's and before those tunnel programs put in
// (charon's table 220), so that a marked packet never meets the tunnel's own routes first.
inline constexpr std::uint32_t kAppBypassRulePriority = 110;
inline constexpr std::uint32_t kAppRestRulePriority = 111;
inline constexpr std::uint32_t kAppThroughRulePriority = 112;
// The most groups Apply takes.
inline constexpr std::size_t kMaxAppGroups = 64;

// What the programs' routing is to be now. Addresses in network byte order.
struct AppRoutePolicy {
    std::vector<AppGroup> groups;
    std::string tunnelDevice;
    // The way out without the tunnel: its gateway (0: on-link) and device index; oif 0 when
    // there is none, and then nothing can bypass the tunnel.
    std::uint32_t gateway = 0;
    int gatewayOif = 0;
    bool operator==(const AppRoutePolicy& other) const = default;
};

// Whether `path` is a control group's path Apply takes: names of letters, digits and
// "._-@:" joined by '/', none "." or "..", at most 32 deep and 1024 bytes long. Empty when
// it is, else why not.
std::string AppGroupPathError(const std::string& path);
// A group's level in `socket cgroupv2`: the number of names in its path.
int AppGroupLevel(const std::string& path);

// The service's routing of programs by their control group: a packet filter table that marks
// the groups' packets, policy rules and two route tables for the marks, and source address
// translation for packets a mark moved to another device.
//
// Contract: Apply replaces what was in force with `policy` (a policy without groups or
// without a tunnel device removes everything; groups that are gone meanwhile are left out);
// a value that fails its check is refused with a
// message and nothing changes. Remove takes everything away and is true when nothing is left
// (also when there was nothing). Calls act in the network namespace of the calling thread; one
// at a time.
class AppRoutes {
public:
    virtual ~AppRoutes() = default;
    virtual bool Apply(const AppRoutePolicy& policy, std::string& error) = 0;
    virtual bool Remove(std::string& error) = 0;
    // Whether the group is still there: a scope goes when its last program ends, and a rule
    // cannot name a group that is gone.
    virtual bool GroupExists(const std::string& path) = 0;
};

}  // namespace rideze
