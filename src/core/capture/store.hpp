#pragma once

// The capture store: every project's captured events in its own SQLite
// database, `<base>/<project id>/events.db` (the daemon's base is its `logs`
// directory), kept by one dedicated thread that owns every connection.
//
// Callers hold an EventStoreHandle: a bounded command queue (1024) into the
// thread, each command carrying its own one-shot reply, and a broadcast
// (1024) on which the thread publishes every stored event, in insertion
// order and with its seq, for live subscribers (the network-event
// subscription, the log projection). The queue, the thread, the connection
// cache and retention are the generic row store of core/sqlite/store.hpp.
//
// Retention runs after every insert: the newest `row_cap` rows are kept, and
// the oldest rows go while the database (live pages plus its write-ahead
// log) is larger than `byte_cap`.

#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/capture/event.hpp"
#include "core/runtime/executor.hpp"
#include "core/sqlite/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::capture {

// What the daemon passes at boot: per project database.
inline constexpr std::uint64_t kDaemonRowCap = 100000;
inline constexpr std::uint64_t kDaemonByteCap = 209715200; // 200 MiB

struct CaptureStoreName {
    static constexpr std::string_view value = "capture store";
};
// "capture store sqlite error: {}", "capture store I/O error: {}",
// "capture store thread is gone".
using CaptureError = sqlite_store::StoreError<CaptureStoreName>;

// A cheap, cloneable handle on the store thread (sqlite_store::RowStoreHandle:
// insert, subscribe, reclaim, shutdown). Thread-safe.
class EventStoreHandle : public sqlite_store::RowStoreHandle<BrowserNetworkEvent, CaptureError> {
public:
    // Starts the thread ("tolvex-capture") with the base directory and both
    // caps. Fails with CaptureError::Io when the operating system refuses
    // the thread.
    static Result<EventStoreHandle, CaptureError> spawn(std::filesystem::path base_dir,
                                                        std::uint64_t row_cap,
                                                        std::uint64_t byte_cap);

    // Newest first.
    rt::Awaitable<Result<std::vector<BrowserNetworkEvent>, CaptureError>> query(Uuid project_id,
                                                                               EventQuery query) const;
    rt::Awaitable<Result<std::optional<BrowserNetworkEvent>, CaptureError>> get(Uuid project_id,
                                                                               Uuid event_id) const;
    // The number of deleted rows; the next insert starts again at seq 1.
    rt::Awaitable<Result<std::uint64_t, CaptureError>> clear(Uuid project_id) const;

private:
    explicit EventStoreHandle(RowStoreHandle rows) : RowStoreHandle(std::move(rows)) {}
};

// The statement text and parameters of a query, in binding order (exposed
// for tests of the escaping). Parameters are texts or integers.
struct BuiltQuery {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> params;
};
BuiltQuery build_query(const EventQuery& query);

// "%{}%" around `search` with backslashes doubled, then "%" and "_" escaped
// by a backslash, for "LIKE ? ESCAPE '\'".
std::string like_pattern(std::string_view search);

} // namespace tolvex::capture

namespace tolvex::sqlite_store {
extern template class RowStoreHandle<capture::BrowserNetworkEvent, capture::CaptureError>;
} // namespace tolvex::sqlite_store
