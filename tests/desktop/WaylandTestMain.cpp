// Entry of the Wayland suite: a Weston of its own on the headless backend, in a runtime folder
// of its own, and one QApplication on Qt's Wayland platform connected to it. Every warning Qt
// or the client prints is kept, so the tests can ask that nothing warned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QStandardPaths>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "WaylandSession.h"
#include "ui/toolkit/UIWeb.h"

namespace rideze::test {

namespace {

WaylandSession g_session;
QtMessageHandler g_previousHandler = nullptr;

void KeepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) {
        g_session.AddWarning(text);
    }
    if (g_previousHandler != nullptr) {
        g_previousHandler(type, context, text);
    }
}

bool Listing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

WaylandSession& Session() {
    return g_session;
}

void WaylandSession::AddWarning(const QString& text) {
    std::lock_guard lock(mutex_);
    warnings_.append(text);
}

QStringList WaylandSession::TakeWarnings() {
    std::lock_guard lock(mutex_);
    QStringList out;
    out.swap(warnings_);
    return out;
}

bool WaylandSession::Start() {
    if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()) {
        why_ = "weston is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    char dirTemplate[] = "/tmp/rideze-wayland-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        why_ = "no runtime folder";
        return false;
    }
    runtimeDir_ = dirTemplate;
    ::chmod(runtimeDir_.c_str(), 0700);
    const std::string socket = "rideze-" + std::to_string(::getpid());
    std::vector<std::string> args = {"weston",        "--backend=headless-backend.so",
                                     "--use-pixman",  "--socket=" + socket,
                                     "--idle-time=0", "--width=1280",
                                     "--height=1024", "--log=" + runtimeDir_ + "/weston.log"};
    if (std::getenv("RIDEZE_WAYLAND_SHOTS") != nullptr) {
        args.emplace_back("--debug");  // lets weston-screenshooter take pictures
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    weston_ = ::fork();
    if (weston_ == 0) {
        // Weston and the clients it starts form a group of their own that ends with the suite,
        // however the suite ends.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp("weston", argv.data());
        ::_exit(127);
    }
    if (weston_ < 0) {
        why_ = "weston did not start";
        return false;
    }
    const std::filesystem::path socketPath = std::filesystem::path(runtimeDir_) / socket;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socketPath)) {
        int status = 0;
        if (::waitpid(weston_, &status, WNOHANG) == weston_) {
            weston_ = -1;
            why_ = "weston ended at start (see its log)";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            why_ = "weston made no socket in 20 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    // The decorations are the client's own (frameless windows); none from a plugin.
    ::setenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1", 1);
    running_ = true;
    return true;
}

void WaylandSession::Stop() {
    if (weston_ > 0) {
        ::kill(-weston_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(weston_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-weston_, SIGKILL);
                ::waitpid(weston_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        weston_ = -1;
    }
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

}  // namespace rideze::test

// Wayland's and the graphics stack's own allocations live as long as the process and are freed
// by nobody; they are not the client's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libwayland-client\nleak:libEGL\nleak:libEGL_mesa\nleak:libgallium\n"
           "leak:libGLX\nleak:libdrm\nleak:libxkbcommon\nleak:libfontconfig\n";
}

int main(int argc, char** argv) {
    using rideze::test::g_session;
    ::testing::InitGoogleTest(&argc, argv);
    if (rideze::test::Listing(argc, argv)) {
        return RUN_ALL_TESTS();
    }
    if (!g_session.Start()) {
        g_session.Stop();
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    rideze::PrepareWebEngine();
    int result = 0;
    {
        QApplication app(argc, argv);
        rideze::test::g_previousHandler = qInstallMessageHandler(rideze::test::KeepWarnings);
        result = RUN_ALL_TESTS();
        qInstallMessageHandler(rideze::test::g_previousHandler);
    }
    g_session.Stop();
    return result;
}
