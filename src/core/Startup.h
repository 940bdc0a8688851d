#pragma once

#include <QString>

#include "core/AppContext.h"

namespace rideze {

// Fixes the workspace at the executable's directory and makes it the current directory, so
// the programs the client starts from there find their files wherever it was started from.
bool EnterAppDir();

// The one-time start-up preparation: IPsec policy, workspace paths, the user's private config
// and state folders and the configuration file, language, log reset and word-size line, browser
// proxy snapshot, each into `context` where it keeps one. A failure part way stops the sequence
// quietly; the caller goes on all the same.
void InitApplication(AppContext& context);

}  // namespace rideze
