// The login window as a screen reader gets it, for real: a private session bus, the AT-SPI
// bus of at-spi2-core on it (its launcher and registry), an X server of the test's own, the
// login window on it with Qt's AT-SPI bridge, and a reader in Python (pyatspi) that walks the
// window and acts on it. Nothing here touches the machine's session or system bus.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <memory>
#include <thread>

#include "core/Language.h"
#include "platform/Process.h"
#include "support/AccountServiceProcess.h"
#include "support/AppFixture.h"
#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"

void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kRegistry[] = "/usr/libexec/at-spi2-registryd";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kEnv[] = "/usr/bin/env";
constexpr char kDbusSend[] = "/usr/bin/dbus-send";
constexpr char kAppName[] = "rideze-a11y-login";
constexpr char kRemembered[] = "hunter42";  // the password the window is opened with
constexpr char kTyped[] = "Zq7x";           // put in by the reader
constexpr int kStartMs = 30000;

// Why the test cannot run here (a program it needs is missing), or empty.
std::string Missing() {
    for (const char* program : {kXvfb, kBusLauncher, kRegistry, kPython, kSetpriv, kEnv, kDbusSend,
                                "/usr/bin/dbus-daemon"}) {
        if (!QFileInfo(QLatin1String(program)).isExecutable()) {
            return std::string(program) + " is not installed (scripts/install-deps.sh)";
        }
    }
    const RunResult pyatspi =
        RunProgram(QLatin1String(kPython),
                   {QStringLiteral("-c"),
                    QStringLiteral("import importlib.util, sys; "
                                   "sys.exit(importlib.util.find_spec('pyatspi') is None)")},
                   30000);
    if (pyatspi.exitCode != 0) {
        return "python3-pyatspi is not installed (scripts/install-deps.sh)";
    }
    return {};
}

// This process's children that no ChildProcess stands for: what the programs started here
// left behind, handed to this process as their subreaper.
QList<pid_t> Orphans() {
    QList<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = ::readdir(proc)) {
        bool number = false;
        const pid_t pid = QByteArray(entry->d_name).toInt(&number);
        if (!number) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid …": the name may hold anything, so count from its end.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid()) {
            found.append(pid);
        }
    }
    ::closedir(proc);
    return found;
}

void Stop(std::shared_ptr<ChildProcess>& child) {
    if (child != nullptr && child->IsRunning()) {
        child->Signal(SIGTERM);
        if (!child->Wait(5000)) {
            child->Terminate();
            child->Wait(5000);
        }
    }
    child.reset();
}

// A desktop of the test's own: session bus, X server, AT-SPI bus. Programs started on it get
// its folders and addresses, and end with the test process should it die first.
class AtSpiTest : public test::AppFixture {
protected:
    void SetUp() override {
        if (const std::string missing = Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        // What the programs here start in turn (the AT-SPI bus, its registry) is handed to
        // this process when its parent goes, so that the test can end it too.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        for (const char* folder : {"home", "run", "app"}) {
            ASSERT_TRUE(QDir().mkpath(dir.File(QLatin1String(folder))));
            ::chmod(QFile::encodeName(dir.File(QLatin1String(folder))).constData(), 0700);
        }
        bus_ = std::make_unique<test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->Start(dir.File(QStringLiteral("bus")))) << bus_->Error();
        StartXServer();
        ASSERT_FALSE(display_.isEmpty());
        StartAtSpiBus();
    }

    void TearDown() override {
        Stop(window_);
        Stop(launcher_);
        Stop(xserver_);
        bus_.reset();
        // Whatever is left (the registry outlives its bus) goes now: SIGTERM, then SIGKILL.
        for (const int signal : {SIGTERM, SIGKILL}) {
            const QList<pid_t> orphans = Orphans();
            for (const pid_t pid : orphans) {
                ::kill(pid, signal);
            }
            for (const pid_t pid : orphans) {
                test::Eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 5000);
            }
        }
        EXPECT_TRUE(Orphans().isEmpty());
    }

    // The environment of the desktop's programs, as words for env.
    QStringList Environment() const {
        const QString home = dir.File(QStringLiteral("home"));
        return {
            QStringLiteral("-u"), QStringLiteral("AT_SPI_BUS_ADDRESS"), QStringLiteral("-u"),
            QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("-u"), QStringLiteral("XAUTHORITY"),
            QStringLiteral("HOME=") + home,
            QStringLiteral("XDG_RUNTIME_DIR=") + dir.File(QStringLiteral("run")),
            QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config"),
            QStringLiteral("XDG_STATE_HOME=") + home + QStringLiteral("/state"),
            QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache"),
            QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus_->Address(),
            // No program here reaches a system bus: this address leads nowhere.
            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") +
                dir.File(QStringLiteral("no-system-bus")),
            QStringLiteral("DISPLAY=:") + display_,
            // Qt's AT-SPI bridge lives in its X11 platform; on, whether a reader is about or not.
            QStringLiteral("QT_QPA_PLATFORM=xcb"),
            QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"),
            QStringLiteral("GSETTINGS_BACKEND=memory")};
    }

    // Starts `program` on the desktop, its output to `stdoutFd` (-1: the log) and its errors
    // to the log `name`.log.
    std::shared_ptr<ChildProcess> Start(const QString& program, const QStringList& arguments,
                                        const char* name, int stdoutFd = -1) {
        const QByteArray logPath = QFile::encodeName(dir.File(QLatin1String(name) + ".log"));
        const int log =
            ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        SpawnRequest request;
        request.program = QLatin1String(kSetpriv);
        request.arguments = QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("KILL"),
                                        QLatin1String(kEnv)} +
                            Environment() + QStringList{program} + arguments;
        request.stdoutFd = stdoutFd >= 0 ? stdoutFd : log;
        request.stderrFd = log;
        std::shared_ptr<ChildProcess> child = SpawnProcess(request);
        if (log >= 0) {
            ::close(log);
        }
        return child;
    }

    QString Log(const char* name) const {
        QFile file(dir.File(QLatin1String(name) + ".log"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    void StartXServer() {
        // The server picks a free display and says which once it is ready.
        PipeFds out;
        ASSERT_TRUE(MakePipe(out));
        xserver_ =
            Start(QLatin1String(kXvfb),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("1024x768x24")},
                  "xvfb", out.writeFd);
        CloseFd(out.writeFd);
        display_ = QString::fromStdString(test::ReadLineFrom(out.readFd, kStartMs)).trimmed();
        CloseFd(out.readFd);
        ASSERT_NE(xserver_, nullptr);
        ASSERT_FALSE(display_.isEmpty()) << Log("xvfb").toStdString();
    }

    void StartAtSpiBus() {
        launcher_ =
            Start(QLatin1String(kBusLauncher),
                  {QStringLiteral("--launch-immediately"), QStringLiteral("--a11y=1")}, "launcher");
        ASSERT_NE(launcher_, nullptr);
        // Up once it answers where the accessibility bus is.
        const QStringList ask =
            Environment() +
            QStringList{QLatin1String(kDbusSend),        QStringLiteral("--session"),
                        QStringLiteral("--print-reply"), QStringLiteral("--dest=org.a11y.Bus"),
                        QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus.GetAddress")};
        ASSERT_TRUE(test::Eventually(
            [&] {
                return launcher_->IsRunning() &&
                       RunProgram(QLatin1String(kEnv), ask, 5000).output.contains("unix:");
            },
            kStartMs))
            << Log("launcher").toStdString();
    }

    // Shows the login window on the desktop and lets the reader at it; its findings.
    QJsonObject ReadLoginWindow() {
        PipeFds out;
        EXPECT_TRUE(MakePipe(out));
        window_ = Start(QStringLiteral(RIDEZE_A11Y_LOGIN),
                        {QStringLiteral(RIDEZE_SKIN_ARCHIVE), QStringLiteral(RIDEZE_LANGUAGE_DIR),
                         dir.File(QStringLiteral("app")), QLatin1String(kRemembered)},
                        "window", out.writeFd);
        CloseFd(out.writeFd);
        const std::string ready = test::ReadLineFrom(out.readFd, kStartMs);
        CloseFd(out.readFd);
        EXPECT_EQ(ready, "ready") << Log("window").toStdString();
        const QString found = dir.File(QStringLiteral("found.json"));
        const RunResult reader = RunProgram(
            QLatin1String(kEnv),
            Environment() + QStringList{QLatin1String(kPython), QStringLiteral(RIDEZE_READER),
                                        QLatin1String(kAppName), QLatin1String(kTyped), found},
            180000);
        QFile file(found);
        file.open(QIODevice::ReadOnly);
        const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
        EXPECT_EQ(reader.exitCode, 0)
            << reader.output.toStdString() << "\n"
            << result.value(QStringLiteral("error")).toString().toStdString() << "\n"
            << Log("window").toStdString();
        return result;
    }

    std::unique_ptr<test::PrivateSessionBus> bus_;
    std::shared_ptr<ChildProcess> xserver_;
    std::shared_ptr<ChildProcess> launcher_;
    std::shared_ptr<ChildProcess> window_;
    QString display_;
};

QStringList Strings(const QJsonValue& value) {
    QStringList list;
    for (const QJsonValue& v : value.toArray()) {
        list.append(v.toString());
    }
    return list;
}

TEST_F(AtSpiTest, TheLoginWindowReadsAsAScreenReaderNeedsIt) {
    const QJsonObject found = ReadLoginWindow();
    const QJsonArray tree = found.value(QStringLiteral("tree")).toArray();
    ASSERT_FALSE(tree.isEmpty());

    // Every control a user can act on (it has an action or takes the focus) says what it is
    // and what it is called, and no name is the skin's name for it.
    const QSet<QString> markupNames = {
        QStringLiteral("minbtn"),        QStringLiteral("closebtn"),
        QStringLiteral("username_edit"), QStringLiteral("pwd_edit"),
        QStringLiteral("remeberbox"),    QStringLiteral("remepwd_lab"),
        QStringLiteral("autologbox"),    QStringLiteral("auto_lab"),
        QStringLiteral("login_btn"),     QStringLiteral("register_lab"),
        QStringLiteral("getpwd_lab"),    QStringLiteral("LoginFrame"),
    };
    QSet<QString> seen;
    for (const QJsonValue& value : tree) {
        const QJsonObject node = value.toObject();
        const QString role = node.value(QStringLiteral("role")).toString();
        const QString name = node.value(QStringLiteral("name")).toString();
        const QStringList states = Strings(node.value(QStringLiteral("states")));
        const QStringList actions = Strings(node.value(QStringLiteral("actions")));
        seen.insert(role + u'|' + name);
        const bool actionable = actions.contains(QStringLiteral("Press")) ||
                                actions.contains(QStringLiteral("Toggle")) ||
                                states.contains(QStringLiteral("focusable"));
        if (!actionable || !states.contains(QStringLiteral("showing"))) {
            continue;
        }
        SCOPED_TRACE((role + u' ' + name).toStdString());
        EXPECT_NE(role, QStringLiteral("filler"));
        EXPECT_NE(role, QStringLiteral("unknown"));
        EXPECT_FALSE(name.trimmed().isEmpty());
        EXPECT_FALSE(markupNames.contains(name));
    }
    const struct {
        const char* role;
        const char* key;  // the name is this language text
    } expected[] = {
        {"frame", "rideze"},       {"push button", "acc_minimise"}, {"push button", "acc_close"},
        {"text", "username"},      {"password text", "pwd_tip"},    {"check box", "remepwd_lab"},
        {"check box", "auto_lab"}, {"push button", "login_btn"},    {"link", "register_lab"},
        {"link", "getpwd_lab"},
    };
    for (const auto& e : expected) {
        const QString node = QLatin1String(e.role) + u'|' + Lang(QLatin1String(e.key));
        EXPECT_TRUE(seen.contains(node)) << node.toStdString();
    }

    // Neither the remembered password nor what the reader typed is read out anywhere, nor
    // in the events of the typing: only masks, one a character.
    const QString dump = QString::fromUtf8(QJsonDocument(found).toJson());
    EXPECT_FALSE(dump.contains(QLatin1String(kRemembered)));
    EXPECT_FALSE(dump.contains(QLatin1String(kTyped)));
    const qsizetype typedLength = sizeof kTyped - 1;
    const qsizetype length = sizeof kRemembered - 1 + typedLength;
    EXPECT_EQ(found.value(QStringLiteral("password_text")).toString(),
              QString(length, QChar(u'\u25CF')));

    // The toggle went through the window's own click path, and the reader heard the box
    // change and the text come in.
    const bool before = found.value(QStringLiteral("checked_before")).toBool();
    EXPECT_EQ(found.value(QStringLiteral("checked_after")).toBool(), !before);
    bool heardCheck = false;
    bool heardInsert = false;
    for (const QJsonValue& value : found.value(QStringLiteral("events")).toArray()) {
        const QJsonObject event = value.toObject();
        const QString type = event.value(QStringLiteral("type")).toString();
        if (type.startsWith(QLatin1String("object:state-changed:checked")) &&
            event.value(QStringLiteral("name")).toString() == Lang(QStringLiteral("remepwd_lab"))) {
            heardCheck = true;
            EXPECT_EQ(event.value(QStringLiteral("detail1")).toInt(), before ? 0 : 1);
        }
        if (type.startsWith(QLatin1String("object:text-changed:insert")) &&
            event.value(QStringLiteral("role")).toString() == QLatin1String("password text")) {
            heardInsert = true;
            EXPECT_EQ(event.value(QStringLiteral("data")).toString(),
                      QString(typedLength, QChar(u'\u25CF')));
        }
    }
    EXPECT_TRUE(heardCheck);
    EXPECT_TRUE(heardInsert);
}

}  // namespace
}  // namespace rideze
