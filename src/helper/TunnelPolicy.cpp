/*
 * Decides the firewall, control-group and name-server policy around a tunnel. KillSwitchFor builds
 * a kill switch from connect arguments. KillSwitchRecord and KillSwitchFromRecord turn it into
 * JSON and back, with the reader rejecting anything out of range. FilterFor merges the kill switch
 * with the live tunnel device into the filter in force. Addresses stay in network byte order
 * throughout, as Ipv4Of's inet_pton gives them, and the record writes an address of 0 as an empty
 * string. Of the functions here, only CheckAppGroup looks at the filesystem (lstat, realpath).
 */
#include "helper/TunnelPolicy.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/Allowlists.h"
#include "core/Log.h"
#include "platform/tunnels/LinuxTunnelDns.h"

namespace rideze {

// inet_pton returns 1 only for a full dotted quad, so partial or named hosts give nullopt.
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
    // A server that does not parse as dotted IPv4 leaves server at 0, which the record writes as
    // an empty string.
    policy.server = Ipv4Of(arguments.address).value_or(0);
    const ProtocolTraits& traits =
        TraitsOf(ProtocolFromWire(arguments.protocol).value_or(Protocol::None));
    // Zero entries in the traits are skipped, so on reading back the policy meets
    // KillSwitchFromRecord's lower bound of 1.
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
    // The attempt's own port joins the UDP or TCP list according to the protocol's offer port; for
    // any other value it is not added.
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

namespace {

// Each value is widened to qint64 so that uint8 and uint16 entries are stored as plain JSON
// numbers.
template <typename T>
QJsonArray NumbersOf(const std::vector<T>& values) {
    QJsonArray array;
    for (const T value : values) {
        array.append(static_cast<qint64>(value));
    }
    return array;
}

// Each entry an integer in [low, high]; false for anything else.
template <typename T>
bool ReadNumbers(const QJsonValue& value, qint64 low, qint64 high, std::vector<T>& out) {
    if (!value.isArray()) {
        return false;
    }
    for (const QJsonValue entry : value.toArray()) {
        // The integrality test rejects fractions: 80.5 casts to 80, which differs, so the whole
        // read fails. Entries pushed before a failure are left in out, and the caller discards the
        // policy.
        const double number = entry.toDouble(-1);
        if (!entry.isDouble() || number != static_cast<double>(static_cast<qint64>(number)) ||
            number < static_cast<double>(low) || number > static_cast<double>(high)) {
            return false;
        }
        out.push_back(static_cast<T>(number));
    }
    return true;
}

// An IPv4 address in network byte order as the record keeps it: dotted, or empty for 0.
QString DottedOrEmpty(std::uint32_t address) {
    // 0 means no address here, and ReadAddress maps the empty string back to 0.
    if (address == 0) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return QString::fromLatin1(text);
}

bool ReadAddress(const QJsonValue& value, std::uint32_t& out) {
    if (!value.isString()) {
        return false;
    }
    // An empty string is the record's 0 and not an error; any other string must both parse and
    // satisfy IsDottedIpv4.
    if (value.toString().isEmpty()) {
        out = 0;
        return true;
    }
    const std::optional<std::uint32_t> address = Ipv4Of(value.toString());
    if (!address || !IsDottedIpv4(value.toString())) {
        return false;
    }
    out = *address;
    return true;
}

}  // namespace

// blockOutsideTunnel, blockIpv6, tunnel devices and marks are not written; the reader sets
// blockOutsideTunnel itself.
QJsonObject KillSwitchRecord(const FirewallPolicy& killSwitch) {
    QJsonObject record;
    record[QStringLiteral("allowLocalNetworks")] = killSwitch.allowLocalNetworks;
    record[QStringLiteral("server")] = DottedOrEmpty(killSwitch.server);
    record[QStringLiteral("udpPorts")] = NumbersOf(killSwitch.udpPorts);
    record[QStringLiteral("tcpPorts")] = NumbersOf(killSwitch.tcpPorts);
    record[QStringLiteral("ipProtocols")] = NumbersOf(killSwitch.ipProtocols);
    record[QStringLiteral("proxy")] = DottedOrEmpty(killSwitch.proxy);
    record[QStringLiteral("proxyPort")] = killSwitch.proxyPort;
    return record;
}

std::optional<FirewallPolicy> KillSwitchFromRecord(const QJsonObject& record) {
    FirewallPolicy policy;
    policy.blockOutsideTunnel = true;
    const QJsonValue local = record.value(QStringLiteral("allowLocalNetworks"));
    const QJsonValue proxyPort = record.value(QStringLiteral("proxyPort"));
    const double port = proxyPort.toDouble(-1);
    // Any one failing check rejects the record: proxyPort 8080 passes, while 70000, 80.5 or the
    // string "8080" fail.
    if (!local.isBool() || !proxyPort.isDouble() || port < 0 || port > 65535 ||
        port != static_cast<double>(static_cast<int>(port)) ||
        !ReadAddress(record.value(QStringLiteral("server")), policy.server) ||
        !ReadAddress(record.value(QStringLiteral("proxy")), policy.proxy) ||
        !ReadNumbers(record.value(QStringLiteral("udpPorts")), 1, 65535, policy.udpPorts) ||
        !ReadNumbers(record.value(QStringLiteral("tcpPorts")), 1, 65535, policy.tcpPorts) ||
        !ReadNumbers(record.value(QStringLiteral("ipProtocols")), 1, 255, policy.ipProtocols)) {
        return std::nullopt;
    }
    policy.allowLocalNetworks = local.toBool();
    policy.proxyPort = static_cast<std::uint16_t>(port);
    if ((policy.proxy == 0) != (policy.proxyPort == 0)) {
        return std::nullopt;
    }
    return policy;
}

// Only blockOutsideTunnel is set: no server, port, protocol, proxy or local network is let
// through.
FirewallPolicy StrictestKillSwitch() {
    FirewallPolicy policy;
    policy.blockOutsideTunnel = true;
    return policy;
}

std::optional<AppGroup> CheckAppGroup(const QString& cgroupRoot, const QString& path, uint uid,
                                      int way, QString& error) {
    // way must be exactly the numeric value of AppWay::Bypass or AppWay::Through.
    if (way != static_cast<int>(AppWay::Bypass) && way != static_cast<int>(AppWay::Through)) {
        error = QStringLiteral("no such way for a group: %1").arg(way);
        return std::nullopt;
    }
    // Stripping the leading '/' lets "/a/b" and "a/b" name the same group and join cleanly below
    // cgroupRoot.
    QString relative = path;
    if (relative.startsWith(u'/')) {
        relative.remove(0, 1);
    }
    const std::string name = relative.toStdString();
    // The name is checked before anything touches the filesystem.
    if (const std::string why = AppGroupPathError(name); !why.empty()) {
        error = QString::fromStdString(why);
        return std::nullopt;
    }
    const QByteArray full = QFile::encodeName(cgroupRoot + u'/' + relative);
    struct stat info {};
    // lstat does not follow a link at the last component, so a link there fails S_ISDIR.
    if (::lstat(full.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = QStringLiteral("no such control group: ") + Quoted(relative, 256);
        return std::nullopt;
    }
    // A folder reached through a link would be another group than the path names.
    char* real = ::realpath(full.constData(), nullptr);
    const QByteArray resolved = real != nullptr ? QByteArray(real) : QByteArray();
    std::free(real);
    const QByteArray root = QFile::encodeName(QFileInfo(cgroupRoot).canonicalFilePath());
    if (resolved != root + '/' + relative.toUtf8()) {
        error = QStringLiteral("no such control group: ") + Quoted(relative, 256);
        return std::nullopt;
    }
    // Root (uid 0) skips the ownership test; anyone else must own the folder per lstat.
    if (uid != 0 && info.st_uid != uid) {
        error = QStringLiteral("the control group %1 is not the caller's own")
                    .arg(Quoted(relative, 256));
        return std::nullopt;
    }
    AppGroup group;
    // The stored path has no leading '/'.
    group.path = name;
    group.level = AppGroupLevel(name);
    group.way = static_cast<AppWay>(way);
    return group;
}

FirewallPolicy FilterFor(const FirewallPolicy* killSwitch, bool blockIpv6,
                         const QString& tunnelDevice, const std::vector<std::uint32_t>& passMarks,
                         std::uint32_t blockMark) {
    // The per-tunnel fields are cleared before BlocksAnything, so a device or marks alone never
    // make a filter.
    FirewallPolicy policy = killSwitch != nullptr ? *killSwitch : FirewallPolicy{};
    policy.blockIpv6 = blockIpv6;
    policy.tunnelDevices.clear();
    policy.passMarks.clear();
    policy.blockMark = 0;
    // When neither the kill switch nor blockIpv6 blocks anything, an empty policy is returned and
    // the marks are dropped too.
    if (!policy.BlocksAnything()) {
        return FirewallPolicy{};  // no filter: nothing to let through either
    }
    // The device, the pass marks and the block mark are attached only when a tunnel device is
    // named; otherwise they stay cleared.
    if (!tunnelDevice.isEmpty()) {
        policy.tunnelDevices.push_back(tunnelDevice.toStdString());
        policy.passMarks = passMarks;
        policy.blockMark = blockMark;
    }
    return policy;
}

QStringList TunnelDnsFor(const QStringList& userDns, const QStringList& pushedDns,
                         QStringList& dropped) {
    // The user's list is returned as given, without dedupe or checks here.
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

// In global mode with a home probe the result holds three probes. Abroad mode gives the two
// foreign probes, specified mode without a home probe gives none, and any other mode gives none.
std::vector<RouteProbe> RouteProbesFor(int routeMode, std::optional<std::uint32_t> homeProbe) {
    std::vector<RouteProbe> probes;
    const auto foreign = [&probes] {
        // Both constants are valid dotted addresses, so dereferencing the parse is sound.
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
    // The first line that parses wins, and malformed lines are skipped.
    for (QByteArray line : routeList.split('\n')) {
        if (const qsizetype comment = line.indexOf(';'); comment >= 0) {
            line.truncate(comment);
        }
        // simplified() collapses tabs and runs of spaces, and the keywords match in any case. A
        // blank line yields one word and fails the size check.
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
        // The host is converted back to network order, matching what Ipv4Of returns.
        return htonl(host);
    }
    return std::nullopt;
}

}  // namespace rideze
