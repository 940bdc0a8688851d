#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace rideze::test {

// A name server for tests: a thread of its own inside a network namespace answers UDP
// queries for A records on port 53 of one address, from a fixed table (other names get
// NXDOMAIN). Stopped by the destructor.
class DnsResponder {
public:
    DnsResponder() = default;
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // Listens on `address` in the namespace `netns`; empty once it listens, otherwise why not.
    std::string Start(const std::string& netns, const std::string& address,
                      std::map<std::string, std::string> answers);
    void Stop();
    // How many queries it answered.
    int Answered() const { return answered_.load(); }

private:
    void Serve(int socket);

    std::thread thread_;
    int stopFd_ = -1;
    std::map<std::string, std::string> answers_;
    std::atomic<int> answered_{0};
};

// Asks `server` (a dotted IPv4 address, port 53) for the A record of `name` from the calling
// thread's network namespace; the address it answered with, empty for no answer within
// `timeoutMs` or an answer without an address.
std::string LookUpAddress(const std::string& server, const std::string& name, int timeoutMs);

}  // namespace rideze::test
