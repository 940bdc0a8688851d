#pragma once

#include <QByteArray>

namespace rideze {

// The current user's browser proxy list as it is now, in the locale's 8-bit encoding, and
// logged; empty when none is configured or it cannot be read. The client takes it once at
// start (AppContext::browserProxy).
QByteArray SnapshotBrowserProxy();

}  // namespace rideze
