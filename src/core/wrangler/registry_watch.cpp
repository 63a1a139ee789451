#include "core/wrangler/registry_watch.hpp"

#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/wrangler/dev_registry.hpp"

#include <algorithm>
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

} // namespace

rt::Awaitable<void> run_registry_watch(std::filesystem::path dir, rt::WatchSender<std::uint64_t> changes,
                                       const rt::Clock& clock) {
    Snapshot snapshot = read_snapshot(dir);
    for (;;) {
        // One period, looking in between whether anyone still listens, so
        // that the task ends soon after the last receiver rather than at the
        // next read.
        const rt::MonoTime due = clock.monotonic_now() + kPollPeriod;
        while (!changes.is_closed() && clock.monotonic_now() < due) {
            co_await clock.sleep_until(std::min(due, clock.monotonic_now() + kReceiverCheck));
        }
        if (changes.is_closed()) {
            co_return;
        }
        Snapshot fresh = read_snapshot(dir);
        if (fresh == snapshot) {
            continue;
        }
        snapshot = std::move(fresh);
        changes.send_modify([](std::uint64_t& n) { ++n; });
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
