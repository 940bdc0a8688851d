// Linked into every test binary: before main runs, the process gets XDG folders of its own in
// a fresh temporary directory, so that no code path of a test (a log line written outside a
// fixture, a program started without its own folders) can reach the home of whoever runs the
// tests. The fixtures point the folders of the code under test elsewhere again; this is only
// the floor under them. The directory goes when the process ends.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

class TestHome {
public:
    TestHome() {
        if (!home_.isValid()) {
            return;
        }
        const QByteArray root = QFile::encodeName(home_.path());
        for (const char* name : {"config", "state", "cache", "data", "run"}) {
            ::mkdir((root + '/' + name).constData(), S_IRWXU);
        }
        ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
        ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").constData(), 1);
        // Nor the session bus of whoever runs them, with that user's keyring: a test that
        // needs a session bus starts one of its own.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    ~TestHome() {
        // A forked child that ends through exit() leaves the folders to the test process.
        home_.setAutoRemove(::getpid() == owner_);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

private:
    const pid_t owner_ = ::getpid();
    QTemporaryDir home_{QDir::tempPath() + QStringLiteral("/rideze-test-home.XXXXXX")};
};

const TestHome testHome;

}  // namespace
