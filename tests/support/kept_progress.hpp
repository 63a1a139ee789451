#pragma once

// A progress reporter that keeps every message it is given, for either
// reporter interface (rt::ProgressReporter, projects::ProgressReporter).
//
//   test::KeptProgress<rt::ProgressReporter> progress;
//   ... install(..., progress) ...
//   EXPECT_EQ(progress.messages(), ...);

#include "core/runtime/executor.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tolvex::test {

template <class Reporter>
class KeptProgress final : public Reporter {
public:
    rt::Awaitable<void> report(std::string message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        co_return;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace tolvex::test
