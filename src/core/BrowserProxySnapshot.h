#pragma once

#include <QByteArray>

namespace rideze {

// The browser proxy list taken at start, in the locale's 8-bit encoding; empty when none.
// Safe from any thread.
QByteArray BrowserProxy();
// Takes the snapshot of the browser proxy and logs it.
void SnapshotBrowserProxy();

}  // namespace rideze
