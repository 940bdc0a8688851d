#pragma once

#include <sys/types.h>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "support/NetnsFixture.h"

namespace rideze {
class ChildProcess;
}

namespace rideze::test {

// A D-Bus daemon of the test's own with a system bus's configuration: it listens on a socket
// in `dir`, lets every user connect, allows what the machine's system bus allows by default,
// and reads the project's policy for rideze-helper (and any further policy files given). The
// machine's own system bus is never touched. Stopped by the destructor.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; false with Error() when it did not come up.
    bool Start(const QString& dir, const QStringList& extraPolicies = {});
    // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS.
    QString Address() const { return address_; }
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> daemon_;
    QString address_;
    std::string error_;
};

// rideze-helper as the tests run it (tests/support/HelperUnderTest.cpp): the real service on a
// private bus, with an authorizer the test configures instead of polkit, optionally inside a
// network namespace. Ended (SIGTERM, then SIGKILL) by the destructor.
class HelperProcess {
public:
    struct Options {
        QString busAddress;
        QString appDir;      // the client directory with templates, route tool, languages
        QString runDir;      // the service's own folder (state file, OpenVPN run folder)
        QString tapOpenVpn;  // the openvpn that makes the tunnel device
        std::string netns;   // empty: the test's own namespace
        // "allow" or "deny" for every non-root caller, "ACTION:allow,ACTION:deny,…", or
        // "polkit" (polkit's daemon on the bus decides).
        QString authorization = QStringLiteral("allow");
        QString logPath;   // the helper's standard output and error
        QString flushDns;  // the program that stands for the DNS flush; empty: true(1)
        // The user and group openvpn becomes after its start; empty: it stays root.
        QString tunnelUser;
        QString tunnelGroup;
        // The service sees the unified control group hierarchy at /sys/fs/cgroup, in the mount
        // namespace "ip netns exec" gives it (only with `netns`).
        bool cgroup2 = false;
    };

    HelperProcess() = default;
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts it and waits until it owns its name on the bus.
    bool Start(const Options& options);
    // SIGKILL, and the wait for its end.
    void Kill();
    // SIGTERM, as systemd stops it; true when it ended by itself with status 0 in time.
    bool Stop(int timeoutMs);
    int Pid() const;
    bool Running() const;
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> child_;
    std::string error_;
};

// polkit's daemon on a private bus, in a mount namespace of its own in which its folders of
// actions and rules are the test's: the project's policy file, and the rules the test gives
// (JavaScript, as in /etc/polkit-1/rules.d). The machine's polkit configuration is neither
// read nor changed; the bind mounts end with the daemon. Stopped by the destructor.
class PolkitDaemon {
public:
    PolkitDaemon() = default;
    ~PolkitDaemon();
    PolkitDaemon(const PolkitDaemon&) = delete;
    PolkitDaemon& operator=(const PolkitDaemon&) = delete;

    // Empty when polkitd and the bus policy that lets it own its name are installed;
    // otherwise why not, for GTEST_SKIP.
    static std::string UnavailableReason();
    // The bus policy file for PrivateBus::Start's extra policies.
    static QString BusPolicy();

    // Starts polkitd on `busAddress` with its files below `dir`, and waits until it owns
    // its name. False with Error() when it did not come up.
    bool Start(const QString& busAddress, const QString& dir, const QByteArray& rules = {});
    void Stop();
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> daemon_;
    std::string error_;
};

// Whether `busAddress` has an owner for `name`, asked on a connection of its own.
bool BusNameOwned(const QString& busAddress, const QString& name);

// Calls a method of rideze-helper on the bus at `busAddress` as the user `uid` (through
// dbus-send, arguments in its notation after the method's name); its output and status.
CommandResult CallHelperAs(const QString& busAddress, uid_t uid,
                           const std::vector<std::string>& call);

}  // namespace rideze::test
