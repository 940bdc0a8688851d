#pragma once

#include <QString>
#include <initializer_list>

namespace rideze {

// Why an attempt ended without a tunnel, as the language keys the engines report through
// EngineCallbacks::OnFailureReason. A key from elsewhere (the service's signal) is used only
// when it is one of these.
inline constexpr char kFailPassword[] = "str_fail_password";        // credentials refused
inline constexpr char kFailNoAnswer[] = "str_fail_noanswer";        // the server is silent
inline constexpr char kFailCertificate[] = "str_fail_certificate";  // its certificate
inline constexpr char kFailRoutes[] = "str_fail_routes";            // the tunnel's routes
// The routes in force would send the traffic around the tunnel (a gateway outside it).
inline constexpr char kFailBypass[] = "str_fail_bypass";
inline constexpr char kFailOpenVpnMissing[] = "str_fail_openvpn_missing";  // no openvpn to run
// A dial-up tunnel program is missing; each text names the Debian packages to install, early
// enough that the one-line error label still shows them.
inline constexpr char kFailStrongswanMissing[] = "str_fail_strongswan_missing";  // charon, swanctl
inline constexpr char kFailPptpMissing[] = "str_fail_pptp_missing";              // pppd, pptp
inline constexpr char kFailL2tpMissing[] = "str_fail_l2tp_missing";              // pppd, xl2tpd

// The service that runs the tunnels left the bus (stopped or killed) while an attempt or a
// tunnel of this program's was under way: its next start removes what the tunnel left. Only the
// window program's proxy of the service reports it, before the end it explains; the service
// itself never sends it, so it is no key IsFailureReasonKey takes.
inline constexpr char kServiceGone[] = "str_service_gone";

// Why a tunnel that was up is being made again (EngineCallbacks::OnReconnecting).
inline constexpr char kReconnectServerSilent[] = "str_reconnect_silent";  // the tunnel restarts
inline constexpr char kReconnectBroken[] = "str_reconnect_broken";        // its link broke
inline constexpr char kReconnectBypass[] = "str_reconnect_bypass";        // routes go around it
inline constexpr char kReconnectNetwork[] = "str_reconnect_network";      // another network

inline bool IsReconnectReasonKey(const QString& key) {
    return key == QLatin1String(kReconnectServerSilent) || key == QLatin1String(kReconnectBroken) ||
           key == QLatin1String(kReconnectBypass) || key == QLatin1String(kReconnectNetwork);
}

inline bool IsFailureReasonKey(const QString& key) {
    for (const char* known :
         {kFailPassword, kFailNoAnswer, kFailCertificate, kFailRoutes, kFailBypass,
          kFailOpenVpnMissing, kFailStrongswanMissing, kFailPptpMissing, kFailL2tpMissing}) {
        if (key == QLatin1String(known)) {
            return true;
        }
    }
    return false;
}

}  // namespace rideze
