#pragma once

// What a failed initialisation does before it reports: remove the partly
// made data directory, re-create it empty, and log (never block on) any
// problem with that.

#include "core/process/capture.hpp"
#include "core/services/errors.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::services::providers {

// Offers one infrastructure warning line to the log channel without waiting;
// dropped when there is no sender or the channel is full or closed.
void try_log_init_cleanup(const std::optional<process::LogSender>& log_tx, std::string message);

// Removes `data_dir` with everything in it (not found is fine; any other
// error is logged as "[install/{service}] Failed to clean partial data_dir
// {dir}: {error}"), creates it again (errors ignored) and gives InitFailed
// with `reason` and `phase`.
ServiceError fail_and_clean_full_dir(const std::filesystem::path& data_dir, std::string reason, std::string phase,
                                     std::string_view service_name,
                                     const std::optional<process::LogSender>& log_tx);

} // namespace tolvex::services::providers
