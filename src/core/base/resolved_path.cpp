#include "core/base/resolved_path.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace tolvex {

namespace fs = std::filesystem;

namespace {

// The directory `path` leads to with every link followed, or none when it
// does not exist or is no directory.
std::optional<fs::path> real_directory(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return fs::path(real.get());
}

} // namespace

ResolvedPath ResolvedPath::resolve(const fs::path& given, const fs::path& cwd) {
    if (given.empty() || (given.is_relative() && cwd.empty())) {
        return ResolvedPath(given);
    }
    const fs::path absolute = given.is_absolute() ? given : cwd / given;
    std::vector<fs::path> parts;
    for (const fs::path& part : absolute.relative_path()) {
        // "a//b" and a trailing separator give empty components.
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    // The last component is kept as named unless it is "." or "..", which
    // name no entry of their own.
    std::optional<fs::path> last;
    if (!parts.empty() && parts.back() != "." && parts.back() != "..") {
        last = parts.back();
        parts.pop_back();
    }
    fs::path walked = absolute.root_path();
    bool reachable = true;
    for (const fs::path& part : parts) {
        if (!reachable) {
            walked /= part;
            continue;
        }
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // `walked` is already free of links here.
            walked = walked.parent_path();
            continue;
        }
        const fs::path next = walked / part;
        if (auto real = real_directory(next)) {
            walked = std::move(*real);
        } else {
            reachable = false;
            walked = next;
        }
    }
    if (last) {
        walked /= *last;
    }
    return ResolvedPath(std::move(walked));
}

ResolvedPath ResolvedPath::resolve(const fs::path& given) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
        cwd.clear();
    }
    return resolve(given, cwd);
}

} // namespace tolvex
