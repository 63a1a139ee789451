#include "core/daemon/server/open_connections.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tolvex::daemon {

struct OpenConnections::State {
    std::function<void()> on_empty;
    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, rt::JoinHandle<void>> open;
    // take_all was called: the daemon is shutting down.
    bool closing = false;
};

namespace {

// Takes the connection out of the set when its task ends, also by abort.
class Leave {
public:
    Leave(std::shared_ptr<OpenConnections::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    ~Leave() {
        rt::JoinHandle<void> mine;
        bool last = false;
        {
            const std::lock_guard lock(state_->mutex);
            auto found = state_->open.find(id_);
            if (found != state_->open.end()) {
                mine = std::move(found->second);
                state_->open.erase(found);
            }
            last = state_->open.empty() && !state_->closing;
        }
        if (last && state_->on_empty) {
            state_->on_empty();
        }
    }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;

private:
    std::shared_ptr<OpenConnections::State> state_;
    std::uint64_t id_;
};

rt::Awaitable<void> run_and_leave(std::shared_ptr<OpenConnections::State> state, std::uint64_t id,
                                  rt::Awaitable<void> connection) {
    const Leave leave(std::move(state), id);
    co_await std::move(connection);
}

} // namespace

OpenConnections::OpenConnections(std::function<void()> on_empty) : state_(std::make_shared<State>()) {
    state_->on_empty = std::move(on_empty);
}

void OpenConnections::start(const rt::Executor& ex, rt::Awaitable<void> connection) {
    // Held while the handle is recorded: the task, which never starts inside
    // spawn, cannot leave before it has come in.
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next_id++;
    state_->open.emplace(id, rt::spawn(ex, run_and_leave(state_, id, std::move(connection))));
}

std::vector<rt::JoinHandle<void>> OpenConnections::take_all() {
    std::vector<rt::JoinHandle<void>> out;
    const std::lock_guard lock(state_->mutex);
    out.reserve(state_->open.size());
    for (auto& [id, handle] : state_->open) {
        out.push_back(std::move(handle));
    }
    state_->open.clear();
    state_->closing = true;
    return out;
}

std::size_t OpenConnections::size() const {
    const std::lock_guard lock(state_->mutex);
    return state_->open.size();
}

} // namespace tolvex::daemon
