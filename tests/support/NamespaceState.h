#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace rideze::test {

// What a tunnel test reads of a lab's client namespace: its addresses, routes and rules, the
// device a destination goes through, whether a host answers. Queries only; nothing changes.
class NamespaceState {
public:
    // `persistentDevices` are links that may be down between tunnels (a tunnel device made
    // once for the whole suite): the lab counts as settled without them. `serviceDevices` are
    // links that come with a service and stay between its tunnels (its IKE daemon's bare TUN
    // device): whether the link itself is there is no part of a snapshot; what it carries is.
    explicit NamespaceState(std::string netns, std::vector<std::string> persistentDevices = {},
                            std::vector<std::string> serviceDevices = {});

    // Addresses, routes and rules, IPv6 included. A device's queueing discipline is no address
    // or route (the kernel gives one to a device at its first start and keeps it), so it is
    // left out. The first reading waits for the lab to settle: its links have carrier (the
    // link-local address and route come with it) and duplicate address detection is done.
    std::string Snapshot();
    // Waits until Snapshot() is `expected` (route tools finish after a tunnel's end); a
    // failure names the lines that differ.
    ::testing::AssertionResult Becomes(const std::string& expected, int timeoutMs = 15000);

    // `ip -n NETNS WORDS...`
    std::string Ip(const std::vector<std::string>& words) const;
    // The device the namespace sends `address` through; empty when there is no route.
    std::string DeviceFor(const std::string& address) const;
    // The first IPv4 address of `device`, empty when it has none.
    std::string AddressOf(const std::string& device) const;
    std::size_t MainRouteCount() const;
    // One echo request to `address` from the namespace, answered within two seconds.
    bool Pings(const std::string& address) const;
    // A reply within a few tries: the first packets through a tunnel that just came up can be
    // lost on a loaded machine; a tunnel that is down answers none of them.
    bool PingsSoon(const std::string& address) const;
    // The process ids of the programs called `comm` running in the namespace.
    std::vector<int> Processes(const std::string& comm) const;

private:
    bool Settled() const;

    std::string netns_;
    std::vector<std::string> persistent_;
    std::vector<std::string> service_;
    bool settled_ = false;
};

}  // namespace rideze::test
