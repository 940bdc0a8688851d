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

// How an attempt to open something in the desktop's handler ended.
enum class OpenResult {
    Opened,      // the handler started
    Refused,     // not a thing to open (the check refused it): nothing started
    NoOpener,    // the desktop has no handler ("xdg-open" is not installed)
    NotStarted,  // the handler is there but could not be started
};

// Opens a local file, given by its absolute path, with the desktop's default handler
// ("xdg-open"). Anything else (an address, a relative path, an option) is refused.
OpenResult ShellOpen(const QString& path);

// Opens a web address in the user's browser through the desktop's handler, after the link
// check (WebLink.h): only http and https addresses of a host go; a refused one is logged and
// nothing starts. `what` names the link in that log line.
OpenResult OpenWebLink(const QString& link, QStringView what = u"link");

// What the user is told when `address` could not be opened for `result`: that no program
// opens web pages (xdg-open is missing) or that the browser did not start, with the address to
// open by hand; empty for a link that opened or that the check refused (logged, not shown).
QString OpenFailureMessage(OpenResult result, const QString& address);

}  // namespace rideze
