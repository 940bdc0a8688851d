#pragma once

#include <QString>
#include <QStringList>

namespace rideze {

// Programs started for the user and left to run: neither waits for the program, and the
// child is reaped whenever it ends.

// Starts `command` (program and arguments; a program without "/" is looked up in PATH).
// Whether it started.
bool StartCommand(const QStringList& command);

// Opens a file or an address with the desktop's default handler ("xdg-open"). Refuses an
// empty target and one starting with "-" (it would be read as an option). Returns whether
// the handler started.
bool ShellOpen(const QString& target);
// What ShellOpen hands the handler: an address written without a scheme ("www.x.net/a",
// as the service's links are) gets "http://", which the shell's "open" assumed; absolute
// paths and addresses with a scheme stay as they are.
QString ShellOpenTarget(const QString& target);

}  // namespace rideze
