#pragma once

// `tolvex logs`: the stored entries of one unit, of a stack's units or of
// every unit, filtered by level, time, context kind and text; a live follow
// that outlasts daemon restarts; the list of failure snapshots; one snapshot
// by id prefix or by a `<selector>:<timestamp>` deep link. All reading is
// the daemon's; this body picks the requests, filters where the daemon does
// not, and prints.

#include "cli/cli.hpp"
#include "core/app/wire.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/daemon/listing.hpp"
#include "core/daemon/reconnect.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/id.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::logs {

// The unit a selector named.
struct LogTarget {
    std::string name;
    units::UnitId id;
    units::UnitKind kind = units::UnitKind::Unknown;
};

// The filter record of the arguments: --level (case folded), --context
// (exact), --since and --until (RFC 3339, any offset). Errors:
// "unknown --level: {lower-cased}", "unknown --context: {as typed}",
// "--since: {why}", "--until: {why}".
Result<app::QueryUnitLogsFilters, AnyError> build_filters(const cli::LogsArgs& args);

// The filters accept the entry and, with a search text, its message contains
// it (both lower-cased).
bool should_show(const ::tolvex::logs::LogEntry& entry, const std::optional<std::string>& search,
                 const app::QueryUnitLogsFilters& filters);

// What a query that left nothing prints (without the line break): "No log
// entries." / "No log entries for {name}." / for the daemon's own unit a
// pointer to `{data_dir}/daemon.log`.
std::string empty_answer(const LogTarget* target, const std::filesystem::path& data_dir);

// "note: {stack} is a stack — showing logs from the {n} units it covers
// ({names})." with at most five names and ", +{k} more" (without a line
// break).
std::string expansion_note(std::string_view stack_name, std::span<const std::string> names);

struct SnapshotAddress {
    struct Id {
        std::string prefix;
        friend bool operator==(const Id&, const Id&) = default;
    };
    struct DeepLink {
        std::string selector;
        UtcTime at;
        // `at` in RFC 3339 with the offset it was typed with.
        std::string at_text;
        friend bool operator==(const DeepLink&, const DeepLink&) = default;
    };
    std::variant<Id, DeepLink> value;
    friend bool operator==(const SnapshotAddress&, const SnapshotAddress&) = default;
};

// An id prefix (a full id or 8 to 32 hexadecimal digits) or, at the first
// ":" that splits the text into a selector and a timestamp, a deep link.
// The text is trimmed first.
Result<SnapshotAddress, AnyError> parse_snapshot_address(std::string_view text);

// The snapshot whose id `prefix` starts. A snapshot listed with its
// root-cause copies is the one that is not a copy.
Result<units::SnapshotRef, AnyError> pick_snapshot_by_id(std::string_view prefix,
                                                         std::span<const units::SnapshotRef> snapshots);

// The follow's connection observer: a line on `out` (standard error) when
// the daemon is being reconnected to, and one when it is back.
class FollowObserver final : public ::tolvex::daemon::StreamLifecycleObserver {
public:
    explicit FollowObserver(std::FILE* out = stderr) : out_(out) {}
    void on_connected() override;
    void on_disconnected(std::string_view reason) override;
    void on_reconnecting(std::uint32_t attempt) override;

private:
    std::FILE* out_;
    std::atomic<bool> lost_{false};
};

// The body of the command.
rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, ::tolvex::daemon::DaemonClient& client,
                                              cli::LogsArgs args, bool json);

} // namespace tolvex::commands::logs
