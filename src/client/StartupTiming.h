#pragma once

#include <QString>

namespace rideze {

// For the start-up benchmark: appends "<window class> <wall clock ns> <resident kB> <web>" to
// `path` when a window class is first shown, and "<window class>+1s …" a second later, when its
// first work is done. <web> is "web" when the web engine's library is mapped then, else "-".
// Needs the application object.
void RecordStartupTimes(const QString& path);

}  // namespace rideze
