// The tests' wait on what another thread does: a condition polled until it
// holds, within a bound, in place of a sleep.
#ifndef QUORVANEL_TEST_EVENTUALLY_H
#define QUORVANEL_TEST_EVENTUALLY_H
#include <chrono>
#include <thread>

// Whether the condition holds within fifteen seconds.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

#endif
