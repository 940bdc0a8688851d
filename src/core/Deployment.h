#pragma once

// Values fixed by the service's deployment, shared by the client and the local account service.
namespace rideze::deployment {

// Host name under which the dial-up entries reach the chosen VPN server; the hosts file maps
// it to that server's address.
inline constexpr char kServiceHostName[] = "vpn.rideze.net";

// The IPsec pre-shared key of the service's L2TP servers; every client and server of the
// deployment shares it.
inline constexpr char kL2tpPreSharedKey[] = "tarnel";

}  // namespace rideze::deployment

namespace rideze::deployment {

// The cipher of the version file's addresses: a 16-bit start key and the two constants of its
// keystream. The local account service encodes with the same values.
inline constexpr int kUrlStartKey = 0x4D2B;
inline constexpr unsigned kUrlMultiplier = 0x2F6B1A35u;
inline constexpr unsigned kUrlIncrement = 0x1E3779B9u;

// Base address of the version file and of the client's own downloads. The built-in addresses
// carry the https scheme: the login and the catalogue send the user's name and password
// digest. (An address without a scheme, as the version file writes them, means http.)
inline constexpr char kUpdateBase[] = "https://update.rideze.net";

}  // namespace rideze::deployment

namespace rideze::deployment {

// Base address of the account service's pages, over https; the built-in portal page lies
// under it.
inline constexpr char kAccountBase[] = "https://www.rideze.net";

}  // namespace rideze::deployment
