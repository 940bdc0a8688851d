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

// What the Windows services the dial-up tunnels ask for stand for on Linux, where the root
// service's dial-up back-end starts its own programs (pppd, xl2tpd, charon) for each dial and
// no system service has to run beforehand. A service counts as running when what it stands
// for is usable; none can be started (the back-end starts the programs per dial):
//   "RasAuto", "Netman"       the back-end can start a tunnel of some kind: pppd, or charon
//                             and swanctl, is an executable file
//   "TapiSrv"                 a line for a tunnel: /dev/ppp (PPP) or /dev/net/tun (IKEv2 in
//                             user space) is a character device
//   "PolicyAgent", "IKEEXT"   IPsec keying: charon and swanctl are executable files
// A name with no counterpart is not counted as running: Open fails, and says so in the log.
class LinuxServiceControl : public ServiceControl {
public:
    // Where the prerequisites are; tests point them elsewhere.
    struct Paths {
        QString pppd = QStringLiteral("/usr/sbin/pppd");
        QString charon = QStringLiteral("/usr/lib/ipsec/charon");
        QString swanctl = QStringLiteral("/usr/sbin/swanctl");
        QString devPpp = QStringLiteral("/dev/ppp");
        QString devTun = QStringLiteral("/dev/net/tun");
    };
    using Log = std::function<void(const QString& line)>;

    LinuxServiceControl();
    // `log` gets a line for each refusal; unset: standard error.
    explicit LinuxServiceControl(Paths paths, Log log = {});

    bool Open(const QString& name) override;
    std::optional<ServiceState> QueryState(const QString& name) override;
    // Nothing to configure: true for a name with a counterpart.
    bool SetAutomaticStart(const QString& name) override;
    // Nothing can be started: true only when the service counts as running already.
    bool Start(const QString& name) override;

private:
    enum class Kind { None, DialupBackEnd, Line, IpsecKeying };
    static Kind KindOf(const QString& name);
    // Whether the prerequisites of `kind` are usable; otherwise `missing` says what is not.
    bool Usable(Kind kind, QString& missing) const;

    Paths paths_;
    Log log_;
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
