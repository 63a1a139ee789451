#include "core/app/fallback_cli.hpp"

#include "core/cli_location/cli_location.hpp"

#include <system_error>

#include <unistd.h>

namespace tolvex::app {

namespace fs = std::filesystem;

namespace {

IoError io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

} // namespace

Result<fs::path, IoError> ensure_fallback_copy(const AppDataDir& data_dir, const fs::path& program) {
    const fs::path fallback = cli_location::fallback_cli_path(data_dir.root());
    std::error_code ec;
    if (fs::equivalent(program, fallback, ec)) {
        return fallback;
    }
    const auto size = fs::file_size(program, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    const auto mtime = fs::last_write_time(program, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    const auto kind = TRY(cli_location::classify_fallback_cli_at(fallback));
    if (kind == cli_location::FallbackCliKind::RealCopy) {
        std::error_code a;
        std::error_code b;
        if (fs::file_size(fallback, a) == size && fs::last_write_time(fallback, b) == mtime && !a && !b &&
            ::access(fallback.c_str(), X_OK) == 0) {
            return fallback;
        }
    }
    TRY(cli_location::copy_cli_executable(program, fallback));
    fs::last_write_time(fallback, mtime, ec);
    return fallback;
}

} // namespace tolvex::app
