#pragma once

// The console history: every project's console events (queue deliveries) in
// its own SQLite database, `<base>/<project id>/console.db` (the daemon's
// base is its `logs` directory), kept by one dedicated thread that owns
// every connection.
//
// Callers hold a ConsoleHistoryHandle: a bounded command queue (1024) into
// the thread, each command carrying its own one-shot reply, and a broadcast
// (1024) of every newly stored event, for every project (subscribers filter
// for themselves). The queue, the thread, the connection cache and
// retention are the generic row store of core/sqlite/store.hpp.
//
// Retention runs after every insert: the newest `event_cap` events are kept,
// and the oldest go while the database (live pages plus its write-ahead log)
// is larger than `byte_cap`.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/console_history/event.hpp"
#include "core/runtime/executor.hpp"
#include "core/sqlite/store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::console_history {

// What the daemon passes at boot: per project database.
inline constexpr std::uint64_t kDaemonEventCap = 20000;
inline constexpr std::uint64_t kDaemonByteCap = 33554432; // 32 MiB

struct ConsoleHistoryName {
    static constexpr std::string_view value = "console history";
};
// "console history sqlite error: {}", "console history I/O error: {}",
// "console history thread is gone".
using ConsoleHistoryError = sqlite_store::StoreError<ConsoleHistoryName>;

// A cheap, cloneable handle on the store thread (sqlite_store::RowStoreHandle:
// insert, subscribe, reclaim, shutdown; inserted events keep no project id).
// Thread-safe.
class ConsoleHistoryHandle : public sqlite_store::RowStoreHandle<ConsoleEvent, ConsoleHistoryError> {
public:
    // Starts the thread ("tolvex-console"). Fails with
    // ConsoleHistoryError::Io when the operating system refuses the thread.
    static Result<ConsoleHistoryHandle, ConsoleHistoryError> spawn(std::filesystem::path base_dir,
                                                                   std::uint64_t event_cap,
                                                                   std::uint64_t byte_cap);

    // Newest first, filtered and paged by `query`.
    rt::Awaitable<Result<std::vector<ConsoleEvent>, ConsoleHistoryError>> query(Uuid project_id,
                                                                               ConsoleQuery query) const;
    // Matching events (limit and offset play no part).
    rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> count(Uuid project_id,
                                                                    const ConsoleQuery& query) const;
    // Deletes all the project's events, or those of one subject; the number
    // of deleted rows.
    rt::Awaitable<Result<std::uint64_t, ConsoleHistoryError>> clear(Uuid project_id,
                                                                    std::optional<std::string> subject) const;

private:
    explicit ConsoleHistoryHandle(RowStoreHandle rows) : RowStoreHandle(std::move(rows)) {}
};

// Masks secrets (logs/redact.hpp) in every string of `value`: array
// elements and object values, recursively; keys, numbers, booleans and null
// are left alone, and a string is replaced only when a rule matched. The
// queue drain applies it to every payload before insert.
void redact_payload(json::Value& value);

// The WHERE clause (with its leading " WHERE ", or empty) and parameters of
// a filter, shared by query and count (exposed for tests).
struct Filters {
    std::string clause;
    std::vector<std::string> params;
};
Filters push_filters(const ConsoleQuery& query);

} // namespace tolvex::console_history

namespace tolvex::sqlite_store {
extern template class RowStoreHandle<console_history::ConsoleEvent, console_history::ConsoleHistoryError>;
} // namespace tolvex::sqlite_store
