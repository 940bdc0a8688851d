#pragma once

// Values fixed by the service's deployment, shared by the client and the local account service.
namespace rideze::deployment {

// Host name under which the dial-up entries reach the chosen VPN server; the hosts file maps
// it to that server's address.
inline constexpr char kServiceHostName[] = "vpn.rideze.net";

}  // namespace rideze::deployment

namespace rideze::deployment {

// The cipher of the version file's addresses: a 16-bit start key and the two constants of its
// keystream. The local account service encodes with the same values.
inline constexpr int kUrlStartKey = 0x4D2B;
inline constexpr unsigned kUrlMultiplier = 0x2F6B1A35u;
inline constexpr unsigned kUrlIncrement = 0x1E3779B9u;

// Host of the version file and of the client's own downloads, written without a scheme.
inline constexpr char kUpdateHost[] = "update.rideze.net";

}  // namespace rideze::deployment

namespace rideze::deployment {

// Host of the account service's pages, written without a scheme; the built-in portal page
// lies under it.
inline constexpr char kAccountHost[] = "www.rideze.net";

}  // namespace rideze::deployment
