#include "core/app_update/marker.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/persistence/atomic.hpp"
#include "core/process/child_log.hpp"

#include <system_error>

namespace tolvex::app_update::marker {

namespace fs = std::filesystem;

namespace {

json::OrderedValue time_or_null(const std::optional<UtcTime>& t) {
    return t ? json::OrderedValue(t->to_rfc3339()) : json::OrderedValue(nullptr);
}

Result<void, IoError> write_in(const fs::path& dir, const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return persistence::atomic_write_to_target(dir / file, text);
}

} // namespace

SwapMarkerOutcome SwapMarkerOutcome::from_outcome(const swap::SwapOutcome& outcome) {
    SwapMarkerOutcome out;
    switch (outcome.kind) {
    case swap::SwapOutcome::Kind::Swapped: out.kind = Kind::Swapped; break;
    case swap::SwapOutcome::Kind::Aborted:
        out.kind = Kind::Aborted;
        out.step = std::string(swap::short_name(outcome.at));
        out.reason = outcome.reason;
        break;
    case swap::SwapOutcome::Kind::RolledBack:
        out.kind = Kind::RolledBack;
        out.step = std::string(swap::short_name(outcome.at));
        out.reason = outcome.reason;
        break;
    case swap::SwapOutcome::Kind::Stranded:
        out.kind = Kind::Stranded;
        out.reason = outcome.reason;
        out.recovery_path = lossy_path(outcome.recovery);
        break;
    }
    return out;
}

SwapMarker SwapMarker::in_progress(const AppUpdatePaths& paths, std::optional<std::string> from_version,
                                   std::string to_version) {
    SwapMarker m;
    m.attempt_id = Uuid::new_v4().to_string();
    m.started_at = UtcTime::now();
    m.from_version = std::move(from_version);
    m.to_version = std::move(to_version);
    m.log_path = paths.log_path();
    m.retired_path = paths.retired;
    return m;
}

SwapMarker SwapMarker::finish(const swap::SwapOutcome& outcome, std::string tail) const {
    SwapMarker m = *this;
    m.finished_at = UtcTime::now();
    m.outcome = SwapMarkerOutcome::from_outcome(outcome);
    m.log_tail = std::move(tail);
    return m;
}

std::string SwapMarker::to_text() const {
    json::OrderedValue o = json::OrderedValue::object();
    o["version"] = 1;
    o["attemptId"] = attempt_id;
    o["startedAt"] = started_at.to_rfc3339();
    o["finishedAt"] = time_or_null(finished_at);
    o["fromVersion"] = from_version ? json::OrderedValue(*from_version) : json::OrderedValue(nullptr);
    o["toVersion"] = to_version;
    if (outcome) {
        json::OrderedValue r = json::OrderedValue::object();
        switch (outcome->kind) {
        case SwapMarkerOutcome::Kind::Swapped: r["kind"] = "swapped"; break;
        case SwapMarkerOutcome::Kind::Aborted:
        case SwapMarkerOutcome::Kind::RolledBack:
            r["kind"] = outcome->kind == SwapMarkerOutcome::Kind::Aborted ? "aborted" : "rolled_back";
            r["step"] = outcome->step;
            r["reason"] = outcome->reason;
            break;
        case SwapMarkerOutcome::Kind::Stranded:
            r["kind"] = "stranded";
            r["reason"] = outcome->reason;
            r["recovery_path"] = outcome->recovery_path;
            break;
        case SwapMarkerOutcome::Kind::Unknown: r["kind"] = "unknown"; break;
        }
        o["outcome"] = std::move(r);
    } else {
        o["outcome"] = nullptr;
    }
    o["logTail"] = log_tail;
    o["logPath"] = lossy_path(log_path);
    o["retiredPath"] = lossy_path(retired_path);
    return json::to_pretty(o);
}

Result<void, IoError> write_marker(const AppUpdatePaths& paths, const SwapMarker& marker) {
    return write_in(paths.logs_dir, "last-swap-update.json", marker.to_text());
}

Result<UniqueFd, IoError> open_log(const AppUpdatePaths& paths) {
    return child_log::open_log(paths.log_path());
}

} // namespace tolvex::app_update::marker

namespace tolvex::uninstall_marker {

namespace fs = std::filesystem;

UninstallMarker UninstallMarker::in_progress(bool kept_data, const fs::path& dir) {
    UninstallMarker m;
    m.attempt_id = Uuid::new_v4().to_string();
    m.started_at = UtcTime::now();
    m.kept_data = kept_data;
    m.log_path = log_path_in(dir);
    return m;
}

UninstallMarker UninstallMarker::finish(UninstallOutcome outcome, std::string tail) const {
    UninstallMarker m = *this;
    m.finished_at = UtcTime::now();
    m.outcome = std::move(outcome);
    m.log_tail = std::move(tail);
    return m;
}

std::string UninstallMarker::to_text() const {
    json::OrderedValue o = json::OrderedValue::object();
    o["version"] = 1;
    o["attemptId"] = attempt_id;
    o["startedAt"] = started_at.to_rfc3339();
    o["finishedAt"] = finished_at ? json::OrderedValue(finished_at->to_rfc3339()) : json::OrderedValue(nullptr);
    o["keptData"] = kept_data;
    if (outcome) {
        json::OrderedValue r = json::OrderedValue::object();
        switch (outcome->kind) {
        case UninstallOutcome::Kind::Removed: r["kind"] = "removed"; break;
        case UninstallOutcome::Kind::RemovedWithWarnings: r["kind"] = "removed_with_warnings"; break;
        case UninstallOutcome::Kind::KeptForRetry:
            r["kind"] = "kept_for_retry";
            r["reason"] = outcome->reason;
            break;
        case UninstallOutcome::Kind::Unknown: r["kind"] = "unknown"; break;
        }
        o["outcome"] = std::move(r);
    } else {
        o["outcome"] = nullptr;
    }
    o["logTail"] = log_tail;
    o["logPath"] = lossy_path(log_path);
    return json::to_pretty(o);
}

fs::path marker_dir() {
    return app_update::default_logs_dir();
}

fs::path log_path_in(const fs::path& dir) {
    return dir / "uninstall.log";
}

Result<void, IoError> write_marker_in(const fs::path& dir, const UninstallMarker& marker) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return persistence::atomic_write_to_target(dir / "last-uninstall.json", marker.to_text());
}

} // namespace tolvex::uninstall_marker
