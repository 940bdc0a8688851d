// The client's login against the real rideze-account over https, on 127.0.0.1, with
// certificates from scripts/lab/make-ca: the deployment's authority in the application
// directory's config/ca.pem is trusted beside the system's, and a server the client cannot
// verify never sees the request.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/Login.h"
#include "core/VersionFile.h"
#include "core/Workspace.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

class AccountHttpsTest : public test::AppFixture {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
            GTEST_SKIP() << "the openssl program is not installed";
        }
        // Two authorities for this address, and one whose server certificate names another.
        ASSERT_TRUE(MakeCa(QStringLiteral("deployment"), QStringLiteral("127.0.0.1")));
        ASSERT_TRUE(MakeCa(QStringLiteral("other"), QStringLiteral("127.0.0.1")));
        ASSERT_TRUE(MakeCa(QStringLiteral("elsewhere"), QStringLiteral("127.0.0.2")));
    }

    bool MakeCa(const QString& name, const QString& address) {
        const RunResult run = RunProgram(QStringLiteral(RIDEZE_MAKE_CA),
                                         {dir.File(QStringLiteral("tls-") + name), address}, 60000);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return run.started && !run.timedOut && run.exitCode == 0;
    }

    QString Tls(const QString& name, const char* file) const {
        return dir.File(QStringLiteral("tls-") + name + u'/' + QLatin1String(file));
    }

    // The service over https with `name`'s server certificate; the login addresses the client
    // gets are those of the version file it writes.
    void StartService(const QString& name) {
        service_ = std::make_unique<test::AccountServiceProcess>();
        ASSERT_TRUE(service_->Start(
            RIDEZE_ACCOUNT_BIN, RIDEZE_DEMO_DATA,
            {QStringLiteral("--tls-cert"), Tls(name, "server.pem"), QStringLiteral("--tls-key"),
             Tls(name, "server.key"), QStringLiteral("--write-version-ini"),
             dir.File(QStringLiteral("served-version.ini"))},
            dir.File(QStringLiteral("account.log"))))
            << service_->Error();
        const QRegularExpressionMatch login =
            QRegularExpression(QStringLiteral("^loginURL=(\\S+)$"),
                               QRegularExpression::MultilineOption)
                .match(QString::fromUtf8(dir.Read(QStringLiteral("served-version.ini"))));
        ASSERT_TRUE(login.hasMatch());
        const QString url = DecodeUrlValue(login.captured(1));
        ASSERT_EQ(url,
                  QStringLiteral("https://127.0.0.1:%1/windows/login.php").arg(service_->Port()));
        context.login->SetAddresses({url, login.captured(1), QString(), QString()});
    }

    // The deployment's authority file in the application directory, or none.
    void ShipCa(const QString& name) {
        QFile::remove(DeploymentCaFile());
        if (!name.isEmpty()) {
            ASSERT_EQ(
                dir.Write(QStringLiteral("config/ca.pem"),
                          dir.Read(QStringLiteral("tls-") + name + QStringLiteral("/ca.pem"))),
                DeploymentCaFile());
        }
    }

    int Login() {
        context.login->status = login_status::kRunning;
        RunLogin(*context.login, LoginUi{},
                 LoginRequest{"demo", "demo123", "", QStringLiteral("eng"), {}});
        return context.login->status.load();
    }

    // The service's log once it ended: one line per request it answered.
    QString AccountLog() {
        EXPECT_EQ(service_->Stop(), std::optional<int>(0));
        return QString::fromUtf8(dir.Read(QStringLiteral("account.log")));
    }

    QString ClientLog() { return QString::fromUtf8(dir.Read(QStringLiteral("state/err.log"))); }

    std::unique_ptr<test::AccountServiceProcess> service_;
};

// The shipped deployment authority lets the client verify the server, so the login reaches the
// service and is accepted. The service log then shows that it served https only, answered the POST
// with 200 and accepted the demo login in eng.
TEST_F(AccountHttpsTest, TheDeploymentsAuthorityCarriesTheLogin) {
    ShipCa(QStringLiteral("deployment"));
    StartService(QStringLiteral("deployment"));
    EXPECT_EQ(Login(), login_status::kSucceeded) << ClientLog().toStdString();
    EXPECT_TRUE(context.login->Answer().startsWith(QStringLiteral("yes|")));
    const QString log = AccountLog();
    EXPECT_TRUE(log.contains(QStringLiteral("serving https only"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("POST /windows/login.php 200")));
    EXPECT_TRUE(log.contains(QStringLiteral("login demo (eng): accepted"))) << log.toStdString();
}

TEST_F(AccountHttpsTest, AServerTheClientCannotVerifyNeverSeesTheLogin) {
    const struct {
        const char* what;
        QString shippedCa;  // empty: no config/ca.pem, the system's certificates only
        QString serverCertificate;
    } cases[] = {
        {"no deployment authority", QString(), QStringLiteral("deployment")},
        {"another authority", QStringLiteral("other"), QStringLiteral("deployment")},
        {"a certificate for another address", QStringLiteral("elsewhere"),
         QStringLiteral("elsewhere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.Write(QStringLiteral("state/err.log"), "");
        ShipCa(c.shippedCa);
        StartService(c.serverCertificate);
        EXPECT_EQ(Login(), login_status::kNetworkError);
        EXPECT_TRUE(context.login->Answer().isEmpty());
        const QString client = ClientLog();
        EXPECT_TRUE(client.contains(QStringLiteral("https to 127.0.0.1:%1 refused, the server's "
                                                   "certificate or TLS failed")
                                        .arg(service_->Port())))
            << client.toStdString();
        EXPECT_TRUE(client.contains(QStringLiteral("HTTP Sendrequest Error 错误码：12175")))
            << client.toStdString();
        const QString log = AccountLog();
        EXPECT_FALSE(log.contains(QStringLiteral("POST"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("login demo"))) << log.toStdString();
    }
}

}  // namespace
}  // namespace rideze
