#include "core/environment/store.hpp"

#include "core/base/json.hpp"
#include "core/environment/environment.hpp"
#include "core/environment/parse.hpp"
#include "core/persistence/persistence.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"

#include <mutex>

namespace tolvex::environment {

namespace fs = std::filesystem;

template <json::JsonType J>
J to_json(const EnvironmentDoc& doc) {
    J out = J::object();
    out["resolved"] = to_json<J>(doc.resolved);
    return out;
}

template json::Value to_json<json::Value>(const EnvironmentDoc&);
template json::OrderedValue to_json<json::OrderedValue>(const EnvironmentDoc&);

Result<EnvironmentDoc, json::DecodeError> decode_json(const json::Value& v, json::Tag<EnvironmentDoc>) {
    static const auto rec =
        json::Record<EnvironmentDoc>("EnvironmentDoc").required("resolved", &EnvironmentDoc::resolved);
    return rec.read(v);
}

EnvironmentStore::EnvironmentStore(fs::path path, EnvironmentSource source, rt::BlockingPool& pool,
                                   const rt::Clock* clock)
    : path_(std::move(path)),
      source_(std::move(source)),
      pool_(&pool),
      clock_(clock),
      snapshot_(std::make_shared<const ResolvedEnvironment>()),
      capture_lock_(std::make_unique<rt::Mutex>()) {}

EnvironmentStore::~EnvironmentStore() = default;

std::shared_ptr<EnvironmentStore> EnvironmentStore::load(const fs::path& data_dir, EnvironmentSource source,
                                                         rt::BlockingPool& pool, const rt::Clock* clock) {
    const fs::path path = data_dir.empty() ? fs::path() : data_dir / "environment.json";
    EnvironmentDoc doc = path.empty() ? EnvironmentDoc{} : persistence::load_document<EnvironmentDoc>(path);
    doc.resolved.daemon = source.daemon_environment();
    auto store = std::make_shared<EnvironmentStore>(path, std::move(source), pool, clock);
    store->snapshot_ = std::make_shared<const ResolvedEnvironment>(std::move(doc.resolved));
    return store;
}

UtcTime EnvironmentStore::now() const { return clock_ != nullptr ? clock_->utc_now() : UtcTime::now(); }

EnvironmentSnapshot EnvironmentStore::resolved() const {
    std::shared_lock lock(snapshot_mutex_);
    return snapshot_;
}

bool EnvironmentStore::is_stale() const {
    const auto snap = resolved();
    if (snap->outcome.kind != CaptureOutcome::Kind::Captured) {
        return true;
    }
    return profiles_moved(snap->profiles, ProfileState::of);
}

bool EnvironmentStore::attempt_is_due(std::chrono::nanoseconds backoff) const {
    std::optional<UtcTime> last;
    {
        std::shared_lock lock(attempt_mutex_);
        last = last_attempt_;
    }
    if (!last) {
        return true;
    }
    return now().time_point() - last->time_point() > backoff;
}

rt::Awaitable<EnvironmentSnapshot> EnvironmentStore::capture_and_store() {
    {
        std::unique_lock lock(attempt_mutex_);
        last_attempt_ = now();
    }
    ResolvedEnvironment record = co_await capture(source_);
    auto snap = std::make_shared<const ResolvedEnvironment>(std::move(record));
    if (!path_.empty()) {
        // A failed save keeps the previous file; the new snapshot is still
        // the one children get. The save syncs twice: on the pool.
        auto save = [this, snap] {
            (void)persistence::save_document(path_, EnvironmentDoc{*snap});
        };
        co_await rt::run_blocking(*pool_, std::move(save));
    }
    {
        std::unique_lock lock(snapshot_mutex_);
        snapshot_ = snap;
    }
    co_return snap;
}

rt::Awaitable<EnvironmentSnapshot> EnvironmentStore::ensure_fresh() {
    if (!is_stale()) {
        co_return resolved();
    }
    auto guard = co_await capture_lock_->lock();
    // Another task may have captured while this one waited.
    if (!is_stale()) {
        co_return resolved();
    }
    auto snap = co_await capture_and_store();
    co_return snap;
}

rt::Awaitable<EnvironmentSnapshot> EnvironmentStore::refresh() {
    auto guard = co_await capture_lock_->lock();
    auto snap = co_await capture_and_store();
    co_return snap;
}

rt::Awaitable<bool> EnvironmentStore::recapture_once() {
    // Taken before waiting for the lock: a capture finished by another task
    // meanwhile counts as a change too.
    const std::string before = resolved()->path().render();
    auto guard = co_await capture_lock_->lock();
    if (attempt_is_due(kRecaptureBackoff)) {
        (void)co_await capture_and_store();
    }
    const std::string after = resolved()->path().render();
    co_return before != after;
}

} // namespace tolvex::environment
