#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>
#include <optional>

namespace rideze {

// The tunnel protocols a server may offer. The numbers are those the bus call Connect, the
// skin's controls and stored notes carry; they never change.
enum class Protocol : int {
    Pptp = 0,
    L2tp = 1,
    OvpnUdp = 2,
    OvpnTcp = 3,
    OvpnUdpPlus = 4,
    OvpnTcpPlus = 5,
    Ipsec = 6,
    Ssh = 7,
    SshPlus = 8,
    None = 9,  // no server selected
};
inline constexpr int kProtocolCount = 10;

// The engine that carries a protocol; None: the client has no engine for it.
enum class EngineKind { None, DialUp, OpenVpn, Ipsec };

// How the server's end of a tunnel is reached, for the kill switch: the offer's port (OpenVPN)
// over UDP or TCP, or fixed ports and IP protocols.
enum class OfferPort { None, Udp, Tcp };

// Everything the client knows about a protocol, in one row of one table (Protocol.cpp): a new
// protocol is a row there and an engine, no switch elsewhere.
struct ProtocolTraits {
    Protocol protocol = Protocol::None;
    const char* name = "NULL";  // the skin's control name and language key
    EngineKind engine = EngineKind::None;
    OfferPort offerPort = OfferPort::None;  // the server's offer carries the port ("LO-HI")
    bool freeAccount = false;               // a free account may use it
    // What passes the kill switch to and from the server besides the offer's port.
    std::array<std::uint16_t, 3> udpPorts{};  // 0 ends the list
    std::array<std::uint16_t, 2> tcpPorts{};
    std::array<std::uint8_t, 2> ipProtocols{};
};

const ProtocolTraits& TraitsOf(Protocol protocol);
inline EngineKind EngineOf(Protocol protocol) {
    return TraitsOf(protocol).engine;
}
inline bool UsesOfferPort(Protocol protocol) {
    return TraitsOf(protocol).offerPort != OfferPort::None;
}
// The client can dial it: an engine carries it.
inline bool IsDialable(Protocol protocol) {
    return EngineOf(protocol) != EngineKind::None;
}

// "PPTP", …, "NULL" for Protocol::None.
QString ProtocolName(Protocol protocol);
// The protocol of a name (exactly as the skin spells it), nullopt for any other text.
std::optional<Protocol> ProtocolFromName(QStringView name);
// The protocol of a number on the bus or in a file, nullopt outside 0..9.
std::optional<Protocol> ProtocolFromWire(int value);
inline int WireValue(Protocol protocol) {
    return static_cast<int>(protocol);
}
// Every protocol in number order, Protocol::None last.
const std::array<Protocol, kProtocolCount>& AllProtocols();

}  // namespace rideze
