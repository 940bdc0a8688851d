/*
 * Implements OpenVpnLab on ScriptLab: ports are read from the values the lab script reported, and
 * server stops and starts run the script's "stop-server" and "start-server" steps with the lab
 * directory and the protocol, each allowed kServerTimeoutMs.
 */
#include "support/OpenVpnLab.h"

#include <cstdlib>
#include <fstream>

namespace rideze::test {

namespace {
constexpr int kServerTimeoutMs = 30000;
}  // namespace

OpenVpnLab::OpenVpnLab(const std::string& suffix)
    : ScriptLab(RIDEZE_OVPN_LAB, "ovpn-lab", suffix) {}

// atoi gives 0 when the value is missing or not a number.
int OpenVpnLab::UdpPort() const {
    return std::atoi(Value("UDP_PORT").c_str());
}

int OpenVpnLab::TcpPort() const {
    return std::atoi(Value("TCP_PORT").c_str());
}

std::string OpenVpnLab::StopServer(const std::string& proto) {
    return Run("stop-server", {"stop-server", Dir(), proto}, kServerTimeoutMs);
}

std::string OpenVpnLab::StartServer(const std::string& proto) {
    return Run("start-server", {"start-server", Dir(), proto}, kServerTimeoutMs);
}

std::string OpenVpnLab::RestartServerWith(const std::string& proto, const std::string& lines) {
    const std::string conf = Dir() + "/" + proto + "-extra.conf";
    // The extra lines go to DIR/PROTO-extra.conf, overwritten on each call.
    std::ofstream(conf) << lines;
    // When the stop fails, the server is not started again and the environment is left untouched.
    if (std::string stopped = StopServer(proto); !stopped.empty()) {
        return stopped;
    }
    ::setenv("OVPN_LAB_SERVER_OPTS", ("--config " + conf).c_str(), 1);
    std::string started = StartServer(proto);
    ::unsetenv("OVPN_LAB_SERVER_OPTS");
    return started;
}

}  // namespace rideze::test
