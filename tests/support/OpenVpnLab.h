#pragma once

#include <map>
#include <string>
#include <vector>

namespace rideze::test {

// The OpenVPN lab of scripts/lab/ovpn-lab, built in a fresh temporary directory: a client
// namespace, a server namespace running a UDP and a TCP OpenVPN server, and a host behind
// them that answers only through a tunnel. Needs root. Everything is taken down again by
// the destructor, whatever state the lab is in.
class OpenVpnLab {
public:
    // `suffix` names the namespaces (rzc-SUFFIX, rzs-SUFFIX, rzi-SUFFIX); the default is
    // unique within this process and across processes.
    explicit OpenVpnLab(std::string suffix = DefaultSuffix());
    ~OpenVpnLab();
    OpenVpnLab(const OpenVpnLab&) = delete;
    OpenVpnLab& operator=(const OpenVpnLab&) = delete;

    static std::string DefaultSuffix();

    // Empty when the lab is ready; otherwise what the script said.
    const std::string& Error() const { return error_; }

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
    // The lab's directory (server logs "udp.log"/"tcp.log", "users", "ca.crt"), no final "/".
    const std::string& Dir() const { return dir_; }
    // A value of lab.env, empty when there is none.
    std::string Value(const std::string& key) const;

    // Kills the "udp" or "tcp" server at once (clients get no notice), or starts it again and
    // waits until it serves. Empty on success, otherwise what went wrong.
    std::string StopServer(const std::string& proto);
    std::string StartServer(const std::string& proto);

    // Takes the lab down now: servers, namespaces, directory. May be called again.
    std::string Down();

private:
    std::string Run(const std::string& what, const std::vector<std::string>& args, int timeoutMs);

    std::string dir_;
    std::string error_;
    std::map<std::string, std::string> env_;
};

// The values of a shell-sourceable KEY=VALUE text as written by bash's `printf %q` or in
// single quotes; lines that are no assignment are left out.
std::map<std::string, std::string> ParseShellAssignments(const std::string& text);

}  // namespace rideze::test
