#pragma once

#include <QString>

namespace rideze {

// How EnsureServiceRunning waits for a started service; tests shorten it.
struct ServicePolling {
    int intervalMs = 250;
    int maxWaitMs = 30000;
};

// Makes a service start automatically and starts it unless it already runs; waits for it
// to report running (bounded). Shows the system message box on the failures it names.
bool EnsureServiceRunning(const QString& name, ServicePolling polling = {});
// The services IPsec needs: "PolicyAgent", and "IKEEXT" as well from system version 6 on.
bool EnsureIpsecServices();

}  // namespace rideze
