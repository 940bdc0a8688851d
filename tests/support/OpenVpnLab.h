#pragma once

#include <string>

#include "support/ScriptLab.h"

namespace rideze::test {

// The OpenVPN lab of scripts/lab/ovpn-lab, built in a fresh temporary directory: a client
// namespace, a server namespace running a UDP and a TCP OpenVPN server, and a host behind
// them that answers only through a tunnel. Needs root. Everything is taken down again by
// the destructor, whatever state the lab is in.
class OpenVpnLab : public ScriptLab {
public:
    // `suffix` names the namespaces (rzc-SUFFIX, rzs-SUFFIX, rzi-SUFFIX); the default is
    // unique within this process and across processes.
    explicit OpenVpnLab(const std::string& suffix = DefaultSuffix());

    std::string ClientNs() const { return Value("CLIENT_NS"); }
    std::string ServerNs() const { return Value("SERVER_NS"); }
    std::string InsideNs() const { return Value("INSIDE_NS"); }
    std::string ServerAddress() const { return Value("SERVER_ADDR"); }
    int UdpPort() const;
    int TcpPort() const;
    std::string InsideAddress() const { return Value("INSIDE_ADDR"); }
    std::string CaFile() const { return Value("CA"); }
    std::string User() const { return Value("USER"); }
    std::string Password() const { return Value("PASSWORD"); }
    // Dir() holds the server logs "udp.log"/"tcp.log", "users" and "ca.crt".

    // Kills the "udp" or "tcp" server at once (clients get no notice), or starts it again and
    // waits until it serves. Empty on success, otherwise what went wrong.
    std::string StopServer(const std::string& proto);
    std::string StartServer(const std::string& proto);
    // Starts the "udp" or "tcp" server again with `lines` of configuration added to its own.
    std::string RestartServerWith(const std::string& proto, const std::string& lines);
};

}  // namespace rideze::test
