#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <string>

namespace rideze {
class ChildProcess;
}

namespace rideze::test {

// A dbus-daemon of the test's with the configuration at `configPath`, ended by SIGKILL when
// the test process dies (the thread that starts it must live as long as it: the fixtures
// start it on the test's). nullptr with `error` when it did not start or printed no address;
// else `address` is its address.
std::shared_ptr<ChildProcess> StartBusDaemon(const QString& configPath, QString& address,
                                             std::string& error);

// A session bus of the test's own: dbus-daemon with a configuration written into `dir`,
// listening on a socket there, and with no service folders, so nothing is started on demand
// (the machine's keyring above all). The machine's session bus is never touched; the daemon
// ends with the object, or with the test process should it die.
class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // False with Error() when it did not come up.
    bool Start(const QString& dir);
    // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS.
    QString Address() const { return address_; }
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> daemon_;
    QString address_;
    std::string error_;
};

// GNOME Keyring's Secret Service on a private session bus, with everything it keeps under
// `home` (HOME and the XDG folders), and its login keyring made and unlocked with a password
// of the test's, so that it never prompts. Ends with the object, or with the test process.
class SecretServiceDaemon {
public:
    SecretServiceDaemon() = default;
    ~SecretServiceDaemon();
    SecretServiceDaemon(const SecretServiceDaemon&) = delete;
    SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

    // Starts it and waits until its default collection is there. False with Error().
    bool Start(const QString& busAddress, const QString& home);
    // Stops the daemon's process (SIGSTOP), and lets it go on: it keeps its name on the bus
    // meanwhile, a keyring that never answers.
    void Pause();
    void Resume();
    const std::string& Error() const { return error_; }

    // The environment words (for env) that give a program the user's folders under `home`
    // and `busAddress` as its session bus, with no desktop named (QtKeychain would pick
    // another keyring for some).
    static QStringList Environment(const QString& busAddress, const QString& home);

private:
    std::shared_ptr<ChildProcess> daemon_;
    std::string error_;
};

}  // namespace rideze::test
