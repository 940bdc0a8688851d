// The dialler against a scripted dial-up service: the order of its steps, its reports, the
// route tables around the connection, the credentials it stores and how each attempt ends.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/Deployment.h"
#include "core/FailureReason.h"
#include "core/Language.h"
#include "engines/dialup/Dialer.h"
#include "engines/routes/RouteTable.h"
#include "platform/Platform.h"
#include "platform/Registry.h"
#include "platform/fake/FakeDialup.h"
#include "platform/fake/FakeRegistry.h"
#include "platform/tunnels/LinuxDialup.h"
#include "support/AppFixture.h"
#include "support/EngineRecorder.h"
#include "support/Eventually.h"
#include "support/OneRowView.h"

namespace rideze {
namespace {

using test::Eventually;
using Script = FakeDialupService::DialScript;

// This is the address every request dials. It also becomes the phone number in the phonebook and,
// for IKEv2, the address given to the hosts file.
constexpr char kServer[] = "10.77.0.1";
// A phonebook template with one entry per dial-up protocol. Each entry's empty PhoneNumber is
// filled in before the dial, as the phonebookText check in the first test shows.
constexpr char kTemplate[] =
    "[rideze-pptp]\nType=pptp\nPhoneNumber=\n"
    "[rideze-l2tp]\nType=l2tp\nPhoneNumber=\n"
    "[rideze-ikev2]\nType=ikev2\nPhoneNumber=\n";

// Wires a Dialer to a scripted FakeDialupService and to lambdas that stand in for service startup,
// the IPsec check, hosts-file writes and modal boxes. Each lambda records its call under mutex,
// because the dialler calls them from its own threads while the test thread reads the results.
class DialerTest : public test::AppFixture {
protected:
    DialerTest() {
        // A minimal English table, so that failures render as fixed strings such as "Dialling
        // failed: Timeout" that the tests can compare exactly.
        WriteLanguage(QStringLiteral("eng"),
                      "str_call_failed=Dialling failed:\nstr_ping_timeout=Timeout\n"
                      "str_rasservicefail=No dial-up\nstr_l2tpoveripsecfail=No IPsec\n"
                      "msg_bad_server_address=Bad address\n");
        SelectLanguage(QStringLiteral("eng"));
        LoadLanguageTable();
        dir.Write("config/template.dll", kTemplate);
        QDir().mkpath(dir.File("run"));
        // The route tool writes down which file it was given.
        dir.Write("route/rideze-route", "#!/bin/sh\necho \"$3\" >> ../route-calls.txt\n");
        // Without the owner execute bit the tool could not run, and no route call would be
        // recorded.
        QFile::setPermissions(dir.File("route/rideze-route"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // china.tem is the table that specified mode applies once the connection is up.
        dir.Write("route/china.tem", "; routes\n");

        environment.service = &service;
        environment.routes = routes;
        environment.phonebookPath = dir.File("run/rideze.dll");
        environment.showModal = [this](const EngineBox& box) {
            std::lock_guard lock(mutex);
            boxes.append(box.kind + u'|' + box.key);
        };
        environment.ensureService = [this](const QString& name) {
            std::lock_guard lock(mutex);
            serviceCalls.append(name);
            // Returns false only for the service named in failingService, so a case can make
            // exactly one service fail to start.
            return name != failingService;
        };
        environment.ensureIpsecServices = [this] {
            std::lock_guard lock(mutex);
            ++ipsecCalls;
            // A case sets ipsecServicesRun to false to make the IPsec check fail; ipsecCalls
            // counts how often the check was asked.
            return ipsecServicesRun;
        };
        environment.writeHostsEntry = [this](const QString& address) {
            std::lock_guard lock(mutex);
            hostsCalls.append(address);
            return true;
        };
        // What the route table held when the service was asked to dial.
        service.OnDial([this](const FakeDialupService::DialRecord&) {
            // RouteCalls waits for the route tool and reads the file before the lock is taken, so
            // the file read stays outside mutex.
            const QStringList calls = RouteCalls();
            std::lock_guard lock(mutex);
            routesAtDial = calls;
        });

        request.address = QString::fromLatin1(kServer);
        request.protocol = Protocol::Pptp;
        // Global mode applies no route tables, so tests that do not set a mode see no route calls.
        request.routeMode = kRouteGlobal;
        request.user = "demo";
        request.password = "demo123";
    }

    // The dialler goes first so that it can start no more route work. Waiting for the tool then
    // lets a pending route script finish before the base fixture is torn down.
    ~DialerTest() override {
        engine.reset();
        routes->WaitForTool(5000);
    }

    void Start() {
        engine = std::make_unique<Dialer>(reports, environment);
        engine->Start(request);
    }
    // Both conditions are required: the attempt must have stopped running, and the recorder must
    // hold an end report. Together they make sure no later report from the attempt can arrive
    // after the check.
    bool WaitEnded() {
        return Eventually([this] { return !engine->AttemptRunning() && reports.Ended(); });
    }
    bool WaitConnected() {
        return Eventually([this] { return reports.Has(QStringLiteral("connected")); });
    }
    // Waits for the route tool first, so a script that is still running cannot add its line after
    // the file has been read.
    QStringList RouteCalls() const {
        routes->WaitForTool(5000);
        return QString::fromLatin1(dir.Read("route-calls.txt")).split('\n', Qt::SkipEmptyParts);
    }
    QStringList Failures() const {
        QStringList out;
        for (const QString& event : reports.Events()) {
            if (event.startsWith(QStringLiteral("failed:"))) {
                out.append(event);
            }
        }
        return out;
    }
    // Joins every report into one line, so a failed wait prints the whole sequence of events.
    QString Trace() const { return reports.Events().join(QStringLiteral(" | ")); }

    FakeDialupService service;
    // Held in a shared_ptr because the environment holds the same tables, which lets the fixture
    // wait on the tool the dialler uses.
    std::shared_ptr<RouteTables> routes = std::make_shared<RouteTables>();
    DialerEnvironment environment;
    test::EngineRecorder reports;
    ConnectionRequest request;
    std::unique_ptr<Dialer> engine;

    // Guards every field below. They are written by environment callbacks on the dialler's threads
    // and read on the test thread.
    std::mutex mutex;
    QStringList boxes;
    QStringList serviceCalls;
    // Empty means every service starts.
    QString failingService;
    int ipsecCalls = 0;
    bool ipsecServicesRun = true;
    QStringList hostsCalls;
    QStringList routesAtDial;
};

// The script walks through the dial states in order. Each state with a text adds one status report
// after str_calling, while state 17 adds none.
TEST_F(DialerTest, AConnectionShowsEachStepAndEndsWhenItDrops) {
    service.Script(Script()
                       .Then(kDialOpenPort)
                       .Then(kDialPortOpened)
                       .Then(kDialConnectDevice)
                       .Then(kDialDeviceConnected)
                       .Then(kDialAllDevicesConnected)
                       .Then(kDialAuthenticate)
                       .Then(17)  // a state without a text
                       .Then(kDialConnected));
    Start();
    ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
    EXPECT_EQ(
        reports.Events(),
        (QStringList{"status:str_calling", "status:str_port_opening", "status:str_port_opened",
                     "status:str_device_connecting", "status:str_device_connected",
                     "status:str_authenticating", "status:str_connect_ok", "connected"}));
    // Besides being reported, the tunnel address can also be read back from the dialler while it
    // is connected.
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_EQ(reports.TunnelAddress(), QByteArray("10.64.0.2"));
    EXPECT_EQ(engine->TunnelLocalAddress(), QByteArray("10.64.0.2"));
    // The three services are started in this fixed order before the dial.
    EXPECT_EQ(serviceCalls, (QStringList{"RasAuto", "Netman", "TapiSrv"}));

    // The dial record shows the phonebook path, the entry chosen for PPTP, and the address passed
    // as the phone number along with the user's credentials.
    const std::vector<FakeDialupService::DialRecord> dials = service.Dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].phonebook, environment.phonebookPath);
    EXPECT_EQ(dials[0].parameters.entryName, QStringLiteral("rideze-pptp"));
    EXPECT_EQ(dials[0].parameters.phoneNumber, QString::fromLatin1(kServer));
    EXPECT_EQ(dials[0].parameters.userName, QStringLiteral("demo"));
    EXPECT_EQ(dials[0].parameters.password, QStringLiteral("demo123"));
    // The phonebook was ready before the dial.
    EXPECT_TRUE(dials[0].phonebookText.contains("PhoneNumber=10.77.0.1"));

    // Drop ends the connection from the service's side. ended:1 marks an attempt that had
    // connected, as opposed to ended:0 for one that had not.
    service.Drop();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    EXPECT_EQ(reports.Events().last(), "ended:1");
    EXPECT_FALSE(engine->IsConnected());
    // The service is told to let go of the dropped connection.
    EXPECT_EQ(service.HangUps(), std::vector<DialHandle>{dials[0].handle});
}

// Code 691 arrives along with a state instead of as a refusal. The failure text is built from the
// table's prefix, the code and the service's error text, and it appears exactly once.
TEST_F(DialerTest, AnErrorDuringTheDialIsReportedOnceAndNeverAlsoAsATimeOut) {
    service.SetErrorText(kDialErrorAuthenticationFailure, QStringLiteral("wrong password"));
    service.Script(Script()
                       .Then(kDialOpenPort)
                       .Then(kDialAuthenticate)
                       .Then(kDialAuthenticate, kDialErrorAuthenticationFailure));
    Start();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    EXPECT_EQ(Failures(),
              QStringList{QStringLiteral("failed:Dialling failed: 691 - wrong password")});
    // The cause comes first, so the failure it explains finds it.
    EXPECT_EQ(
        reports.Events().mid(reports.Events().size() - 2),
        (QStringList{"reason:str_fail_password", "failed:Dialling failed: 691 - wrong password"}));
    EXPECT_FALSE(reports.Has(QStringLiteral("connected")));
    // The handle of a failed dial is still hung up.
    EXPECT_EQ(service.HangUps(), std::vector<DialHandle>{service.Dials().at(0).handle});
}

// In these cases Dial itself returns the code. handleOnRefusal decides whether a handle was handed
// out anyway, and only that handle gets hung up.
TEST_F(DialerTest, ADialRefusedAtOnceNamesTheCodeAndWhy) {
    struct Case {
        unsigned code;
        QString text;
        bool handle;
        QStringList ending;  // the reports after "status:str_calling"
    };
    const Case cases[] = {
        {kDialErrorPppNotSupported,
         QStringLiteral("the kernel has no PPP support"),
         true,
         {"failed:Dialling failed: 720 - the kernel has no PPP support"}},
        {kDialErrorStrongswanMissing,
         QString(),
         false,
         {"reason:str_fail_strongswan_missing", "failed:Dialling failed: 733"}},
        // Codes that name a cause report it before the failure.
        {kDialErrorNoAnswer,
         QStringLiteral("no answer"),
         true,
         {"reason:str_fail_noanswer", "failed:Dialling failed: 678 - no answer"}},
        {kDialErrorCertificate,
         QString(),
         false,
         {"reason:str_fail_certificate", "failed:Dialling failed: 13801"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The recorder lives across all cases, so it is cleared before each one.
        reports.Clear();
        // Only codes given a text get one. The strongswan and certificate cases therefore show the
        // bare code after the prefix.
        if (!c.text.isEmpty()) {
            service.SetErrorText(c.code, c.text);
        }
        Script script;
        script.refuse = c.code;
        script.handleOnRefusal = c.handle;
        service.Script(script);
        // Hang-ups are counted from this point on, because the fake keeps every hang-up across
        // cases.
        const std::size_t hangUpsBefore = service.HangUps().size();
        Start();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        EXPECT_EQ(reports.Events(), QStringList{"status:str_calling"} + c.ending);
        // A handle handed out with the refusal is given back.
        EXPECT_EQ(service.HangUps().size() - hangUpsBefore, c.handle ? 1u : 0u);
    }
}

// One server that offers both dial-up protocols, as the main window would show it.
ServerRow DialUpRow() {
    // Both connectType and offers list PPTP and L2TP with their ports, so the controller can
    // select either protocol by name.
    ServerRow row;
    row.name = QStringLiteral("lab");
    row.ip = QString::fromLatin1(kServer);
    row.area = QStringLiteral("lab");
    row.allow = QStringLiteral("1");
    row.connectType = QStringLiteral("PPTP=1723#L2TP=1701");
    row.offers = {{QStringLiteral("PPTP"), QStringLiteral("1723")},
                  {QStringLiteral("L2TP"), QStringLiteral("1701")}};
    return row;
}

// A tunnel program that is not installed: the window's one-line error label names the Debian
// packages to install before the code and the service's long explanation, in every language,
// whether the dial is refused at once or fails on its way.
TEST_F(DialerTest, AMissingTunnelProgramIsShownWithThePackagesToInstall) {
    // The handwritten English table is removed, so the shipped tables loaded for each language
    // decide the text.
    QFile::remove(dir.File("language/eng.lng"));
    const struct {
        unsigned code;
        const char* protocol;
        QStringList packages;
    } cases[] = {
        {kDialErrorStrongswanMissing, "L2TP", {"strongswan-charon", "strongswan-swanctl"}},
        {kDialErrorPptpMissing, "PPTP", {"ppp", "pptp-linux"}},
        {kDialErrorL2tpMissing, "L2TP", {"ppp", "xl2tpd"}},
    };
    // The real Linux service supplies the error texts, and the fake is primed to return them for
    // the same codes. Only ErrorText is used, so DialPaths{} is enough.
    LinuxDialupService platform(DialPaths{});
    for (const auto& c : cases) {
        service.SetErrorText(c.code, platform.ErrorText(c.code));
        for (const bool atOnce : {true, false}) {
            for (const char* language : {"eng", "chs", "cht"}) {
                SCOPED_TRACE(QStringLiteral("%1 %2 %3")
                                 .arg(c.code)
                                 .arg(atOnce ? "refused at once" : "failed while dialling")
                                 .arg(QString::fromLatin1(language))
                                 .toStdString());
                UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR),
                                    QString::fromLatin1(language));
                if (atOnce) {
                    Script script;
                    script.refuse = c.code;
                    service.Script(script);
                } else {
                    // Here the code arrives with a connect-device state in the middle of the dial,
                    // instead of as an immediate refusal.
                    service.Script(Script().Then(kDialConnectDevice, c.code));
                }
                test::OneRowView view(DialUpRow());
                // The controller is built without engines because PostedEngineCallbacks needs it
                // first. Engines are set once the Dialer exists, and only the dial-up kind maps to
                // it.
                ConnectionController controller(view, ConnectionEngines{});
                PostedEngineCallbacks posted(controller);
                controller.SetReports(&posted);
                Dialer dialer(posted, environment);
                ConnectionEngines engines;
                // Any other engine kind gets nullptr, so the controller can only reach the Dialer
                // through this mapping.
                engines.engineFor = [&dialer](EngineKind kind) -> TunnelEngine* {
                    return kind == EngineKind::DialUp ? &dialer : nullptr;
                };
                controller.SetEngines(std::move(engines));

                // The steps a user takes in the window: select the only row, switch to manual
                // choice, pick the case's protocol, then connect.
                controller.OnServerSelected(0);
                controller.OnManualSelectChanged(true);
                controller.OnProtocolNotification(QString::fromLatin1(c.protocol),
                                                  QStringLiteral("btnManual"));
                controller.OnConnectClick();
                // Posted callbacks run only when drained, so each poll drains them before checking
                // whether the controller is back to Idle.
                ASSERT_TRUE(Eventually([&] {
                    posted.Drain();
                    return controller.State() == ConnectionState::Idle;
                }));
                const QString shown = view.texts.value(QStringLiteral("err_lab"));
                const qsizetype code = shown.indexOf(QString::number(c.code));
                // Requiring the code at a position above 0 leaves room for the package names,
                // which must all appear before it.
                ASSERT_GT(code, 0) << shown.toStdString();
                for (const QString& package : c.packages) {
                    EXPECT_TRUE(shown.left(code).contains(package))
                        << package.toStdString() << " in " << shown.toStdString();
                }
            }
        }
    }
}

// Each case records the route files applied by the time the dial reaches the service, and by the
// end of the attempt. Abroad mode adds addroute.tem before the dial and removes it with
// delroute.tem after, however the attempt ends; removal runs even when the attempt ends before
// addition, as the services-down case shows. Specified mode applies china.tem only once connected,
// and global mode applies nothing.
TEST_F(DialerTest, RouteTablesAroundTheConnectionByRouteMode) {
    struct Case {
        const char* name;
        int routeMode;
        std::function<void()> arrange;
        bool connects;  // then it is dropped
        QStringList atDial;
        QStringList atEnd;
    };
    const QStringList add{"addroute.tem"};
    const QStringList addThenDelete{"addroute.tem", "delroute.tem"};
    const Case cases[] = {
        {"abroad, connected then dropped", kRouteAbroad,
         [this] { service.Script(Script().Connects()); }, true, add, addThenDelete},
        {"abroad, error during the dial", kRouteAbroad,
         [this] { service.Script(Script().Then(kDialOpenPort, kDialErrorNoAnswer)); }, false, add,
         addThenDelete},
        {"abroad, refused by the dial", kRouteAbroad,
         [this] {
             Script script;
             script.refuse = kDialErrorPortNotAvailable;
             service.Script(script);
         },
         false, add, addThenDelete},
        {"abroad, no outcome in time", kRouteAbroad,
         [this] {
             // A held script never reaches an outcome, so the 50 ms dial timeout ends the attempt.
             environment.dialTimeoutMs = 50;
             service.Script(Script().Then(kDialOpenPort).Hold());
         },
         false, add, addThenDelete},
        {"abroad, the dial ends without an error", kRouteAbroad,
         [this] { service.Script(Script().Then(kDialOpenPort).Then(kDialDisconnected)); }, false,
         add, addThenDelete},
        {"abroad, IPsec services down",
         kRouteAbroad,
         [this] {
             // With the IPsec services down, the L2TP attempt ends before any dial, yet the abroad
             // tables are still added and removed.
             request.protocol = Protocol::L2tp;
             ipsecServicesRun = false;
         },
         false,
         {},
         addThenDelete},
        {"abroad, services down: removed though never applied",
         kRouteAbroad,
         [this] { failingService = QStringLiteral("TapiSrv"); },
         false,
         {},
         {"delroute.tem"}},
        {"abroad, no template",
         kRouteAbroad,
         [this] { QFile::remove(dir.File("config/template.dll")); },
         false,
         {},
         addThenDelete},
        {"global", kRouteGlobal, [this] { service.Script(Script().Connects()); }, true, {}, {}},
        {"specified: applied once connected",
         kRouteSpecified,
         [this] { service.Script(Script().Connects()); },
         true,
         {},
         {"china.tem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh dialler and restores every setting a previous case may
        // have changed.
        engine.reset();
        reports.Clear();
        // Waiting for the tool before removing the file keeps a late route script from the
        // previous case out of this case's record.
        routes->WaitForTool(5000);
        QFile::remove(dir.File("route-calls.txt"));
        dir.Write("config/template.dll", kTemplate);
        environment.dialTimeoutMs = 60000;
        failingService.clear();
        request.protocol = Protocol::Pptp;
        ipsecServicesRun = true;
        {
            std::lock_guard lock(mutex);
            routesAtDial.clear();
        }
        // Dials are counted from here because the fake keeps every record. atDial is compared only
        // if this case dialled, since routesAtDial is set by the dial hook.
        const std::size_t dialsBefore = service.Dials().size();
        c.arrange();
        request.routeMode = c.routeMode;
        Start();
        if (c.connects) {
            ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
            service.Drop();
        }
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        const bool dialled = service.Dials().size() > dialsBefore;
        if (dialled) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(routesAtDial, c.atDial);
        }
        EXPECT_EQ(RouteCalls(), c.atEnd);
    }
    // Over all the cases, only the missing template shows a box, of kind ok and naming the
    // template file.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("ok|template.dll not exist")});
}

// Every attempt that ends without a tunnel gives exactly one final report, and it is the last one.
// The dial is hung up only if it was made.
TEST_F(DialerTest, TheEndOfEachAttemptThatBringsNoTunnel) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString last;
        bool dialled;
    };
    // A directory placed at the phonebook path makes writing the phonebook fail, so that case ends
    // before any dial.
    const Case cases[] = {
        {"no outcome in time: hung up",
         [this] {
             environment.dialTimeoutMs = 50;
             service.Script(Script().Hold());
         },
         QStringLiteral("failed:Dialling failed: Timeout"), true},
        {"the dial ends without an error",
         [this] { service.Script(Script().Then(kDialOpenPort).Then(kDialDisconnected)); },
         QStringLiteral("ended:0"), true},
        {"the phonebook cannot be made", [this] { QDir().mkpath(dir.File("run/rideze.dll")); },
         QStringLiteral("ended:0"), false},
        {"a dial-up service cannot start", [this] { failingService = QStringLiteral("Netman"); },
         QStringLiteral("failed:No dial-up"), false},
        {"an address that is no dotted IPv4",
         [this] { request.address = QStringLiteral("10.0.0.1 -x"); },
         QStringLiteral("failed:Bad address"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        reports.Clear();
        // Removes any phonebook directory a previous case created, then any plain file at the same
        // path, so each case starts with the path free.
        QDir(dir.File("run/rideze.dll")).removeRecursively();
        QFile::remove(dir.File("run/rideze.dll"));
        environment.dialTimeoutMs = 60000;
        failingService.clear();
        request.address = QString::fromLatin1(kServer);
        const std::size_t dialsBefore = service.Dials().size();
        const std::size_t hangUpsBefore = service.HangUps().size();
        c.arrange();
        Start();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        EXPECT_EQ(reports.Events().last(), c.last) << Trace().toStdString();
        const QStringList events = reports.Events();
        // The filter counts failed, ended and connected reports together, so a count of exactly
        // one means the attempt ended once.
        EXPECT_EQ(events.filter(QRegularExpression("^(failed:|ended:|connected)")).size(), 1)
            << Trace().toStdString();
        EXPECT_EQ(service.Dials().size() - dialsBefore, c.dialled ? 1u : 0u);
        EXPECT_EQ(service.HangUps().size() - hangUpsBefore, c.dialled ? 1u : 0u);
        EXPECT_FALSE(service.Up());
    }
    // The services are started in order, up to the first that fails.
    EXPECT_EQ(serviceCalls.mid(serviceCalls.size() - 2), (QStringList{"RasAuto", "Netman"}));
}

// With ensureService cleared, the dialler runs its own service check against the fixture's fake
// service manager. TapiSrv failing to start shows the system box and fails the attempt before any
// dial, even though the other two services are already running.
TEST_F(DialerTest, AServiceThatCannotStartIsToldByTheSystemBoxAndTheFailure) {
    environment.ensureService = nullptr;  // the real service check, on the fake manager
    services.Set(QStringLiteral("TapiSrv"), FakeServiceControl::Behaviour::StartFails);
    services.Set(QStringLiteral("RasAuto"), FakeServiceControl::Behaviour::AlreadyRunning);
    services.Set(QStringLiteral("Netman"), FakeServiceControl::Behaviour::AlreadyRunning);
    Start();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    EXPECT_EQ(reports.Events(), QStringList{QStringLiteral("failed:No dial-up")});
    EXPECT_EQ(messageBox.shown(), QStringList{QStringLiteral("服务启动失败")});
    EXPECT_TRUE(service.Dials().empty());
}

// While the dial is held, StartHangUp finishes without hanging up or reporting, and the attempt
// keeps running. Once the connection is up, the same call reports disconnecting, then ended:1, and
// hangs up once.
TEST_F(DialerTest, HangUpDoesNothingWhileDiallingAndEndsAConnection) {
    service.Script(Script().Then(kDialOpenPort).Hold().Then(kDialConnected));
    Start();
    // WaitHeld returns once the script has reached its Hold, so the hang-up below lands in the
    // middle of the dial.
    ASSERT_TRUE(service.WaitHeld());
    engine->StartHangUp();
    ASSERT_TRUE(Eventually([this] { return !engine->HangUpRunning(); }));
    EXPECT_TRUE(service.HangUps().empty());
    EXPECT_FALSE(reports.Has(QStringLiteral("status:str_disconnecing")));
    EXPECT_TRUE(engine->AttemptRunning());

    service.Release();
    ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
    engine->StartHangUp();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    const QStringList events = reports.Events();
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList{"status:str_disconnecing", "ended:1"}));
    EXPECT_EQ(service.HangUps().size(), 1u);
    EXPECT_FALSE(engine->IsConnected());
}

TEST_F(DialerTest, AbortEndsAnAttemptAtOnceInEveryState) {
    struct Case {
        const char* name;
        Script script;
        bool waitConnected;
        QString last;
    };
    const Case cases[] = {
        {"mid-dial, without the dial's wait", Script().Then(kDialOpenPort).Hold(), false,
         QStringLiteral("ended:0")},
        {"connected", Script().Connects(), true, QStringLiteral("ended:1")},
    };
    // Abroad mode makes every case add and remove tables, which shows that Abort still runs the
    // removal.
    request.routeMode = kRouteAbroad;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        reports.Clear();
        routes->WaitForTool(5000);
        QFile::remove(dir.File("route-calls.txt"));
        const std::size_t hangUpsBefore = service.HangUps().size();
        service.Script(c.script);
        Start();
        if (c.waitConnected) {
            ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
        } else {
            ASSERT_TRUE(service.WaitHeld());
        }
        // Abort ends the attempt without a failure report in both states, and hangs up exactly
        // once.
        engine->Abort();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        EXPECT_EQ(reports.Events().last(), c.last);
        EXPECT_TRUE(Failures().isEmpty()) << Trace().toStdString();
        EXPECT_EQ(service.HangUps().size() - hangUpsBefore, 1u);
        EXPECT_FALSE(service.Up());
        EXPECT_FALSE(engine->IsConnected());
        EXPECT_EQ(RouteCalls(), (QStringList{"addroute.tem", "delroute.tem"}));
    }
}

// Destroying the dialler in the middle of the dial reports ended:0 during destruction and hangs
// up. Releasing the held script afterwards must add nothing.
TEST_F(DialerTest, NothingIsReportedAfterTheDiallerIsGone) {
    service.Script(
        Script().Then(kDialOpenPort).Hold().Then(kDialAuthenticate).Then(kDialConnected));
    Start();
    ASSERT_TRUE(service.WaitHeld());
    engine.reset();
    const QStringList atDestruction = reports.Events();
    EXPECT_EQ(atDestruction.last(), QStringLiteral("ended:0"));
    service.Release();
    // The destructor hung the dial up, so the released script goes no further.
    EXPECT_EQ(service.HangUps().size(), 1u);
    EXPECT_FALSE(service.Up());
    EXPECT_EQ(reports.Events(), atDestruction);
}

// A service that keeps the dial's notifier after the hang-up, so that the test can call it
// late, as a service that does not stop its notifications in time would.
// The server's name servers go to the reports before "connected": only dotted IPv4 ones, at
// most three; none, or none that pass, report nothing.
TEST_F(DialerTest, TheServersNameServersAreReportedBeforeTheConnection) {
    struct Case {
        QStringList given;
        QStringList reported;
    };
    const Case cases[] = {
        {{"10.89.0.2"}, {"10.89.0.2"}},
        {{"10.89.0.2", "fd00::1", "10.89.0.256", "1.2.3.4; x", "10.89.0.4", "10.89.0.5",
          "10.89.0.6"},
         {"10.89.0.2", "10.89.0.4", "10.89.0.5"}},
        {{}, {}},
        {{"name.example", ""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.join(QLatin1Char(' ')).toStdString());
        reports.Clear();
        Script script = Script().Connects();
        script.dns = c.given;
        service.Script(script);
        Start();
        ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
        EXPECT_EQ(reports.TunnelDns(), c.reported);
        // DnsBeforeConnected is expected to be true only when something was reported.
        EXPECT_EQ(reports.DnsBeforeConnected(), !c.reported.isEmpty());
        service.Drop();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    }
}

// Accepts every dial and hands out handle 7, but sends no state of its own. It keeps the notifier
// so the test can call it after the attempt has ended.
class LateService final : public DialupService {
public:
    unsigned Dial(const QString&, const DialParameters&, DialNotifier notifier,
                  DialHandle& handle) override {
        std::lock_guard lock(mutex_);
        notifier_ = std::move(notifier);
        handle = 7;
        return kDialOk;
    }
    unsigned HangUp(DialHandle) override { return kDialOk; }
    QString ErrorText(unsigned) override { return {}; }
    unsigned SetCredentials(const QString&, const QString&, const DialCredentials&, bool) override {
        return kDialOk;
    }
    std::optional<QByteArray> TunnelAddress(DialHandle) override { return QByteArray("10.1.1.1"); }
    bool WatchDisconnection(DialHandle, std::function<void()>) override { return true; }

    // Calls the kept notifier on a thread of the service.
    void NotifyLate(unsigned state) {
        // The notifier is copied under the lock and called outside it.
        DialNotifier notifier;
        {
            std::lock_guard lock(mutex_);
            notifier = notifier_;
        }
        // The thread is joined before NotifyLate returns, so the reference to the local copy stays
        // valid, and any report the call makes is already in place when the test checks.
        std::thread([&notifier, state] { notifier(state, kDialOk); }).join();
    }

private:
    std::mutex mutex_;
    DialNotifier notifier_;
};

// Without any notification, the 50 ms timeout ends the attempt. Later notifications, both before
// and after the dialler is destroyed, must change neither the reports nor the connected state.
TEST_F(DialerTest, NotificationsAfterTheAttemptsEndReachNobody) {
    LateService late;
    environment.service = &late;
    environment.dialTimeoutMs = 50;
    Start();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    const QStringList ended{"status:str_calling", "failed:Dialling failed: Timeout"};
    ASSERT_EQ(reports.Events(), ended);
    late.NotifyLate(kDialAuthenticate);
    late.NotifyLate(kDialConnected);
    EXPECT_EQ(reports.Events(), ended);
    EXPECT_FALSE(engine->IsConnected());
    engine.reset();
    late.NotifyLate(kDialConnected);
    EXPECT_EQ(reports.Events(), ended);
}

// IKEv2 dials the deployment's host name and asks for a hosts entry that maps it to the server
// address. PPTP and L2TP dial the address itself and write no entry. A refused dial still records
// its parameters.
TEST_F(DialerTest, IkeV2DialsTheServiceHostNameWhichTheHostsFileMaps) {
    const QString host = QString::fromLatin1(deployment::kServiceHostName);
    struct Case {
        Protocol protocol;
        QString entry;
        QString phoneNumber;
        QStringList hostsCalls;
    };
    const Case cases[] = {
        {Protocol::Pptp, QStringLiteral("rideze-pptp"), kServer, {}},
        {Protocol::L2tp, QStringLiteral("rideze-l2tp"), kServer, {}},
        {Protocol::Ipsec, QStringLiteral("rideze-ikev2"), host, {kServer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        engine.reset();
        reports.Clear();
        hostsCalls.clear();
        Script script;
        script.refuse = kDialErrorNoAnswer;
        service.Script(script);
        request.protocol = c.protocol;
        Start();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        const FakeDialupService::DialRecord dial = service.Dials().back();
        EXPECT_EQ(dial.parameters.entryName, c.entry);
        EXPECT_EQ(dial.parameters.phoneNumber, c.phoneNumber);
        // hostsCalls is written under mutex by the environment callback, so it is read under the
        // same lock.
        std::lock_guard lock(mutex);
        EXPECT_EQ(hostsCalls, c.hostsCalls);
    }
}

// With IPsec allowed, L2TP starts the IPsec services once and stores the pre-shared key with clear
// false. Without IPsec, it stores the user's password with clear true. PPTP stores nothing.
TEST_F(DialerTest, L2tpStoresThePreSharedKeyOrTheUsersPasswordByTheIpsecSwitch) {
    struct Case {
        const char* name;
        Protocol protocol;
        bool ipsecAllowed;
        int ipsecCalls;
        std::optional<FakeDialupService::CredentialsRecord> credentials;
    };
    const QString entry = QStringLiteral("rideze-l2tp");
    const Case cases[] = {
        {"L2TP over IPsec", Protocol::L2tp, true, 1,
         FakeDialupService::CredentialsRecord{
             {}, entry, {kCredentialPreSharedKey, "demo", deployment::kL2tpPreSharedKey}, false}},
        {"L2TP without IPsec", Protocol::L2tp, false, 0,
         FakeDialupService::CredentialsRecord{
             {}, entry, {kCredentialUserName, "demo", "demo123"}, true}},
        {"PPTP stores nothing", Protocol::Pptp, true, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        reports.Clear();
        ipsecCalls = 0;
        // Credential calls are counted from here because the fake keeps every record across cases.
        const std::size_t before = service.CredentialCalls().size();
        Script script;
        script.refuse = kDialErrorNoAnswer;
        service.Script(script);
        request.protocol = c.protocol;
        request.ipsecAllowed = c.ipsecAllowed;
        Start();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        EXPECT_EQ(ipsecCalls, c.ipsecCalls);
        const std::vector<FakeDialupService::CredentialsRecord> calls = service.CredentialCalls();
        ASSERT_EQ(calls.size() - before, c.credentials ? 1u : 0u);
        if (c.credentials) {
            const FakeDialupService::CredentialsRecord& got = calls.back();
            EXPECT_EQ(got.phonebook, environment.phonebookPath);
            EXPECT_EQ(got.entryName, c.credentials->entryName);
            EXPECT_EQ(got.credentials.mask, c.credentials->credentials.mask);
            EXPECT_EQ(got.credentials.userName, c.credentials->credentials.userName);
            EXPECT_EQ(got.credentials.password, c.credentials->credentials.password);
            EXPECT_EQ(got.clear, c.credentials->clear);
            // Stored before the dial that uses them.
            const QStringList order = service.Calls();
            // The last two calls on the service show the credentials stored just before the dial
            // of the same entry.
            EXPECT_EQ(order.mid(order.size() - 2),
                      (QStringList{"credentials rideze-l2tp", "dial rideze-l2tp"}));
        }
    }

    // IPsec services that cannot start end the attempt before anything is stored or dialled.
    engine.reset();
    reports.Clear();
    // IPsec services that do not run end the attempt with only the failure report. Nothing is
    // stored or dialled, while the abroad tables are still added and then removed.
    ipsecServicesRun = false;
    request.protocol = Protocol::L2tp;
    request.ipsecAllowed = true;
    request.routeMode = kRouteAbroad;
    QFile::remove(dir.File("route-calls.txt"));
    const std::size_t dials = service.Dials().size();
    const std::size_t credentials = service.CredentialCalls().size();
    Start();
    ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
    EXPECT_EQ(reports.Events(), QStringList{QStringLiteral("failed:No IPsec")});
    EXPECT_EQ(service.Dials().size(), dials);
    EXPECT_EQ(service.CredentialCalls().size(), credentials);
    EXPECT_EQ(RouteCalls(), (QStringList{"addroute.tem", "delroute.tem"}));
}

// Counts the writes of the binding list.
class CountingRegistry : public FakeRegistry {
public:
    // Every write is counted, including the setup write, which the test then resets to zero.
    RegStatus SetValue(const QString& key, const QString& name, const RegValue& value) override {
        ++writes;
        return FakeRegistry::SetValue(key, name, value);
    }
    std::atomic<int> writes{0};
};

// On major version 5 or an unknown version, the dialler moves NdisWanIp to the front of the Bind
// list if it is present and not already first. It writes once, and the data size is kept. Version
// 6, a list that already has it first, or a list with only a longer name leave the value
// unwritten, and so does the list longer than the read buffer.
TEST_F(DialerTest, OlderSystemsGetNdisWanIpFirstInTheBindingListWhenItIsNot) {
    const QString key = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage");
    const QString wan = QStringLiteral("\\Device\\NdisWanIp");
    const QString a = QStringLiteral("\\Device\\Tcpip_{A}");
    const QString b = QStringLiteral("\\Device\\Tcpip_{B}");
    QStringList long_;
    // Thirty names plus NdisWanIp at the end make the list that the case names as longer than the
    // read buffer. It is expected unchanged and unwritten.
    for (int i = 0; i < 30; ++i) {
        long_.append(QStringLiteral("\\Device\\Tcpip_{%1}").arg(i));
    }
    long_.append(wan);
    struct Case {
        const char* name;
        std::optional<int> major;
        QStringList bind;
        QStringList expected;
    };
    const Case cases[] = {
        {"version 5, third", 5, {a, b, wan}, {wan, a, b}},
        {"version 5, second", 5, {a, wan, b}, {wan, a, b}},
        {"version unknown", std::nullopt, {a, wan}, {wan, a}},
        {"version 5, already first", 5, {wan, a}, {wan, a}},
        {"version 6", 6, {a, wan}, {a, wan}},
        {"version 5, only a longer name", 5, {a, wan + "2"}, {a, wan + "2"}},
        {"version 5, longer than the read buffer", 5, long_, long_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingRegistry counting;
        counting.CreateKey(key);
        const RegValue before = RegValue::FromMultiString(c.bind);
        counting.SetValue(key, QStringLiteral("Bind"), before);
        // Clears the setup write, so only the dialler's own writes are counted.
        counting.writes = 0;
        PlatformServices seams;
        seams.registry = &counting;
        PlatformOverride scope(seams);
        // os.major is what the dialler reads as the system's major version. nullopt stands for a
        // version it cannot tell.
        os.major = c.major;

        engine.reset();
        reports.Clear();
        Script script;
        script.refuse = kDialErrorNoAnswer;
        service.Script(script);
        Start();
        ASSERT_TRUE(WaitEnded()) << Trace().toStdString();
        // The dialler is destroyed before the value is read, so its registry work has finished.
        engine.reset();

        const std::optional<RegValue> after = counting.Value(key, QStringLiteral("Bind"));
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->AsMultiString(), c.expected);
        // Equal sizes show the value was reordered, not grown or truncated.
        EXPECT_EQ(after->data.size(), before.data.size());
        EXPECT_EQ(counting.writes.load(), c.expected == c.bind ? 0 : 1);
    }
}

// A second Start while connected fails with code 633 and the service's text, without dialling
// again. The first connection stays up.
TEST_F(DialerTest, ASecondDialWhileOneRunsIsRefusedAsThePortIsInUse) {
    service.Script(Script().Connects());
    service.SetErrorText(kDialErrorPortNotAvailable, QStringLiteral("a tunnel is up"));
    Start();
    ASSERT_TRUE(WaitConnected()) << Trace().toStdString();
    engine->Start(request);
    // The report is checked as soon as Start returns, so this refusal is reported before Start
    // returns.
    EXPECT_EQ(reports.Events().last(),
              QStringLiteral("failed:Dialling failed: 633 - a tunnel is up"));
    EXPECT_TRUE(engine->IsConnected());
    EXPECT_EQ(service.Dials().size(), 1u);
}

}  // namespace
}  // namespace rideze
