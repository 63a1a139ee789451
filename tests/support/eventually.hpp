#pragma once

// Waiting for a condition that another process or thread brings about, with
// a deadline generous enough for a loaded machine.

#include <chrono>
#include <thread>

namespace tolvex::test {

// Checks `done` until it holds or `timeout` has passed; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace tolvex::test
