/*
 * Keeps network state in memory: devices by name, a set of (destination, prefix length) routes,
 * and an optional default gateway, all under one mutex. Tests seed the state with AddDevice,
 * SetCounters, AddHostRoute and SetDefaultGateway, and read back what the code under test did
 * through Flushed, Routes and DeviceNamed. FailFlush and FailDelete make the matching calls fail
 * with the given text until it is set to empty.
 */
#include "platform/fake/FakeNetlink.h"

#include <cerrno>

namespace rideze {

void FakeNetlink::AddDevice(const std::string& name, Device device) {
    const std::lock_guard lock(mutex_);
    // A device with the same name is replaced as a whole.
    devices_[name] = device;
}

void FakeNetlink::SetDefaultGateway(std::optional<netlink::Gateway> gateway) {
    const std::lock_guard lock(mutex_);
    gateway_ = gateway;
}

void FakeNetlink::AddHostRoute(std::uint32_t destination, int prefixLength) {
    const std::lock_guard lock(mutex_);
    // Adding a route that is already in the set changes nothing.
    routes_.insert({destination, prefixLength});
}

void FakeNetlink::FailFlush(std::string error) {
    const std::lock_guard lock(mutex_);
    flushError_ = std::move(error);
}

void FakeNetlink::FailDelete(std::string error) {
    const std::lock_guard lock(mutex_);
    deleteError_ = std::move(error);
}

std::vector<std::string> FakeNetlink::Flushed() const {
    const std::lock_guard lock(mutex_);
    return flushed_;
}

std::set<std::pair<std::uint32_t, int>> FakeNetlink::Routes() const {
    const std::lock_guard lock(mutex_);
    return routes_;
}

std::optional<FakeNetlink::Device> FakeNetlink::DeviceNamed(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(name);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool FakeNetlink::ApplyRoutes(bool add, const std::vector<netlink::Ipv4Route>& routes,
                              std::vector<int>& errors, std::string& /*error*/) {
    const std::lock_guard lock(mutex_);
    // Gives one errno-style result per route, and the call itself always succeeds. Example: adding
    // the same route twice in one call gives {0, EEXIST}; deleting a route that is not there gives
    // ESRCH.
    errors.assign(routes.size(), 0);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const std::pair key{routes[i].destination, routes[i].prefixLength};
        if (add) {
            errors[i] = routes_.insert(key).second ? 0 : EEXIST;
        } else {
            errors[i] = routes_.erase(key) == 1 ? 0 : ESRCH;
        }
    }
    return true;
}

std::optional<netlink::Gateway> FakeNetlink::DefaultGateway() {
    const std::lock_guard lock(mutex_);
    return gateway_;
}

std::optional<std::uint32_t> FakeNetlink::DevicePeer(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(ifname);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second.peer;
}

int FakeNetlink::InterfaceIndex(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(ifname);
    // An unknown device gives index 0.
    return it == devices_.end() ? 0 : it->second.index;
}

std::optional<netlink::LinkCounters> FakeNetlink::DeviceCounters(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(ifname);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    // The counters are exactly the values last stored with SetCounters or AddDevice.
    return netlink::LinkCounters{it->second.index, it->second.rxBytes, it->second.txBytes};
}

void FakeNetlink::SetCounters(const std::string& name, int index, std::uint64_t rxBytes,
                              std::uint64_t txBytes) {
    const std::lock_guard lock(mutex_);
    // operator[] creates the device if it is missing, leaving its other fields at their defaults.
    Device& device = devices_[name];
    device.index = index;
    device.rxBytes = rxBytes;
    device.txBytes = txBytes;
}

bool FakeNetlink::InterfaceExists(int index) {
    const std::lock_guard lock(mutex_);
    // Searches all devices by index, because they are keyed by name.
    for (const auto& [name, device] : devices_) {
        if (device.index == index) {
            return true;
        }
    }
    return false;
}

bool FakeNetlink::FlushDevice(const std::string& ifname, std::string& error) {
    const std::lock_guard lock(mutex_);
    // The flush is recorded before the failure check, so failed flushes appear in Flushed too.
    flushed_.push_back(ifname);
    if (!flushError_.empty()) {
        error = flushError_;
        return false;
    }
    // Flushing an unknown device succeeds and changes nothing.
    if (const auto it = devices_.find(ifname); it != devices_.end()) {
        it->second.addresses = 0;
        it->second.routes = 0;
    }
    return true;
}

bool FakeNetlink::HasRoute(std::uint32_t destination, int prefixLength) {
    const std::lock_guard lock(mutex_);
    return routes_.count({destination, prefixLength}) == 1;
}

std::optional<std::vector<std::pair<std::uint32_t, int>>> FakeNetlink::MainTableRoutes() {
    const std::lock_guard lock(mutex_);
    // The vector comes out in set order: ascending by destination, then by prefix length.
    return std::vector<std::pair<std::uint32_t, int>>(routes_.begin(), routes_.end());
}

bool FakeNetlink::DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error) {
    const std::lock_guard lock(mutex_);
    // The injected failure is checked first; otherwise deleting a route that is not there still
    // succeeds.
    if (!deleteError_.empty()) {
        error = deleteError_;
        return false;
    }
    routes_.erase({destination, prefixLength});
    return true;
}

bool FakeNetlink::SetLinkDown(const std::string& ifname, std::string& /*error*/) {
    const std::lock_guard lock(mutex_);
    // An unknown device is ignored, and the call always succeeds.
    if (const auto it = devices_.find(ifname); it != devices_.end()) {
        it->second.up = false;
    }
    return true;
}

}  // namespace rideze
