/*
 * One constant table holds every protocol's traits, indexed by wire value. A compile-time check
 * keeps each row at its own number, so TraitsOf and ProtocolFromWire index it directly.
 * ProtocolFromName scans the rows, and AllProtocols returns the protocol column built at compile
 * time.
 */
#include "core/Protocol.h"

#include <cstddef>

namespace rideze {

namespace {

// Rows in wire order. GRE is IP protocol 47, ESP 50.
constexpr std::array<ProtocolTraits, kProtocolCount> kProtocols = {{
    // PPTP: its control connection and GRE.
    {Protocol::Pptp, "PPTP", EngineKind::DialUp, OfferPort::None, true, {}, {1723}, {47}},
    // L2TP, in IPsec when the settings allow it.
    {Protocol::L2tp,
     "L2TP",
     EngineKind::DialUp,
     OfferPort::None,
     true,
     {500, 1701, 4500},
     {},
     {50}},
    {Protocol::OvpnUdp, "OVPN-UDP", EngineKind::OpenVpn, OfferPort::Udp, false, {}, {}, {}},
    {Protocol::OvpnTcp, "OVPN-TCP", EngineKind::OpenVpn, OfferPort::Tcp, false, {}, {}, {}},
    {Protocol::OvpnUdpPlus, "OVPN-UDP+", EngineKind::OpenVpn, OfferPort::Udp, false, {}, {}, {}},
    {Protocol::OvpnTcpPlus, "OVPN-TCP+", EngineKind::OpenVpn, OfferPort::Tcp, false, {}, {}, {}},
    // IKEv2: IKE, its NAT traversal and ESP.
    {Protocol::Ipsec, "IPSEC", EngineKind::Ipsec, OfferPort::None, false, {500, 4500}, {}, {50}},
    {Protocol::Ssh, "SSH", EngineKind::None, OfferPort::None, false, {}, {}, {}},
    {Protocol::SshPlus, "SSH+", EngineKind::None, OfferPort::None, false, {}, {}, {}},
    {Protocol::None, "NULL", EngineKind::None, OfferPort::None, false, {}, {}, {}},
}};

// A row inserted or moved out of order fails the build; otherwise lookups by index would return
// another protocol's traits.
constexpr bool RowsInWireOrder() {
    for (std::size_t i = 0; i < kProtocols.size(); ++i) {
        if (static_cast<std::size_t>(kProtocols[i].protocol) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInWireOrder(), "the protocol table is indexed by wire value");

constexpr std::array<Protocol, kProtocolCount> MakeAll() {
    std::array<Protocol, kProtocolCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = kProtocols[i].protocol;
    }
    return all;
}
constexpr std::array<Protocol, kProtocolCount> kAll = MakeAll();

}  // namespace

const ProtocolTraits& TraitsOf(Protocol protocol) {
    const auto index = static_cast<std::size_t>(protocol);
    // A value outside the table, such as a protocol cast from 42, gets the last row,
    // Protocol::None's "NULL", instead of reading past the end.
    return index < kProtocols.size() ? kProtocols[index] : kProtocols.back();
}

QString ProtocolName(Protocol protocol) {
    return QString::fromLatin1(TraitsOf(protocol).name);
}

std::optional<Protocol> ProtocolFromName(QStringView name) {
    for (const ProtocolTraits& row : kProtocols) {
        // The match is exact and case-sensitive, so "pptp" gives nullopt.
        if (name == QLatin1String(row.name)) {
            return row.protocol;
        }
    }
    return std::nullopt;
}

std::optional<Protocol> ProtocolFromWire(int value) {
    // For example, 10 or −1 gives nullopt before the table is indexed.
    if (value < 0 || value >= kProtocolCount) {
        return std::nullopt;
    }
    return kProtocols[static_cast<std::size_t>(value)].protocol;
}

const std::array<Protocol, kProtocolCount>& AllProtocols() {
    return kAll;
}

}  // namespace rideze
