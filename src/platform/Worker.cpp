/*
 * Implements detached worker threads and an auto-reset event made of a mutex, a condition variable
 * and one flag. Set raises the flag, and whichever wait sees it first clears it again under the
 * lock.
 */
#include "platform/Worker.h"

#include <chrono>
#include <thread>
#include <utility>

namespace rideze {

void StartWorker(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

void AutoResetEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    // One waiter is enough: whoever wakes first takes the signal and resets it.
    cv_.notify_one();
}

void AutoResetEvent::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate returns at once when Set came before Wait, and it guards against spurious
    // wake-ups.
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool AutoResetEvent::WaitFor(int timeoutMs) {
    if (timeoutMs < 0) {
        Wait();
        return true;
    }
    std::unique_lock lock(mutex_);
    // Returns false only when the flag is still unset at the deadline, so a Set just before it
    // still counts.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

}  // namespace rideze
