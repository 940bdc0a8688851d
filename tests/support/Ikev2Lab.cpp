#include "support/Ikev2Lab.h"

namespace rideze::test {

namespace {
constexpr int kServerTimeoutMs = 30000;
}  // namespace

Ikev2Lab::Ikev2Lab(const std::string& suffix) : ScriptLab(RIDEZE_IKEV2_LAB, "ikev2-lab", suffix) {}

std::string Ikev2Lab::StopServer() {
    return Run("stop-server", {"stop-server", Dir()}, kServerTimeoutMs);
}

std::string Ikev2Lab::StartServer() {
    return Run("start-server", {"start-server", Dir()}, kServerTimeoutMs);
}

}  // namespace rideze::test
