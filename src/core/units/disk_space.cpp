#include "core/units/disk_space.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include <sys/statvfs.h>

namespace tolvex::units::disk_space {

namespace {

struct Measured {
    std::uint64_t bytes = 0;
    bool overflowed = false;
};

std::optional<Measured> measure(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    struct statvfs st {};
    if (::statvfs(native.c_str(), &st) != 0) {
        return std::nullopt;
    }
    Measured m;
    m.overflowed = __builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                                          static_cast<std::uint64_t>(st.f_frsize), &m.bytes);
    return m;
}

constexpr std::uint64_t kMiB = 1'048'576;

} // namespace

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    const auto m = measure(path);
    if (!m) {
        return std::nullopt;
    }
    return m->overflowed ? std::numeric_limits<std::uint64_t>::max() : m->bytes;
}

std::optional<UnitFailure> probe_data_dir_headroom(const std::filesystem::path& path, std::uint64_t required) {
    const auto m = measure(path);
    if (!m || m->overflowed || m->bytes >= required) {
        return std::nullopt;
    }
    return UnitFailure(FailureKind(FailureKind::InsufficientDiskSpace{required, m->bytes}));
}

UnitFailure log_retention_override(UnitFailure failure) {
    if (const auto* short_of = failure.kind.get_if<FailureKind::InsufficientDiskSpace>()) {
        failure.user_message = fmt::format("Log retention needs {} MB free; only {} MB available.",
                                           short_of->required_bytes / kMiB, short_of->available_bytes / kMiB);
    }
    return failure;
}

UnitFailure install_disk_space_override(UnitFailure failure, std::string_view artifact,
                                        std::uint64_t artifact_bytes, std::uint64_t log_retention_bytes) {
    const auto* short_of = failure.kind.get_if<FailureKind::InsufficientDiskSpace>();
    if (short_of == nullptr) {
        return failure;
    }
    if (artifact_bytes == 0) {
        return log_retention_override(std::move(failure));
    }
    failure.user_message =
        fmt::format("Installing {} needs {} MB plus {} MB for log retention; only {} MB available.", artifact,
                    artifact_bytes / kMiB, log_retention_bytes / kMiB, short_of->available_bytes / kMiB);
    return failure;
}

} // namespace tolvex::units::disk_space
