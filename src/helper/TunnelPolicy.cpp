#include "helper/TunnelPolicy.h"

#include <arpa/inet.h>

#include <optional>

#include "core/Allowlists.h"
#include "core/Log.h"
#include "platform/tunnels/LinuxTunnelDns.h"

namespace rideze {

std::optional<std::uint32_t> Ipv4Of(const QString& dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted.toLatin1().constData(), &address) != 1) {
        return std::nullopt;
    }
    return address.s_addr;
}

FirewallPolicy KillSwitchFor(const helperbus::ConnectArguments& arguments, QString& note) {
    FirewallPolicy policy;
    policy.blockOutsideTunnel = true;
    policy.allowLocalNetworks = (arguments.options & helperbus::kConnectAllowLocalNetworks) != 0;
    policy.server = Ipv4Of(arguments.address).value_or(0);
    const ProtocolTraits& traits =
        TraitsOf(ProtocolFromWire(arguments.protocol).value_or(Protocol::None));
    for (const std::uint16_t port : traits.udpPorts) {
        if (port != 0) {
            policy.udpPorts.push_back(port);
        }
    }
    for (const std::uint16_t port : traits.tcpPorts) {
        if (port != 0) {
            policy.tcpPorts.push_back(port);
        }
    }
    for (const std::uint8_t ipProtocol : traits.ipProtocols) {
        if (ipProtocol != 0) {
            policy.ipProtocols.push_back(ipProtocol);
        }
    }
    if (traits.offerPort == OfferPort::Udp) {
        policy.udpPorts.push_back(arguments.port);
    } else if (traits.offerPort == OfferPort::Tcp) {
        policy.tcpPorts.push_back(arguments.port);
    }
    // A proxy by address passes; a proxy by name would need a look-up the service never does.
    if (const auto proxy = Ipv4Of(arguments.proxyHost); proxy && arguments.proxyPort != 0) {
        policy.proxy = *proxy;
        policy.proxyPort = arguments.proxyPort;
    } else if (!arguments.proxyHost.isEmpty()) {
        note = QStringLiteral("the kill switch lets no proxy by name through: ") +
               Quoted(arguments.proxyHost);
    }
    return policy;
}

FirewallPolicy FilterFor(const FirewallPolicy* killSwitch, bool blockIpv6,
                         const QString& tunnelDevice) {
    FirewallPolicy policy = killSwitch != nullptr ? *killSwitch : FirewallPolicy{};
    policy.blockIpv6 = blockIpv6;
    policy.tunnelDevices.clear();
    if (!policy.BlocksAnything()) {
        return FirewallPolicy{};  // no filter: nothing to let through either
    }
    if (!tunnelDevice.isEmpty()) {
        policy.tunnelDevices.push_back(tunnelDevice.toStdString());
    }
    return policy;
}

QStringList TunnelDnsFor(const QStringList& userDns, const QStringList& pushedDns,
                         QStringList& dropped) {
    if (!userDns.isEmpty()) {
        return userDns;
    }
    // The server's text: what fails the check is left out, not the whole list.
    QStringList servers;
    for (const QString& server : pushedDns) {
        if (servers.contains(server)) {
            continue;
        }
        if (servers.size() < helperbus::kMaxDnsServers && ServerAddressError(server).isEmpty() &&
            TunnelDnsServersError({server}).isEmpty()) {
            servers.append(server);
        } else if (!dropped.contains(server)) {
            dropped.append(server);
        }
    }
    return servers;
}

}  // namespace rideze

namespace rideze {

std::vector<RouteProbe> RouteProbesFor(int routeMode, std::optional<std::uint32_t> homeProbe) {
    std::vector<RouteProbe> probes;
    const auto foreign = [&probes] {
        probes.push_back({*Ipv4Of(QString::fromLatin1(kForeignProbeLow)), "a foreign address"});
        probes.push_back({*Ipv4Of(QString::fromLatin1(kForeignProbeHigh)), "a foreign address"});
    };
    switch (routeMode) {
        case kRouteGlobal:
            foreign();
            if (homeProbe) {
                probes.push_back({*homeProbe, "a home address"});
            }
            break;
        case kRouteAbroad:
            foreign();
            break;
        case kRouteSpecified:
            if (homeProbe) {
                probes.push_back({*homeProbe, "a home address"});
            }
            break;
        default:
            break;
    }
    return probes;
}

std::optional<std::uint32_t> FirstRouteHost(const QByteArray& routeList) {
    for (QByteArray line : routeList.split('\n')) {
        if (const qsizetype comment = line.indexOf(';'); comment >= 0) {
            line.truncate(comment);
        }
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 4 || words[0].toUpper() != "ADD" || words[2].toUpper() != "MASK") {
            continue;
        }
        const std::optional<std::uint32_t> network = Ipv4Of(QString::fromLatin1(words[1]));
        const std::optional<std::uint32_t> mask = Ipv4Of(QString::fromLatin1(words[3]));
        if (!network || !mask) {
            continue;
        }
        const std::uint32_t net = ntohl(*network) & ntohl(*mask);
        // A /32 is its own host; any wider prefix gives its first host.
        const std::uint32_t host = ntohl(*mask) == 0xffffffffu ? net : net + 1;
        return htonl(host);
    }
    return std::nullopt;
}

}  // namespace rideze
