// Stands in for the PPP tunnels until they are merged; removed then.

#include "platform/linux/DialTunnel.h"

namespace rideze {

std::unique_ptr<DialTunnel> StartPppTunnel(const DialEntry&, const DialPaths&, DialNotifier,
                                           unsigned& error) {
    error = kDialErrorProgramMissing;
    return nullptr;
}

void CleanUpPppLeftovers(const DialPaths&) {}

}  // namespace rideze
