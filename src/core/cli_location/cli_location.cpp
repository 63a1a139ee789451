#include "core/cli_location/cli_location.hpp"

#include "core/base/fd.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tolvex::cli_location {

namespace fs = std::filesystem;

namespace {

IoError io_error(const std::error_code& ec) {
    return IoError::from_errno(ec.value());
}

// True when `dir` or one of its ancestors is an application tree: its last
// component is at least four characters and ends in ".app", or it is the
// application root.
bool inside_app(const fs::path& path, const Places& places) {
    const auto root = places.app_root.lexically_normal();
    for (fs::path p = path.lexically_normal(); !p.empty(); p = p.parent_path()) {
        const std::string name = p.filename().string();
        if (name.size() >= 4 && name.ends_with(".app")) {
            return true;
        }
        if (p == root) {
            return true;
        }
        if (p == p.parent_path()) {
            break;
        }
    }
    return false;
}

} // namespace

fs::path fallback_cli_path(const fs::path& data_dir) {
    return data_dir / "bin" / "tolvex";
}

CliLocation resolve_cli_at(const fs::path& data_dir, bool include_system,
                           const std::function<bool(const fs::path&)>& exists, const Places& places) {
    if (include_system && exists(places.system_cli)) {
        return {CliLocation::Kind::SystemWide, places.system_cli};
    }
    if (const auto fallback = fallback_cli_path(data_dir); exists(fallback)) {
        return {CliLocation::Kind::DataDirFallback, fallback};
    }
    if (include_system && exists(places.app_bundle_cli)) {
        return {CliLocation::Kind::AppBundle, places.app_bundle_cli};
    }
    return {};
}

CliLocation resolve_cli(const fs::path& data_dir) {
    return resolve_cli_at(data_dir, true, [](const fs::path& p) {
        std::error_code ec;
        (void)fs::status(p, ec);
        return !ec;
    });
}

std::vector<fs::path> installed_cli_candidates_at(const fs::path& data_dir, bool include_system) {
    std::vector<fs::path> out;
    if (include_system) {
        out.emplace_back(kSystemCliPath);
    }
    out.push_back(fallback_cli_path(data_dir));
    return out;
}

RunningExeClass classify_running_exe(const fs::path& exe, const fs::path& canonical, const fs::path& data_dir,
                                     const Places& places) {
    const fs::path installed[] = {places.system_link, places.system_cli, fallback_cli_path(data_dir)};
    for (const auto* path : {&exe, &canonical}) {
        for (const auto& place : installed) {
            // Component by component: "a//b" and "a/b" are one path.
            if (path->lexically_normal() == place.lexically_normal()) {
                return RunningExeClass::InstalledCopy;
            }
        }
    }
    if (inside_app(exe, places) || inside_app(canonical, places)) {
        return RunningExeClass::InAppBundle;
    }
    return RunningExeClass::Elsewhere;
}

Result<void, IoError> copy_cli_executable(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return Err(io_error(ec));
        }
    }
    const fs::path staging = target.parent_path() / ".tolvex.incoming";
    fs::remove(staging, ec);
    // A fresh file, never a copy through an existing one (which may be a
    // link somewhere else).
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    fs::permissions(staging, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    fs::rename(staging, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return Err(io_error(ec));
    }
    return {};
}

Result<FallbackCliKind, IoError> classify_fallback_cli_at(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return FallbackCliKind::Missing;
        }
        return Err(io_error(ec));
    }
    if (status.type() == fs::file_type::not_found) {
        return FallbackCliKind::Missing;
    }
    if (status.type() == fs::file_type::symlink) {
        return FallbackCliKind::Legacy;
    }
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return Err(IoError::last_os_error());
    }
    char head[2] = {};
    const ssize_t n = ::read(file.get(), head, sizeof head);
    if (n == 2 && head[0] == '#' && head[1] == '!') {
        return FallbackCliKind::Legacy;
    }
    return FallbackCliKind::RealCopy;
}

Result<bool, IoError> prune_superseded_fallback(const fs::path& data_dir, const Places& places) {
    std::error_code ec;
    (void)fs::status(places.system_cli, ec);
    if (ec || !fs::exists(places.system_cli, ec)) {
        return false;
    }
    const bool removed = fs::remove(fallback_cli_path(data_dir), ec);
    if (ec) {
        return Err(io_error(ec));
    }
    return removed;
}

Result<FallbackRepair, IoError> repair_pre_split_fallback_cli(const fs::path& data_dir, const Places& places) {
    const auto fallback = fallback_cli_path(data_dir);
    const auto kind = TRY(classify_fallback_cli_at(fallback));
    if (kind != FallbackCliKind::Legacy) {
        return FallbackRepair::Untouched;
    }
    std::error_code ec;
    if (fs::is_regular_file(places.app_bundle_cli, ec)) {
        TRY(copy_cli_executable(places.app_bundle_cli, fallback));
        return FallbackRepair::Replaced;
    }
    fs::remove(fallback, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    return FallbackRepair::Deleted;
}

std::optional<fs::path> running_program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::nullopt;
    }
    return exe;
}

bool build_owns_data_dir(const fs::path&) {
    return true;
}

} // namespace tolvex::cli_location
