#pragma once

#include <functional>

namespace rideze {

// Calls `stop` on the thread of the application's event loop whenever SIGTERM, SIGINT or
// SIGHUP arrives, instead of the default end on the spot, so that the program can end the
// orderly way (systemd's stop, the end of the user's session, Ctrl-C). Call once, on the
// thread of the event loop, after the application object exists.
void OnStopSignals(std::function<void()> stop);

}  // namespace rideze
