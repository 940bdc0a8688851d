#pragma once

namespace rideze {

// Opens the login window after the update window has finished (nothing to update, files
// fetched, or the check failed). Runs on the window thread; the update window is already
// closing when it is called.
void OpenLoginWindow();

}  // namespace rideze
