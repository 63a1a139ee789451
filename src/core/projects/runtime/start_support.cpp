#include "core/projects/runtime/start_support.hpp"

#include <fmt/format.h>

namespace tolvex::projects::start_support {

void log_install_failure(const rt::Sender<logs::LogEntry>& log, std::string_view project_name,
                         frameworks::PackageManager manager, std::string_view message) {
    auto entry = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                       fmt::format("[toolchain] could not install {} for {}: {}",
                                                   frameworks::package_manager_name(manager), project_name, message));
    auto sent = log.try_send(std::move(entry));
    (void)sent;
}

std::optional<toolchain::PreferredManaged> preference_for(const pm::ObeyReason& reason,
                                                          frameworks::PackageManager manager,
                                                          std::string_view version) {
    if (reason.kind == pm::ObeyReason::Kind::NotInstalled) {
        return std::nullopt;
    }
    return toolchain::PreferredManaged{std::string(frameworks::package_manager_name(manager)), std::string(version)};
}

} // namespace tolvex::projects::start_support
