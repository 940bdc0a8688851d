#include "platform/tunnels/IpsecTransport.h"
#include "platform/tunnels/PppTunnel.h"

namespace rideze {

namespace {

// PPP tunnels whose IPsec transport calls `beforeIpsec` first; their programs are started
// through `tied` when given, which the returned function keeps.
DialTunnelStart PppTunnels(std::function<void()> beforeIpsec,
                           std::shared_ptr<TiedSpawner> tied = nullptr) {
    return [beforeIpsec = std::move(beforeIpsec), tied = std::move(tied)](
               const DialEntry& entry, const DialPaths& paths, DialNotifier notifier,
               unsigned& error) -> std::unique_ptr<DialTunnel> {
        IpsecTransportStart ipsec = [beforeIpsec](
                                        const QString& server, const QString& key,
                                        const DialPaths& transportPaths,
                                        unsigned& transportError) -> std::shared_ptr<void> {
            if (beforeIpsec) {
                beforeIpsec();
            }
            return StartIpsecTransport(server, key, transportPaths, transportError);
        };
        return StartPppTunnelWith(entry, paths, std::move(notifier), error, std::move(ipsec), tied);
    };
}

}  // namespace

std::unique_ptr<DialTunnel> StartPppTunnel(const DialEntry& entry, const DialPaths& paths,
                                           DialNotifier notifier, unsigned& error) {
    // L2TP's IPsec transport runs on a private charon like the IKEv2 tunnel's.
    return PppTunnels(nullptr)(entry, paths, std::move(notifier), error);
}

DialTunnelStarts ServiceTunnelStarts(const DialPaths& paths) {
    std::function<void()> endIkev2Charon;
    DialTunnelStarts starts;
    starts.ikev2 = Ikev2Tunnels(paths, &endIkev2Charon);
    // The service keeps its tunnel starts for its whole life: so does the thread its pppd and
    // xl2tpd are started from, and they end with it.
    starts.ppp = PppTunnels(std::move(endIkev2Charon), std::make_shared<TiedSpawner>());
    return starts;
}

}  // namespace rideze
