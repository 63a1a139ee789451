#pragma once

// The connections the accept loop started and that have not ended yet.
//
// Each connection's task takes itself out of the set when it ends, so that
// what it held (its task record, strand and cancellation state) is freed
// with it rather than when the next client connects; `on_empty` runs, on the
// ending task's thread, each time the last open connection ends (not once
// the handles were taken). At shutdown the accept loop takes the handles of
// those still open to wait for them. Thread-safe.

#include "core/runtime/executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tolvex::daemon {

class OpenConnections {
public:
    explicit OpenConnections(std::function<void()> on_empty = {});

    // Spawns `connection` on `ex`; its entry goes when it ends, however it
    // ends.
    void start(const rt::Executor& ex, rt::Awaitable<void> connection);

    // The handles of the connections still open; the set keeps none of
    // them.
    std::vector<rt::JoinHandle<void>> take_all();

    std::size_t size() const;

    // Shared with the connections' tasks.
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tolvex::daemon
