#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace rideze {

// What the walkthrough does beyond its fixed road.
struct WalkthroughOptions {
    QString screenshotDir;  // empty: no pictures
    QString user = QStringLiteral("demo");
    QString password = QStringLiteral("demo123");
    QString pingAddress;  // pinged through the tunnel once it is up; empty: no ping
    // The tunnels made one after the other, each by hand, to the same server.
    QStringList protocols = {QStringLiteral("OVPN-UDP"), QStringLiteral("IPSEC")};
    int stepTimeoutMs = 60000;
};

// Drives the client's own windows, in this process, along the road of a typical connection
// as a user would, through the windows' controls only: the update check, the login, a region
// and a server that offers every protocol of the options, the latency column, route mode 0,
// then for each protocol a manual connection, a ping through the tunnel and the disconnect,
// and the exit flow. Each finished step prints "step N: …"
// to standard output and leaves a picture of the window in the screenshot directory.
//
// Runs on the window thread, polled by a timer; a step that does not finish within its time
// prints "walkthrough: FAILED at step N (…): …" and ends the message loop with status 1.
class Walkthrough {
public:
    explicit Walkthrough(WalkthroughOptions options);
    ~Walkthrough();
    Walkthrough(const Walkthrough&) = delete;
    Walkthrough& operator=(const Walkthrough&) = delete;

    // Starts polling; call once the update window is open (ClientHooks::firstWindowOpen).
    void Start();

    // The status the program ends with: `loopCode` once every step is done, else 1 (the loop
    // ended early, or a step failed). Call while the application still exists
    // (ClientHooks::exitStatus).
    int ExitCode(int loopCode) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace rideze
