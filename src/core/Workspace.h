#pragma once

#include <QString>

namespace rideze {

// Absolute paths of the client's working tree, each ending in "/". They are fixed once at
// start (SetAppDir) and only read afterwards.
QString AppDir();
QString ConfigDir();
QString OpenVpnDir();
QString RouteDir();
QString LanguageDir();
QString IpsecDir();
QString SshDir();
QString ErrLogPath();

// Directory of the running executable, from /proc/self/exe, with a final "/".
QString ExecutableDir();
// Fixes AppDir and the derived paths (an empty text unsets them). Tests point it at a
// temporary tree.
void SetAppDir(const QString& dir);

}  // namespace rideze
