#pragma once

#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Process.h"

namespace rideze {

// Starts tunnel programs that end with the service, also when the service is killed: each
// gets a parent-death signal, and the kernel sends it when the thread that started the
// program ends. So they are started from a thread of this object's own, which ends when the
// object goes; the service holds one for its whole life. posix_spawn cannot set the signal
// itself: setpriv (util-linux) sets it in the child and then runs the program, whose pid,
// standard fds and arguments stay as asked.
//
// The kernel clears the signal when a process changes its user or group, so a program that
// gives up root by itself (openvpn's --user) is not covered. Spawn may be called from any
// thread.
class TiedSpawner {
public:
    TiedSpawner();
    ~TiedSpawner();
    TiedSpawner(const TiedSpawner&) = delete;
    TiedSpawner& operator=(const TiedSpawner&) = delete;

    // `request` started with the parent-death signal `signal` ("TERM", "KILL"); as
    // SpawnProcess.
    std::shared_ptr<ChildProcess> Spawn(const SpawnRequest& request, const QString& signal,
                                        int* error = nullptr);

    // The program that sets the signal; Spawn needs it.
    static QString Setpriv();
    // `request` run through setpriv with `signal`.
    static SpawnRequest Tied(const SpawnRequest& request, const QString& signal);

private:
    void Keep();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool jobDone_ = false;
    bool end_ = false;
    std::thread keeper_;
};

}  // namespace rideze
