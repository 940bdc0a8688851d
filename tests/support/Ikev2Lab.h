#pragma once

#include <string>

#include "support/ScriptLab.h"

namespace rideze::test {

// The IKEv2 lab of scripts/lab/ikev2-lab, built in a fresh temporary directory: a client
// namespace, a server namespace running strongSwan's charon (certificate of a throw-away CA,
// EAP-MSCHAPv2 users, a virtual IP pool) and a host behind it that answers only through a
// tunnel. Needs root. Taken down again by the destructor, whatever state the lab is in.
class Ikev2Lab : public ScriptLab {
public:
    // `suffix` names the namespaces (ikc-SUFFIX, iks-SUFFIX, iki-SUFFIX); the default is
    // unique within this process and across processes.
    explicit Ikev2Lab(const std::string& suffix = DefaultSuffix());

    std::string ClientNs() const { return Value("CLIENT_NS"); }
    std::string ServerNs() const { return Value("SERVER_NS"); }
    std::string ServerAddress() const { return Value("SERVER_ADDR"); }
    std::string ServerName() const { return Value("SERVER_NAME"); }  // in the certificate
    std::string InsideAddress() const { return Value("INSIDE_ADDR"); }
    std::string Pool() const { return Value("POOL"); }  // "10.18.0.0/24"
    std::string CaFile() const { return Value("CA"); }
    std::string User() const { return Value("USER"); }
    std::string Password() const { return Value("PASSWORD"); }
    // unix://… of the server's VICI socket, and its strongswan.conf, for swanctl.
    std::string ServerVici() const { return Value("SERVER_VICI"); }
    std::string ServerConf() const { return Value("STRONGSWAN_CONF"); }

    // Kills the server's charon at once (clients get no notice), or starts it again and
    // waits until it serves. Empty on success, otherwise what went wrong.
    std::string StopServer();
    std::string StartServer();
};

// Why the service's charon cannot start on this machine: another charon runs, named by
// charon's fixed pid file (/run/charon.pid), and charon refuses to start beside it. Empty
// when nothing stands in the way; for GTEST_SKIP.
std::string OtherCharonRunning();

}  // namespace rideze::test
