#pragma once

// Values fixed by the service's deployment, shared by the client and the local account service.
namespace rideze::deployment {

// Host name under which the dial-up entries reach the chosen VPN server; the hosts file maps
// it to that server's address.
inline constexpr char kServiceHostName[] = "vpn.rideze.net";

}  // namespace rideze::deployment
