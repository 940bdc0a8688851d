#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "core/Language.h"
#include "core/Workspace.h"
#include "engines/ipsec/IpsecClient.h"
#include "platform/fake/FakeExternalWindow.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"

namespace rideze {
namespace {

using W = FakeExternalWindow;

constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";
const QString kSessionEnd =
    QStringLiteral("session terminated by user\ntunnel disabled\ndetached from key daemon\n");

// A thread-safe list of what happened outside the engine, in order.
class Journal {
public:
    void Add(const QString& entry) {
        std::lock_guard lock(mutex_);
        entries_.append(QString(entry.constData(), entry.size()));
    }
    QStringList Entries() const {
        std::lock_guard lock(mutex_);
        QStringList out;
        for (const QString& e : entries_) {
            out.append(QString(e.constData(), e.size()));
        }
        return out;
    }
    bool Has(const QString& entry) const { return Entries().contains(entry); }

private:
    mutable std::mutex mutex_;
    QStringList entries_;
};

class RecordingDialler final : public TunnelEngine {
public:
    explicit RecordingDialler(Journal& journal) : journal_(journal) {}
    // When set, each dial first notes whether this file (the imported CA) is in place.
    QString caFile;
    void Start(const ConnectionRequest& request) override {
        if (std::this_thread::get_id() == owner_) {
            dialsOnOwnerThread_.fetch_add(1);
        }
        if (!caFile.isEmpty()) {
            journal_.Add(QFile::exists(caFile) ? QStringLiteral("CA in place")
                                               : QStringLiteral("no CA"));
        }
        journal_.Add(
            QStringLiteral("dial %1 %2").arg(WireValue(request.protocol)).arg(request.address));
    }
    void Stop() override { journal_.Add(QStringLiteral("hang up")); }
    void Abort() override { journal_.Add(QStringLiteral("abort")); }
    int DialsOnOwnerThread() const { return dialsOnOwnerThread_.load(); }

private:
    Journal& journal_;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<int> dialsOnOwnerThread_{0};
};

class RecordedProgram final : public StartedProgram {
public:
    RecordedProgram(Journal& journal, QString name) : journal_(journal), name_(std::move(name)) {}
    void Terminate(unsigned exitCode) override {
        journal_.Add(QStringLiteral("end %1 %2").arg(name_).arg(exitCode));
    }

private:
    Journal& journal_;
    QString name_;
};

// The engine between a recording dialler, a fake external client window, recorded program
// starts and route tables, in a workspace whose IPsec directory holds the site template and
// the CA. The system reports version 5 (the older path) unless a test says otherwise.
class IpsecClientTest : public test::AppFixture {
protected:
    IpsecClientTest() {
        WriteLanguage("eng",
                      "str_config_miss=CONFIG MISSING\n"
                      "str_server_miss=SERVER MISSING\n"
                      "str_authentication_error=AUTH ERROR\n"
                      "str_unknow_error=UNKNOWN ERROR\n"
                      "msg_no_route_file=The file # is missing.\n");
        SelectLanguage("eng");
        LoadLanguageTable();
        os.major = 5;
        dir.Write("ipsec/config/sites/template.ipsec", "n:string:name:#\nn:global:port:500\n#");
        dir.Write("ipsec/ca.crt", kPem);
        for (const char* piece : {"charon", "swanctl"}) {
            const QString path = dir.Write(QStringLiteral("strongswan/") + piece, "#!/bin/sh\n");
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
        for (const char* plugin : {"eap-mschapv2", "kernel-libipsec", "vici"}) {
            dir.Write(QStringLiteral("strongswan/plugins/libstrongswan-%1.so").arg(plugin), "");
        }
        request.address = "198.51.100.7";
        request.protocol = Protocol::Ipsec;
        request.routeMode = kRouteGlobal;
        request.user = "alice";
        request.password = "s3cret";
    }

    ~IpsecClientTest() override { client.reset(); }

    // The engine ends the connection program after it reported the attempt's end, on its
    // worker: the last thing it does.
    bool ConnectionProgramEnded() {
        return test::Eventually(
            [this] { return journal.Entries().last() == QLatin1String("end ipsecc.exe 4"); });
    }

    IpsecEnvironment Environment() {
        IpsecEnvironment e{dialler};
        e.caDir = dir.File("dialup/ca");
        e.ipsecDir = dir.File("ipsec/");
        e.window = &window;
        e.startProgram = [this](const QString& program, const QString& parameters,
                                ProgramShow show) -> std::shared_ptr<StartedProgram> {
            const QString name = QFileInfo(program).fileName();
            journal.Add(QStringLiteral("start %1|%2|%3")
                            .arg(program, parameters,
                                 show == ProgramShow::Hidden ? "hidden" : "minimised"));
            if (failingStart == name) {
                return nullptr;
            }
            return std::make_shared<RecordedProgram>(journal, name);
        };
        e.drivers.charon = dir.File("strongswan/charon");
        e.drivers.swanctl = dir.File("strongswan/swanctl");
        e.drivers.pluginDir = dir.File("strongswan/plugins");
        e.addRouteTable = [this](int mode) {
            journal.Add(QStringLiteral("add routes %1").arg(mode));
        };
        e.deleteRouteTable = [this] { journal.Add(QStringLiteral("delete routes")); };
        e.pollIntervalMs = 5;
        e.disconnectWaitMs = 60000;
        return e;
    }

    void Make() { Make(Environment()); }
    void Make(IpsecEnvironment e) { client = std::make_unique<IpsecClient>(reports, std::move(e)); }

    // Starts an attempt on the older path and waits for the connection program's start.
    void StartOlder() {
        Make();
        client->Start(request);
        ASSERT_TRUE(test::Eventually([this] { return reports.Has("status:str_connecting"); }));
    }

    // Waits until the engine has read the log `passes` more times.
    void WaitForPasses(int passes = 3) {
        const int seen = window.LogReads();
        ASSERT_TRUE(test::Eventually([&] { return window.LogReads() >= seen + passes; }));
    }

    void WaitForEnd() {
        ASSERT_TRUE(test::Eventually([this] { return reports.Ended(); }));
    }

    // The external client's window as it shows a connected session.
    void ShowConnected() {
        window.Open();
        window.SetLog("config loaded\ntunnel enabled\n");
        window.SetCaption("Disconnect");
    }

    QStringList Starts() const {
        QStringList out;
        for (const QString& e : journal.Entries()) {
            if (e.startsWith("start ")) {
                out.append(e);
            }
        }
        return out;
    }

    QString ImportedCa() const { return dir.File("dialup/ca/rideze-ipsec-ca.crt"); }

    Journal journal;
    RecordingDialler dialler{journal};
    FakeExternalWindow window;
    test::EngineRecorder reports;
    ConnectionRequest request;
    QString failingStart;
    std::unique_ptr<IpsecClient> client;
};

// ---- The modern path --------------------------------------------------------------------------

TEST_F(IpsecClientTest, ThePathFollowsTheSystemVersion) {
    const struct {
        std::optional<int> major;
        bool modern;
    } cases[] = {{10, true}, {6, true}, {5, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major.value_or(-1));
        os.major = c.major;
        Make();
        EXPECT_EQ(client->ModernPath(), c.modern);
        client.reset();
    }
}

TEST_F(IpsecClientTest, ModernPathImportsTheCaAndDialsOnItsWorkerAtEveryStart) {
    os.major = 10;
    dialler.caFile = ImportedCa();
    Make();
    EXPECT_FALSE(QFile::exists(ImportedCa())) << "imported only when a start needs it";
    const QString dial = QStringLiteral("dial 6 198.51.100.7");
    const auto dials = [&] { return journal.Entries().count(dial); };

    request.protocol = Protocol::None;
    client->Start(request);
    ASSERT_TRUE(test::Eventually([&] { return dials() == 1; }));
    EXPECT_EQ(dir.Read("dialup/ca/rideze-ipsec-ca.crt"), QByteArray(kPem));
    EXPECT_EQ(dir.Mode("dialup/ca/rideze-ipsec-ca.crt"), 0644);
    client->Stop();

    // The settings' removal tool takes the CA away while the service runs on.
    UninstallIpsecDrivers([](const QString&) {},
                          IpsecFiles{dir.File("dialup/ca"), dir.File("dialup/ipsec")});
    ASSERT_FALSE(QFile::exists(ImportedCa()));
    client->Start(request);
    ASSERT_TRUE(test::Eventually([&] { return dials() == 2; }));
    EXPECT_EQ(journal.Entries(),
              (QStringList{"CA in place", dial, "hang up", "CA in place", dial}));
    EXPECT_EQ(dir.Read("dialup/ca/rideze-ipsec-ca.crt"), QByteArray(kPem));
    EXPECT_EQ(dialler.DialsOnOwnerThread(), 0);

    // A copy in place is left as it is; a changed CA replaces it.
    const auto inode = [this] {
        struct stat st {};
        return ::stat(QFile::encodeName(ImportedCa()).constData(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    client->Start(request);
    ASSERT_TRUE(test::Eventually([&] { return dials() == 3; }));
    EXPECT_EQ(inode(), before);
    const QByteArray renewed = "-----BEGIN CERTIFICATE-----\nMIIBnew\n-----END CERTIFICATE-----\n";
    dir.Write("ipsec/ca.crt", renewed);
    client->Start(request);
    ASSERT_TRUE(test::Eventually([&] { return dials() == 4; }));
    EXPECT_EQ(dir.Read("dialup/ca/rideze-ipsec-ca.crt"), renewed);

    // The external client is never started or looked at, and no credentials reach a command
    // line.
    EXPECT_TRUE(Starts().isEmpty());
    EXPECT_EQ(window.Minimises(), 0);
    EXPECT_EQ(window.LogReads(), 0);
    EXPECT_TRUE(reports.Events().isEmpty()) << "the dialler reports";
}

TEST_F(IpsecClientTest, OnlyACertificateIsImported) {
    os.major = 10;
    const struct {
        const char* name;
        QByteArray content;  // empty: no file
    } cases[] = {
        {"no CA in the IPsec directory", {}},
        {"a private key",
         "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"
         "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n"},
        {"not PEM", "hello\n"},
        {"too large", QByteArray(kPem) + QByteArray(70000, 'A')},
    };
    int dials = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.File("ipsec/ca.crt"));
        QFile::remove(dir.File("state/err.log"));
        if (!c.content.isEmpty()) {
            dir.Write("ipsec/ca.crt", c.content);
        }
        Make();
        client->Start(request);
        // The dial goes on: its own failure tells the user about the certificate.
        ++dials;
        ASSERT_TRUE(test::Eventually(
            [&] { return journal.Entries().count("dial 6 198.51.100.7") == dials; }));
        EXPECT_FALSE(QFile::exists(ImportedCa()));
        EXPECT_TRUE(dir.Read("state/err.log").contains("was not imported"));
        client.reset();
    }
}

// ---- The older path: preparation ------------------------------------------------------------

TEST_F(IpsecClientTest, OlderPathStartsTheClientWithTheSiteAndTheCredentials) {
    request.routeMode = kRouteAbroad;
    StartOlder();
    const QString ipsec = dir.File("ipsec/");
    EXPECT_EQ(Starts(),
              (QStringList{
                  "start regedit.exe|/s \"" + ipsec + "ipsecc.reg\"|hidden",
                  "start " + ipsec + "iked.exe||hidden",
                  "start " + ipsec + "ipsecd.exe||hidden",
                  "start " + ipsec + "ipsecc.exe| -r client.ipsec  -u alice -p s3cret -a|minimised",
              }));
    EXPECT_TRUE(journal.Has("add routes 0"));
    // Only the first "#" is the server; nothing is added at the end.
    EXPECT_EQ(dir.Read("ipsec/config/sites/client.ipsec"),
              "n:string:name:198.51.100.7\nn:global:port:500\n#");
    EXPECT_FALSE(QFile::exists(ImportedCa())) << "the older path imports no CA";
    EXPECT_TRUE(reports.Events().startsWith("status:str_connecting"))
        << "the strongSwan pieces are there: nothing to install";
}

TEST_F(IpsecClientTest, CredentialsThatWouldSplitTheCommandLineAreNotPassed) {
    for (const QByteArray& password : {QByteArray("two words"), QByteArray("quo\"te"),
                                       QByteArray("line\nbreak"), QByteArray()}) {
        SCOPED_TRACE(password.toStdString());
        reports.Clear();
        request.password = password;
        Make();
        client->Start(request);
        WaitForEnd();
        EXPECT_EQ(reports.Events().last(), "failed:AUTH ERROR");
        for (const QString& start : Starts()) {
            EXPECT_FALSE(start.contains("ipsecc.exe")) << start.toStdString();
        }
        client.reset();
    }
}

TEST_F(IpsecClientTest, MissingStrongSwanPiecesAreReportedBeforeTheDaemonsStart) {
    QFile::remove(dir.File("strongswan/plugins/libstrongswan-vici.so"));
    StartOlder();
    const QStringList events = reports.Events();
    EXPECT_EQ(events.mid(0, 3), (QStringList{"status:str_tap_installing", "status:str_tap_failed",
                                             "status:str_connecting"}));
    EXPECT_TRUE(dir.Read("state/err.log").contains("strongswan-swanctl"));
}

TEST_F(IpsecClientTest, ADaemonThatDidNotStartEndsTheAttempt) {
    for (const char* daemon : {"iked.exe", "ipsecd.exe"}) {
        SCOPED_TRACE(daemon);
        reports.Clear();
        failingStart = daemon;
        Make();
        client->Start(request);
        WaitForEnd();
        EXPECT_EQ(reports.Events().last(), "failed:SERVER MISSING");
        client.reset();
    }
}

TEST_F(IpsecClientTest, AMissingSiteTemplateIsShownAndTheClientStillStarts) {
    QFile::remove(dir.File("ipsec/config/sites/template.ipsec"));
    StartOlder();
    EXPECT_EQ(messageBox.shown(), QStringList{"The file ipsec.cfg is missing."});
    EXPECT_TRUE(Starts().last().contains("ipsecc.exe"));
}

TEST_F(IpsecClientTest, ASiteThatCannotBeWrittenEndsTheAttemptBeforeTheClientStarts) {
    // A folder where the site file should be.
    QDir().mkpath(dir.File("ipsec/config/sites/client.ipsec/x"));
    request.routeMode = kRouteAbroad;
    Make();
    client->Start(request);
    WaitForEnd();
    EXPECT_EQ(reports.Events(), (QStringList{"status:str_openfile_failed", "ended:0"}));
    EXPECT_TRUE(journal.Has("delete routes")) << "the table of mode 0 comes off again";
    EXPECT_FALSE(Starts().last().contains("ipsecc.exe"));
}

// ---- The older path: watching the window -----------------------------------------------------

TEST_F(IpsecClientTest, TheLogDecidesHowAnAttemptFails) {
    const struct {
        const char* log;
        const char* failure;
    } cases[] = {
        {"loading site\nfailed to load site configuration\n", "CONFIG MISSING"},
        {"failed to attach to key daemon\n", "SERVER MISSING"},
        {"user authentication error\n", "AUTH ERROR"},
        {"peer went away\ndetached from key daemon\n", "UNKNOWN ERROR"},
        // The first row of the table that matches decides, whatever the order in the log.
        {"user authentication error\nfailed to load\n", "CONFIG MISSING"},
        {"detached from key daemon\nsession terminated by user\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        reports.Clear();
        window.Close();
        StartOlder();
        window.Open();
        window.SetCaption("Connect");
        window.SetLog(QString::fromLatin1(c.log));
        WaitForEnd();
        EXPECT_EQ(reports.Events().last(), QStringLiteral("failed:") + c.failure);
        EXPECT_EQ(window.Events().last(), "click close");
        EXPECT_TRUE(ConnectionProgramEnded()) << journal.Entries().join(" | ").toStdString();
        client.reset();
    }
}

TEST_F(IpsecClientTest, OnlyTheFirst1024CharactersOfTheLogCount) {
    const struct {
        int padding;
        bool seen;
    } cases[] = {{1010, true}, {1011, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding);
        reports.Clear();
        StartOlder();
        window.Open();
        window.SetLog(QString(c.padding, u'x') + "failed to load");
        if (c.seen) {
            WaitForEnd();
            EXPECT_EQ(reports.Events().last(), "failed:CONFIG MISSING");
        } else {
            WaitForPasses();
            EXPECT_FALSE(reports.Ended()) << reports.Events().join(", ").toStdString();
            window.SetLog("failed to load");
            WaitForEnd();
        }
        client.reset();
    }
}

TEST_F(IpsecClientTest, TheWindowIsMinimisedOnEveryPass) {
    StartOlder();
    window.Open();
    const int before = window.Minimises();
    WaitForPasses(3);
    EXPECT_GE(window.Minimises(), before + 2);
}

TEST_F(IpsecClientTest, AStopBeforeTheClientIsUpFailsQuietlyAndEndsTheProgram) {
    request.routeMode = kRouteAbroad;
    StartOlder();
    window.Open();
    window.SetCaption("Connect");
    WaitForPasses();
    client->Stop();
    WaitForEnd();
    EXPECT_EQ(reports.Events().last(), "failed:");
    EXPECT_EQ(window.Events(), QStringList{"click close"});
    EXPECT_TRUE(journal.Has("delete routes"));
    EXPECT_TRUE(ConnectionProgramEnded()) << journal.Entries().join(" | ").toStdString();
    // The worker has stopped reading the window.
    const int reads = window.LogReads();
    client.reset();
    EXPECT_EQ(window.LogReads(), reads);
    EXPECT_FALSE(journal.Has("end iked.exe 4")) << "the daemons are left running";
}

TEST_F(IpsecClientTest, ConnectedOnceWhileTheButtonReadsDisconnect) {
    request.routeMode = kRouteSpecified;
    StartOlder();
    ShowConnected();
    ASSERT_TRUE(test::Eventually([this] { return reports.Has("connected"); }));
    WaitForPasses();
    EXPECT_EQ(reports.Events(),
              (QStringList{"status:str_connecting", "status:str_connect_ok", "connected"}));
    EXPECT_TRUE(reports.TunnelAddress().isEmpty());
    EXPECT_EQ(journal.Entries().filter("add routes").join(","), "add routes 2");
}

TEST_F(IpsecClientTest, TheDisconnectWaitsForTheEndOfTheSession) {
    StartOlder();
    ShowConnected();
    ASSERT_TRUE(test::Eventually([this] { return reports.Has("connected"); }));
    // The program logs the end of the session in two steps after the click.
    window.OnConnectClick([](W& w) {
        w.AppendLog("session terminated by user\ntunnel disabled\n");
        w.SetCaption("Connect");
    });
    client->Stop();
    ASSERT_TRUE(test::Eventually([this] { return window.Events().contains("click connect"); }));
    WaitForPasses();
    EXPECT_EQ(window.Events(), QStringList{"click connect"}) << "still waiting";
    EXPECT_FALSE(reports.Ended());
    window.AppendLog("detached from key daemon\n");
    WaitForEnd();
    EXPECT_EQ(reports.Events().mid(3), (QStringList{"status:str_disconnecing", "ended:1"}));
    EXPECT_EQ(window.Events(), (QStringList{"click connect", "click close"}));
    EXPECT_TRUE(ConnectionProgramEnded()) << journal.Entries().join(" | ").toStdString();
}

TEST_F(IpsecClientTest, TheDisconnectGivesUpWaitingAfterItsBound) {
    IpsecEnvironment e = Environment();
    e.disconnectWaitMs = 50;
    Make(std::move(e));
    client->Start(request);
    ShowConnected();
    ASSERT_TRUE(test::Eventually([this] { return reports.Has("connected"); }));
    window.OnConnectClick([](W& w) { w.SetCaption("Connect"); });  // never logs the end
    client->Stop();
    WaitForEnd();
    EXPECT_EQ(reports.Events().last(), "ended:1");
    EXPECT_EQ(window.Events(), (QStringList{"click connect", "click close"}));
    EXPECT_TRUE(ConnectionProgramEnded()) << journal.Entries().join(" | ").toStdString();
    EXPECT_TRUE(dir.Read("state/err.log").contains("did not log the end of its session"));
}

TEST_F(IpsecClientTest, ADropWhileConnectedIsAFailureWithTheLogsReason) {
    StartOlder();
    ShowConnected();
    ASSERT_TRUE(test::Eventually([this] { return reports.Has("connected"); }));
    window.SetCaption("Connect");
    window.AppendLog("peer is dead\ndetached from key daemon\n");
    WaitForEnd();
    EXPECT_EQ(reports.Events().last(), "failed:UNKNOWN ERROR");
    EXPECT_EQ(window.Events(), QStringList{"click close"});
}

TEST_F(IpsecClientTest, TheUsersStopAndAFailureTogetherEndTheAttemptOnce) {
    StartOlder();
    window.Open();
    window.SetCaption("Connect");
    client->Stop();
    window.SetLog("failed to load\n");
    WaitForEnd();
    client.reset();
    const QStringList events = reports.Events();
    EXPECT_EQ(events.filter("failed:").size(), 1) << events.join(", ").toStdString();
    EXPECT_EQ(journal.Entries().filter("end ipsecc.exe").size(), 1);
}

TEST_F(IpsecClientTest, TheExitFlowEndsTheDaemons) {
    StartOlder();
    client->Stop();
    WaitForEnd();
    client->EndDaemons();
    client->EndDaemons();
    EXPECT_EQ(journal.Entries().filter(QRegularExpression("^end i.*d\\.exe")),
              (QStringList{"end iked.exe 4", "end ipsecd.exe 4"}));
}

TEST_F(IpsecClientTest, LinuxHasNoExternalClient) {
    IpsecEnvironment e{dialler};
    e.caDir = dir.File("dialup/ca");
    e.ipsecDir = dir.File("ipsec/");
    e.drivers = Environment().drivers;
    e.addRouteTable = [](int) {};
    e.deleteRouteTable = [] {};
    Make(std::move(e));
    client->Start(request);
    WaitForEnd();
    EXPECT_EQ(reports.Events().last(), "failed:SERVER MISSING") << "no daemon can start";
}

}  // namespace
}  // namespace rideze
