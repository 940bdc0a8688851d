/*
 * The stop-signal handler shuts the service down, bounded by timeoutMs, and then quits the
 * application's event loop.
 */
#include "helper/StopSignals.h"

#include <QCoreApplication>

#include "helper/HelperService.h"
#include "platform/StopSignals.h"

namespace rideze {

void EndOnStopSignals(HelperService& service, int timeoutMs) {
    OnStopSignals(
        [&service, timeoutMs] { service.Shutdown([] { QCoreApplication::quit(); }, timeoutMs); });
}

}  // namespace rideze
