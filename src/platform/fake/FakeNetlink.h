#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/Netlink.h"

namespace rideze {

// An IPv4 main table and a few devices in memory. Devices carry a count of addresses and
// routes through them; FlushDevice clears both and is recorded. Safe from any thread.
class FakeNetlink : public Netlink {
public:
    struct Device {
        int index = 0;
        std::uint32_t peer = 0;
        int addresses = 0;
        int routes = 0;
        bool up = true;
        std::uint64_t rxBytes = 0;
        std::uint64_t txBytes = 0;
    };

    // Test set-up.
    void AddDevice(const std::string& name, Device device);
    void SetDefaultGateway(std::optional<netlink::Gateway> gateway);
    void AddHostRoute(std::uint32_t destination, int prefixLength);
    // Makes every later FlushDevice (DeleteRoute) fail with this text; empty: succeed.
    void FailFlush(std::string error);
    void FailDelete(std::string error);
    // Sets a device's byte counters (adds the device when there is none of that name).
    void SetCounters(const std::string& name, int index, std::uint64_t rxBytes,
                     std::uint64_t txBytes);

    // What happened.
    std::vector<std::string> Flushed() const;
    std::set<std::pair<std::uint32_t, int>> Routes() const;
    std::optional<Device> DeviceNamed(const std::string& name) const;

    bool ApplyRoutes(bool add, const std::vector<netlink::Ipv4Route>& routes,
                     std::vector<int>& errors, std::string& error) override;
    std::optional<netlink::Gateway> DefaultGateway() override;
    std::optional<std::uint32_t> DevicePeer(const std::string& ifname) override;
    int InterfaceIndex(const std::string& ifname) override;
    std::optional<netlink::LinkCounters> DeviceCounters(const std::string& ifname) override;
    bool InterfaceExists(int index) override;
    bool FlushDevice(const std::string& ifname, std::string& error) override;
    bool HasRoute(std::uint32_t destination, int prefixLength) override;
    std::optional<std::vector<std::pair<std::uint32_t, int>>> MainTableRoutes() override;
    bool DeleteRoute(std::uint32_t destination, int prefixLength, std::string& error) override;
    bool SetLinkDown(const std::string& ifname, std::string& error) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::set<std::pair<std::uint32_t, int>> routes_;
    std::optional<netlink::Gateway> gateway_;
    std::vector<std::string> flushed_;
    std::string flushError_;
    std::string deleteError_;
};

}  // namespace rideze
