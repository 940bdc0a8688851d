#pragma once

namespace rideze {

// The client's entry routine: one running copy (a later one brings the first forward and
// ends), the skin, the workspace, the update window, the message loop, the settings saved at
// a normal end. Returns the process's exit status.
//
// Options: --app-dir DIR runs the client from DIR instead of its executable's directory.
// --walkthrough drives the windows along a connection by itself (client/Walkthrough.h), with
// --screenshots DIR, --walkthrough-ping ADDR, --walkthrough-user and --walkthrough-password.
// RIDEZE_RUNTIME_DIR in the environment moves the single-instance lock and socket from
// /run/rideze (tests run copies side by side).
int RunClient(int argc, char** argv);

}  // namespace rideze
