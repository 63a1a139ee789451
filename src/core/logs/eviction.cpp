#include "core/logs/eviction.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/segments.hpp"
#include "core/persistence/dir_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tolvex::logs {

namespace fs = std::filesystem;

Result<std::vector<Candidate>, IoError> collect_segments(const fs::path& logs_dir) {
    std::vector<Candidate> out;
    auto collect = [&out](const fs::directory_entry& file) -> Result<void, IoError> {
        const std::string name = file.path().filename().string();
        if (!is_valid_utf8(name) || !parse_segment_filename(name)) return {};
        std::error_code meta_ec;
        const auto size = fs::file_size(file.path(), meta_ec);
        if (meta_ec) return {};
        auto modified = fs::last_write_time(file.path(), meta_ec);
        if (meta_ec) {
            modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        }
        out.push_back(Candidate{file.path(), modified, size});
        return {};
    };
    TRY(persistence::for_each_entry(logs_dir, [&](const fs::directory_entry& unit) -> Result<void, IoError> {
        std::error_code type_ec;
        if (!unit.is_directory(type_ec)) return {};
        return persistence::for_each_entry(unit.path(), collect);
    }));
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
