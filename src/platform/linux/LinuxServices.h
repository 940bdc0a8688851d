#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "platform/BrowserProxySettings.h"
#include "platform/NetworkAdapters.h"
#include "platform/OsInfo.h"
#include "platform/RestartMachine.h"
#include "platform/ServiceControl.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

// systemd through systemctl. Windows service names map to units; a name without a unit on
// Linux counts as running.
class LinuxServiceControl : public ServiceControl {
public:
    bool Open(const QString& name) override;
    std::optional<ServiceState> QueryState(const QString& name) override;
    bool SetAutomaticStart(const QString& name) override;
    bool Start(const QString& name) override;

    // The unit for a Windows service name, or an empty text when there is none.
    static QString UnitFor(const QString& windowsName);
};

class LinuxNetworkAdapters : public NetworkAdapters {
public:
    QString FirstIpv4Address(const QString& name) override;
};

// The proxy environment variables (http_proxy, https_proxy, no_proxy, either case) as a
// browser proxy list. `getenv` is injectable for tests.
class LinuxBrowserProxy : public BrowserProxySettings {
public:
    using Getenv = std::function<QString(const char*)>;
    LinuxBrowserProxy();
    explicit LinuxBrowserProxy(Getenv getenv);
    std::optional<BrowserProxyConfig> CurrentUser() override;

private:
    Getenv getenv_;
};

class LinuxOsInfo : public OsInfo {
public:
    std::optional<int> MajorVersion() override;
    std::optional<bool> IsWow64Process() override;
    bool Is64BitSystem() override;
};

// logind's reboot, asked as the user running the client: Reboot(interactive = true) of
// org.freedesktop.login1.Manager on the system bus, so that polkit decides whether this user
// may restart the machine (and may ask through the session's agent). The call is sent without
// waiting for the answer, which can take as long as the user needs for that question.
// `busAddress` names another bus (tests); empty: the system bus.
class LogindRestart : public RestartMachine {
public:
    explicit LogindRestart(QString busAddress = {});
    // Whether the call was handed to the bus.
    bool Restart() override;

private:
    QString busAddress_;
};

class StderrMessageBox : public SystemMessageBox {
public:
    void Show(const QString& text) override;
};

}  // namespace rideze
