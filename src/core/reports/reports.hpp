#pragma once

// Problem reports: prepare one (system facts and, when asked, the
// diagnostics bundle) and send it to the problem-report service. The
// daemon's report method and the command line's `report` command both use
// this code.

#include "core/reports/submit.hpp"
#include "core/reports/types.hpp"
#include "core/runtime/blocking.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::reports {

// Where reports go unless TOLVEX_REPORTS_ENDPOINT says otherwise.
inline constexpr std::string_view kDefaultEndpoint = "https://reports.tolvex.dev/v1/reports";
// Where a user can send a report the service did not receive.
inline constexpr std::string_view kSupportEmail = "support@tolvex.dev";

// TOLVEX_REPORTS_ENDPOINT when it is set to valid text (verbatim, even
// empty), else kDefaultEndpoint.
std::string endpoint();

// The system facts and, with `include_diagnostics`, the bundle (its
// failure snapshots chosen with `options.unit` first). Fails with the
// bundle's error. The assembly runs on `pool`.
rt::Awaitable<Result<PreparedReport, ReportError>> prepare(rt::BlockingPool& pool, std::filesystem::path data_dir,
                                                           ReportOptions options);

// prepare, then submit::submit.
rt::Awaitable<Result<std::pair<PreparedReport, SubmitOutcome>, ReportError>> prepare_and_submit(
    rt::BlockingPool& pool, std::filesystem::path data_dir, ReportFields fields, ReportOptions options,
    std::string endpoint, std::shared_ptr<const submit::Uploader> uploader = nullptr);

} // namespace tolvex::reports
