#pragma once

namespace rideze {

class HelperService;

// SIGTERM, SIGINT and SIGHUP end the service the orderly way: its tunnel is ended and cleaned up as
// after a disconnect (HelperService::Shutdown, at most `timeoutMs`), then the event loop of
// the application quits. Call once, on the thread of the event loop, after the application
// object exists.
void EndOnStopSignals(HelperService& service, int timeoutMs);

}  // namespace rideze
