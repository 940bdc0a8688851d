#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <string>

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
        // "allow" or "deny" for every non-root caller, or "ACTION:allow,ACTION:deny,…".
        QString authorization = QStringLiteral("allow");
        QString logPath;  // the helper's standard output and error
    };

    HelperProcess() = default;
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts it and waits until it owns its name on the bus.
    bool Start(const Options& options);
    // SIGKILL, and the wait for its end.
    void Kill();
    int Pid() const;
    bool Running() const;
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> child_;
    std::string error_;
};

// Whether `busAddress` has an owner for `name`, asked on a connection of its own.
bool BusNameOwned(const QString& busAddress, const QString& name);

}  // namespace rideze::test
