#pragma once

#include <QString>

namespace rideze {

class Profile;
class Registry;
class ServiceControl;
class IcmpEcho;
class NetworkAdapters;
class BrowserProxySettings;
class OsInfo;
class SystemMessageBox;
class RestartMachine;
class Netlink;
class SecretStore;

// Files and folders of the machine that the client changes: the system's, and the per-user
// folders of the user running the client (XDG base directories; see core/Workspace.h for
// what lives where). Folders carry no final "/". Tests point them at temporary ones so that
// nothing of the real system or of a real home is touched.
struct SystemPaths {
    QString hostsFile;     // "/etc/hosts"
    QString configDir;     // $XDG_CONFIG_HOME/rideze (~/.config/rideze)
    QString stateDir;      // $XDG_STATE_HOME/rideze (~/.local/state/rideze)
    QString runtimeDir;    // $XDG_RUNTIME_DIR/rideze, else /tmp/rideze-UID
    QString autostartDir;  // $XDG_CONFIG_HOME/autostart
};

// The implementations the program's code reaches the system through. At start every seam is
// the Linux one; a test replaces some of them for its own lifetime with PlatformOverride.
struct PlatformServices {
    Profile* profile = nullptr;
    Registry* registry = nullptr;
    ServiceControl* services = nullptr;
    IcmpEcho* icmp = nullptr;
    NetworkAdapters* adapters = nullptr;
    BrowserProxySettings* browserProxy = nullptr;
    OsInfo* os = nullptr;
    SystemMessageBox* messageBox = nullptr;
    RestartMachine* restart = nullptr;
    Netlink* netlink = nullptr;
    // None at start (NoSecretStore): the window program and rideze-cli put the user's keyring
    // here (platform/keyring), which the root service must not link.
    SecretStore* secrets = nullptr;
    SystemPaths paths;
};

namespace platform {
// The implementations in force. Never null: the Linux ones unless a test overrides them.
Profile& profile();
Registry& registry();
ServiceControl& services();
IcmpEcho& icmp();
NetworkAdapters& adapters();
BrowserProxySettings& browserProxy();
OsInfo& os();
SystemMessageBox& messageBox();
RestartMachine& restart();
Netlink& netlink();
SecretStore& secrets();
SystemPaths paths();
}  // namespace platform

// Replaces the seams that are set (non-null pointers, non-empty paths) in `overrides` until
// the scope ends, then restores what was there. Owned by a test fixture, which also owns the
// fakes; scopes nest. Not for use while worker threads of the code under test still run.
class PlatformOverride {
public:
    explicit PlatformOverride(const PlatformServices& overrides);
    ~PlatformOverride();
    PlatformOverride(const PlatformOverride&) = delete;
    PlatformOverride& operator=(const PlatformOverride&) = delete;

private:
    PlatformServices saved_;
};

}  // namespace rideze
