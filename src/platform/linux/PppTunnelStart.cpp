#include "platform/linux/IpsecTransport.h"
#include "platform/linux/PppTunnel.h"

namespace rideze {

std::unique_ptr<DialTunnel> StartPppTunnel(const DialEntry& entry, const DialPaths& paths,
                                           DialNotifier notifier, unsigned& error) {
    // L2TP's IPsec transport runs on the same private charon as the IKEv2 tunnel.
    IpsecTransportStart ipsec = [](const QString& server, const QString& key,
                                   const DialPaths& transportPaths,
                                   unsigned& transportError) -> std::shared_ptr<void> {
        return StartIpsecTransport(server, key, transportPaths, transportError);
    };
    return StartPppTunnelWith(entry, paths, std::move(notifier), error, std::move(ipsec));
}

}  // namespace rideze
