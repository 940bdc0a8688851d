/*
 * Forwards the lab's server stop and start to the lab script through ScriptLab's Run, each with a
 * 30-second limit, and reads charon's pid file to tell whether a live charon already holds this
 * machine.
 */
#include "support/Ikev2Lab.h"

#include <signal.h>

#include <QFile>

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

std::string OtherCharonRunning() {
    QFile pidFile(QStringLiteral("/run/charon.pid"));
    if (!pidFile.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Reads at most 64 bytes; a file that holds no number gives 0, which counts as nothing
    // running.
    const int pid = pidFile.read(64).trimmed().toInt();
    // Signal 0 only probes, so a stale pid file whose process is gone makes kill fail and yields
    // empty.
    if (pid <= 0 || ::kill(pid, 0) != 0) {
        return {};
    }
    return "another charon runs on this machine (/run/charon.pid names pid " + std::to_string(pid) +
           "); the service's would not start beside it";
}

}  // namespace rideze::test
