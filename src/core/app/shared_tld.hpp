#pragma once

// The development top-level domain for readers that do not hold the
// application object's lock (the dev-server monitors' log lines). The
// settings update replaces it when the setting changes.

#include <mutex>
#include <string>
#include <utility>

namespace tolvex::app {

class SharedTld {
public:
    explicit SharedTld(std::string tld) : tld_(std::move(tld)) {}

    std::string get() const {
        std::lock_guard lock(mutex_);
        return tld_;
    }
    void set(std::string tld) {
        std::lock_guard lock(mutex_);
        tld_ = std::move(tld);
    }

private:
    mutable std::mutex mutex_;
    std::string tld_;
};

} // namespace tolvex::app
