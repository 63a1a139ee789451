/*
 * Gathers the system facts, chooses the snapshots and builds the bundle one after another on the
 * blocking pool, awaiting each step before the next begins. The facts come first because the
 * bundle takes its own copy of them. A failed step ends the chain, and its error reaches the
 * caller unchanged.
 */
#include "core/reports/reports.hpp"

#include "core/base/utf8.hpp"
#include "core/reports/bundle.hpp"
#include "core/reports/system_info.hpp"

#include <cstdlib>

namespace tolvex::reports {

std::string endpoint() {
    if (const char* env = std::getenv("TOLVEX_REPORTS_ENDPOINT"); env && is_valid_utf8(env)) {
        return env;
    }
    return std::string(kDefaultEndpoint);
}

rt::Awaitable<Result<PreparedReport, ReportError>> prepare(rt::BlockingPool& pool, std::filesystem::path data_dir,
                                                           ReportOptions options) {
    PreparedReport prepared;
    auto gather_job = [] { return system_info::gather(); };
    prepared.system_info = co_await rt::run_blocking(pool, std::move(gather_job));
    if (!options.include_diagnostics) {
        // The bundle path and the manifest keep their default values here, which is how submit
        // knows to send no bundle.
        co_return prepared;
    }
    // The job copies data_dir and the unit, because data_dir is still needed for the build, which
    // then moves it away.
    auto choose_job = [data_dir, unit = options.unit] { return bundle::choose_snapshot_files(data_dir, unit); };
    auto snapshots = co_await rt::run_blocking(pool, std::move(choose_job));
    auto built = co_await bundle::build(pool, std::move(data_dir), prepared.system_info,
                                        std::move(options.extra_artifacts), options.max_bundle_bytes,
                                        std::move(snapshots));
    if (!built) {
        co_return Err(std::move(built).error());
    }
    prepared.bundle_path = std::move(built->first);
    prepared.manifest = std::move(built->second);
    co_return prepared;
}

rt::Awaitable<Result<std::pair<PreparedReport, SubmitOutcome>, ReportError>> prepare_and_submit(
    rt::BlockingPool& pool, std::filesystem::path data_dir, ReportFields fields, ReportOptions options,
    std::string endpoint, std::shared_ptr<const submit::Uploader> uploader) {
    auto prepared = co_await prepare(pool, std::move(data_dir), std::move(options));
    if (!prepared) {
        co_return Err(std::move(prepared).error());
    }
    // prepared and fields go in by reference; both live in this coroutine's frame, which stays
    // suspended until submit has finished.
    auto outcome = co_await submit::submit(pool, *prepared, fields, std::move(endpoint), std::move(uploader));
    if (!outcome) {
        co_return Err(std::move(outcome).error());
    }
    co_return std::pair{std::move(*prepared), std::move(*outcome)};
}

} // namespace tolvex::reports
