#pragma once

// StderrCapture: while alive, lines written through tolvex::eprint_line are
// collected here instead of reaching descriptor 2. Captures nest: the
// previous route is restored when the capture ends. Thread-safe: lines may
// arrive from any thread while lines() is read.

#include "core/base/stderr_sink.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvex::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines captured so far, in arrival order, without their "\n".
    std::vector<std::string> lines() const;
    // Forgets the lines captured so far.
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
    StderrHook previous_;
};

} // namespace tolvex::test
