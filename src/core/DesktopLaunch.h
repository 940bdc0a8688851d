#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace rideze {

// Programs started for the user and left to run: neither waits for the program, and the
// child is reaped whenever it ends.

// Starts `command` (program and arguments; a program without "/" is looked up in PATH).
// Whether it started.
bool StartCommand(const QStringList& command);

// Opens a local file, given by its absolute path, with the desktop's default handler
// ("xdg-open"). Anything else (an address, a relative path, an option) is refused. Returns
// whether the handler started.
bool ShellOpen(const QString& path);

// Opens a web address in the user's browser through the desktop's handler, after the link
// check (WebLink.h): only http and https addresses of a host go; a refused one is logged and
// nothing starts. `what` names the link in that log line. Returns whether the handler started.
bool OpenWebLink(const QString& link, QStringView what = u"link");

}  // namespace rideze
