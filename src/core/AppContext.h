#pragma once

#include <QByteArray>
#include <memory>

#include "core/HttpObjects.h"
#include "core/IpsecPolicy.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "platform/NetworkMonitor.h"

namespace rideze {

// What the parts of the running client share. The program's entry routine (or a test fixture)
// makes one and hands it by reference to the windows that need it, which must not outlive it;
// workers get copies of what they need, or a share of what they write. Nothing of it is
// process-wide.
struct AppContext {
    // config.ini's settings. Read and changed on the window thread only.
    ClientSettings settings;
    // The login exchange's results and the account service's login addresses, written by the
    // version check and login workers. Thread-safe; workers hold a share.
    std::shared_ptr<LoginResults> login = std::make_shared<LoginResults>();
    // The L2TP IPsec switch as the client sees it. Window thread only.
    IpsecPolicy ipsec;
    // The current user's browser proxy as it was at start; empty when none.
    QByteArray browserProxy;
    // Time-outs and limits of every HTTP exchange.
    HttpLimits http;
    // The machine's network connections (NetworkManager on the system bus in the program);
    // none where nothing follows them. Window thread only.
    std::shared_ptr<NetworkMonitor> networks;
};

}  // namespace rideze
