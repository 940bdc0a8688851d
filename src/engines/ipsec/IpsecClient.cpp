#include "engines/ipsec/IpsecClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <chrono>
#include <utility>

#include "core/Allowlists.h"
#include "core/Language.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "engines/routes/RouteTable.h"
#include "platform/OsInfo.h"
#include "platform/Platform.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

namespace {

constexpr unsigned kEndExitCode = 4;
// The template is read up to this many bytes, as the client's site format needs no more.
constexpr qint64 kSiteBytes = 4096;
// A CA file larger than this is no single certificate.
constexpr qint64 kCaBytes = 65536;

const QString kDisconnect = QStringLiteral("Disconnect");
const QString kSessionEnd =
    QStringLiteral("session terminated by user\ntunnel disabled\ndetached from key daemon");

// The log texts that end an attempt, in the order they are tested; an empty key ends it as
// the user's own stop does.
const struct {
    const char* text;
    const char* key;
} kLogOutcomes[] = {
    {"failed to load", "str_config_miss"},
    {"failed to attach to key daemon", "str_server_miss"},
    {"user authentication error", "str_authentication_error"},
    {"session terminated by user", ""},
    {"detached from key daemon", "str_unknow_error"},
};

// A credential that travels as one word of the connection program's command line.
bool IsCommandLineWord(const QByteArray& value) {
    if (value.isEmpty()) {
        return false;
    }
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '"') {
            return false;
        }
    }
    return true;
}

// The PEM text of one or more certificates and nothing a CA folder should not hold.
bool IsPemCertificate(const QByteArray& data) {
    return data.contains("-----BEGIN CERTIFICATE-----") &&
           data.contains("-----END CERTIFICATE-----") && !data.contains('\0') &&
           !data.contains("PRIVATE KEY");
}

QString WithSlash(const QString& dir) {
    return dir.endsWith(u'/') ? dir : dir + u'/';
}

}  // namespace

struct IpsecClient::Attempt {
    ConnectionRequest request;
    // Held while the worker prepares, so that a stop sees what the preparation started.
    std::mutex prepareMutex;
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;  // its end was claimed: reported, or dropped quietly
    bool connectedSeen = false;
};

IpsecClient::IpsecClient(EngineCallbacks& reports, IpsecEnvironment environment)
    : reports_(reports), environment_(std::move(environment)) {
    if (environment_.ipsecDir.isEmpty()) {
        environment_.ipsecDir = IpsecDir();
    }
    environment_.ipsecDir = WithSlash(environment_.ipsecDir);
    if (environment_.window == nullptr) {
        environment_.window = &noWindows_;
    }
    if (!environment_.addRouteTable || !environment_.deleteRouteTable) {
        auto routes = std::make_shared<RouteTables>();
        environment_.addRouteTable = [routes, modal = environment_.showModal](int mode) {
            routes->Add(mode, modal);
        };
        environment_.deleteRouteTable = [routes] { routes->Delete(); };
    }
    const std::optional<int> major = platform::os().MajorVersion();
    modern_ = major && *major >= 6;
    if (!modern_) {
        // The client's settings go into the registry silently; the result is not examined.
        StartProgram(
            QStringLiteral("regedit.exe"),
            QStringLiteral("/s \"") + environment_.ipsecDir + QStringLiteral("ipsecc.reg\""),
            ProgramShow::Hidden);
    }
}

IpsecClient::~IpsecClient() {
    quitting_.store(true);
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
    }
    if (attempt) {
        std::lock_guard lock(attempt->mutex);
        attempt->wake.notify_all();
    }
    if (stopper_.joinable()) {
        stopper_.join();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    std::shared_ptr<StartedProgram> program;
    {
        std::lock_guard lock(mutex_);
        program = std::exchange(connectionProgram_, nullptr);
    }
    if (program) {
        program->Terminate(kEndExitCode);
    }
}

QString IpsecClient::ConnectParameters(const QByteArray& user, const QByteArray& password) {
    // The two blanks before "-u" are the program's own.
    return QStringLiteral(" -r client.ipsec  -u ") + QString::fromLocal8Bit(user) +
           QStringLiteral(" -p ") + QString::fromLocal8Bit(password) + QStringLiteral(" -a");
}

// ---- The modern path ----------------------------------------------------------------------

// Copies the IPsec directory's CA into the back-end's CA folder, replacing the file at once so
// that the back-end never reads half of it; a copy that is there already is left alone. The
// result is only logged.
void IpsecClient::ImportCaCertificate() {
    const QString source = environment_.ipsecDir + QStringLiteral("ca.crt");
    const QString caDir = environment_.caDir;
    const auto fail = [&source](const QString& why) {
        WriteLog(
            QStringLiteral("IPsec: the CA %1 was not imported: %2").arg(Quoted(source, -1), why));
    };
    if (!QDir::isAbsolutePath(caDir)) {
        fail(QStringLiteral("no CA folder"));
        return;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        fail(in.errorString());
        return;
    }
    const QByteArray pem = in.read(kCaBytes + 1);
    if (pem.size() > kCaBytes || !IsPemCertificate(pem)) {
        fail(QStringLiteral("not a PEM certificate"));
        return;
    }
    if (!QDir().mkpath(caDir)) {
        fail(QStringLiteral("cannot make ") + Quoted(caDir, -1));
        return;
    }
    const QString target = WithSlash(caDir) + QLatin1String(kImportedCaFile);
    if (QFile current(target);
        current.open(QIODevice::ReadOnly) && current.read(kCaBytes + 1) == pem) {
        return;
    }
    QSaveFile out(target);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly) || out.write(pem) != pem.size() ||
        !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ReadGroup | QFileDevice::ReadOther) ||
        !out.commit()) {
        fail(out.errorString());
        return;
    }
    WriteLog(QStringLiteral("IPsec: the CA was imported as %1").arg(Quoted(target, -1)));
}

// ---- Start and stop -------------------------------------------------------------------------

void IpsecClient::Start(const ConnectionRequest& request) {
    if (modern_) {
        if (worker_.joinable()) {
            worker_.join();
        }
        ConnectionRequest dial = UnsharedCopy(request);
        dial.protocol = Protocol::Ipsec;
        // The CA goes in at every start: the settings' removal tool may have taken it away
        // since the last one, and the dial needs it in place.
        worker_ = std::thread([this, dial = std::move(dial)] {
            ImportCaCertificate();
            environment_.dialler.Start(dial);
        });
        return;
    }
    std::shared_ptr<Attempt> previous;
    {
        std::lock_guard lock(mutex_);
        previous = current_;
    }
    if (previous) {
        // The controller starts again only after the last attempt's end; a worker still
        // polling belongs to an attempt nobody waits for any more.
        EndAttemptQuietly(previous);
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->request = UnsharedCopy(request);
    {
        std::lock_guard lock(mutex_);
        current_ = attempt;
    }
    worker_ = std::thread([this, attempt] { IpsecWorker(attempt); });
}

void IpsecClient::Stop() {
    if (modern_) {
        // The hang-up follows the dial's start, which waits only for the CA's import.
        if (worker_.joinable()) {
            worker_.join();
        }
        environment_.dialler.Stop();
        return;
    }
    if (stopper_.joinable()) {
        stopper_.join();
    }
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = current_;
    }
    if (!attempt) {
        return;  // no attempt: nobody waits for an end
    }
    stopper_ = std::thread([this, attempt] { IpsecDisconnect(*attempt, QString()); });
}

void IpsecClient::Abort() {
    if (modern_) {
        // An abort before the dial has started would find nothing to end.
        if (worker_.joinable()) {
            worker_.join();
        }
        environment_.dialler.Abort();
        return;
    }
    Stop();
}

void IpsecClient::EndDaemons() {
    std::shared_ptr<StartedProgram> key;
    std::shared_ptr<StartedProgram> ipsec;
    {
        std::lock_guard lock(mutex_);
        key = std::exchange(keyDaemon_, nullptr);
        ipsec = std::exchange(ipsecDaemon_, nullptr);
    }
    if (key) {
        key->Terminate(kEndExitCode);
    }
    if (ipsec) {
        ipsec->Terminate(kEndExitCode);
    }
}

void IpsecClient::EndAttemptQuietly(const std::shared_ptr<Attempt>& attempt) {
    std::lock_guard lock(attempt->mutex);
    attempt->ended = true;
    attempt->wake.notify_all();
}

std::shared_ptr<StartedProgram> IpsecClient::StartProgram(const QString& program,
                                                          const QString& parameters,
                                                          ProgramShow show) {
    if (!environment_.startProgram) {
        return nullptr;
    }
    return environment_.startProgram(program, parameters, show);
}

// ---- The older path ---------------------------------------------------------------------------

IpsecClient::Prepared IpsecClient::PrepareIpsecConnect(Attempt& attempt) {
    const StatusReport status = [this](const QString& key) { reports_.SetStatusText(key); };
    if (!IsIpsecAdapterInstalled(environment_.drivers)) {
        InstallIpsecDrivers(status, environment_.drivers);
    }

    const QString& dir = environment_.ipsecDir;
    std::shared_ptr<StartedProgram> key =
        StartProgram(dir + QStringLiteral("iked.exe"), QString(), ProgramShow::Hidden);
    std::shared_ptr<StartedProgram> ipsec =
        StartProgram(dir + QStringLiteral("ipsecd.exe"), QString(), ProgramShow::Hidden);
    {
        std::lock_guard lock(mutex_);
        keyDaemon_ = std::move(key);
        ipsecDaemon_ = std::move(ipsec);
    }

    if (attempt.request.routeMode == kRouteAbroad) {
        environment_.addRouteTable(kRouteAbroad);
    }

    // The credentials travel as words of one command line: a blank or a quote in them would
    // make other words of it.
    if (!IsCommandLineWord(attempt.request.user) || !IsCommandLineWord(attempt.request.password)) {
        WriteLog(QStringLiteral("IPsec: the user name or password cannot be passed to the client"));
        return Prepared::BadCredentials;
    }
    const QString parameters = ConnectParameters(attempt.request.user, attempt.request.password);

    if (!MakeIpsecSite(attempt)) {
        return Prepared::Ended;
    }

    std::shared_ptr<StartedProgram> program =
        StartProgram(dir + QStringLiteral("ipsecc.exe"), parameters, ProgramShow::Minimised);
    std::lock_guard lock(mutex_);
    connectionProgram_ = std::move(program);
    return Prepared::Ok;
}

bool IpsecClient::MakeIpsecSite(Attempt& attempt) {
    const QString sites = environment_.ipsecDir + QStringLiteral("config/sites/");
    const QString templatePath = sites + QStringLiteral("template.ipsec");
    if (!QFileInfo::exists(templatePath)) {
        // The box names the client's own configuration; the attempt goes on without a site.
        QString text = Lang(QStringLiteral("msg_no_route_file"));
        const qsizetype hash = text.indexOf(u'#');
        if (hash >= 0) {
            text.replace(hash, 1, QStringLiteral("ipsec.cfg"));
        }
        platform::messageBox().Show(text);
        return true;
    }
    const auto endAttempt = [this, &attempt] {
        {
            std::lock_guard lock(attempt.mutex);
            attempt.ended = true;
        }
        // Nothing of this attempt stays: it ends here, before the program runs.
        if (attempt.request.routeMode == kRouteAbroad) {
            environment_.deleteRouteTable();
        }
        reports_.SetStatusText(QStringLiteral("str_openfile_failed"));
        reports_.OnDisconnected(false);
        return false;
    };
    if (!IsDottedIpv4(attempt.request.address)) {
        WriteLog(QStringLiteral("IPsec: the server address %1 is no IPv4 address")
                     .arg(Quoted(attempt.request.address)));
        return endAttempt();
    }
    QFile in(templatePath);
    QSaveFile out(sites + QStringLiteral("client.ipsec"));
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text) || !out.open(QIODevice::WriteOnly)) {
        return endAttempt();
    }
    QByteArray site = in.read(kSiteBytes);
    const qsizetype hash = site.indexOf('#');
    if (hash >= 0) {
        site.replace(hash, 1, attempt.request.address.toLocal8Bit());
    }
    if (out.write(site) != site.size() || !out.commit()) {
        return endAttempt();
    }
    return true;
}

void IpsecClient::IpsecWorker(const std::shared_ptr<Attempt>& attemptPtr) {
    Attempt& attempt = *attemptPtr;
    Prepared prepared;
    {
        std::lock_guard prepare(attempt.prepareMutex);
        prepared = PrepareIpsecConnect(attempt);
    }
    if (prepared == Prepared::Ended) {
        return;
    }
    if (prepared == Prepared::BadCredentials) {
        IpsecDisconnect(attempt, QStringLiteral("str_authentication_error"));
        return;
    }
    {
        std::lock_guard lock(attempt.mutex);
        if (attempt.ended) {
            return;
        }
        reports_.SetStatusText(QStringLiteral("str_connecting"));
        attempt.connectedSeen = false;
    }
    bool daemons = false;
    {
        std::lock_guard lock(mutex_);
        daemons = keyDaemon_ != nullptr && ipsecDaemon_ != nullptr;
    }
    if (!daemons) {
        IpsecDisconnect(attempt, QStringLiteral("str_server_miss"));
        return;
    }

    ExternalWindow& window = *environment_.window;
    for (;;) {
        const Controls c = FindControls();
        window.Minimise(c.top);
        const QString caption = window.Text(c.button, kCaptionChars).left(kCaptionChars);
        const QString log = window.Text(c.log, kLogChars).left(kLogChars);
        if (caption.contains(kDisconnect)) {
            bool added = false;
            {
                std::lock_guard lock(attempt.mutex);
                if (attempt.ended) {
                    return;
                }
                if (!attempt.connectedSeen) {
                    attempt.connectedSeen = true;
                    added = true;
                    reports_.SetStatusText(QStringLiteral("str_connect_ok"));
                    // The external client's address inside the tunnel is not known here.
                    reports_.OnConnected(QByteArray(), QString());
                }
            }
            if (added && attempt.request.routeMode == kRouteSpecified) {
                environment_.addRouteTable(kRouteSpecified);
            }
        } else {
            for (const auto& outcome : kLogOutcomes) {
                if (log.contains(QLatin1String(outcome.text))) {
                    IpsecDisconnect(attempt, QString::fromLatin1(outcome.key));
                    return;
                }
            }
        }
        if (!Pause(attempt, environment_.pollIntervalMs, true)) {
            return;
        }
    }
}

void IpsecClient::IpsecDisconnect(Attempt& attempt, const QString& key) {
    // A stop during the preparation waits for it, so that it ends what was started.
    std::lock_guard prepare(attempt.prepareMutex);
    bool connected = false;
    {
        std::lock_guard lock(attempt.mutex);
        if (attempt.ended) {
            return;  // the other worker is ending it
        }
        attempt.ended = true;
        connected = attempt.connectedSeen;
        attempt.wake.notify_all();
    }
    if (attempt.request.routeMode == kRouteAbroad) {
        environment_.deleteRouteTable();
    }
    ExternalWindow& window = *environment_.window;
    const Controls c = FindControls();
    const QString caption = window.Text(c.button, kLogChars).left(kLogChars);
    const QString failure = key.isEmpty() ? QString() : Lang(key);
    if (caption.contains(kDisconnect)) {
        window.Click(c.button);
        reports_.SetStatusText(QStringLiteral("str_disconnecing"));
        WaitForSessionEnd(attempt, c.log);
        window.Click(c.secondButton);
        if (connected) {
            reports_.OnDisconnected(true);
        } else {
            // Up in the program's window, but never reported up: the attempt failed.
            reports_.OnConnectFailed(failure);
        }
    } else {
        window.Click(c.secondButton);
        reports_.OnConnectFailed(failure);
    }
    std::shared_ptr<StartedProgram> program;
    {
        std::lock_guard lock(mutex_);
        program = std::exchange(connectionProgram_, nullptr);
    }
    if (program) {
        program->Terminate(kEndExitCode);
    }
}

void IpsecClient::WaitForSessionEnd(Attempt& attempt, ExternalWindowId log) {
    ExternalWindow& window = *environment_.window;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(environment_.disconnectWaitMs);
    for (;;) {
        if (window.Text(log, kDisconnectLogChars).left(kDisconnectLogChars).contains(kSessionEnd)) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            WriteLog(QStringLiteral(
                "IPsec: the client did not log the end of its session; it is closed"));
            return;
        }
        if (!Pause(attempt, environment_.pollIntervalMs, false)) {
            return;
        }
    }
}

bool IpsecClient::Pause(Attempt& attempt, int ms, bool untilEnded) {
    std::unique_lock lock(attempt.mutex);
    attempt.wake.wait_for(lock, std::chrono::milliseconds(ms), [this, &attempt, untilEnded] {
        return quitting_.load() || (untilEnded && attempt.ended);
    });
    return !quitting_.load() && !(untilEnded && attempt.ended);
}

IpsecClient::Controls IpsecClient::FindControls() {
    ExternalWindow& window = *environment_.window;
    Controls c;
    c.top = window.FindTopLevel(QLatin1String(kExternalClientClass));
    const ExternalWindowId pane = window.NextSibling(window.FirstChild(window.FirstChild(c.top)));
    c.log = window.FindChild(pane, QStringLiteral("RICHEDIT"));
    c.button = window.FindChild(pane, QStringLiteral("Button"));
    c.secondButton = window.NextSibling(c.button);
    return c;
}

}  // namespace rideze
