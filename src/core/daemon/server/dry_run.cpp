/*
 * Keeps a process-wide, mutex-guarded map from request key to cancellation token. Registering
 * stores a copy of the token and returns a guard holding another; cancelling by key or destroying
 * the guard takes the entry out, whichever comes first. Tokens leaving the map are moved into
 * locals that outlive the lock.
 */
#include "core/daemon/server/dry_run.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvex::daemon::dry_run {

namespace {

struct PendingTable {
    std::mutex mutex;
    std::map<std::string, rt::CancellationToken, std::less<>> entries;
};

PendingTable& table() {
    static PendingTable pending;
    return pending;
}

} // namespace

PendingDryRunGuard::PendingDryRunGuard(std::string key, rt::CancellationToken token)
    : key_(std::move(key)), token_(std::move(token)) {}

// The source is disarmed, so only the new guard's destructor touches the table.
PendingDryRunGuard::PendingDryRunGuard(PendingDryRunGuard&& other) noexcept
    : key_(std::move(other.key_)), token_(other.token_), armed_(std::exchange(other.armed_, false)) {}

PendingDryRunGuard::~PendingDryRunGuard() {
    if (!armed_) {
        return;
    }
    // Dropped outside the lock: a token's last reference may wake nothing,
    // but nothing of it needs the table either.
    std::optional<rt::CancellationToken> removed;
    {
        auto& pending = table();
        const std::lock_guard lock(pending.mutex);
        auto found = pending.entries.find(key_);
        // If two requests register "a" in turn, the first guard finds the second's token here and
        // leaves it registered.
        if (found != pending.entries.end() && found->second.same_token(token_)) {
            removed.emplace(std::move(found->second));
            pending.entries.erase(found);
        }
    }
}

Result<PendingDryRunGuard, std::size_t> register_dry_run(std::string key, rt::CancellationToken token) {
    std::optional<rt::CancellationToken> replaced;
    {
        auto& pending = table();
        const std::lock_guard lock(pending.mutex);
        // Checked before the key is looked up, so with 256 entries even a key already in the table
        // is refused.
        if (pending.entries.size() >= kMaxPendingDryRuns) {
            return Err(pending.entries.size());
        }
        auto [at, inserted] = pending.entries.try_emplace(key, token);
        if (!inserted) {
            // The displaced token is not cancelled; its dry run goes on but can no longer be
            // reached by key.
            replaced.emplace(std::exchange(at->second, token));
        }
    }
    return PendingDryRunGuard(std::move(key), std::move(token));
}

bool cancel_dry_run(std::string_view key) {
    std::optional<rt::CancellationToken> removed;
    {
        auto& pending = table();
        const std::lock_guard lock(pending.mutex);
        auto found = pending.entries.find(key);
        if (found == pending.entries.end()) {
            return false;
        }
        removed.emplace(std::move(found->second));
        pending.entries.erase(found);
    }
    // Runs after the mutex is released, so whatever the cancellation triggers can use the table
    // without deadlocking.
    removed->cancel();
    return true;
}

std::size_t pending_count() {
    auto& pending = table();
    const std::lock_guard lock(pending.mutex);
    return pending.entries.size();
}

} // namespace tolvex::daemon::dry_run
