// The session bus address the window program takes when none is given: the user's own bus
// where one listens, else none at all, never one that libdbus would start.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cstring>

#include "platform/linux/SessionBus.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// A listening socket at `path`; -1 when it cannot be made.
int ListenAt(const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return -1;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SessionBusTest, TheUsersOwnBusOrNoneAtAll) {
    test::TempDir dir;
    // A folder whose name needs the address's escapes.
    const QByteArray withBus = QFile::encodeName(dir.File("run a,b=c"));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(withBus)));
    const int bus = ListenAt(withBus + "/bus");
    ASSERT_GE(bus, 0);
    const QByteArray plainFile = QFile::encodeName(dir.File("plain"));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(plainFile)));
    dir.Write("plain/bus", "not a socket");

    const struct {
        const char* what;
        QByteArray runtimeDir;
        unsigned uid;
        QByteArray address;
    } cases[] = {
        {"the user's bus", withBus, ::geteuid(),
         "unix:path=" + QFile::encodeName(dir.File("run%20a%2cb%3dc/bus"))},
        {"another user's socket", withBus, ::geteuid() + 1, "disabled:"},
        {"a file that is no socket", plainFile, ::geteuid(), "disabled:"},
        {"no bus there", QFile::encodeName(dir.Path()), ::geteuid(), "disabled:"},
        {"no runtime folder", {}, ::geteuid(), "disabled:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SessionBusAddressWithoutVariable(c.runtimeDir, c.uid), c.address);
    }
    ::close(bus);
}

}  // namespace
}  // namespace rideze
