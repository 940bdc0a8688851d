/*
 * Holds the process-wide table of implementations that the platform:: accessors read, filled with
 * the Linux services on first use. Each seam is an atomic pointer, so any thread may load it,
 * while the paths, being several strings, are copied in and out under a mutex. PlatformOverride
 * puts the set seams in and keeps every previous value; its destructor writes them all back, so
 * nested overrides must end in the reverse order they began.
 */
#include "platform/Platform.h"

#include <atomic>
#include <mutex>

#include "platform/Netlink.h"
#include "platform/SecretStore.h"
#include "platform/linux/LinuxPlatform.h"

namespace rideze {

namespace {

struct Current {
    std::atomic<Profile*> profile;
    std::atomic<Registry*> registry;
    std::atomic<ServiceControl*> services;
    std::atomic<IcmpEcho*> icmp;
    std::atomic<NetworkAdapters*> adapters;
    std::atomic<BrowserProxySettings*> browserProxy;
    std::atomic<OsInfo*> os;
    std::atomic<SystemMessageBox*> messageBox;
    std::atomic<RestartMachine*> restart;
    std::atomic<Netlink*> netlink;
    std::atomic<SecretStore*> secrets;
    std::mutex pathsMutex;
    SystemPaths paths;

    Current() {
        const PlatformServices s = LinuxPlatformServices();
        profile = s.profile;
        registry = s.registry;
        services = s.services;
        icmp = s.icmp;
        adapters = s.adapters;
        browserProxy = s.browserProxy;
        os = s.os;
        messageBox = s.messageBox;
        restart = s.restart;
        netlink = s.netlink;
        secrets = s.secrets;
        paths = s.paths;
    }
};

// The first call builds the table; initialising a function-local static happens once even when
// threads race to it.
Current& current() {
    // Never destroyed: workers may reach the seams until the process ends.
    static Current* c = new Current;
    return *c;
}

template <typename T>
void Swap(std::atomic<T*>& slot, T* replacement, T*& saved) {
    // The old value is saved even when the replacement is null, so the destructor can restore
    // every slot without knowing which ones were replaced; a null replacement leaves the slot as
    // it is.
    saved = slot.load();
    if (replacement != nullptr) {
        slot = replacement;
    }
}

}  // namespace

// For example, "eth0" and "wg-vpn.1" pass, "wlan 0" fails on the space, and a 16-character name
// fails on its length.
bool netlink::IsInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace platform {
// Each accessor dereferences the current pointer without a check; the reference stays valid only
// while that object lives, which for a test's fake means until its override ends.
Profile& profile() {
    return *current().profile.load();
}
Registry& registry() {
    return *current().registry.load();
}
ServiceControl& services() {
    return *current().services.load();
}
IcmpEcho& icmp() {
    return *current().icmp.load();
}
NetworkAdapters& adapters() {
    return *current().adapters.load();
}
BrowserProxySettings& browserProxy() {
    return *current().browserProxy.load();
}
OsInfo& os() {
    return *current().os.load();
}
SystemMessageBox& messageBox() {
    return *current().messageBox.load();
}
RestartMachine& restart() {
    return *current().restart.load();
}
Netlink& netlink() {
    return *current().netlink.load();
}
SecretStore& secrets() {
    return *current().secrets.load();
}
// The copy is taken under the lock, so a caller never sees paths that an override has only half
// replaced.
SystemPaths paths() {
    Current& c = current();
    std::lock_guard lock(c.pathsMutex);
    return c.paths;
}
}  // namespace platform

PlatformOverride::PlatformOverride(const PlatformServices& o) {
    Current& c = current();
    Swap(c.profile, o.profile, saved_.profile);
    Swap(c.registry, o.registry, saved_.registry);
    Swap(c.services, o.services, saved_.services);
    Swap(c.icmp, o.icmp, saved_.icmp);
    Swap(c.adapters, o.adapters, saved_.adapters);
    Swap(c.browserProxy, o.browserProxy, saved_.browserProxy);
    Swap(c.os, o.os, saved_.os);
    Swap(c.messageBox, o.messageBox, saved_.messageBox);
    Swap(c.restart, o.restart, saved_.restart);
    Swap(c.netlink, o.netlink, saved_.netlink);
    Swap(c.secrets, o.secrets, saved_.secrets);
    // The old paths are saved whole before any field changes; an empty field in the override keeps
    // the current one, so setting only configDir leaves hostsFile as it was.
    std::lock_guard lock(c.pathsMutex);
    saved_.paths = c.paths;
    if (!o.paths.hostsFile.isEmpty()) {
        c.paths.hostsFile = o.paths.hostsFile;
    }
    if (!o.paths.configDir.isEmpty()) {
        c.paths.configDir = o.paths.configDir;
    }
    if (!o.paths.stateDir.isEmpty()) {
        c.paths.stateDir = o.paths.stateDir;
    }
    if (!o.paths.runtimeDir.isEmpty()) {
        c.paths.runtimeDir = o.paths.runtimeDir;
    }
    if (!o.paths.autostartDir.isEmpty()) {
        c.paths.autostartDir = o.paths.autostartDir;
    }
}

// Every slot is set back from saved_, including the ones this override left alone, which undoes
// any override made after this one.
PlatformOverride::~PlatformOverride() {
    Current& c = current();
    c.profile = saved_.profile;
    c.registry = saved_.registry;
    c.services = saved_.services;
    c.icmp = saved_.icmp;
    c.adapters = saved_.adapters;
    c.browserProxy = saved_.browserProxy;
    c.os = saved_.os;
    c.messageBox = saved_.messageBox;
    c.restart = saved_.restart;
    c.netlink = saved_.netlink;
    c.secrets = saved_.secrets;
    std::lock_guard lock(c.pathsMutex);
    c.paths = saved_.paths;
}

}  // namespace rideze
