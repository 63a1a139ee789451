#include "core/logs/eviction.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

Result<std::vector<Candidate>, IoError> collect_segments(const fs::path& logs_dir) {
    std::vector<Candidate> out;
    std::error_code ec;
    fs::directory_iterator units(logs_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return out;
        return Err(IoError::from_errno(ec.value()));
    }
    for (; units != fs::directory_iterator(); units.increment(ec)) {
        if (ec) return Err(IoError::from_errno(ec.value()));
        std::error_code type_ec;
        if (!units->is_directory(type_ec)) continue;
        fs::directory_iterator files(units->path(), ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) {
                ec.clear();
                continue;
            }
            return Err(IoError::from_errno(ec.value()));
        }
        for (; files != fs::directory_iterator(); files.increment(ec)) {
            if (ec) return Err(IoError::from_errno(ec.value()));
            const std::string name = files->path().filename().string();
            if (!is_valid_utf8(name) || !parse_segment_filename(name)) continue;
            std::error_code meta_ec;
            const auto size = fs::file_size(files->path(), meta_ec);
            if (meta_ec) continue;
            auto modified = fs::last_write_time(files->path(), meta_ec);
            if (meta_ec) {
                modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
            }
            out.push_back(Candidate{files->path(), modified, size});
        }
        if (ec) return Err(IoError::from_errno(ec.value()));
    }
    if (ec) return Err(IoError::from_errno(ec.value()));
    return out;
}

Result<std::uint64_t, IoError> evict_to_quota(const fs::path& logs_dir, std::uint64_t quota_bytes) {
    auto collected = collect_segments(logs_dir);
    if (!collected) {
        return Err(std::move(collected).error());
    }
    auto& candidates = *collected;
    std::uint64_t total = 0;
    for (const auto& c : candidates) total += c.size;
    if (total <= quota_bytes) {
        return std::uint64_t{0};
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
    std::uint64_t freed = 0;
    for (const auto& c : candidates) {
        if (total <= quota_bytes) break;
        if (::unlink(c.path.c_str()) == 0) {
            freed += c.size;
            total -= std::min(total, c.size);
        } else if (errno == ENOENT) {
            total -= std::min(total, c.size);
        } else {
            const IoError error = IoError::last_os_error();
            eprint_line(fmt::format("[tolvex-logs] eviction: failed to remove {}: {}",
                                    lossy_path(c.path), error.display()));
        }
    }
    return freed;
}

} // namespace tolvex::logs
