#pragma once

// The outcome records that the detached swap and uninstall commands leave
// for the next run to read: a JSON marker of the last attempt beside the
// command's log. Each command writes the marker in progress first and again
// when it finishes, so one that dies in the middle leaves "finishedAt" and
// "outcome" null. Markers are written atomically: a reader sees the old one
// or the new one.

#include "core/app_update/paths.hpp"
#include "core/app_update/swap.hpp"
#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::app_update::marker {

struct SwapMarkerOutcome {
    enum class Kind { Swapped, Aborted, RolledBack, Stranded, Unknown };
    Kind kind = Kind::Unknown;
    std::string step;
    std::string reason;
    std::string recovery_path;

    static SwapMarkerOutcome from_outcome(const swap::SwapOutcome& outcome);
};

struct SwapMarker {
    std::string attempt_id;
    UtcTime started_at;
    std::optional<UtcTime> finished_at;
    std::optional<std::string> from_version;
    std::string to_version;
    std::optional<SwapMarkerOutcome> outcome;
    std::string log_tail;
    std::filesystem::path log_path;
    std::filesystem::path retired_path;

    static SwapMarker in_progress(const AppUpdatePaths& paths, std::optional<std::string> from_version,
                                  std::string to_version);
    SwapMarker finish(const swap::SwapOutcome& outcome, std::string tail) const;

    // Two-space JSON, keys "version", "attemptId", "startedAt",
    // "finishedAt", "fromVersion", "toVersion", "outcome", "logTail",
    // "logPath", "retiredPath"; no final newline.
    std::string to_text() const;
};

// Writes `logs_dir`/last-swap-update.json (the directory created).
Result<void, IoError> write_marker(const AppUpdatePaths& paths, const SwapMarker& marker);
// Opens `logs_dir`/swap-update.log for appending, a log over 256 KiB moved
// aside to swap-update.log.old first.
Result<UniqueFd, IoError> open_log(const AppUpdatePaths& paths);

} // namespace tolvex::app_update::marker

namespace tolvex::uninstall_marker {

struct UninstallOutcome {
    enum class Kind { Removed, RemovedWithWarnings, KeptForRetry, Unknown };
    Kind kind = Kind::Unknown;
    // KeptForRetry.
    std::string reason;
};

struct UninstallMarker {
    std::string attempt_id;
    UtcTime started_at;
    std::optional<UtcTime> finished_at;
    bool kept_data = false;
    std::optional<UninstallOutcome> outcome;
    std::string log_tail;
    std::filesystem::path log_path;

    // "logPath" is uninstall.log in `dir`.
    static UninstallMarker in_progress(bool kept_data, const std::filesystem::path& dir);
    UninstallMarker finish(UninstallOutcome outcome, std::string tail) const;

    // Keys "version", "attemptId", "startedAt", "finishedAt", "keptData",
    // "outcome", "logTail", "logPath".
    std::string to_text() const;
};

// The directory of the uninstall's log and marker (the swap's logs directory).
std::filesystem::path marker_dir();
// `dir`/uninstall.log
std::filesystem::path log_path_in(const std::filesystem::path& dir);
// Writes `dir`/last-uninstall.json (the directory created).
Result<void, IoError> write_marker_in(const std::filesystem::path& dir, const UninstallMarker& marker);

} // namespace tolvex::uninstall_marker
