#include "platform/linux/PppTunnel.h"

// The IPsec transport comes with the IKEv2 tunnel's strongSwan driver. Until it is part of the
// build, an L2TP dial that asks for IPsec fails rather than running without it.
#if __has_include("platform/linux/IpsecTransport.h")
#include "platform/linux/IpsecTransport.h"
#define RIDEZE_HAVE_IPSEC_TRANSPORT 1
#endif

namespace rideze {

std::unique_ptr<DialTunnel> StartPppTunnel(const DialEntry& entry, const DialPaths& paths,
                                           DialNotifier notifier, unsigned& error) {
#ifdef RIDEZE_HAVE_IPSEC_TRANSPORT
    IpsecTransportStart ipsec = [](const QString& server, const QString& key,
                                   const DialPaths& transportPaths,
                                   unsigned& transportError) -> std::shared_ptr<void> {
        return StartIpsecTransport(server, key, transportPaths, transportError);
    };
#else
    IpsecTransportStart ipsec = [](const QString&, const QString&, const DialPaths&,
                                   unsigned& transportError) -> std::shared_ptr<void> {
        transportError = kDialErrorFailed;
        return nullptr;
    };
#endif
    return StartPppTunnelWith(entry, paths, std::move(notifier), error, std::move(ipsec));
}

}  // namespace rideze
