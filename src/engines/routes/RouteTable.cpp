/*
 * Keeps runs of the external route tool from overlapping. StartTool holds the mutex while it waits
 * a bounded time for the previous child, starts the new one hidden and keeps it as lastRun_. Add
 * picks the route file by mode, checks that the alternative file exists and appends the device
 * flag. Delete applies the delete file and reports failure to the user. WaitForTool copies the
 * last run under the lock and waits with the lock released.
 */
#include "engines/routes/RouteTable.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/Language.h"
#include "core/Log.h"
#include "engines/ProcessStart.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

namespace {

// The tool applies thousands of routes in well under a second; a run that takes longer than
// this is stuck, and the next one goes ahead rather than leave the tunnel waiting.
constexpr int kPreviousRunWaitMs = 15000;

}  // namespace

int RouteTables::StartTool(const char* file, const char* flags) {
    // The lock is held through both the wait and the start, so two callers on different threads
    // start their runs strictly one after the other.
    std::lock_guard lock(mutex_);
    if (lastRun_) {
        // The result of the wait is ignored: even after the timeout the old run is dropped and the
        // new one starts.
        lastRun_->Wait(kPreviousRunWaitMs);
        lastRun_.reset();
    }
    const QStringList arguments{QStringLiteral("SetRoutes"), QStringLiteral("/STATIC_FILE_NAME"),
                                QString::fromLatin1(file)};
    QStringList words = arguments;
    // The flags are split on spaces with empty pieces skipped. For example, "/A /B" gives the
    // words SetRoutes, /STATIC_FILE_NAME, the file name, /A and /B.
    words += QString::fromLatin1(flags).split(u' ', Qt::SkipEmptyParts);
    // errno is cleared first so that a failed start which sets no errno reports ENOENT instead of
    // a stale value.
    errno = 0;
    auto child = StartHiddenProcess(QString::fromLatin1(kRouteTool), QStringLiteral("route"), words,
                                    -1, -1, -1);
    if (!child) {
        return errno != 0 ? errno : ENOENT;
    }
    lastRun_ = std::move(child);
    return 0;
}

void RouteTables::Add(int mode, const ModalMessage& showModal, const QString& vpnDevice) {
    const char* file = kAddRouteFile;
    QByteArray flags = "/DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK";
    if (mode != 0) {
        // The file is looked for under "route" in the current directory, and only the alternative
        // file is checked.
        if (!QFileInfo::exists(QDir::currentPath() + "/route/" + kChinaRouteFile)) {
            if (showModal) {
                showModal({QStringLiteral("ok"), QStringLiteral("msg_no_route_file"),
                           QString::fromLatin1(kChinaRouteFile)});
            }
            return;
        }
        file = kChinaRouteFile;
        flags = "/DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK";
    }
    if (!vpnDevice.isEmpty()) {
        // The tool checks the name again; it is one word of its command line.
        flags += " /VPN_DEVICE:" + vpnDevice.toLatin1();
    }
    // A failed start is only logged, since Add returns nothing to its caller.
    if (const int error = StartTool(file, flags.constData()); error != 0) {
        WriteLog(QStringLiteral("Add route table error _code") + QString::number(error));
    }
}

bool RouteTables::Delete() {
    const int error = StartTool(kDeleteRouteFile, "/DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK");
    if (error == 0) {
        return true;
    }
    WriteLog(QStringLiteral("delete route table error _code") + QString::number(error));
    platform::messageBox().Show(Lang("str_deleteroutefail"));
    return false;
}

bool RouteTables::WaitForTool(int timeoutMs) {
    std::shared_ptr<ChildProcess> last;
    {
        std::lock_guard lock(mutex_);
        last = lastRun_;
    }
    // True when no run was ever started, or when the last run ended within `timeoutMs`. Because
    // the lock is released before waiting, StartTool can still take the mutex meanwhile.
    return !last || last->Wait(timeoutMs).has_value();
}

}  // namespace rideze
