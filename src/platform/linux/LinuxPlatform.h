#pragma once

#include "platform/Platform.h"

namespace rideze {

// The Linux implementations of every seam. They live for the whole process (never
// destroyed, so a worker still running at exit never meets a dead object).
PlatformServices LinuxPlatformServices();

// The registry keys every machine has.
QStringList PredefinedRegistryKeys();

}  // namespace rideze
