#include "support/Ikev2Lab.h"

#include <unistd.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Process.h"
#include "support/OpenVpnLab.h"

namespace rideze::test {

namespace {

constexpr int kUpTimeoutMs = 60000;
constexpr int kDownTimeoutMs = 30000;
constexpr int kServerTimeoutMs = 30000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string Ikev2Lab::DefaultSuffix() {
    static std::atomic<int> made{0};
    const int n = made.fetch_add(1);
    const std::string pid = std::to_string(::getpid());
    return n == 0 ? pid : pid + "-" + std::to_string(n);
}

Ikev2Lab::Ikev2Lab(std::string suffix) {
    std::string tmp = (std::filesystem::temp_directory_path() / "rideze-ikelab-XXXXXX").string();
    if (::mkdtemp(tmp.data()) == nullptr) {
        error_ = "cannot create a temporary directory";
        return;
    }
    dir_ = tmp;
    error_ = Run("up", {"up", dir_, suffix}, kUpTimeoutMs);
    if (error_.empty()) {
        env_ = ParseShellAssignments(ReadFile(dir_ + "/lab.env"));
        if (Value("CLIENT_NS").empty()) {
            error_ = "no usable lab.env in " + dir_;
        }
    }
}

Ikev2Lab::~Ikev2Lab() {
    Down();
}

std::string Ikev2Lab::Value(const std::string& key) const {
    const auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
}

std::string Ikev2Lab::StopServer() {
    return Run("stop-server", {"stop-server", dir_}, kServerTimeoutMs);
}

std::string Ikev2Lab::StartServer() {
    return Run("start-server", {"start-server", dir_}, kServerTimeoutMs);
}

std::string Ikev2Lab::Down() {
    if (dir_.empty()) {
        return {};
    }
    const std::string error = Run("down", {"down", dir_}, kDownTimeoutMs);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    return error;
}

std::string Ikev2Lab::Run(const std::string& what, const std::vector<std::string>& args,
                          int timeoutMs) {
    QStringList arguments;
    for (const std::string& arg : args) {
        arguments << QString::fromStdString(arg);
    }
    const RunResult result = RunProgram(QStringLiteral(RIDEZE_IKEV2_LAB), arguments, timeoutMs);
    if (!result.started) {
        return std::string("cannot run ") + RIDEZE_IKEV2_LAB;
    }
    if (result.timedOut || result.exitCode != 0) {
        return "ikev2-lab " + what + " failed (exit " + std::to_string(result.exitCode) +
               (result.timedOut ? ", timed out" : "") + "): " + result.output.toStdString();
    }
    return {};
}

}  // namespace rideze::test
