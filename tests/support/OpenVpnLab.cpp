#include "support/OpenVpnLab.h"

#include <cstdlib>

namespace rideze::test {

namespace {
constexpr int kServerTimeoutMs = 30000;
}  // namespace

OpenVpnLab::OpenVpnLab(const std::string& suffix)
    : ScriptLab(RIDEZE_OVPN_LAB, "ovpn-lab", suffix) {}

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

}  // namespace rideze::test
