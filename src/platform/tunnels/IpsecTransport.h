#pragma once

#include <QString>
#include <memory>

#include "platform/tunnels/DialTunnel.h"

namespace rideze {

// An IKEv1 transport-mode SA with a pre-shared key that protects L2TP (UDP 1701) between this
// machine and a server, on a private charon. Destroying the object takes the SA down, ends
// that charon and removes its files.
class IpsecTransport {
public:
    virtual ~IpsecTransport() = default;
};

// Brings the SA up, blocking (bounded by paths.programTimeoutMs). `serverAddress` is a dotted
// IPv4 address. Returns nullptr with `error` set on failure: kDialErrorStrongswanMissing when
// strongSwan is missing, kDialErrorKernelEspMissing when the kernel takes no ESP state
// (user-space ESP has no transport mode), kDialErrorCharonRunning when another charon runs on
// the machine, kDialErrorAuthenticationFailure for a refused key, kDialErrorNoAnswer when the
// server does not answer, kDialErrorFailed otherwise (also for an address or key that is no
// such). Runs in the calling thread's network namespace; destroy the object in the same one.
std::unique_ptr<IpsecTransport> StartIpsecTransport(const QString& serverAddress,
                                                    const QString& preSharedKey,
                                                    const DialPaths& paths, unsigned& error);

}  // namespace rideze
