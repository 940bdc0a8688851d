/*
 * Checks the arguments a bus caller sends with Connect, then turns accepted arguments into the
 * ConnectionRequest an engine starts with. CheckConnect runs its tests in a fixed order and
 * returns the message of the first one that fails, naming the field and, except for the password,
 * its value. RequestOf trusts that CheckConnect has already passed and only converts: bits become
 * flags, and numbers become the strings the request holds.
 */
#include "engines/bus/HelperBus.h"

#include "core/Allowlists.h"
#include "core/Log.h"

namespace rideze::helperbus {

namespace {

// A value a line-oriented tunnel program can be given: no NUL and no line break, which
// would end the value early and let the rest pass for a command.
bool IsOneLine(const QByteArray& value) {
    return !value.contains('\0') && !value.contains('\n') && !value.contains('\r');
}

// The match is exact and case-sensitive: "ENG" is refused.
bool IsLanguageCode(const QString& code) {
    return code == QLatin1String("chs") || code == QLatin1String("cht") ||
           code == QLatin1String("eng");
}

}  // namespace

std::optional<QString> CheckConnect(const ConnectArguments& a, bool (*servedProtocol)(Protocol)) {
    if (!ServerAddressError(a.address).isEmpty()) {
        return QStringLiteral("address: not a dotted IPv4 address: ") + Quoted(a.address);
    }
    const std::optional<Protocol> protocol = ProtocolFromWire(a.protocol);
    // A null servedProtocol refuses every protocol.
    if (!protocol || servedProtocol == nullptr || !servedProtocol(*protocol)) {
        return QStringLiteral("protocol: no engine for protocol %1").arg(a.protocol);
    }
    // Port 0 is refused only for protocols that use the offered port. For the others the port is
    // ignored, and RequestOf leaves it empty.
    if (UsesOfferPort(*protocol) && a.port == 0) {
        return QStringLiteral("port: not a port number: 0");
    }
    if (a.routeMode < 0 || a.routeMode >= kRouteModeCount) {
        return QStringLiteral("routeMode: not a route mode: %1").arg(a.routeMode);
    }
    // The limit counts bytes, not characters: 255 bytes pass and 256 fail.
    if (a.user.size() > kMaxCredentialBytes || !IsOneLine(a.user)) {
        return QStringLiteral("user: not one line of at most %1 bytes: ").arg(kMaxCredentialBytes) +
               Quoted(QString::fromUtf8(a.user));
    }
    // The password is never shown, not even in an error.
    if (a.password.size() > kMaxCredentialBytes || !IsOneLine(a.password)) {
        return QStringLiteral("password: not one line of at most %1 bytes")
            .arg(kMaxCredentialBytes);
    }
    // Host and port go together: an empty host with port 8080 fails, and host "p" with port 0
    // fails.
    if (a.proxyHost.isEmpty() != (a.proxyPort == 0)) {
        return QStringLiteral("proxy: a host needs a port and a port a host: ") +
               Quoted(a.proxyHost) + QStringLiteral(" port %1").arg(a.proxyPort);
    }
    if (!a.proxyHost.isEmpty() &&
        !ProxyValueError(a.proxyHost, QString::number(a.proxyPort)).isEmpty()) {
        return QStringLiteral("proxyHost: not a host name or dotted IPv4 address: ") +
               Quoted(a.proxyHost);
    }
    if (!IsLanguageCode(a.language)) {
        return QStringLiteral("language: not chs, cht or eng: ") + Quoted(a.language);
    }
    // With options 0x13 and the mask 0xF, the unknown part is 0x10, reported as "unknown bits
    // 0x10".
    if ((a.options & ~kConnectOptionsMask) != 0) {
        return QStringLiteral("options: unknown bits 0x%1")
            .arg(a.options & ~kConnectOptionsMask, 0, 16);
    }
    // The count is checked before the loop, so the duplicate search below looks at no more than
    // three entries.
    if (a.dnsServers.size() > kMaxDnsServers) {
        return QStringLiteral("dnsServers: at most %1, not %2")
            .arg(kMaxDnsServers)
            .arg(a.dnsServers.size());
    }
    for (const QString& server : a.dnsServers) {
        if (!IsCanonicalIpv4(server)) {
            return QStringLiteral("dnsServers: not a dotted IPv4 address: ") + Quoted(server);
        }
        // A repeated address is reported when its first occurrence is reached.
        if (a.dnsServers.count(server) > 1) {
            return QStringLiteral("dnsServers: named twice: ") + server;
        }
    }
    return std::nullopt;
}

ConnectionRequest RequestOf(const ConnectArguments& a) {
    ConnectionRequest request;
    request.address = a.address;
    // Called with checked arguments only.
    request.protocol = ProtocolFromWire(a.protocol).value_or(Protocol::None);
    // For example, port 443 becomes "443" only when the protocol uses the offered port.
    request.port = UsesOfferPort(request.protocol) ? QString::number(a.port) : QString();
    request.routeMode = a.routeMode;
    request.user = a.user;
    request.password = a.password;
    request.useDns = (a.options & kConnectUseDns) != 0;
    request.ipsecAllowed = (a.options & kConnectIpsecAllowed) != 0;
    request.blockOutsideTunnel = (a.options & kConnectBlockOutside) != 0;
    request.allowLocalNetworks = (a.options & kConnectAllowLocalNetworks) != 0;
    request.dnsServers = a.dnsServers;
    // Without a host, the request's proxy fields keep their defaults.
    if (!a.proxyHost.isEmpty()) {
        request.proxyHost = a.proxyHost;
        request.proxyPort = QString::number(a.proxyPort);
    }
    return request;
}

}  // namespace rideze::helperbus
