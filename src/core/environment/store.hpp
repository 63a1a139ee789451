#pragma once

// The daemon's one holder of the user's login-shell environment.
//
// The latest ResolvedEnvironment is an immutable shared snapshot that any
// task takes cheaply (one shared lock and a reference count); it is kept in
// environment.json so that a restarted daemon reuses the last capture while
// the recorded shell startup files are unchanged. Captures run one at a time
// for every holder of the store, under an asynchronous lock held across the
// capture; readers never wait for a capture (the snapshot is swapped after
// the capture and its save have finished).
//
// Holders share the store through std::shared_ptr; every member is
// thread-safe. No operation reports an error: a failed capture is a degraded
// record, an unreadable document the default one, a failed save is dropped.

#include "core/base/json_fwd.hpp"
#include "core/base/time.hpp"
#include "core/environment/records.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace tolvex::rt {
class Clock;
class Mutex;
} // namespace tolvex::rt

namespace tolvex::environment {

// environment.json: {"schema_version": 1, "data": {"resolved": ...}}.
struct EnvironmentDoc {
    static constexpr std::string_view NAME = "environment";
    static constexpr std::uint32_t SCHEMA_VERSION = 1;
    // The whole login environment, tokens and keys included.
    static constexpr bool OWNER_ONLY = true;

    ResolvedEnvironment resolved;
};

template <json::JsonType J>
J to_json(const EnvironmentDoc& doc);
Result<EnvironmentDoc, json::DecodeError> decode_json(const json::Value& v, json::Tag<EnvironmentDoc>);

using EnvironmentSnapshot = std::shared_ptr<const ResolvedEnvironment>;

class EnvironmentStore {
public:
    // Attempts are timed by `clock` (the operating system's when none; it
    // must outlive the store). Saves run on `pool`, which must outlive it.
    EnvironmentStore(std::filesystem::path path, EnvironmentSource source, rt::BlockingPool& pool,
                     const rt::Clock* clock);
    ~EnvironmentStore();
    EnvironmentStore(const EnvironmentStore&) = delete;
    EnvironmentStore& operator=(const EnvironmentStore&) = delete;

    // The store of `<data_dir>/environment.json` (an empty `data_dir` keeps
    // the snapshot in memory only): the persisted record, or the default
    // never-attempted one, with the daemon's current variables filled in.
    static std::shared_ptr<EnvironmentStore> load(const std::filesystem::path& data_dir, EnvironmentSource source,
                                                  rt::BlockingPool& pool, const rt::Clock* clock = nullptr);

    // The current snapshot (no copy).
    EnvironmentSnapshot resolved() const;

    // Whether a new capture should replace the snapshot: always unless it
    // was captured, and then when a recorded startup file has changed.
    bool is_stale() const;

    // Whether no capture was attempted yet or the last attempt lies more
    // than `backoff` in the past (an attempt in the future is not due).
    bool attempt_is_due(std::chrono::nanoseconds backoff) const;

    // One capture made the current snapshot (saved first). The caller holds
    // the capture lock.
    rt::Awaitable<EnvironmentSnapshot> capture_and_store();

    // The snapshot, captured again first when it is stale.
    rt::Awaitable<EnvironmentSnapshot> ensure_fresh();

    // An unconditional new capture.
    rt::Awaitable<EnvironmentSnapshot> refresh();

    // Captures again when an attempt is due (10 s since the last) and tells
    // whether the effective PATH text changed since the call began.
    rt::Awaitable<bool> recapture_once();

    const std::filesystem::path& path() const { return path_; }

private:
    UtcTime now() const;

    std::filesystem::path path_;
    EnvironmentSource source_;
    rt::BlockingPool* pool_;
    const rt::Clock* clock_;
    mutable std::shared_mutex snapshot_mutex_;
    EnvironmentSnapshot snapshot_;
    mutable std::shared_mutex attempt_mutex_;
    std::optional<UtcTime> last_attempt_;
    std::unique_ptr<rt::Mutex> capture_lock_;
};

// The back-off between captures that follow failing starts.
inline constexpr std::chrono::seconds kRecaptureBackoff{10};

} // namespace tolvex::environment
