/*
 * Resets the data directory after a failed initialisation and hands back the error to return.
 * Cleanup trouble goes to the log and never replaces the original reason.
 */
#include "core/services/providers/init_cleanup.hpp"

#include "core/logs/types.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::services::providers {

namespace fs = std::filesystem;

void try_log_init_cleanup(const std::optional<process::LogSender>& log_tx, std::string message) {
    if (!log_tx) {
        return;
    }
    (void)log_tx->try_send(
        logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message)));
}

ServiceError fail_and_clean_full_dir(const fs::path& data_dir, std::string reason, std::string phase,
                                     std::string_view service_name,
                                     const std::optional<process::LogSender>& log_tx) {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    // Only the removal is reported; the caller still gets its own `reason` and `phase`.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        try_log_init_cleanup(log_tx, fmt::format("[install/{}] Failed to clean partial data_dir {}: {}", service_name,
                                                 data_dir.string(), IoError::from_errno(ec.value()).display()));
    }
    // Runs even after a failed removal, where an already existing directory is not an error.
    std::error_code ignored;
    fs::create_directories(data_dir, ignored);
    return ServiceError(ServiceError::InitFailed{std::move(reason), std::move(phase), std::nullopt});
}

} // namespace tolvex::services::providers
