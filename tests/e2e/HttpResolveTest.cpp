// Host names that do not resolve, through the real resolver: the client runs in a
// network namespace of our own, where `ip netns exec` puts a resolv.conf naming a server on
// the namespace's loopback. The client is this test binary again, started there with
// RIDEZE_HTTP_RESOLVE_CHILD set, which registers the child test below; the parent checks the
// child's verdict and output. Nothing reaches the machine's resolver.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Http.h"
#include "core/HttpObjects.h"
#include "support/AppFixture.h"
#include "support/NetnsFixture.h"

namespace rideze {
namespace {

using test::CommandResult;
using test::RunCommand;
using Clock = std::chrono::steady_clock;

// "<resolve time-out in ms>": the child's resolve time-out; the other time-outs stay.
constexpr char kChildVariable[] = "RIDEZE_HTTP_RESOLVE_CHILD";
constexpr char kChildTest[] = "HttpResolveChild.InNamespace";
constexpr char kUnresolvable[] = "login.rideze.invalid";

// ----- the child, inside the namespace ---------------------------------------------------

class HttpResolveChild : public test::AppFixture {
public:
    void TestBody() override {
        HttpLimits limits;
        limits.resolveTimeoutMs = std::atoi(std::getenv(kChildVariable));

        const QString url =
            QString::fromLatin1(kUnresolvable) + QStringLiteral("/windows/login.php");
        SessionHolder holder;
        QString answer;
        const int posted = PostForm(holder, url, "user=a&pw=b", answer, limits);
        SessionHolder download;
        const int downloaded =
            DownloadFile(download, url, dir.File(QStringLiteral("file")), limits);
        std::printf("POST %d\nDOWNLOAD %d\n", posted, downloaded);
        QByteArray log = dir.Read(QStringLiteral("state/err.log"));
        if (log.startsWith("\xEF\xBB\xBF")) {
            log.remove(0, 3);
        }
        for (const QByteArray& line : log.split('\n')) {
            if (!line.isEmpty()) {
                std::printf("LOG %s\n", line.constData());
            }
        }
        std::fflush(stdout);
        EXPECT_TRUE(answer.isEmpty());
        EXPECT_FALSE(QFile::exists(dir.File(QStringLiteral("file"))));
    }
};

[[maybe_unused]] const bool kChildRegistered = [] {
    if (std::getenv(kChildVariable) != nullptr) {
        ::testing::RegisterTest("HttpResolveChild", "InNamespace", nullptr, nullptr, __FILE__,
                                __LINE__,
                                []() -> test::AppFixture* { return new HttpResolveChild; });
    }
    return true;
}();

// ----- the parent ------------------------------------------------------------------------

std::string SelfPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class HttpResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = test::NetnsUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        ns_ = "rzhttp" + std::to_string(::getpid());
        etcDir_ = QStringLiteral("/etc/netns/") + QString::fromStdString(ns_);
        madeNetnsDir_ = !QFileInfo::exists(QStringLiteral("/etc/netns"));
        ASSERT_TRUE(Run({"ip", "netns", "add", ns_}));
        created_ = true;
        ASSERT_TRUE(Run({"ip", "-n", ns_, "link", "set", "lo", "up"}));
        // `ip netns exec` mounts these over /etc for the child: the resolver asks loopback
        // only, and only files and DNS are consulted for host names.
        ASSERT_TRUE(QDir().mkpath(etcDir_));
        ASSERT_TRUE(WriteEtc(QStringLiteral("resolv.conf"), "nameserver 127.0.0.1\n"));
        ASSERT_TRUE(WriteEtc(QStringLiteral("nsswitch.conf"),
                             "passwd: files\ngroup: files\nhosts: files dns\n"));
    }

    void TearDown() override {
        if (!etcDir_.isEmpty()) {
            QDir(etcDir_).removeRecursively();
            if (madeNetnsDir_) {
                QDir().rmdir(QStringLiteral("/etc/netns"));  // only when empty
            }
        }
        if (created_) {
            RunCommand({"ip", "netns", "del", ns_});
        }
    }

    bool Run(const std::vector<std::string>& argv) {
        const CommandResult result = RunCommand(argv);
        if (result.exitCode != 0) {
            ADD_FAILURE() << argv[0] << " failed: " << result.output;
            return false;
        }
        return true;
    }

    bool WriteEtc(const QString& name, const QByteArray& text) {
        QFile file(etcDir_ + u'/' + name);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }

    // Runs the child test in the namespace with the given resolve time-out.
    CommandResult RunChild(int resolveTimeoutMs) {
        return RunCommand({"ip", "netns", "exec", ns_, "env",
                           std::string(kChildVariable) + "=" + std::to_string(resolveTimeoutMs),
                           SelfPath(), std::string("--gtest_filter=") + kChildTest},
                          30000);
    }

    std::string ns_;
    QString etcDir_;
    bool madeNetnsDir_ = false;
    bool created_ = false;
};

TEST_F(HttpResolveTest, NameThatDoesNotResolveIs12007) {
    // Nothing listens on the namespace's port 53: every query is refused at once.
    const Clock::time_point start = Clock::now();
    const CommandResult child = RunChild(60000);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("POST 12007\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("DOWNLOAD 12007\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("LOG 发送http请求失败\nLOG HTTP Sendrequest Error 错误码：12007\n"),
              std::string::npos)
        << child.output;
    EXPECT_LT(elapsed.count(), 20);
}

TEST_F(HttpResolveTest, NameServerThatNeverAnswersTimesOutWith12002) {
    // A name server on the namespace's loopback that takes every query and answers none.
    int silent = -1;
    {
        test::ScopedNetns inside(ns_);
        ASSERT_TRUE(inside.Error().empty()) << inside.Error();
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    const Clock::time_point start = Clock::now();
    const CommandResult child = RunChild(1000);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(silent);
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("POST 12002\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("DOWNLOAD 12002\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("LOG 发送http请求失败\nLOG HTTP Sendrequest Error 错误码：12002\n"),
              std::string::npos)
        << child.output;
    // Two exchanges of one second each, plus starting the child; the resolver alone would
    // wait 5 s per query.
    EXPECT_LT(elapsed.count(), 4500) << child.output;
}

}  // namespace
}  // namespace rideze
