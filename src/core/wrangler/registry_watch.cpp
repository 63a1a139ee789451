#include "core/wrangler/registry_watch.hpp"

#include "core/platform/dir_watch.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/select.hpp"
#include "core/wrangler/dev_registry.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolvex::wrangler::registry_watch {

namespace {

using Snapshot = std::vector<std::pair<std::string, std::vector<std::string>>>;

Snapshot read_snapshot(const std::filesystem::path& dir) {
    Snapshot out;
    for (auto& [name, session] : dev_registry::read_sessions(dir)) {
        out.emplace_back(name, std::move(session.queue_consumers));
    }
    return out;
}

// Reads again and publishes when the sessions differ from `snapshot`.
void publish_if_changed(const std::filesystem::path& dir, Snapshot& snapshot,
                        rt::WatchSender<std::uint64_t>& changes) {
    Snapshot fresh = read_snapshot(dir);
    if (fresh == snapshot) {
        return;
    }
    snapshot = std::move(fresh);
    changes.send_modify([](std::uint64_t& n) { ++n; });
}

} // namespace

namespace {

// Reads after each change the kernel tells of. Gives true when the last
// receiver went, false when the kernel stopped watching (no watch left as
// the path moved); the watch is released either way.
rt::Awaitable<bool> follow_watch(platform::DirectoryWatch watch, const std::filesystem::path& dir,
                                 Snapshot& snapshot, rt::WatchSender<std::uint64_t>& changes) {
    for (;;) {
        auto woke = co_await rt::select(watch.changed(), changes.closed());
        if (woke.index() == 1) {
            co_return true;
        }
        if (!std::get<0>(woke)) {
            co_return false;
        }
        publish_if_changed(dir, snapshot, changes);
    }
}

} // namespace

rt::Awaitable<void> run_registry_watch(std::filesystem::path dir, rt::WatchSender<std::uint64_t> changes,
                                       const rt::Clock& clock) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // Watched before the first read, so that a change made in between is
    // told rather than lost.
    auto watch = platform::DirectoryWatch::open(ex, dir);
    Snapshot snapshot = read_snapshot(dir);
    if (watch) {
        const bool unheard = co_await follow_watch(std::move(*watch), dir, snapshot, changes);
        if (unheard) {
            co_return;
        }
        publish_if_changed(dir, snapshot, changes);
    }
    // Without a watch: read every period.
    for (;;) {
        const rt::MonoTime due = clock.monotonic_now() + kPollPeriod;
        auto woke = co_await rt::select(clock.sleep_until(due), changes.closed());
        if (woke.index() == 1) {
            co_return;
        }
        publish_if_changed(dir, snapshot, changes);
    }
}

std::optional<rt::WatchReceiver<std::uint64_t>> spawn_registry_watch(const rt::Executor& ex, const rt::Clock& clock) {
    auto dir = dev_registry::registry_dir();
    if (!dir) {
        return std::nullopt;
    }
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    rt::spawn(ex, run_registry_watch(std::move(*dir), std::move(tx), clock));
    return std::move(rx);
}

} // namespace tolvex::wrangler::registry_watch
