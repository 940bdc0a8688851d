// The Debian package as cpack builds it from this build tree, checked without installing it:
// its files with their modes and owners, its control fields and maintainer scripts, lintian's
// verdict, systemd's verdict on its unit, and what the maintainer scripts do with and without
// systemd and the system bus (in a mount namespace of their own, with stand-ins for systemctl
// and the other commands they call).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <map>
#include <set>
#include <vector>

#include "platform/Process.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

constexpr char kApp[] = "/opt/rideze";

// "./" + an absolute path without its first "/", as dpkg-deb names the package's entries.
QString Entry(const QString& path) {
    return QStringLiteral(".") + path;
}

// Builds the package into a temporary folder once per test.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult run = RunProgram(
            QStringLiteral(RIDEZE_CPACK),
            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), dir_.File("out"),
             QStringLiteral("--config"), QStringLiteral(RIDEZE_CPACK_CONFIG)},
            240000);
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        const QStringList debs =
            QDir(dir_.File("out")).entryList({QStringLiteral("*.deb")}, QDir::Files);
        ASSERT_EQ(debs.size(), 1) << run.output.toStdString();
        deb_ = dir_.File("out/") + debs.first();
    }

    // The output of dpkg-deb's `option` on the package, with `after` behind it.
    QByteArray DpkgDeb(const QString& option, const QStringList& after = {}) const {
        const RunResult run =
            RunProgram(QStringLiteral("dpkg-deb"), QStringList{option, deb_} + after, 60000);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return run.output;
    }

    // The package's files unpacked under `root` (a name in the temporary folder).
    QString Extract(const QString& root) const {
        DpkgDeb(QStringLiteral("-x"), {dir_.File(root)});
        return dir_.File(root);
    }

    test::TempDir dir_;
    QString deb_;
};

struct Listed {
    QString mode;   // as ls shows it: "-rwxr-xr-x"
    QString owner;  // "root/root"
};

TEST_F(PackageTest, HoldsTheApplicationDirectoryAndTheServiceFiles) {
    std::map<QString, Listed> listed;
    for (const QByteArray& line : DpkgDeb(QStringLiteral("--contents")).split('\n')) {
        const QStringList f = QString::fromUtf8(line).split(u' ', Qt::SkipEmptyParts);
        if (f.size() >= 6) {
            listed[f[5]] = {f[0], f[1]};
        }
    }
    ASSERT_FALSE(listed.empty());
    const QString app = QString::fromLatin1(kApp);
    const QString program = QStringLiteral("-rwxr-xr-x");
    const QString data = QStringLiteral("-rw-r--r--");
    const std::vector<std::pair<QString, QString>> expected{
        {app + "/rideze", program},
        {app + "/rideze-update", program},
        {app + "/rideze-cli", program},
        {app + "/rideze-helper", program},
        {app + "/route/rideze-route", program},
        {app + "/skin.dll", data},
        {app + "/rideze-web.so", data},
        {app + "/language/eng.lng", data},
        {app + "/language/chs.lng", data},
        {app + "/openvpn/template.ovpn", data},
        {app + "/route/addroute.tem", data},
        {app + "/route/delroute.tem", data},
        {app + "/route/china.tem", data},
        {app + "/README.md", data},
        // OpenVPN's management socket lives there while connecting.
        {app + "/openvpn/", QStringLiteral("drwx------")},
        {app + "/openvpn/openvpn", QStringLiteral("lrwxrwxrwx")},
        {app + "/config/", QStringLiteral("drwxr-xr-x")},
        {app + "/config/template.dll", data},
        {QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper.service"), data},
        {QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper-pidfile.service"), data},
        {QStringLiteral(RIDEZE_DBUS_SERVICE_DIR "/net.rideze.Helper1.service"), data},
        {QStringLiteral(RIDEZE_DBUS_POLICY_DIR "/net.rideze.Helper1.conf"), data},
        {QStringLiteral(RIDEZE_DBUS_INTERFACE_DIR "/net.rideze.Helper1.xml"), data},
        {QStringLiteral(RIDEZE_POLKIT_ACTION_DIR "/net.rideze.helper.policy"), data},
        {QStringLiteral(RIDEZE_SYSUSERS_DIR "/rideze.conf"), data},
        {QStringLiteral(RIDEZE_BIN_DIR "/rideze-cli"), QStringLiteral("lrwxrwxrwx")},
        {QStringLiteral(RIDEZE_MAN_DIR "/man1/rideze.1.gz"), data},
        {QStringLiteral(RIDEZE_MAN_DIR "/man1/rideze-cli.1.gz"), data},
        {QStringLiteral(RIDEZE_BASH_COMPLETION_DIR "/rideze-cli"), data},
        {QStringLiteral(RIDEZE_ZSH_COMPLETION_DIR "/_rideze-cli"), data},
        {QStringLiteral("/usr/share/doc/rideze/copyright"), data},
        {QStringLiteral("/usr/share/doc/rideze/changelog.Debian.gz"), data},
    };
    for (const auto& [path, mode] : expected) {
        const auto it = listed.find(Entry(path));
        ASSERT_NE(it, listed.end()) << path.toStdString();
        EXPECT_EQ(it->second.mode.toStdString(), mode.toStdString()) << path.toStdString();
    }
    for (const auto& [path, entry] : listed) {
        EXPECT_EQ(entry.owner.toStdString(), "root/root") << path.toStdString();
        // Nothing writable by others, nothing set-id.
        EXPECT_FALSE(entry.mode.at(0) != u'l' && entry.mode.at(8) == u'w') << path.toStdString();
        EXPECT_FALSE(entry.mode.contains(u's') || entry.mode.contains(u'S')) << path.toStdString();
    }
    // The build tree's own programs (tests, benchmarks, the demo's) stay out.
    const std::set<QString> shipped{QStringLiteral("rideze"), QStringLiteral("rideze-update"),
                                    QStringLiteral("rideze-cli"), QStringLiteral("rideze-helper"),
                                    QStringLiteral("rideze-web.so")};
    const QFileInfoList built =
        QDir(QStringLiteral(RIDEZE_APP_BUILD_DIR)).entryInfoList(QDir::Files | QDir::Executable);
    ASSERT_FALSE(built.isEmpty());
    for (const QFileInfo& file : built) {
        if (!shipped.count(file.fileName())) {
            EXPECT_EQ(listed.count(Entry(app + u'/' + file.fileName())), 0u)
                << file.fileName().toStdString();
        }
    }

    // The unit and the activation file name the helper where the package puts it, not where
    // cpack staged it.
    const QString root = Extract(QStringLiteral("root"));
    auto read = [&root](const QString& path) {
        QFile file(root + path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray unit = read(QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper.service"));
    EXPECT_TRUE(unit.contains("\nExecStart=/opt/rideze/rideze-helper\n")) << unit.toStdString();
    EXPECT_TRUE(unit.contains("\nReadWritePaths=-/etc/hosts -/etc/resolv.conf /opt/rideze\n"))
        << unit.toStdString();
    const QByteArray activation =
        read(QStringLiteral(RIDEZE_DBUS_SERVICE_DIR "/net.rideze.Helper1.service"));
    EXPECT_TRUE(activation.contains("\nExec=/opt/rideze/rideze-helper\n"))
        << activation.toStdString();
    // The user the helper runs openvpn as, with its own group ("u"), under the name the
    // postinst hands systemd-sysusers.
    const QByteArray users = read(QStringLiteral(RIDEZE_SYSUSERS_DIR "/rideze.conf"));
    EXPECT_TRUE(users.contains("\nu _rideze - ")) << users.toStdString();

    // The manual pages are the sources, compressed; man finds them by their names.
    for (const char* page : {"rideze.1", "rideze-cli.1"}) {
        const QString packaged = root + QStringLiteral(RIDEZE_MAN_DIR "/man1/") + page + ".gz";
        const RunResult unpacked =
            RunProgram(QStringLiteral("gzip"), {QStringLiteral("-dc"), packaged}, 20000);
        EXPECT_EQ(unpacked.exitCode, 0) << page;
        QFile source(QStringLiteral(RIDEZE_MAN_SOURCE_DIR "/") + page);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << page;
        EXPECT_EQ(unpacked.output, source.readAll()) << page;
    }
    QFile bash(QStringLiteral(RIDEZE_COMPLETION_DIR "/rideze-cli.bash"));
    ASSERT_TRUE(bash.open(QIODevice::ReadOnly));
    EXPECT_EQ(read(QStringLiteral(RIDEZE_BASH_COMPLETION_DIR "/rideze-cli")), bash.readAll());
    QFile zsh(QStringLiteral(RIDEZE_COMPLETION_DIR "/_rideze-cli"));
    ASSERT_TRUE(zsh.open(QIODevice::ReadOnly));
    EXPECT_EQ(read(QStringLiteral(RIDEZE_ZSH_COMPLETION_DIR "/_rideze-cli")), zsh.readAll());
}

TEST_F(PackageTest, NamesItselfItsDependenciesAndItsMaintainerScripts) {
    auto field = [this](const char* name) {
        return QString::fromUtf8(DpkgDeb(QStringLiteral("--field"), {QString::fromLatin1(name)}))
            .trimmed();
    };
    EXPECT_EQ(field("Package").toStdString(), "rideze");
    EXPECT_TRUE(field("Version").startsWith(QStringLiteral(RIDEZE_PACKAGE_VERSION "-")))
        << field("Version").toStdString();
    const RunResult arch = RunProgram(QStringLiteral("dpkg"), {"--print-architecture"}, 10000);
    EXPECT_EQ(field("Architecture").toStdString(), arch.output.trimmed().toStdString());

    // Each alternative group of Depends, by package names.
    std::vector<QStringList> groups;
    for (const QString& group : field("Depends").split(u',', Qt::SkipEmptyParts)) {
        QStringList names;
        for (QString alternative : group.split(u'|')) {
            names << alternative.remove(QRegularExpression(QStringLiteral("\\(.*\\)"))).trimmed();
        }
        groups.push_back(names);
    }
    auto depends = [&groups](const QString& name) {
        for (const QStringList& names : groups) {
            if (names.contains(name)) {
                return true;
            }
        }
        return false;
    };
    // What the helper runs and talks to, and the libraries dpkg-shlibdeps finds; the web
    // engine's renderer process is a package of its own. QtKeychain reaches the keyring
    // through libsecret, which it opens at run time.
    for (const char* name :
         {"openvpn", "iproute2", "polkitd", "dbus-system-bus", "libqt6core6", "libqt6dbus6",
          "libqt6widgets6", "libqt6webenginecore6", "libqt6webenginecore6-bin", "libcurl4",
          "libzip4", "libc6", "libnftables1", "libqt6keychain1", "libsecret-1-0", "libarchive13"}) {
        EXPECT_TRUE(depends(QString::fromLatin1(name)))
            << name << " in " << field("Depends").toStdString();
    }
    // What the other engines run (IKEv2 and the IPsec of L2TP on strongSwan, PPTP and L2TP on
    // pppd) and Wayland's platform plugin come recommended, so apt brings them by default.
    const QStringList recommends = field("Recommends").remove(u' ').split(u',', Qt::SkipEmptyParts);
    for (const char* name :
         {"strongswan-charon", "strongswan-swanctl", "libstrongswan-standard-plugins",
          "libcharon-extra-plugins", "libcharon-extauth-plugins", "ppp", "pptp-linux", "xl2tpd",
          "qt6-wayland"}) {
        EXPECT_TRUE(recommends.contains(QString::fromLatin1(name)))
            << name << " in " << field("Recommends").toStdString();
    }

    // The maintainer scripts, executable, in the control archive.
    DpkgDeb(QStringLiteral("--control"), {dir_.File("control")});
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir_.File("control/") + script).constData(), &st), 0)
            << script;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    }
}

// Tags a package of this shape cannot avoid; any other error or warning fails.
const std::set<QString> kUnavoidableLintianTags{
    // The application directory is /opt/rideze: the programs find their resources beside
    // their executable, and updates replace files there.
    QStringLiteral("dir-or-file-in-opt"),
    // openvpn/ is root's alone: OpenVPN's management socket lives there while connecting.
    QStringLiteral("non-standard-dir-perm"),
    // A package made outside Debian has no request for it in Debian's bug tracker to close.
    QStringLiteral("initial-upload-closes-no-bugs"),
};

TEST_F(PackageTest, LintianFindsOnlyWhatThePackageCannotAvoid) {
    if (QStandardPaths::findExecutable(QStringLiteral("lintian")).isEmpty()) {
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps.sh installs it)";
    }
    const RunResult run =
        RunProgram(QStringLiteral("lintian"),
                   {QStringLiteral("--fail-on"), QStringLiteral("none"),
                    QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb_},
                   240000);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QRegularExpression tag(QStringLiteral("^([EW]): rideze[^:]*: (\\S+)"),
                                 QRegularExpression::MultilineOption);
    for (auto it = tag.globalMatch(QString::fromUtf8(run.output)); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        EXPECT_TRUE(kUnavoidableLintianTags.count(match.captured(2)))
            << match.captured(0).toStdString();
    }
}

// Runs `command` in a mount namespace of its own after the shell lines `setup` (its mounts).
RunResult RunInMountNamespace(const QString& setup, const QStringList& command) {
    return RunProgram(
        QStringLiteral("unshare"),
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                    setup + QStringLiteral("\nexec \"$@\""), QStringLiteral("sh")} +
            command,
        120000);
}

TEST_F(PackageTest, SystemdAcceptsTheUnit) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The unit is checked as installed: its helper at /opt/rideze, seen only inside the
    // namespace.
    const QString root = Extract(QStringLiteral("root"));
    const RunResult run = RunInMountNamespace(
        QStringLiteral("set -e\nmount -t tmpfs tmpfs /opt\nmkdir /opt/rideze\n"
                       "mount --bind '%1/opt/rideze' /opt/rideze")
            .arg(root),
        {analyze, QStringLiteral("verify"), QStringLiteral("--man=no"),
         root + QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper.service"),
         root + QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper-pidfile.service")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // It reports unknown keys and values it ignores without failing.
    EXPECT_EQ(run.output.toStdString(), "");

    // systemd's own rating of the sandbox stays where it is: 2.5 ("OK") on its scale of 10.
    // CAP_SETUID and CAP_SETGID, which openvpn needs to become _rideze, cost 0.3 of it; what
    // is left above 2.3 is the network itself (root, every address family and address,
    // CAP_NET_ADMIN, the tunnel devices), which a VPN service cannot give up.
    const RunResult security =
        RunProgram(analyze,
                   {QStringLiteral("security"), QStringLiteral("--offline=yes"),
                    QStringLiteral("--threshold=25"), QStringLiteral("--no-pager"),
                    root + QStringLiteral(RIDEZE_SYSTEMD_UNIT_DIR "/rideze-helper.service")},
                   60000);
    EXPECT_EQ(security.exitCode, 0) << security.output.toStdString();
}

// Which of the programs that make system users the machine has.
enum class UserTools { kNone, kSysusers, kAdduser, kBoth };

// One run of a maintainer script.
struct ScriptCase {
    const char* script;
    QStringList arguments;
    bool systemd;       // /run/systemd/system exists
    bool bus;           // the system bus's socket exists
    UserTools tools;    // systemd-sysusers, adduser
    int commandStatus;  // what systemctl and the others answer
    QStringList calls;  // the commands it ran, in order
    bool purged;        // what the programs wrote into the application directory is gone
};

const QString kReload = QStringLiteral("systemctl --system daemon-reload");
const QString kBusReload = QStringLiteral(
    "dbus-send --system --type=method_call --dest=org.freedesktop.DBus "
    "/org/freedesktop/DBus org.freedesktop.DBus.ReloadConfig");
const QString kSysusersCall = QStringLiteral("systemd-sysusers rideze.conf");
const QString kLift = QStringLiteral("rideze-helper --lift-kill-switch");
const QString kAdduserCall =
    QStringLiteral("adduser --system --group --no-create-home --home /nonexistent --quiet _rideze");

TEST_F(PackageTest, MaintainerScriptsReloadAndStopOnlyWhatRunsAndNeverFail) {
    if (QDir::tempPath().startsWith(QStringLiteral("/run")) ||
        QDir::tempPath().startsWith(QStringLiteral("/opt"))) {
        GTEST_SKIP() << "the temporary folder lies where the namespace mounts its own";
    }
    DpkgDeb(QStringLiteral("--control"), {dir_.File("control")});
    // Stand-ins that log their command line and answer with $STUB_STATUS. The user tools lie
    // in folders of their own, on the path only where a case has them; deluser and userdel
    // are there to show that no script removes the user.
    const QString log = dir_.File("calls.log");
    const std::pair<const char*, const char*> stubs[] = {
        {"bin", "systemctl"},
        {"bin", "deb-systemd-invoke"},
        {"bin", "dbus-send"},
        {"bin", "start-stop-daemon"},
        {"bin", "deluser"},
        {"bin", "userdel"},
        {"sysusers", "systemd-sysusers"},
        {"adduser", "adduser"},
    };
    for (const auto& [folder, name] : stubs) {
        const QString stub = dir_.Write(QString::fromLatin1(folder) + u'/' + name,
                                        QByteArray("#!/bin/sh\necho \"") + name +
                                            " $*\" >> \"$STUB_LOG\"\nexit $STUB_STATUS\n");
        ASSERT_EQ(::chmod(QFile::encodeName(stub).constData(), 0755), 0);
    }
    // A socket nobody answers on, mounted as the system bus's where a case wants one.
    const QString socketPath = dir_.File("bus.socket");
    struct Socket {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ~Socket() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } busSocket;
    ASSERT_GE(busSocket.fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socketPath);
    ASSERT_LT(static_cast<size_t>(native.size()), sizeof address.sun_path);
    std::copy(native.begin(), native.end(), address.sun_path);
    ASSERT_EQ(::bind(busSocket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const QString stop = QStringLiteral("deb-systemd-invoke stop rideze-helper.service");
    const QString stopWithoutSystemd = QStringLiteral(
        "start-stop-daemon --stop --quiet --oknodo --retry TERM/10/KILL/5 --exec "
        "/opt/rideze/rideze-helper");
    const QStringList upgrade{QStringLiteral("upgrade"), QStringLiteral("0.0.1-1")};
    using enum UserTools;
    const std::vector<ScriptCase> cases{
        // A chroot or container: nothing to tell, nothing to stop; the user is made all the
        // same, by systemd-sysusers where there is one.
        {"postinst", {"configure"}, false, false, kBoth, 0, {kSysusersCall}, false},
        {"postinst", {"configure"}, false, false, kNone, 0, {}, false},
        {"postinst",
         {"configure"},
         true,
         true,
         kBoth,
         0,
         {kSysusersCall, kReload, kBusReload},
         false},
        {"postinst",
         {"configure"},
         true,
         true,
         kBoth,
         1,
         {kSysusersCall, kReload, kBusReload},
         false},
        {"postinst",
         {"configure", "0.0.1-1"},
         true,
         true,
         kAdduser,
         1,
         {kAdduserCall, kReload, kBusReload},
         false},
        {"prerm", {"remove"}, true, true, kBoth, 0, {stop, kLift}, false},
        {"prerm", {"remove"}, true, true, kBoth, 1, {stop, kLift}, false},
        // Without systemd the bus started the helper itself.
        {"prerm", {"remove"}, false, true, kBoth, 1, {stopWithoutSystemd, kLift}, false},
        // An upgrade leaves the running helper and its tunnel alone.
        {"prerm", upgrade, true, true, kBoth, 0, {}, false},
        {"postrm", {"remove"}, true, true, kBoth, 1, {kReload, kBusReload}, false},
        {"postrm", {"remove"}, false, false, kBoth, 0, {}, false},
        // The user stays, as Debian keeps system users.
        {"postrm", {"purge"}, false, false, kBoth, 0, {}, true},
        {"postrm", upgrade, true, true, kBoth, 0, {}, false},
    };
    for (const ScriptCase& c : cases) {
        const char* const toolNames[] = {" no user tool", " sysusers", " adduser", ""};
        const std::string name =
            std::string(c.script) + ' ' + c.arguments.join(u' ').toStdString() +
            (c.systemd ? " systemd" : "") + (c.bus ? " bus" : "") +
            toolNames[static_cast<int>(c.tools)] + (c.commandStatus ? " failing" : "");
        SCOPED_TRACE(name);
        for (const char* file : {"calls.log", "left-app", "left-run", "left-state"}) {
            QFile::remove(dir_.File(QString::fromLatin1(file)));
        }
        QString setup = QStringLiteral(
            "set -e\n"
            "mount -t tmpfs tmpfs /run\nmount -t tmpfs tmpfs /opt\nmount -t tmpfs tmpfs /var/lib\n"
            "mkdir -p /opt/rideze/config /run/rideze /var/lib/rideze\n"
            ": > /var/lib/rideze/resolv.conf.kept\n"
            // The helper stands in too: only the removal lifts a kill switch it left.
            "printf '#!/bin/sh\\necho \"rideze-helper $*\" >> \"$STUB_LOG\"\\n' > "
            "/opt/rideze/rideze-helper\n"
            "chmod 755 /opt/rideze/rideze-helper\n"
            ": > /opt/rideze/config/version.ini\n: > /opt/rideze/err.log\n: > /run/rideze/state\n"
            // The machine's own user tools are hidden: only the stand-ins count.
            "for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do\n"
            "  for t in systemd-sysusers adduser; do\n"
            "    if [ -e \"$d/$t\" ]; then mount --bind /dev/null \"$d/$t\"; fi\n"
            "  done\n"
            "done\n");
        if (c.systemd) {
            setup += QStringLiteral("mkdir -p /run/systemd/system\n");
        }
        if (c.bus) {
            setup += QStringLiteral(
                         "mkdir /run/dbus\n: > /run/dbus/system_bus_socket\n"
                         "mount --bind '%1' /run/dbus/system_bus_socket\n")
                         .arg(socketPath);
        }
        QString userTools;
        if (c.tools == kSysusers || c.tools == kBoth) {
            userTools += dir_.File("sysusers") + u':';
        }
        if (c.tools == kAdduser || c.tools == kBoth) {
            userTools += dir_.File("adduser") + u':';
        }
        // After the script: what is left of the files it may remove.
        const QString script =
            QStringLiteral(
                "\"$@\"; status=$?\nls -A /opt/rideze > '%1'\nls -A /run > '%2'\n"
                "ls -A /var/lib > '%3'\nexit $status")
                .arg(dir_.File("left-app"), dir_.File("left-run"), dir_.File("left-state"));
        const RunResult result = RunInMountNamespace(
            setup,
            QStringList{QStringLiteral("env"), QStringLiteral("STUB_LOG=") + log,
                        QStringLiteral("STUB_STATUS=") + QString::number(c.commandStatus),
                        QStringLiteral("PATH=") + dir_.File("bin") + u':' + userTools +
                            qEnvironmentVariable("PATH"),
                        QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                        dir_.File("control/") + QString::fromLatin1(c.script)} +
                c.arguments);
        EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
        const QStringList calls = QString::fromUtf8(dir_.Read(QStringLiteral("calls.log")))
                                      .split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(calls.join(u'|').toStdString(), c.calls.join(u'|').toStdString());
        auto left = [this](const char* file) {
            return QString::fromUtf8(dir_.Read(QString::fromLatin1(file)))
                .split(u'\n', Qt::SkipEmptyParts);
        };
        // A purge runs once dpkg has removed the package's files: the rest of the application
        // directory is the programs', and goes with the folder itself.
        const QStringList app = left("left-app");
        EXPECT_EQ(app.join(u' ').toStdString(),
                  c.purged ? std::string() : std::string("config err.log rideze-helper"));
        EXPECT_EQ(left("left-state").contains(QStringLiteral("rideze")), !c.purged);
        const QStringList run = left("left-run");
        EXPECT_EQ(run.contains(QStringLiteral("rideze")), !c.purged)
            << run.join(u' ').toStdString();
    }
}

}  // namespace
}  // namespace rideze
