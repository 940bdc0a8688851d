#pragma once

#include <chrono>
#include <thread>

namespace rideze::test {

// Polls `condition` every 10 ms for up to `timeoutMs`; returns whether it came true.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace rideze::test
