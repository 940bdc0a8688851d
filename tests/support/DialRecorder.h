#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Dialup.h"

namespace rideze::test {

// What a dial reported (its progress and its end), in order, waited on as it arrives from the
// service's or the tunnel's threads.
class DialRecorder {
public:
    DialNotifier Notifier() {
        return [this](unsigned state, unsigned error) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(state, error);
            changed_.notify_all();
        };
    }
    std::function<void()> Gone() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++gone_;
            changed_.notify_all();
        };
    }

    // False when the dial did not finish (connected, or an error) in time.
    bool WaitFinished(int timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return FinishedLocked(); });
    }
    // The dial's last notification, (~0, ~0) and a test failure when none came in time.
    std::pair<unsigned, unsigned> WaitFinal(int timeoutMs = 30000) {
        const bool done = WaitFinished(timeoutMs);
        EXPECT_TRUE(done) << "the dial never ended";
        std::lock_guard lock(mutex_);
        return done ? events_.back() : std::pair<unsigned, unsigned>{~0U, ~0U};
    }
    // The error the dial ended with, kDialOk while it has not ended or when it connected.
    unsigned Error() {
        std::lock_guard lock(mutex_);
        return FinishedLocked() ? events_.back().second : kDialOk;
    }
    bool WaitGone(int timeoutMs = 20000) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return gone_ > 0; });
    }
    std::vector<unsigned> States() {
        std::lock_guard lock(mutex_);
        std::vector<unsigned> states;
        for (const auto& [state, error] : events_) {
            states.push_back(state);
        }
        return states;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    int GoneCount() {
        std::lock_guard lock(mutex_);
        return gone_;
    }

private:
    bool FinishedLocked() const {
        return !events_.empty() &&
               (events_.back().first == kDialConnected || events_.back().second != kDialOk);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<unsigned, unsigned>> events_;
    int gone_ = 0;
};

}  // namespace rideze::test
