/*
 * Adds missing lines to a project's .gitignore by reading the whole file, comparing trimmed lines
 * and writing the grown text back in one replacement. The read comes first and its failure ends
 * the call, so a file that could not be read is not overwritten.
 */
#include "core/gitignore/gitignore.hpp"

#include "core/base/text.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"

#include <set>

namespace tolvex::gitignore {

namespace fs = std::filesystem;

namespace {

// The file's bytes, unconverted; "" when it does not exist. Opened without
// blocking, and only a regular file within the cap is read.
Result<std::string, IoError> read_existing(const fs::path& path) {
    // The extra byte tells a file exactly at the cap, which is accepted, from a longer one, which
    // is refused below.
    auto bytes = bounded_read::read_bytes_capped(path, kMaxGitignoreBytes + 1);
    if (!bytes) {
        if (bytes.error().is_not_found()) {
            return std::string();
        }
        return Err(std::move(bytes).error());
    }
    if (bytes->size() > kMaxGitignoreBytes) {
        return Err(IoError::invalid_data("file too large"));
    }
    return std::move(*bytes);
}

} // namespace

Result<void, IoError> ensure_ignored(const fs::path& project, const std::vector<std::string>& entries) {
    const fs::path path = project / ".gitignore";
    std::string text = TRY(read_existing(path));
    // Owned copies, because text is appended to below and views into it could dangle.
    std::set<std::string, std::less<>> existing;
    for (auto line : split_lines(text)) {
        existing.emplace(trim(line));
    }
    std::vector<std::string_view> missing;
    for (const auto& entry : entries) {
        if (!existing.contains(trim(entry))) {
            missing.push_back(entry);
        }
    }
    if (missing.empty()) {
        return {};
    }
    // New lines end as the file's own do.
    const std::string eol(line_end_of(text));
    // Without this, an unterminated last line "build" would become "build# Tolvex (managed)".
    if (!text.empty() && text.back() != '\n') {
        text += eol;
    }
    if (!existing.contains(kManagedHeading)) {
        text += kManagedHeading;
        text += eol;
    }
    for (auto entry : missing) {
        text += entry;
        text += eol;
    }
    return persistence::atomic_write_following_symlinks(path, text);
}

} // namespace tolvex::gitignore
