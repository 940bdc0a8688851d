// The version check over real HTTP: cpp-httplib servers on 127.0.0.1, the program's own
// downloader, short time-outs for the slow answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "UpdateTestSupport.h"
#include "core/HttpObjects.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using namespace test;  // the version file builders

// What the server does with one path.
struct Behaviour {
    int status = 200;
    std::string body;
    int delayMs = 0;
};

// A loopback server whose answers the test sets per path; counts the requests.
class VersionServer {
public:
    VersionServer() {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            Behaviour b{404, "not here", 0};
            {
                const std::lock_guard lock(mutex_);
                ++hits_[req.path];
                if (auto it = paths_.find(req.path); it != paths_.end()) {
                    b = it->second;
                }
            }
            if (b.delayMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
            }
            res.status = b.status;
            res.set_content(b.body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound and listening already: early requests wait in the backlog.
    }
    ~VersionServer() {
        server_.stop();
        thread_.join();
    }
    void Set(const std::string& path, Behaviour b) {
        const std::lock_guard lock(mutex_);
        paths_[path] = std::move(b);
    }
    // `body` at `path` and its signature by the demo key at `path` + ".sig".
    void SetSigned(const std::string& path, const QByteArray& body) {
        const QByteArray signature = SignedByDemoKey(body);
        Set(path, {200, body.toStdString(), 0});
        Set(path + ".sig", {200, signature.toStdString(), 0});
    }
    int Hits(const std::string& path) {
        const std::lock_guard lock(mutex_);
        return hits_[path];
    }
    QString Url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:") + QString::number(port_) + path;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Behaviour> paths_;
    std::map<std::string, int> hits_;
};

// A loopback port with nobody listening: connections are refused.
int RefusingPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class UpdateHttpTest : public AppFixture {
protected:
    static HttpLimits ShortLimits() {
        HttpLimits limits;
        limits.connectTimeoutMs = 1000;
        limits.sendTimeoutMs = 1000;
        limits.receiveTimeoutMs = 400;
        return limits;
    }
    int Run() {
        std::atomic<int> state{0};
        return VersionCheck(HttpDownloader(ShortLimits())).Run(state);
    }
    // A file of the user's state folder.
    QStringList Section(const char* file, const char* section) const {
        int count = 0;
        const QString block = platform::profile().ReadSection(QString::fromLatin1(section), 32767,
                                                              count, dir.File("state/") + file);
        return block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    }

    VersionServer server;
};

TEST_F(UpdateHttpTest, RefusedFirstAddressThenTheSecondAndTheWorkListForTheUpdater) {
    const QString refused = QStringLiteral("http://127.0.0.1:") + QString::number(RefusingPort()) +
                            QStringLiteral("/version.ini");
    const QString versionUrl = server.Url("/windows/version.ini");
    const QByteArray installed = LocalFile(
        {{"skin.dll", "1"}, {"bg.dll", "1"}, {"QexUpdate.exe", "1"}}, refused + ";" + versionUrl);
    dir.Write("config/version.ini", installed);
    dir.Write("skin.dll", "old skin");
    dir.Write("bg.dll", "old bg");
    dir.Write("rideze-update", "old updater");
    server.SetSigned("/windows/version.ini",
                     RemoteFile({{"skin.dll", "2"}, {"bg.dll", "1"}, {"QexUpdate.exe", "2"}},
                                server.Url("/windows/soft")));

    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    const QString log = QString::fromUtf8(dir.Read("state/err.log"));
    EXPECT_TRUE(log.contains("下载version " + refused));
    EXPECT_TRUE(log.contains("下载version " + versionUrl));
    EXPECT_EQ(Section("update.ini", "UPDATE"), (QStringList{"QexUpdate.exe=2", "skin.dll=2"}));
    EXPECT_EQ(Section("update.ini", "URL"),
              QStringList{"downloadURL=" + EncodeUrlValue(server.Url("/windows/soft"))});
    // The files themselves are the updater's to fetch; the client's directory stays.
    EXPECT_EQ(server.Hits("/windows/soft/skin.dll"), 0);
    EXPECT_EQ(dir.Read("skin.dll"), "old skin");
    EXPECT_EQ(dir.Read("rideze-update"), "old updater");
    EXPECT_EQ(dir.Read("config/version.ini"), installed);
    EXPECT_TRUE(QDir(dir.File("state")).entryList({"*.download"}, QDir::Files).isEmpty());
}

TEST_F(UpdateHttpTest, UnusableVersionAnswersFailTheCheck) {
    const struct {
        const char* what;
        Behaviour answer;
    } cases[] = {
        {"not found", {404, "missing", 0}},
        {"server error", {500, "oops", 0}},
        {"slow server", {200, "[URL]\n", 1200}},
        {"binary body", {200, std::string("\x00\xff\x10[URL]\x00=\x81", 11), 0}},
        {"empty body", {200, "", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray local = LocalFile({{"a.dat", "1"}}, server.Url("/windows/version.ini"));
        dir.Write("config/version.ini", local);
        server.Set("/windows/version.ini", c.answer);
        // Signed, so that what fails the check is the file itself.
        server.Set(
            "/windows/version.ini.sig",
            {200, SignedByDemoKey(QByteArray::fromStdString(c.answer.body)).toStdString(), 0});
        EXPECT_EQ(Run(), kUpdateFailed);
        EXPECT_EQ(dir.Read("config/version.ini"), local);
        EXPECT_FALSE(QFile::exists(dir.File("state/version.ini")));
        EXPECT_FALSE(QFile::exists(dir.File("state/temp_version.ini")));
        EXPECT_FALSE(QFile::exists(dir.File("state/update.ini")));
        EXPECT_TRUE(QDir(dir.File("state")).entryList({"*.download"}, QDir::Files).isEmpty());
    }
}

TEST_F(UpdateHttpTest, AnUnsignedAnswerIsSkippedASignedOneTaken) {
    const QString versionUrl = server.Url("/windows/version.php");
    const QByteArray local = LocalFile({{"rideze.exe", "1"}}, versionUrl);
    dir.Write("config/version.ini", local);
    const QByteArray remote = RemoteFile({{"rideze.exe", "2"}}, server.Url("/windows/soft"));
    server.Set("/windows/version.php", {200, remote.toStdString(), 0});

    EXPECT_EQ(Run(), kUpdateDone);
    EXPECT_EQ(server.Hits("/windows/version.php.sig"), 1);
    EXPECT_TRUE(QString::fromUtf8(dir.Read("state/err.log"))
                    .contains("update skipped: version file signature missing"));
    EXPECT_FALSE(QFile::exists(dir.File("state/update.ini")));
    EXPECT_FALSE(QFile::exists(dir.File("state/version.ini")));

    server.SetSigned("/windows/version.php", remote);
    EXPECT_EQ(Run(), kUpdateNeedsUpdater);
    EXPECT_EQ(Section("update.ini", "UPDATE"), QStringList{"rideze.exe=2"});
    EXPECT_EQ(dir.Read("state/temp_version.ini.sig"), SignedByDemoKey(remote));
}

}  // namespace
}  // namespace rideze
