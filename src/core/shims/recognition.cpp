/*
 * Recognises shims by reading the start of a file and looking for the marker text, and derives the
 * three directories shims live in from the data directory.
 */
#include "core/shims/recognition.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace tolvex::shims {

bool is_tolvex_shim(const std::filesystem::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    struct stat st {};
    // The check runs on the open descriptor, so the file tested is the file read.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::array<char, 64> buf{};
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n <= 0) {
        return false;
    }
    // After "#!/bin/sh" and its newline (10 bytes) the 13-byte marker ends at byte 23, well inside
    // the 64 read.
    const std::string text = lossy_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return text.find(kShimMarker) != std::string::npos;
}

std::filesystem::path exec_shim_dir(const std::filesystem::path& data_dir) {
    return data_dir / "shims";
}

std::filesystem::path alias_shim_dir(const std::filesystem::path& data_dir) {
    return data_dir / "bin";
}

std::filesystem::path fallback_script_dir(const std::filesystem::path& data_dir) {
    return data_dir / "libexec";
}

} // namespace tolvex::shims
