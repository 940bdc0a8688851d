#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace rideze {

// Starts `work` on a new thread that nobody joins. The work must own (or share ownership
// of) everything it touches, because it may outlive its caller. Throws std::system_error
// when no thread can be started.
void StartWorker(std::function<void()> work);

// An auto-reset event: Set wakes exactly one waiter (or the next one to wait) and then
// falls back to unset.
class AutoResetEvent {
public:
    void Set();
    void Wait();
    // Returns true when the event was set within `timeoutMs` (negative: waits for ever).
    bool WaitFor(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace rideze
