#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/Platform.h"

namespace rideze {

// The per-user folders after the XDG base directory rules: a variable that is unset, empty or
// not an absolute path counts as unset (the rules ignore relative ones) and the default under
// `home` takes its place. Without XDG_RUNTIME_DIR the runtime folder is /tmp/rideze-`uid`,
// which the single-instance code only accepts as the user's own private folder. Fills
// configDir, stateDir, runtimeDir and autostartDir; `getenv` reads the environment.
SystemPaths UserPaths(const std::function<QString(const char*)>& getenv, const QString& home,
                      uid_t uid);

// The Linux implementations of every seam. They live for the whole process (never
// destroyed, so a worker still running at exit never meets a dead object).
PlatformServices LinuxPlatformServices();

// The registry keys every machine has.
QStringList PredefinedRegistryKeys();

}  // namespace rideze
