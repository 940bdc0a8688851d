#pragma once

#include <functional>

namespace rideze {

// Where a program built on the client's entry routine (the demo's walkthrough) joins in,
// without the shipped client knowing about it. Every hook is optional and runs on the window
// thread.
struct ClientHooks {
    // Once, after the first window (the update window) is open and before the message loop
    // runs.
    std::function<void()> firstWindowOpen;
    // With the message loop's status once it has ended, while the windows' application still
    // exists; returns the status the program ends with. Not called when the start-up fails.
    std::function<int(int loopCode)> exitStatus;
};

// The client's entry routine, run as the desktop user (it never needs root): one running copy
// per user (a later one brings the first forward and ends), the skin, the workspace, the
// update window, the message loop, the settings saved at a normal end. Returns the process's
// exit status: 1 when the user's runtime folder (UserRuntimeDir(), where the single-instance
// lock and socket live) is refused or the skin cannot be opened.
//
// Options: --app-dir DIR runs the client from DIR instead of its executable's directory; any
// other argument gives the usage text and status 2. The user's folders follow the XDG
// variables (core/Workspace.h).
int RunClient(int argc, char** argv, const ClientHooks& hooks = {});

}  // namespace rideze
