#pragma once

// The change dry runs in flight in this daemon, by the request id their
// client chose, so that another connection can cancel one: the connection
// that asked is busy waiting for the answer.
//
// One table per process, created on first use, behind a plain mutex held for
// one lookup, insert or removal at a time and never across an await.

#include "core/base/result.hpp"
#include "core/runtime/cancel.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::daemon::dry_run {

// A new dry run is refused while this many are registered.
inline constexpr std::size_t kMaxPendingDryRuns = 256;

// Owned by the request that registered the dry run. Dropping it (the answer
// is written, or the connection's task is dropped) removes the entry, unless
// a cancel removed it already or a later dry run with the same request id
// replaced it: only the entry still holding this guard's own token goes.
// The token is never cancelled by the guard.
class PendingDryRunGuard {
public:
    PendingDryRunGuard(std::string key, rt::CancellationToken token);
    PendingDryRunGuard(PendingDryRunGuard&& other) noexcept;
    PendingDryRunGuard& operator=(PendingDryRunGuard&&) = delete;
    PendingDryRunGuard(const PendingDryRunGuard&) = delete;
    PendingDryRunGuard& operator=(const PendingDryRunGuard&) = delete;
    ~PendingDryRunGuard();

    const rt::CancellationToken& token() const { return token_; }

private:
    std::string key_;
    rt::CancellationToken token_;
    bool armed_ = true;
};

// Registers `token` under `key` (the request id exactly as sent; another
// letter case is another key). A key already in flight is taken over by the
// new token. Refused with the number of entries when kMaxPendingDryRuns are
// registered; nothing is registered then.
Result<PendingDryRunGuard, std::size_t> register_dry_run(std::string key, rt::CancellationToken token);

// Removes the entry of `key` and cancels its token; false when none.
bool cancel_dry_run(std::string_view key);

// The number of entries now.
std::size_t pending_count();

} // namespace tolvex::daemon::dry_run
