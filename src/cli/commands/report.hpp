#pragma once

// `tolvex report`: sends a problem report (a description, an optional
// contact address and, when the user agrees, the diagnostics bundle) to the
// problem-report service, or only builds the bundle (--dry-run, --save).
// Works without the daemon: it reads the data directory itself.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/reports/types.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::commands::report {

// The whole command. Fails with an error the dispatcher prints, or with
// SilentExit after a rejected or failed submission (already reported).
rt::Awaitable<Result<void, AnyError>> execute(cli::ReportArgs args, std::filesystem::path data_dir, bool json);

// --message as given; otherwise, on a terminal, the text written in the
// user's editor without its comment lines.
Result<std::string, AnyError> resolve_message(const cli::ReportArgs& args, bool interactive);

// The unit a selector names: a full UUID as it is, otherwise the one unit of
// the registry document that matches; none for no match or several.
std::optional<Uuid> resolve_unit(const std::filesystem::path& data_dir, std::string_view selector);

// --email trimmed, or asked for on a terminal; none when empty.
std::optional<std::string> resolve_email(const cli::ReportArgs& args, bool interactive);

// What the bundle holds, for the user (empty without diagnostics).
std::string render_manifest(const reports::PreparedReport& prepared);

// The address reports are posted to.
std::string endpoint();

// Prints the outcome; success only for Sent.
Result<void, AnyError> render_outcome(const reports::SubmitOutcome& outcome,
                                      const reports::PreparedReport& prepared, bool json);

// --dry-run and --save: moves (or copies) the bundle to the --save path and
// says where it is. Fails when the bundle cannot be written there.
Result<void, AnyError> finish_without_sending(const cli::ReportArgs& args, const reports::PreparedReport& prepared,
                                              bool json);

// {"status":"cancelled"}
std::string cancelled_json();

} // namespace tolvex::commands::report
