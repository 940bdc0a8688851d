#pragma once

#include <QString>

namespace rideze {

// Where the client's files live. Every folder is an absolute path ending in "/".
//
// The application directory, AppDir(): the executable's directory (/opt/rideze when
// installed), owned by root. The client only reads it:
//   rideze, rideze-update, skin.dll, language/*.lng, openvpn/template.ovpn, route/,
//   config/version.ini   the installed version file: [UPDATE] what is installed, [URL] the
//                        built-in addresses
//   config/ca.pem        optional: the deployment's own certificate authorities, trusted for
//                        https beside the system's
//
// The folders of the user running the client (XDG base directories, platform::paths()):
//   UserConfigDir()   $XDG_CONFIG_HOME/rideze/ (~/.config/rideze/), 0700
//                       config.ini          the settings, the remembered password among them
//   UserStateDir()    $XDG_STATE_HOME/rideze/ (~/.local/state/rideze/), 0700
//                       err.log             the diagnostic log of the current run
//                       openvpn.log         openvpn's output of the last attempt
//                       version.ini         the user's [URL] section: the fetched addresses
//                                           and the login address that worked
//                       temp_version.ini    the version file just fetched
//                       update.ini          the external updater's work list
//                       update.log          the external updater's log
//                       registry.json       the registry stand-in
//   UserRuntimeDir()  $XDG_RUNTIME_DIR/rideze/, else /tmp/rideze-UID/, 0700
//                       the single-instance lock and socket
//
// Every file the client writes in the user's folders is created with mode 0600.

// The application directory, fixed once at start (SetAppDir) and only read afterwards.
QString AppDir();
QString OpenVpnDir();
QString RouteDir();
QString LanguageDir();
QString IpsecDir();
QString SshDir();
QString InstalledVersionIni();
QString DeploymentCaFile();

QString UserConfigDir();
QString UserStateDir();
QString UserRuntimeDir();

QString ConfigIniPath();
QString ErrLogPath();
QString OpenVpnLogPath();
// Appends `data` to "openvpn.log" in the user's state folder (OpenVpnLogPath(), 0600),
// truncating it first when `fresh`. Failures are ignored.
void AppendOpenVpnLog(const QByteArray& data, bool fresh);
QString UserVersionIni();
QString TempVersionIni();
QString UpdateIni();
QString UpdateLogPath();

// Directory of the running executable, from /proc/self/exe, with a final "/".
QString ExecutableDir();
// Fixes AppDir and the derived paths (an empty text unsets them). Tests point it at a
// temporary tree; they move the user's folders with a PlatformOverride of the paths.
void SetAppDir(const QString& dir);

// Makes `dir` and any missing parent with mode 0700; an existing `dir` loses group and other
// access. False when it is not a directory or cannot be made private.
bool MakePrivateDir(const QString& dir);
// Before a write to `path`, a file of the user's folders: makes its folder private, and
// creates the file empty or takes group and other access from the existing one, so that the
// write (which keeps the file's mode) leaves it 0600. False when either fails.
bool PreparePrivateFile(const QString& path);

}  // namespace rideze
