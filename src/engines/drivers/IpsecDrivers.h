#pragma once

#include <QString>
#include <vector>

#include "engines/drivers/TapAdapter.h"

namespace rideze {

// The IPsec half of the drivers. On Linux the client's IPsec tunnels (IKEv2, and L2TP's
// transport) run over strongSwan: its charon daemon with the plugins the dial-up back-end
// loads, driven through swanctl's VICI socket. Those pieces come with system packages the
// client cannot install itself; what it can do is say whether they are there and, if not,
// which package is missing. What the client places on its own for IPsec (the CA it imports,
// the back-end's generated files) it also removes again.

// Where strongSwan's pieces are; tests point them elsewhere.
struct IpsecPieces {
    QString charon = QStringLiteral("/usr/lib/ipsec/charon");
    QString swanctl = QStringLiteral("/usr/sbin/swanctl");
    QString pluginDir = QStringLiteral("/usr/lib/ipsec/plugins");
};

// A piece that is missing or unusable, and the Debian package that ships it.
struct MissingIpsecPiece {
    QString path;
    QString package;
};

// The programs must be executable files, the plugins (eap-mschapv2, kernel-libipsec, vici)
// readable files. Empty when everything is there.
std::vector<MissingIpsecPiece> MissingIpsecPieces(const IpsecPieces& pieces = {});

// Whether every piece is there and usable.
bool IsIpsecAdapterInstalled(const IpsecPieces& pieces = {});

// Reports str_tap_installing, then str_tap_ok when every piece is there, or str_tap_failed
// after logging each missing piece with its package: system packages are the administrator's
// to install. Returns whether every piece is there. Blocks briefly (file checks only).
bool InstallIpsecDrivers(const StatusReport& report, const IpsecPieces& pieces = {});

// The IPsec files the client puts into the root service's dial-up back-end. Both folders must
// be absolute; the root service passes the folders its back-end uses.
struct IpsecFiles {
    // The back-end's CA folder; the client's imported CA is kImportedCaFile there.
    QString caDir = QStringLiteral("/run/rideze/dialup/ca");
    // The folder of the back-end's generated IPsec files (configurations, secrets); removed as
    // a whole.
    QString generatedDir = QStringLiteral("/run/rideze/dialup/ipsec");
};

// The name under which the IPsec engine imports its CA into IpsecFiles::caDir.
inline constexpr char kImportedCaFile[] = "rideze-ipsec-ca.crt";

// Removes the imported CA and the generated files: str_tap_uninstall when there is none of
// them; otherwise str_tap_uninstalling, then str_tap_uninstallok when they are gone, or
// str_tap_uninstallfailed (each failure logged) when a removal failed or a folder could not
// be looked into (a caller without the root service's rights). Blocks; runs on a worker.
void UninstallIpsecDrivers(const StatusReport& report, const IpsecFiles& files = {});

}  // namespace rideze
