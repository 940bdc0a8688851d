#include "support/SandboxMounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace rideze::test {

namespace {

// Exit codes of the child besides body's 0 (false) and 1 (true).
constexpr int kNamespaceFailed = 3;

int InChild(const QByteArray& folder, const QByteArray& file, const std::function<bool()>& body) {
    // The folder read-only, then the file bound over itself and made writable again (a bind
    // takes the flags of the mount it comes from).
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0 ||
        ::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, file.constData(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) {
        return kNamespaceFailed;
    }
    return body() ? 1 : 0;
}

}  // namespace

bool InReadOnlyFolder(const QString& folder, const QString& file,
                      const std::function<bool()>& body) {
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray filePath = QFile::encodeName(file);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (child == 0) {
        ::_exit(InChild(folderPath, filePath, body));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        ADD_FAILURE() << "the read-only folder could not be made (status " << status << ")";
        return false;
    }
    return WEXITSTATUS(status) == 1;
}

}  // namespace rideze::test
