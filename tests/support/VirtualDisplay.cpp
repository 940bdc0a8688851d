#include "support/VirtualDisplay.h"

#include <signal.h>

#include <QFile>
#include <QStringList>

#include "platform/Process.h"
#include "support/AccountServiceProcess.h"

namespace rideze::test {

namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr int kStartWaitMs = 20000;

}  // namespace

VirtualDisplay::~VirtualDisplay() {
    if (server_ && server_->IsRunning()) {
        server_->Signal(SIGTERM);
        if (!server_->Wait(5000)) {
            server_->Terminate();
            server_->Wait(5000);
        }
    }
}

bool VirtualDisplay::Installed() {
    return QFile::exists(QLatin1String(kXvfb));
}

bool VirtualDisplay::Start() {
    PipeFds ready;
    if (!MakePipe(ready)) {
        error_ = "no pipe";
        return false;
    }
    // Xvfb writes its display number once it takes connections; it gets SIGKILL when the test
    // process dies (the thread that starts it must live as long as it: the test's).
    SpawnRequest request;
    request.program = QStringLiteral("/usr/bin/setpriv");
    request.arguments = {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"),
                         QLatin1String(kXvfb),          QStringLiteral("-displayfd"),
                         QStringLiteral("1"),           QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"),         QStringLiteral("-screen"),
                         QStringLiteral("0"),           QStringLiteral("1024x768x24")};
    request.stdoutFd = ready.writeFd;
    server_ = SpawnProcess(request);
    CloseFd(ready.writeFd);
    const std::string number = server_ ? ReadLineFrom(ready.readFd, kStartWaitMs) : std::string();
    CloseFd(ready.readFd);
    if (number.empty()) {
        error_ = "Xvfb did not start";
        return false;
    }
    name_ = QStringLiteral(":") + QString::fromStdString(number);
    return true;
}

}  // namespace rideze::test
