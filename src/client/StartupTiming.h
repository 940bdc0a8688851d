#pragma once

#include <QString>

namespace rideze {

// For the start-up benchmark: appends "<window class> <wall clock ns> <resident kB>" to `path`
// when a window class is first shown, and "<window class>+1s …" a second later, when its
// first work is done. Needs the application object.
void RecordStartupTimes(const QString& path);

}  // namespace rideze
